// The login shell on its pseudo-terminal and the relay between the terminal
// and the server's pipes. One thread, one poll loop: nothing blocks, so the
// stop event is seen even while the server is slow to take output.
#include "ornixshell/shell_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ornixshell/telnet_filter.h"
#include "platform/console.h"

namespace ornix {

void restoreDefaultSignals() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

constexpr size_t kReadChunk = 4096;
constexpr int kDescriptorScanLimit = 65536;  // closed one by one where close_range is missing
// The server names the state folder that scopes its events here; the user's shell has no use for it.
constexpr char kStateFolderVariable[] = "ORNIX_SCM_DIR";

struct Shell {
  pid_t pid = -1;
  int pidfd = -1;
  int master = -1;
};

void setFlags(int fd, int statusFlags) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | statusFlags);
}

std::string shellPath() {
  const char* named = std::getenv("SHELL");
  if (named && named[0] == '/' && access(named, X_OK) == 0) return named;
  return kDefaultShell;
}

// Opens the terminal and starts the shell on it in a new session; false when either failed.
bool startShell(Shell* shell) {
  shell->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (shell->master < 0 || grantpt(shell->master) != 0 || unlockpt(shell->master) != 0) return false;
  char slaveName[128];
  if (ptsname_r(shell->master, slaveName, sizeof slaveName) != 0) return false;
  // The terminal is the user's alone: no group (tty) may write to it, nobody else may read it.
  if (chmod(slaveName, kTerminalMode) != 0) return false;
  winsize size{};
  size.ws_row = kTerminalRows;
  size.ws_col = kTerminalColumns;
  ioctl(shell->master, TIOCSWINSZ, &size);
  setFlags(shell->master, O_NONBLOCK);

  const std::string path = shellPath();
  const char* base = std::strrchr(path.c_str(), '/');
  const std::string loginName = std::string("-") + (base ? base + 1 : path.c_str());
  char* const argv[] = {const_cast<char*>(loginName.c_str()), nullptr};

  shell->pid = fork();
  if (shell->pid < 0) return false;
  if (shell->pid == 0) {
    // Whatever the server inherited (SIGINT ignored by a script's `&` or nohup)
    // is not the login shell's: Ctrl-C must reach its foreground command.
    restoreDefaultSignals();
    if (setsid() < 0) _exit(127);
    // Made the session's controlling terminal on purpose, never by an open.
    const int slave = open(slaveName, O_RDWR | O_NOCTTY);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(127);
    for (int fd = 0; fd < 3; ++fd)
      if (dup2(slave, fd) < 0) _exit(127);
    // The shell holds its terminal and nothing else of ours: not the server's
    // pipes, the stop event's socket or the terminal's other side.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      for (int fd = 3; fd < kDescriptorScanLimit; ++fd) close(fd);
    execv(path.c_str(), argv);
    _exit(127);
  }
  shell->pidfd = static_cast<int>(syscall(SYS_pidfd_open, shell->pid, 0));
  return shell->pidfd >= 0;
}

// Reads what the terminal holds; false once the terminal has no shell side left.
bool readTerminal(int master, bool telnet, std::string* toServer) {
  uint8_t bytes[kReadChunk];
  const ssize_t n = read(master, bytes, sizeof bytes);
  if (n > 0) {
    if (telnet)
      escapeTelnetOutput(bytes, static_cast<size_t>(n), toServer);
    else
      toServer->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes as much of pending as fd takes; false when fd is broken.
bool writePending(int fd, std::string* pending) {
  while (!pending->empty()) {
    const ssize_t n = write(fd, pending->data(), pending->size());
    if (n > 0) {
      pending->erase(0, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
  return true;
}

int statusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// The shell's session gets a hang-up, as when a terminal line drops; what
// ignores it is killed after kHangupGraceMs. Returns the shell's status.
int hangUp(Shell* shell) {
  kill(-shell->pid, SIGHUP);
  kill(-shell->pid, SIGCONT);
  pollfd end = {shell->pidfd, POLLIN, 0};
  if (poll(&end, 1, kHangupGraceMs) <= 0) kill(-shell->pid, SIGKILL);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(shell->pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return statusOf(info);
}

// After the shell ended: the output still in the terminal, until it is closed
// on the shell's side or stays quiet for kDrainQuietMs.
void drainTerminal(int master, bool telnet, std::string* toServer) {
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, kDrainQuietMs) <= 0) return;
    if (!readTerminal(master, telnet, toServer)) return;
  }
}

// Sends what is left to the server until it is sent, the server's end breaks or the event is set.
void flushToServer(int writeFd, int eventFd, std::string* toServer) {
  while (!toServer->empty()) {
    if (!writePending(writeFd, toServer)) return;
    if (toServer->empty()) return;
    pollfd p[2] = {{writeFd, POLLOUT, 0}, {eventFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
  }
}

}  // namespace

int runShellRelay(const ShellSwitches& switches) {
  signal(SIGPIPE, SIG_IGN);
  plat::NamedEventHandle stopEvent = plat::openNamedEvent(switches.eventName);
  const int eventFd = plat::namedEventWaitDescriptor(stopEvent);
  if (eventFd < 0) {
    std::fprintf(stderr, "ornixshell: cannot open the event %s\n", switches.eventName.c_str());
    return kRelayFailureStatus;
  }
  unsetenv(kStateFolderVariable);
  setFlags(switches.readFd, O_NONBLOCK);
  setFlags(switches.writeFd, O_NONBLOCK);

  Shell shell;
  if (!startShell(&shell)) {
    std::fprintf(stderr, "ornixshell: cannot start a shell: %s\n", std::strerror(errno));
    if (shell.pid > 0) hangUp(&shell);
    return kRelayFailureStatus;
  }

  const bool telnet = !switches.isSsh;
  TelnetInputFilter filter;
  std::string toShell, toServer;
  bool terminalOpen = true;
  bool inputOpen = true;
  bool stopped = false;
  bool ended = false;
  while (!stopped && !ended) {
    pollfd p[5] = {
        {eventFd, POLLIN, 0},
        {shell.pidfd, POLLIN, 0},
        {terminalOpen ? shell.master : -1,
         static_cast<short>((toServer.size() < kRelayQueueLimit ? POLLIN : 0) | (toShell.empty() ? 0 : POLLOUT)), 0},
        {inputOpen && toShell.size() < kRelayQueueLimit ? switches.readFd : -1, POLLIN, 0},
        {toServer.empty() ? -1 : switches.writeFd, POLLOUT, 0},
    };
    if (poll(p, 5, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) stopped = true;
    if (p[1].revents) ended = true;
    if (p[2].revents & (POLLIN | POLLHUP | POLLERR)) terminalOpen = readTerminal(shell.master, telnet, &toServer);
    if (terminalOpen && (p[2].revents & POLLOUT)) writePending(shell.master, &toShell);
    if (p[3].revents) {
      uint8_t bytes[kReadChunk];
      const ssize_t n = read(switches.readFd, bytes, sizeof bytes);
      if (n > 0) {
        const size_t kept = telnet ? takeTelnetData(&filter, bytes, static_cast<size_t>(n), bytes)
                                   : static_cast<size_t>(n);
        toShell.append(reinterpret_cast<const char*>(bytes), kept);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stopped = true;  // the server let go of the shell's input: it is done with it
        inputOpen = false;
      }
    }
    if (p[4].revents && !writePending(switches.writeFd, &toServer)) stopped = true;  // nobody to read it
  }

  if (ended && !stopped && terminalOpen) drainTerminal(shell.master, telnet, &toServer);
  const int status = hangUp(&shell);
  close(shell.master);
  if (!stopped) flushToServer(switches.writeFd, eventFd, &toServer);
  close(switches.writeFd);
  close(shell.pidfd);
  return stopped ? 0 : status;
}

}  // namespace ornix
