// The shell bridge: starts the shell program ornixshell for one connection with
// two pipes and a named stop event, and carries bytes between the pipes and the
// connection. A reader thread queues the program's output and wakes the
// connection; an exit watcher thread wakes it when the program has ended.
//
// The program runs as the logged-in system account, or, for custom and
// anonymous accounts, as the unprivileged user ORNIX_SHELL_USER names (never
// root). Results: 0 for success, 1 for failure, unless the comment says otherwise.
#pragma once

#include <cstdint>

#include "foundation/chunk_queue.h"
#include "server/engine/session.h"

namespace ornix {

struct Account;
struct Connection;
struct WindowsToken;

constexpr char kShellProgramName[] = "ornixshell";      // found only in the server's program folder
constexpr char kShellUserVariable[] = "ORNIX_SHELL_USER";
constexpr char kDefaultShellUser[] = "nobody";
constexpr char kShellShell[] = "/bin/sh";              // SHELL for accounts without a passwd entry
constexpr char kShellTerminal[] = "xterm";
constexpr int kShellReadSize = 390;                     // bytes per read of the program's output
constexpr int kShellInputPiece = 391;                   // bytes per write to its input
constexpr int kShellOutputLimit = 256 * 1024;           // the reader stops while this much waits
constexpr int kShellInputLimit = 64 * 1024;             // the connection stops receiving above this
constexpr int kShellSendLimit = 256 * 1024;             // output is taken only while less waits to be sent
constexpr uint32_t kShellTermGraceMs = 500;             // after SIGTERM, before SIGKILL
constexpr uint32_t kShellReaderTickMs = 100;            // the reader looks at its limits at least this often

// Starts programName from the program folder for the link: 0 when it runs, 1 when it
// could not be started ("Unable to start <name>\n" is then queued in the link's
// output and every pipe is closed). sshFlag is passed to the program; folder becomes
// its current folder (or "/" when the user cannot enter it); with a logon token the
// program runs as that user, else as the shell user; userName names the account.
int startShellProcess(ShellLink* link, const char* programName, const char* initialText, int sshFlag,
                      const char* folder, const WindowsToken* token, const char* userName);
// Sets the stop event and waits up to kShellStopGraceMs for the program, then
// SIGTERM, then SIGKILL to its process group; returns once both bridge threads
// have ended and the link is released. 0.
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
// connection's shell signals as the link's callbacks: 0 when it runs, else 1.
int startAccountShell(Connection* connection, const Account* account, const char* loginName, int sshFlag);
// State 204 of the Telnet and SSH front ends, one call: a client close or idle
// time-out stops the program (HandlerResultClose); SignalShellEnded sets *ended
// and returns HandlerResultClose without taking the output (the caller decides);
// else the client's bytes go to the program, its output is taken while less than
// kShellSendLimit waits to be sent, and the result is Send, Receive or Wait.
int stepShellSession(Connection* connection, bool* ended);
// Bytes the connection still has to send: its send queue and, over SSH, the channel's output.
int queuedForClient(Connection* connection);

// The two thread functions (argument: the ShellLink).
unsigned shellOutputReader(void* link);
unsigned shellExitWatcher(void* link);

}  // namespace ornix
