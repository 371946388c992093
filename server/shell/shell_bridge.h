// The shell bridge: starts the shell program ornixshell for one connection with
// two pipes and a named stop event, and carries bytes between the pipes and the
// connection. A reader thread queues the program's output and wakes the
// connection; an exit watcher thread wakes it when the program has ended.
//
// The program runs as the logged-in system account, or, for custom and
// anonymous accounts, as shell_identity.h says (never root). It is opened from
// the server's program folder before the identity changes and started through
// that descriptor, so it starts wherever that folder lies; it is refused when
// anyone but its owner could replace it. Results: 0 for success, 1 for
// failure, unless the comment says otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "foundation/chunk_queue.h"
#include "platform/console.h"
#include "server/engine/session.h"
#include "server/shell/shell_identity.h"

namespace ornix {

struct Account;
struct Connection;
struct WindowsToken;

constexpr char kShellProgramName[] = "ornixshell";      // found only in the server's program folder
constexpr char kShellTerminal[] = "xterm";
constexpr int kShellReadSize = 390;                     // bytes per read of the program's output
constexpr int kShellInputPiece = 391;                   // bytes per write to its input
constexpr int kShellOutputLimit = 256 * 1024;           // the reader stops while this much waits
constexpr int kShellInputLimit = 64 * 1024;             // the connection stops receiving above this
constexpr int kShellSendLimit = 256 * 1024;             // output is taken only while less waits to be sent
constexpr uint32_t kShellReaderTickMs = 100;            // the reader looks at its limits at least this often
constexpr int kStopEventAttempts = 4;                   // stop-event names tried before a start fails

// What a start is told besides the program's arguments, and what it tells back.
struct ShellStart {
  uid_t accountUid = kNoShellUid;  // a custom or anonymous account's own uid (accountShellUid)
  std::string user;                // out: who the program runs, or would have run, as
  std::string program;             // out: its path
  std::string failure;             // out: why it could not be started
};

// Creates the link's stop event "_<tick>_<childInput>_<childOutput>_<random>_"
// (lowercase hexadecimal, 64 random bits, so that no other account can
// predict the name) that peers running as allowedUid may wait on. A name
// already held is passed over for one with new random bits, kStopEventAttempts
// times; null when none could be made. *name is the name made, or the last one
// tried; *holder, when given, says why the last one failed.
plat::NamedEventHandle createStopEvent(uint32_t tick, int childInput, int childOutput, uid_t allowedUid,
                                       std::string* name, plat::NamedEventHolder* holder = nullptr);
// Starts programName from the program folder for the link: 0 when it runs, 1 when it
// could not be started ("Unable to start <name>\n" is then queued in the link's
// output, every pipe is closed and start->failure says why, also when the program
// itself could not be executed). sshFlag is passed to the program; folder becomes
// its current folder (entered before the identity changes; "/" when the user may
// not search it); with a logon token the program runs as that user, else as
// customShellIdentity says; userName names the account.
int startShellProcess(ShellLink* link, const char* programName, const char* initialText, int sshFlag,
                      const char* folder, const WindowsToken* token, const char* userName,
                      ShellStart* start = nullptr);
// Asks the program to end (requestShellStop) and returns at once: the watcher
// ends it within the grace periods, and the link's onEnded tells when it has. 0.
int stopShellProcess(ShellLink* link);
// Appends all queued output to queue and empties it (under outputLock).
void takeShellOutput(ChunkQueue* queue, ShellLink* link);
// Bytes of output waiting to be taken.
int pendingShellOutput(ShellLink* link);
// Writes what receiveQueue holds to the program's input, in pieces of at most
// kShellInputPiece bytes, without blocking: what the pipe does not take stays
// queued and the reader thread wakes the connection once it can. 0; 1 when the
// input is closed (the bytes are then dropped).
int writeShellInput(ShellLink* link, ChunkQueue* receiveQueue);
// The program's exit status once the watcher has seen it end, else -1.
int shellExitStatus(const ShellLink* link);

// Starts the shell of the connection's logged-in account (its home folder, its
// logon token, its name; loginName when the account has none) with the
// connection's shell signals as the link's callbacks: 0 when it runs, else 1
// after one ERROR line naming the account, the shell user, the program and why.
int startAccountShell(Connection* connection, const Account* account, const char* loginName, int sshFlag);
// State 204 of the Telnet and SSH front ends, one call: a client close or idle
// time-out asks the program to end (HandlerResultClose; the connection is freed
// once the program has); SignalShellEnded sets *ended and returns
// HandlerResultClose without taking the output (the caller decides); else the
// client's bytes go to the program, its output is taken while less than
// kShellSendLimit waits to be sent, and the result is Send, Receive or Wait.
int stepShellSession(Connection* connection, bool* ended);
// Bytes the connection still has to send: its send queue and, over SSH, the channel's output.
int queuedForClient(Connection* connection);

// The two thread functions (argument: the ShellLink).
unsigned shellOutputReader(void* link);
unsigned shellExitWatcher(void* link);

}  // namespace ornix
