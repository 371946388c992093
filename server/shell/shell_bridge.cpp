// The shell bridge: starting ornixshell as the right user, its reader and
// exit watcher threads, and the worker's side of its two pipes.
#include "server/shell/shell_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/windows_accounts.h"
#include "platform/console.h"
#include "platform/service_manager.h"
#include "platform/system.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/worker_thread.h"
#include "ssh/ssh_session.h"

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace ornix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChildFailed = 127;
constexpr char kStateFolderVariable[] = "ORNIX_SCM_DIR";  // scopes the stop event's name

// What the child writes to its status pipe when it cannot become the program;
// an exec that succeeds closes the pipe with nothing written.
enum ChildStep : int32_t { ChildNullDevice = 1, ChildIdentity, ChildFolder, ChildDescriptors, ChildExec, ChildSession };
struct ChildReport {
  int32_t step = 0;
  int32_t error = 0;
};

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe end that is not 0, 1 or 2, which the child replaces with /dev/null.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool stopRequested(const ShellLink* link) {
  return link->stopEvent && plat::isEventSet(plat::namedEventSignal(link->stopEvent));
}

void wake(int eventFd) {
  if (eventFd < 0) return;
  const uint64_t one = 1;
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drainWake(int eventFd) {
  uint64_t count;
  while (::read(eventFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// The program and, through its process group, whatever it left behind. Only
// while the program is unreaped: until then no other group can have its id.
void signalProgram(const ShellLink* link, int signal) {
  if (link->processGroup > 0) ::kill(-link->processGroup, signal);
  if (link->process >= 0) ::syscall(SYS_pidfd_send_signal, link->process, signal, nullptr, 0);
}

void queueOutputText(ShellLink* link, const char* text) {
  std::lock_guard<plat::CriticalSection> guard(link->outputLock);
  appendQueueBytes(&link->output, text, static_cast<int>(std::strlen(text)));
}

long millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left < 0 ? 0 : left + 1;
}

std::string errorText(int error) { return std::strerror(error); }

// Why a file or folder of the program could be replaced by someone else than
// root or the server's own user; empty when it cannot.
std::string replaceableBecause(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the server's own user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return " is writable by others than its owner";
  return "";
}

// Opens the program in the server's folder for starting it after the identity
// change (the descriptor, not the path, is executed); -1 with *failure set when
// it is missing or anyone but its owner could have replaced it.
int openShellProgram(const std::string& folder, const char* name, std::string* failure) {
  const std::string path = folder + name;
  const int directory = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    *failure = folder + ": " + errorText(errno);
    return -1;
  }
  struct stat folderState {};
  const bool folderKnown = fstat(directory, &folderState) == 0;
  const int program = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int openError = errno;
  ::close(directory);
  if (program < 0) {
    *failure = openError == ENOENT ? path + " not found" : path + ": " + errorText(openError);
    return -1;
  }
  struct stat programState {};
  std::string why;
  if (!folderKnown || fstat(program, &programState) != 0)
    *failure = path + ": " + errorText(errno);
  else if (!S_ISREG(programState.st_mode))
    *failure = path + " is not a regular file";
  else if (!(why = replaceableBecause(programState)).empty())
    *failure = path + why + ": refused";
  else if (!(why = replaceableBecause(folderState)).empty())
    *failure = "its folder " + folder + why + ": " + path + " refused";
  if (failure->empty()) return program;
  ::close(program);
  return -1;
}

std::string describeChildFailure(const ChildReport& report, const std::string& path, const std::string& user) {
  const std::string error = errorText(report.error);
  switch (report.step) {
    case ChildNullDevice:
      return "/dev/null cannot be opened: " + error;
    case ChildIdentity:
      return "cannot become " + user + ": " + error;
    case ChildFolder:
      return "no current folder: " + error;
    case ChildDescriptors:
      return "its pipes cannot be passed on: " + error;
    case ChildSession:
      return "no session of its own: " + error;
    default:
      return path + ": " + error;
  }
}

// The child between fork and exec: only async-signal-safe calls. Any failure
// is written to report before the child ends.
[[noreturn]] void runChild(const ShellLink* link, const ShellIdentity& identity, const char* folder, int program,
                           int report, char* const* argv, char* const* envp) {
  auto fail = [report](ChildStep step) {
    ChildReport what;
    what.step = step;
    what.error = errno;
    while (::write(report, &what, sizeof what) < 0 && errno == EINTR) {
    }
    _exit(kChildFailed);
  };
  // A session of its own, without a terminal: ornixd's terminal (the console
  // it may run from) and its session stay out of reach of what the account
  // runs. Also its own process group, which the watcher signals whole.
  if (setsid() < 0) fail(ChildSession);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) fail(ChildNullDevice);
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(null, fd) < 0) fail(ChildNullDevice);
  // Entered before the identity changes, so a home below folders the shell's
  // user may not pass (a checkout in root's home) is still its starting point.
  const bool entered = chdir(folder) == 0;
  if (identity.switchUser) {
    if (syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0 ||
        syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
        syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
      fail(ChildIdentity);
  }
  // A folder the user may not search itself is no place to start in.
  if (!entered || access(".", X_OK) != 0) {
    if (chdir(folder) != 0 && chdir("/") != 0) fail(ChildFolder);
  }
  // Everything else the server holds stays behind; only the two pipe ends go along.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (fcntl(link->childInput, F_SETFD, 0) != 0 || fcntl(link->childOutput, F_SETFD, 0) != 0)
    fail(ChildDescriptors);
  syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
  fail(ChildExec);
  _exit(kChildFailed);
}

uint32_t tickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

std::string hex(long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

int failStart(ShellLink* link, const char* programName, ShellStart* start, const std::string& failure) {
  char text[400];
  std::snprintf(text, sizeof text, "Unable to start %s\n", programName);
  queueOutputText(link, text);
  if (start) start->failure = failure;
  closeDescriptor(link->childInput);
  closeDescriptor(link->childOutput);
  closeDescriptor(link->inputWrite);
  closeDescriptor(link->outputRead);
  closeDescriptor(link->readerWake);
  closeDescriptor(link->watcherWake);
  link->stopEvent.reset();
  return 1;
}

// Reads the child's status pipe until the exec closes it; true with *report
// filled when the child reported a failure instead.
bool childFailed(int readEnd, ChildReport* report) {
  ssize_t n;
  while ((n = ::read(readEnd, report, sizeof *report)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof *report);
}

}  // namespace

plat::NamedEventHandle createStopEvent(uint32_t tick, int childInput, int childOutput, uid_t allowedUid,
                                       std::string* name, plat::NamedEventHolder* holder) {
  plat::NamedEventHolder scratch;
  if (!holder) holder = &scratch;
  for (int attempt = 0; attempt < kStopEventAttempts; ++attempt) {
    uint64_t unpredictable = 0;
    if (!plat::randomBytes(&unpredictable, sizeof unpredictable)) {
      holder->refusal = "has no random part: " + errorText(errno);
      return nullptr;
    }
    char text[64];
    std::snprintf(text, sizeof text, "_%x_%x_%x_%016llx_", tick, static_cast<unsigned>(childInput),
                  static_cast<unsigned>(childOutput), static_cast<unsigned long long>(unpredictable));
    *name = text;
    if (plat::NamedEventHandle event = plat::createNamedEvent(*name, allowedUid, holder)) return event;
    if (holder->pid == 0) break;  // not held by anyone: another name fares no better
  }
  return nullptr;
}

int startShellProcess(ShellLink* link, const char* programName, const char* initialText, int sshFlag,
                      const char* folder, const WindowsToken* token, const char* userName, ShellStart* start) {
  ShellStart scratch;
  if (!start) start = &scratch;
  start->program = plat::programFolder() + programName;
  ShellIdentity identity;
  std::string failure;
  const bool known = token ? systemShellIdentity(*token, &identity, &failure)
                           : customShellIdentity(folder, userName ? userName : "", start->accountUid, &identity,
                                                 &failure);
  start->user = identity.user;
  if (!known) return failStart(link, programName, start, failure);
  const int program = openShellProgram(plat::programFolder(), programName, &failure);
  if (program < 0) return failStart(link, programName, start, failure);
  struct ProgramDescriptor {
    int fd;
    ~ProgramDescriptor() { ::close(fd); }
  } held{program};

  // The input is a socket pair, so that writing after the program's end fails
  // with EPIPE instead of raising SIGPIPE in the server.
  int input[2], output[2], report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
    return failStart(link, programName, start, "no pipe: " + errorText(errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(input[0]);
    ::close(input[1]);
    return failStart(link, programName, start, "no pipe: " + errorText(error));
  }
  link->childInput = aboveStandard(input[0]);
  link->inputWrite = input[1];
  link->outputRead = output[0];
  link->childOutput = aboveStandard(output[1]);
  link->readerWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  link->watcherWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (link->childInput < 0 || link->childOutput < 0 || link->readerWake < 0 || link->watcherWake < 0)
    return failStart(link, programName, start, "no pipe: " + errorText(errno));
  fcntl(link->inputWrite, F_SETFL, fcntl(link->inputWrite, F_GETFL) | O_NONBLOCK);

  identity.environment.push_back(std::string("TERM=") + kShellTerminal);
  identity.environment.push_back(std::string(kStateFolderVariable) + "=" + plat::scm::stateFolder());
  std::string eventName;
  plat::NamedEventHolder holder;
  link->stopEvent = createStopEvent(tickCount(), link->childInput, link->childOutput,
                                    identity.switchUser ? identity.uid : plat::kNoAllowedUid, &eventName, &holder);
  if (!link->stopEvent)
    return failStart(link, programName, start, "no stop event " + holder.path + ": it " + holder.refusal);

  std::vector<std::string> args = {start->program,         "/pread",  hex(link->childInput), "/pwrite",
                                   hex(link->childOutput), "/isssh", sshFlag ? "1" : "0",
                                   "/evname",              eventName};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : identity.environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (pipe2(report, O_CLOEXEC) != 0) return failStart(link, programName, start, "no pipe: " + errorText(errno));
  const pid_t pid = fork();
  if (pid == 0) runChild(link, identity, folder, program, report[1], argv.data(), envp.data());
  const int forkError = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return failStart(link, programName, start, "cannot fork: " + errorText(forkError));
  }
  // The child's setsid precedes the exec that closes the status pipe: once the read returns, its group exists.
  ChildReport childReport;
  const bool refused = childFailed(report[0], &childReport);
  ::close(report[0]);
  closeDescriptor(link->childInput);
  closeDescriptor(link->childOutput);
  if (refused) {
    waitpid(pid, nullptr, 0);
    return failStart(link, programName, start, describeChildFailure(childReport, start->program, identity.user));
  }
  link->processId = pid;
  link->processGroup = pid;
  link->process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (link->process < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    link->processId = link->processGroup = 0;
    return failStart(link, programName, start, "no process descriptor: " + errorText(error));
  }
  if (initialText && initialText[0]) {
    ChunkQueue text;
    appendQueueBytes(&text, initialText, static_cast<int>(std::strlen(initialText)));
    appendQueueBytes(&text, "\n", 1);
    writeShellInput(link, &text);
  }
  link->readerThread = plat::beginThread(shellOutputReader, link);
  if (link->readerThread) link->watcherThread = plat::beginThread(shellExitWatcher, link);
  // Without its threads nobody would see the program end: it is ended now.
  if (!link->watcherThread) {
    signalProgram(link, SIGKILL);
    if (link->readerThread) plat::waitForThread(link->readerThread, plat::kInfinite);
    link->readerThread.reset();
    waitpid(pid, nullptr, 0);
    closeDescriptor(link->process);
    link->processId = link->processGroup = 0;
    return failStart(link, programName, start, "no thread to watch it");
  }
  return 0;
}

int stopShellProcess(ShellLink* link) {
  requestShellStop(link);
  return 0;
}

void takeShellOutput(ChunkQueue* queue, ShellLink* link) {
  char bytes[kChunkSize];
  bool wasFull = false;
  {
    std::lock_guard<plat::CriticalSection> guard(link->outputLock);
    wasFull = link->output.total > kShellOutputLimit;
    for (;;) {
      const int n = takeQueueBytes(&link->output, bytes, sizeof bytes);
      if (n <= 0) break;
      appendQueueBytes(queue, bytes, n);
    }
  }
  if (wasFull) wake(link->readerWake);
}

int pendingShellOutput(ShellLink* link) {
  std::lock_guard<plat::CriticalSection> guard(link->outputLock);
  return link->output.total;
}

int writeShellInput(ShellLink* link, ChunkQueue* receiveQueue) {
  if (link->inputWrite < 0) {
    initChunkQueue(receiveQueue);
    return 1;
  }
  char piece[kShellInputPiece];
  while (receiveQueue->total > 0) {
    const int n = peekQueueBytes(receiveQueue, piece, kShellInputPiece);
    const ssize_t written = ::send(link->inputWrite, piece, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      discardQueueBytes(receiveQueue, static_cast<int>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      link->inputBlocked.store(true);  // the reader wakes the connection once the pipe has room
      wake(link->readerWake);
      return 0;
    }
    initChunkQueue(receiveQueue);  // the program has gone: nobody reads its input
    return 1;
  }
  return 0;
}

int shellExitStatus(const ShellLink* link) { return link->exitStatus.load(); }

int startAccountShell(Connection* connection, const Account* account, const char* loginName, int sshFlag) {
  if (!account) return 1;
  ShellLink* link = &connection->session.shellLink;
  link->onOutput = signalShellOutput;
  link->outputContext = connection;
  link->onEnded = signalShellEnded;
  link->endedContext = connection;
  const char* name = account->name[0] ? account->name : loginName ? loginName : "";
  ShellStart start;
  std::string noUid;
  if (!account->logonToken && accountsHaveOwnUids())
    start.accountUid = accountShellUid(connection->domain, account, &noUid);
  // An account without its own uid never falls back to one it might share.
  if (start.accountUid == kNoShellUid && !noUid.empty()) {
    start.user = "an own uid";
    failStart(link, kShellProgramName, &start, noUid);
  } else if (startShellProcess(link, kShellProgramName, "", sshFlag, account->home, account->logonToken.get(), name,
                               &start) == 0) {
    return 0;
  }
  const std::string line = std::string("Unable to start ") + kShellProgramName + " for account " + name +
                           ", shell user " + (start.user.empty() ? "unknown" : start.user) + ": " + start.failure;
  if (connection->domain) logThroughHook(connection->domain->logHook, line.c_str(), LogLevelError, 1);
  return 1;
}

int queuedForClient(Connection* connection) {
  int queued = connection->session.sendQueue.total;
  if (connection->sshSession) queued += connection->sshSession->channelDataOut.total;
  return queued;
}

int stepShellSession(Connection* c, bool* ended) {
  Session* s = &c->session;
  ShellLink* link = &s->shellLink;
  const uint32_t signals = c->handledSignals;
  const uint32_t events = c->networkEvents.networkEvents;
  const bool readable = (events & plat::net::kFdRead) && c->networkEvents.errorCode[plat::net::kFdReadBit] == 0;
  *ended = false;
  if ((signals & SignalIdleTimeout) || (events & plat::net::kFdClose)) {
    stopShellProcess(link);
    return HandlerResultClose;
  }
  if (signals & SignalShellEnded) {
    *ended = true;
    return HandlerResultClose;
  }
  writeShellInput(link, &s->receiveQueue);
  // Output is taken only as fast as the client takes it; the reader holds back the rest.
  if (queuedForClient(c) < kShellSendLimit) takeShellOutput(&s->sendQueue, link);
  if (!c->sendPending && s->sendQueue.total > 0) return HandlerResultSend;
  const bool room = s->receiveQueue.total <= kShellInputLimit;
  if (readable && !c->receivePending && room) return HandlerResultReceive;
  // A receive held back while the input was full is picked up again once there
  // is room: selecting the events anew reports data that is already waiting.
  if (room && !readable && !c->receivePending && !c->sendPending)
    selectNetworkEvents(c, plat::net::kFdRead | plat::net::kFdClose);
  return HandlerResultWait;
}

unsigned shellOutputReader(void* argument) {
  auto* link = static_cast<ShellLink*>(argument);
  char bytes[kShellReadSize];
  for (;;) {
    // Once the program is being stopped its output is read on and dropped: nobody takes it.
    const bool stopping = stopRequested(link);
    const bool room = stopping || pendingShellOutput(link) <= kShellOutputLimit;
    const bool watchInput = link->inputBlocked.load();
    pollfd p[3] = {{room ? link->outputRead : -1, POLLIN, 0},
                   {watchInput ? link->inputWrite : -1, POLLOUT, 0},
                   {link->readerWake, POLLIN, 0}};
    if (::poll(p, 3, static_cast<int>(kShellReaderTickMs)) < 0 && errno != EINTR) break;
    if (p[2].revents) drainWake(link->readerWake);
    if (p[1].revents && link->inputBlocked.exchange(false) && link->onOutput) link->onOutput(link->outputContext);
    if (!p[0].revents) continue;
    const ssize_t n = ::read(link->outputRead, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the program closed its output
    if (stopping) continue;
    {
      std::lock_guard<plat::CriticalSection> guard(link->outputLock);
      appendQueueBytes(&link->output, bytes, static_cast<int>(n));
    }
    if (link->onOutput) link->onOutput(link->outputContext);
  }
  closeDescriptor(link->outputRead);
  return 0;
}

unsigned shellExitWatcher(void* argument) {
  auto* link = static_cast<ShellLink*>(argument);
  // Asked to stop, the program gets kShellStopGraceMs to end by itself, then
  // SIGTERM (with SIGCONT, should it be stopped), then SIGKILL.
  enum { Running, Asked, Terminated, Killed } stage = Running;
  Clock::time_point next{};
  for (;;) {
    if (stage == Running && stopRequested(link)) {
      stage = Asked;
      next = Clock::now() + std::chrono::milliseconds(kShellStopGraceMs);
    }
    const int timeout = stage == Asked || stage == Terminated ? static_cast<int>(millisecondsUntil(next)) : -1;
    pollfd p[2] = {{link->process, POLLIN, 0}, {link->watcherWake, POLLIN, 0}};
    const int ready = ::poll(p, 2, timeout);
    if (ready < 0 && errno != EINTR) break;  // a broken pidfd: nothing left to wait for
    if (ready > 0 && p[0].revents) break;
    if (ready > 0 && p[1].revents) drainWake(link->watcherWake);
    if ((stage == Asked || stage == Terminated) && Clock::now() >= next) {
      if (stage == Asked) {
        signalProgram(link, SIGTERM);
        signalProgram(link, SIGCONT);
        stage = Terminated;
        next = Clock::now() + std::chrono::milliseconds(kShellTermGraceMs);
      } else {
        signalProgram(link, SIGKILL);
        stage = Killed;
      }
    }
  }
  // The program has ended but is not reaped yet, so its group id is still its
  // own. Its output is read to the end; once a stop was asked for, whatever of
  // its group still holds the pipe a grace period later is killed.
  Clock::time_point killAt{};
  while (plat::waitForThread(link->readerThread, kShellReaderTickMs) != plat::kWaitObject0) {
    if (!stopRequested(link)) continue;
    if (killAt == Clock::time_point{}) {
      killAt = Clock::now() + std::chrono::milliseconds(kShellStopGraceMs);
    } else if (Clock::now() >= killAt) {
      signalProgram(link, SIGKILL);
      plat::waitForThread(link->readerThread, plat::kInfinite);
      break;
    }
  }
  siginfo_t info{};
  int status = -1;
  while (waitid(P_PIDFD, static_cast<id_t>(link->process), &info, WEXITED) != 0) {
    if (errno != EINTR) break;
  }
  if (info.si_pid != 0) status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  link->exitStatus.store(status);
  // From here on the connection may be freed: releaseShellLink then waits for
  // this thread's end, so the call below still finds it.
  link->settled.store(true);
  if (link->onEnded) link->onEnded(link->endedContext);
  return 0;
}

}  // namespace ornix
