#include "panel/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ornix {

namespace {

// The full path of program: as given when it holds a "/", else the first
// executable match in PATH; empty when none is found.
std::string resolveProgram(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execDetached(const char* path, char* const* argv, int reportFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Everything above stderr goes, except the close-on-exec report pipe.
  if (reportFd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(reportFd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(reportFd + 1), ~0u, 0u);
  ::execv(path, argv);
  int error = errno;
  ssize_t ignored = ::write(reportFd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

int startDetachedProcess(const std::vector<std::string>& argv, int* error) {
  int ignored = 0;
  int& failure = error ? *error : ignored;
  failure = 0;
  if (argv.empty()) {
    failure = EINVAL;
    return 1;
  }
  const std::string path = resolveProgram(argv[0]);
  if (path.empty()) {
    failure = ENOENT;
    return 1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The exec failure, if any, comes back through this pipe; a successful exec
  // closes it without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    failure = errno;
    return 1;
  }

  pid_t child = ::fork();
  if (child < 0) {
    failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    return 1;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) execDetached(path.c_str(), args.data(), report[1]);
    int error = grandchild < 0 ? errno : 0;
    if (error != 0) {
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
    }
    ::_exit(0);
  }

  ::close(report[1]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int reported = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &reported, sizeof reported);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == 0) return 0;
  failure = got == static_cast<ssize_t>(sizeof reported) ? reported : EIO;
  return 1;
}

}  // namespace ornix
