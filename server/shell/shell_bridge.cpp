// The shell bridge: starting ornixshell as the right user, its reader and
// exit watcher threads, and the worker's side of its two pipes.
#include "server/shell/shell_bridge.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/config_model.h"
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

constexpr int kChildFailed = 127;
constexpr char kStateFolderVariable[] = "ORNIX_SCM_DIR";  // scopes the stop event's name

// Who the program runs as, and with what, all prepared before the fork.
struct ShellIdentity {
  bool switchUser = false;  // false only when the server itself is not root
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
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

bool waitProcessEnd(int pidfd, uint32_t milliseconds) {
  pollfd p = {pidfd, POLLIN, 0};
  for (;;) {
    const int result = ::poll(&p, 1, milliseconds == plat::kInfinite ? -1 : static_cast<int>(milliseconds));
    if (result >= 0) return result > 0;
    if (errno != EINTR) return true;
  }
}

bool stopRequested(const ShellLink* link) {
  return link->stopEvent && plat::isEventSet(plat::namedEventSignal(link->stopEvent));
}

void wakeReader(const ShellLink* link) {
  if (link->readerWake < 0) return;
  const uint64_t one = 1;
  while (::write(link->readerWake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void queueOutputText(ShellLink* link, const char* text) {
  std::lock_guard<plat::CriticalSection> guard(link->outputLock);
  appendQueueBytes(&link->output, text, static_cast<int>(std::strlen(text)));
}

// The identity of a custom or anonymous account's shell: the shell user (never
// root), or the server's own user when the server does not run as root.
bool customIdentity(const char* folder, const char* userName, ShellIdentity* identity) {
  identity->environment = {std::string("HOME=") + folder, std::string("USER=") + userName,
                           std::string("LOGNAME=") + userName, std::string("SHELL=") + kShellShell,
                           std::string("PATH=") + kAccountSearchPath};
  if (geteuid() != 0) return true;
  const char* named = std::getenv(kShellUserVariable);
  const std::string user = named && named[0] ? named : kDefaultShellUser;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  if (found->pw_uid == 0) return false;  // a virtual account never gets a root shell
  identity->switchUser = true;
  identity->uid = found->pw_uid;
  identity->gid = found->pw_gid;
  identity->groups = {found->pw_gid};
  return true;
}

bool systemIdentity(const WindowsToken& token, ShellIdentity* identity) {
  EnvironmentBlock block;
  if (!createEnvironmentBlock(token, &block)) return false;
  identity->environment = block.entries;
  destroyEnvironmentBlock(&block);
  identity->switchUser = true;
  identity->uid = token.uid;
  identity->gid = token.gid;
  identity->groups = token.groups;
  if (identity->groups.empty()) identity->groups.push_back(token.gid);
  return true;
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void runChild(const ShellLink* link, const ShellIdentity& identity, const char* folder,
                           const char* path, char* const* argv, char* const* envp) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(kChildFailed);
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(null, fd) < 0) _exit(kChildFailed);
  if (identity.switchUser) {
    if (syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0 ||
        syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
        syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
      _exit(kChildFailed);
  }
  if (chdir(folder) != 0 && chdir("/") != 0) _exit(kChildFailed);
  // Everything else the server holds stays behind; only the two pipe ends go along.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (fcntl(link->childInput, F_SETFD, 0) != 0 || fcntl(link->childOutput, F_SETFD, 0) != 0) _exit(kChildFailed);
  execve(path, argv, envp);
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

int failStart(ShellLink* link, const char* programName) {
  char text[400];
  std::snprintf(text, sizeof text, "Unable to start %s\n", programName);
  queueOutputText(link, text);
  closeDescriptor(link->childInput);
  closeDescriptor(link->childOutput);
  closeDescriptor(link->inputWrite);
  closeDescriptor(link->outputRead);
  closeDescriptor(link->readerWake);
  link->stopEvent.reset();
  return 1;
}

}  // namespace

int startShellProcess(ShellLink* link, const char* programName, const char* initialText, int sshFlag,
                      const char* folder, const WindowsToken* token, const char* userName) {
  // The input is a socket pair, so that writing after the program's end fails
  // with EPIPE instead of raising SIGPIPE in the server.
  int input[2], output[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return failStart(link, programName);
  if (pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return failStart(link, programName);
  }
  link->childInput = aboveStandard(input[0]);
  link->inputWrite = input[1];
  link->outputRead = output[0];
  link->childOutput = aboveStandard(output[1]);
  link->readerWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (link->childInput < 0 || link->childOutput < 0 || link->readerWake < 0) return failStart(link, programName);
  fcntl(link->inputWrite, F_SETFL, fcntl(link->inputWrite, F_GETFL) | O_NONBLOCK);

  ShellIdentity identity;
  const bool known = token ? systemIdentity(*token, &identity) : customIdentity(folder, userName, &identity);
  if (!known) return failStart(link, programName);
  identity.environment.push_back(std::string("TERM=") + kShellTerminal);
  identity.environment.push_back(std::string(kStateFolderVariable) + "=" + plat::scm::stateFolder());

  const std::string eventName = "_" + hex(tickCount()) + "_" + hex(link->childInput) + "_" +
                                hex(link->childOutput) + "_";
  link->stopEvent = plat::createNamedEvent(eventName, identity.switchUser ? identity.uid : plat::kNoAllowedUid);
  const std::string path = plat::programFolder() + programName;
  if (!link->stopEvent || access(path.c_str(), X_OK) != 0) return failStart(link, programName);

  std::vector<std::string> args = {path,          "/pread",  hex(link->childInput), "/pwrite",
                                   hex(link->childOutput), "/isssh", sshFlag ? "1" : "0",
                                   "/evname",     eventName};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : identity.environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) runChild(link, identity, folder, path.c_str(), argv.data(), envp.data());
  if (pid < 0) return failStart(link, programName);
  setpgid(pid, pid);  // also here, so a kill of the group can never miss it
  link->processId = pid;
  link->processGroup = pid;
  link->process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  closeDescriptor(link->childInput);
  closeDescriptor(link->childOutput);
  if (link->process < 0) {
    ::kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return failStart(link, programName);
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
    stopShellProcess(link);
    return failStart(link, programName);
  }
  return 0;
}

int stopShellProcess(ShellLink* link) {
  if (link->process >= 0 && !waitProcessEnd(link->process, 0)) {
    if (link->stopEvent) plat::setNamedEvent(link->stopEvent);
    if (!waitProcessEnd(link->process, kShellStopGraceMs) && link->processGroup > 0) {
      ::kill(-link->processGroup, SIGTERM);
      if (!waitProcessEnd(link->process, kShellTermGraceMs)) ::kill(-link->processGroup, SIGKILL);
    }
  }
  releaseShellLink(link);  // what is still left is killed; waits for both threads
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
  if (wasFull) wakeReader(link);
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
      wakeReader(link);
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
  return startShellProcess(link, kShellProgramName, "", sshFlag, account->home, account->logonToken.get(), name);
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
    const bool room = pendingShellOutput(link) <= kShellOutputLimit || stopRequested(link);
    const bool watchInput = link->inputBlocked.load();
    pollfd p[3] = {{room ? link->outputRead : -1, POLLIN, 0},
                   {watchInput ? link->inputWrite : -1, POLLOUT, 0},
                   {link->readerWake, POLLIN, 0}};
    if (::poll(p, 3, static_cast<int>(kShellReaderTickMs)) < 0 && errno != EINTR) break;
    if (p[2].revents) {
      uint64_t count;
      while (::read(link->readerWake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    if (p[1].revents && link->inputBlocked.exchange(false) && link->onOutput) link->onOutput(link->outputContext);
    if (!p[0].revents) continue;
    const ssize_t n = ::read(link->outputRead, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the program closed its output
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
  waitProcessEnd(link->process, plat::kInfinite);
  siginfo_t info{};
  int status = -1;
  while (waitid(P_PIDFD, static_cast<id_t>(link->process), &info, WEXITED) != 0) {
    if (errno != EINTR) break;
  }
  if (info.si_pid != 0) status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  link->exitStatus.store(status);
  plat::waitForThread(link->readerThread, plat::kInfinite);  // every byte of output is queued
  if (!stopRequested(link) && link->onEnded) link->onEnded(link->endedContext);
  return 0;
}

}  // namespace ornix
