// The protocol state of one connection: its two byte queues, the file of an
// FTP transfer, the login, the FTP data-channel parameters, SFTP handles, the
// link to an outside shell process and the Telnet negotiation state.
//
// Every protocol handler works on the queues only: requests are taken from
// receiveQueue, answers appended to sendQueue. A Session is touched only by
// the worker that owns its connection, except shellLink.output (under
// outputLock) and the two shell callbacks. Results: 0 for success unless the
// comment says otherwise.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/buffered_file.h"
#include "foundation/chunk_queue.h"
#include "foundation/list_form.h"
#include "foundation/windows_accounts.h"
#include "platform/console.h"
#include "platform/descriptor_reserve.h"
#include "platform/no_follow_path.h"
#include "platform/sync.h"

namespace ornix {

struct Account;
struct Connection;
struct Domain;
struct FtpListing;

// A LIST or NLST listing (server/ftp) with the release that frees it, so the Session
// holds it without knowing its type.
using FtpListingHolder = std::unique_ptr<FtpListing, void (*)(FtpListing*)>;

constexpr int kSessionFolderSize = 392;          // 391 characters and the terminator
constexpr int kRenameFromSize = 391;              // 390 characters and the terminator
constexpr int kDataAddressSize = 65;
constexpr uint32_t kFirstSftpHandleId = 0x0F0F0F0F;
// How long a shell may take to end after its stop event before it gets SIGTERM,
// and how long its output may stay open after it ended before its process group is killed.
constexpr uint32_t kShellStopGraceMs = 3000;
constexpr uint32_t kShellTermGraceMs = 500;      // after SIGTERM, before SIGKILL

// ---- FTP data channel -----------------------------------------------------------

struct DataChannelParams {
  char renameFrom[kRenameFromSize] = {};  // real path of the rename pending, empty when none
  char address[kDataAddressSize] = {};    // PORT address, or the control connection's local address for PASV
  int32_t port = 0;
  int32_t passive = 1;                    // 1 after PASV, 0 after PORT
  int32_t serverSends = 1;                // 1 for RETR, LIST, NLST; 0 for STOR
  int32_t setupOk = 0;                    // passive socket listening, or active address taken
  int32_t transferComplete = 0;
  int32_t closeWaitTicks = 0;             // idle time-out signals seen in one phase
  int32_t uploadEnded = 0;                // the client closed an upload while data was still read
  int32_t protectData = 0;                // PROT P
  int32_t pbszGiven = 0;                  // PBSZ 0 accepted
};

// ---- SFTP handles ---------------------------------------------------------------

constexpr int kSftpNameSize = 391;
constexpr int kSftpLongNameSize = 781;

// One folder entry of a READDIR reply, or the attributes of a STAT.
struct SftpDirEntry {
  char name[kSftpNameSize] = {};
  char longName[kSftpLongNameSize] = {};
  uint32_t attributeFlags = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
  uint32_t time = 0;                      // seconds since 1970-01-01 UTC
};

// An open SFTP file (kind 1) or folder (kind 0).
struct SftpHandle {
  char path[kSessionFolderSize] = {};
  int32_t kind = 1;
  uint32_t id = 0;
  plat::Descriptor folder;                // the folder OPENDIR opened, held until CLOSE
  uint32_t folderFlags = 0;               // the listed folder's rights, shown on each entry
  int32_t listed = 0;                     // READDIR has reached the folder's end
  int32_t opened = 0;                     // how far READ and WRITE have used the file OPEN opened (bits)
  uint32_t openFlags = 0;                 // the OPEN request's flags
  int32_t readAllowed = 0;                // a READ found the read right (looked up once per handle)
  uint32_t rights = 0;                    // the path's rights when OPEN or OPENDIR opened it: never exceeded
  plat::DescriptorClaim claim;            // the account's claim on the descriptor the handle keeps
  BufferedFile file;                      // the descriptor OPEN found or made
  SftpHandle* prev = nullptr;
  SftpHandle* next = nullptr;
};

// ---- Telnet negotiation -----------------------------------------------------------

constexpr uint8_t kTelnetIac = 0xFF;
constexpr uint8_t kTelnetWill = 0xFB;
constexpr uint8_t kTelnetWont = 0xFC;
constexpr uint8_t kTelnetDo = 0xFD;
constexpr uint8_t kTelnetDont = 0xFE;

struct TelnetOptionRow {
  uint8_t request[4] = {};                // IAC, verb, option, terminator
  uint8_t answer[4] = {};
  int32_t pending = 1;                    // 1 until answered
  TelnetOptionRow* prev = nullptr;
  TelnetOptionRow* next = nullptr;
};

struct TelnetOptionTable {
  ListForm<TelnetOptionRow> options;
  uint8_t partialCommand[16] = {};        // a command split over inputs; first 3 bytes used
  int32_t partialMissing = 0;             // 0, 1 or 2
  ChunkQueue answers;                     // Telnet bytes waiting for the client
};

// ---- shell link -------------------------------------------------------------------

using ShellCallback = void (*)(void* context);

// The link to one outside shell process. Descriptors are -1 and handles null
// while unset. The process is held as a pidfd, so it can be waited on and
// signalled without racing its reaping.
struct ShellLink {
  ShellCallback onOutput = nullptr;       // called after output was queued
  void* outputContext = nullptr;
  ShellCallback onEnded = nullptr;        // called once the process has ended, been reaped and its output read
  void* endedContext = nullptr;
  int outputRead = -1;                    // server's end of the shell's output pipe
  int inputWrite = -1;                    // server's end of the shell's input pipe
  int childInput = -1;                    // shell's ends, closed once it started
  int childOutput = -1;
  int process = -1;                       // pidfd of the shell process
  pid_t processId = 0;
  pid_t processGroup = 0;                 // the shell's own process group, 0 when it has none
  plat::ThreadHandle readerThread;
  plat::ThreadHandle watcherThread;
  plat::CriticalSection outputLock;       // guards output
  ChunkQueue output;                      // shell output not yet taken by the front end
  plat::NamedEventHandle stopEvent;       // tells the shell program to end
  UserenvBinding profileBinding;          // keeps the user-profile functions bound
  int readerWake = -1;                    // eventfd: the reader looks at its limits again
  int watcherWake = -1;                   // eventfd: the watcher looks at the stop event again
  std::atomic<bool> inputBlocked{false};  // the input pipe was full; the reader watches for room
  std::atomic<int> exitStatus{-1};        // the program's status once the watcher saw it end
  std::atomic<bool> settled{false};       // the watcher is done: the program reaped, its output read
};

// ---- session ------------------------------------------------------------------------

struct Session {
  ChunkQueue receiveQueue;                // from the client, after TLS or SSH
  BufferedFile* uploadFile = nullptr;     // &transferFile while an FTP upload runs
  ChunkQueue sendQueue;                   // to the client
  BufferedFile* downloadFile = nullptr;   // &transferFile while an FTP download runs
  BufferedFile transferFile;
  FtpListingHolder listing{nullptr, nullptr};  // a listing made piece by piece as the data connection drains
  void* extension = nullptr;              // per-protocol attachment
  void (*releaseExtension)(void* extension) = nullptr;
  Account* account = nullptr;             // borrowed from the Domain
  int32_t keepConnection = 1;             // 0: close once the queued reply is sent
  int32_t tlsActive = 0;                  // AUTH accepted on this control connection
  int32_t ftpRefusedBeforeLogin = 0;      // FTP commands answered 530 before login
  char currentFolder[kSessionFolderSize] = {};
  std::unique_ptr<char[]> userName;       // null when none
  uint32_t sftpVersion = 0;
  ListForm<SftpHandle> sftpHandles;
  uint32_t nextHandleId = kFirstSftpHandleId;
  DataChannelParams* dataChannel = nullptr;  // created by getDataChannelParams
  ShellLink shellLink;
  TelnetOptionTable telnetOptions;
  int32_t telnetFailedLogins = 0;
  int32_t telnetEchoed = 0;               // characters of the login line already echoed
};

// Sets every field to its construction value (queues empty, transferFile with
// an empty path and its read-ahead buffer, keepConnection 1).
void initSession(Session* session);
// Frees everything the session owns; waits for a shell (bounded, see releaseShellLink).
void releaseSession(Session* session);
// Empties receiveQueue and drops uploadFile.
void resetReceiveSide(Session* session);
// Empties sendQueue; closes downloadFile's handle (the path stays) and drops it; frees the listing.
void resetSendSide(Session* session);
// Replaces userName with a heap copy of text (null text clears it); 0.
int setLoginName(Session* session, const char* text);
// The session's data-channel parameters, created with the defaults on first use; null
// only when memory is exhausted.
DataChannelParams* getDataChannelParams(Session* session);
// Copies address and port..pbszGiven; renameFrom stays.
void copyDataChannelParams(DataChannelParams* dst, const DataChannelParams* src);
void initDataChannelParams(DataChannelParams* params);

// Whom account's descriptor claims count against, account being one of domain's (a
// slave's accounts are its master's): one key per master domain, kind (anonymous,
// custom or system account) and name, so equal names of two domains or two kinds are
// counted apart. Null account: no account's key, which no account's equals.
plat::DescriptorHolder descriptorHolder(const Domain* domain, const Account* account);

// The SshSessionMode of the connection's SSH session, 1 when it has none.
int getSshSessionMode(Connection* connection);
// The shell bridge's callbacks (context: the Connection): set the shell-output or
// shell-ended signal bit, which wakes the connection's worker.
void signalShellOutput(void* connection);
void signalShellEnded(void* connection);

void initShellLink(ShellLink* link);
// True while the link's program runs, is being stopped or still has output to be
// read: the watcher has not settled yet. A connection is freed only after that.
bool shellLinkBusy(const ShellLink* link);
// Sets the stop event and wakes both bridge threads; returns at once. The watcher
// then ends the program: SIGTERM to its process group after kShellStopGraceMs,
// SIGKILL kShellTermGraceMs later. Nothing when no program was started.
void requestShellStop(ShellLink* link);
// Ends the link: a running program is stopped as requestShellStop does (and
// killed with its process group should it outlive the grace periods), and both
// bridge threads are waited for, so none can touch the session afterwards. At
// once when the link has settled or never started a program.
void releaseShellLink(ShellLink* link);

// Clears the table, then queues IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD and adds
// the seven pending request/answer rows.
void initTelnetOptionTable(TelnetOptionTable* table);

// List helpers: free a Session's Telnet rows, and a Session's SFTP handles (each
// handle's file and folder closed, its buffer freed).
void clearTelnetOptionList(ListForm<TelnetOptionRow>* list);
void clearSftpHandleList(ListForm<SftpHandle>* list);

}  // namespace ornix
