// The service manager stand-in: records, status and locks as files in the
// state folder; start spawns the program detached; controls are signals.
//
// Who is running: the service's dispatcher holds an open-file-description
// write lock on <name>.lock for its whole life. The kernel drops the lock
// when the process dies, so a killed service reads stopped. Queries test the
// lock with F_OFD_GETLK, which never takes it, so a starting dispatcher can
// never lose a race against a query.
//
// Changes to records (create, delete, start type, start) are serialised by a
// flock on ".database.lock" in the folder; status files are written by the
// running service only, so they need no lock.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/sync.h"
#include "platform/system.h"

extern char** environ;

namespace plat::scm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxServiceName = 200;        // leaves room for suffixes within NAME_MAX
constexpr size_t kMaxRecordFile = 64 * 1024;   // records and status files are a few lines
constexpr uint32_t kMaxServiceArgs = 256;
constexpr const char* kDatabaseLockName = ".database.lock";
constexpr const char* kServiceEnv = "ORNIX_SCM_SERVICE";
constexpr const char* kFolderEnv = "ORNIX_SCM_DIR";
constexpr const char* kArgCountEnv = "ORNIX_SCM_ARGC";
constexpr const char* kArgEnvPrefix = "ORNIX_SCM_ARG";
constexpr const char* kManagerEnvPrefix = "ORNIX_SCM_";

// Control signals: the manager sends stop and interrogate, the system sends
// SIGTERM at shut-down.
constexpr int kStopSignal = SIGUSR1;
constexpr int kInterrogateSignal = SIGUSR2;
constexpr int kShutdownSignal = SIGTERM;

thread_local uint32_t tLastError = 0;
thread_local int tLastStartErrno = 0;

bool fail(uint32_t error) {
  tLastError = error;
  return false;
}
bool succeed() {
  tLastError = 0;
  return true;
}

// ---- files --------------------------------------------------------------------

std::string recordPath(const std::string& folder, const std::string& name) { return folder + "/" + name + ".service"; }
std::string statusPath(const std::string& folder, const std::string& name) { return folder + "/" + name + ".status"; }
std::string lockPath(const std::string& folder, const std::string& name) { return folder + "/" + name + ".lock"; }

bool validName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceName || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool hasLineBreak(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// mkdir -p with mode 0755.
bool makeFolders(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t cut = path.find_last_of('/');
  if (cut != std::string::npos && cut > 0 && !makeFolders(path.substr(0, cut))) return false;
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool readSmallFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text->size() + n > kMaxRecordFile) {
      int saved = errno;
      close(fd);
      errno = saved;
      return n == 0;
    }
    text->append(buffer, n);
  }
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Writes a temporary file beside path, then renames it over path (or, when
// exclusive, links it in place so an existing file makes it fail with EEXIST).
bool writeFileAtomically(const std::string& path, const std::string& text, bool exclusive) {
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, text) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) {
    ok = exclusive ? link(temp.c_str(), path.c_str()) == 0 : rename(temp.c_str(), path.c_str()) == 0;
    saved = errno;
  }
  if (exclusive || !ok) unlink(temp.c_str());
  errno = saved;
  return ok;
}

// "key=value" lines; unknown keys are ignored.
template <typename Fn>
void forEachField(const std::string& text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) fn(line.substr(0, eq), line.substr(eq + 1));
    pos = end + 1;
  }
}

bool parseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

struct Record {
  std::string name;
  std::string displayName;
  std::string binaryPath;
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t startType = kServiceDemandStart;
  bool deletePending = false;
};

std::string formatRecord(const Record& r) {
  return "name=" + r.name + "\ndisplayName=" + r.displayName + "\nbinaryPath=" + r.binaryPath +
         "\nserviceType=" + std::to_string(r.serviceType) + "\nstartType=" + std::to_string(r.startType) +
         "\ndeletePending=" + (r.deletePending ? "1" : "0") + "\n";
}

enum class ReadResult { Ok, Missing, Corrupt };

ReadResult readRecord(const std::string& folder, const std::string& name, Record* record) {
  std::string text;
  if (!readSmallFile(recordPath(folder, name), &text)) return errno == ENOENT ? ReadResult::Missing : ReadResult::Corrupt;
  Record r;
  bool haveName = false, havePath = false, haveStart = false;
  forEachField(text, [&](const std::string& key, const std::string& value) {
    uint64_t n = 0;
    if (key == "name") {
      r.name = value;
      haveName = true;
    } else if (key == "displayName") {
      r.displayName = value;
    } else if (key == "binaryPath") {
      r.binaryPath = value;
      havePath = true;
    } else if (key == "serviceType" && parseNumber(value, &n)) {
      r.serviceType = static_cast<uint32_t>(n);
    } else if (key == "startType" && parseNumber(value, &n)) {
      r.startType = static_cast<uint32_t>(n);
      haveStart = true;
    } else if (key == "deletePending") {
      r.deletePending = value == "1";
    }
  });
  if (!haveName || !havePath || !haveStart || r.name != name) return ReadResult::Corrupt;
  *record = r;
  return ReadResult::Ok;
}

// The status file also carries the count of controls the dispatcher has
// finished, so a controller can wait for its handler to return.
struct StatusFile {
  ServiceStatus status;
  uint64_t acks = 0;
};

std::string formatStatus(const ServiceStatus& s, uint64_t acks) {
  return "serviceType=" + std::to_string(s.serviceType) + "\ncurrentState=" + std::to_string(s.currentState) +
         "\ncontrolsAccepted=" + std::to_string(s.controlsAccepted) + "\nwin32ExitCode=" +
         std::to_string(s.win32ExitCode) + "\nserviceSpecificExitCode=" + std::to_string(s.serviceSpecificExitCode) +
         "\ncheckPoint=" + std::to_string(s.checkPoint) + "\nwaitHint=" + std::to_string(s.waitHint) +
         "\nprocessId=" + std::to_string(s.processId) + "\nacks=" + std::to_string(acks) + "\n";
}

bool readStatusFile(const std::string& folder, const std::string& name, StatusFile* out) {
  std::string text;
  if (!readSmallFile(statusPath(folder, name), &text)) return false;
  StatusFile f;
  bool haveState = false, havePid = false;
  forEachField(text, [&](const std::string& key, const std::string& value) {
    uint64_t n = 0;
    if (!parseNumber(value, &n)) return;
    uint32_t v = static_cast<uint32_t>(n);
    if (key == "serviceType") f.status.serviceType = v;
    else if (key == "currentState") f.status.currentState = v, haveState = true;
    else if (key == "controlsAccepted") f.status.controlsAccepted = v;
    else if (key == "win32ExitCode") f.status.win32ExitCode = v;
    else if (key == "serviceSpecificExitCode") f.status.serviceSpecificExitCode = v;
    else if (key == "checkPoint") f.status.checkPoint = v;
    else if (key == "waitHint") f.status.waitHint = v;
    else if (key == "processId") f.status.processId = v, havePid = true;
    else if (key == "acks") f.acks = n;
  });
  if (!haveState || !havePid) return false;
  *out = f;
  return true;
}

// True while some process holds the service's lock; the lock is only tested.
bool serviceLockHeld(const std::string& folder, const std::string& name) {
  int fd = open(lockPath(folder, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_RDLCK;  // conflicts with the holder's write lock only
  probe.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

// The status a query answers: the last report while the lock is held (start
// pending until the first report lands), else stopped. A stopped report reads
// as stop pending until the process has let go of the lock, so "stopped"
// always means a new start, a delete or a new instance can follow at once.
StatusFile currentStatus(const std::string& folder, const std::string& name, bool* running) {
  StatusFile f;
  *running = serviceLockHeld(folder, name);
  if (*running) {
    if (!readStatusFile(folder, name, &f)) {
      f = StatusFile{};
      f.status.currentState = kServiceStartPending;
    }
    if (f.status.currentState == kServiceStopped) f.status.currentState = kServiceStopPending;
  } else {
    // As on Windows, a stopped service keeps the exit codes of its last report.
    StatusFile last;
    const bool reported = readStatusFile(folder, name, &last) && last.status.currentState == kServiceStopped;
    f = StatusFile{};
    f.status.currentState = kServiceStopped;
    if (reported) {
      f.status.win32ExitCode = last.status.win32ExitCode;
      f.status.serviceSpecificExitCode = last.status.serviceSpecificExitCode;
    }
  }
  if (f.status.currentState == kServiceStopped) f.status.processId = 0;
  return f;
}

// Exclusive hold of the folder's record changes for the life of the object.
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::string& folder) {
    fd_ = open((folder + "/" + kDatabaseLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~DatabaseLock() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);  // explicit: a child spawned meanwhile may still share the descriptor
    close(fd_);
  }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes every file of a stopped service; the caller holds the database lock.
// The record goes last, so a service that cannot be opened has no files left.
// False when the record stays.
bool removeServiceFiles(const std::string& folder, const std::string& name) {
  unlink(lockPath(folder, name).c_str());
  unlink(statusPath(folder, name).c_str());
  return unlink(recordPath(folder, name).c_str()) == 0 || errno == ENOENT;
}

// Finishes a deferred delete once the service no longer runs.
void finishPendingDelete(const std::string& folder, const std::string& name) {
  Record record;
  if (readRecord(folder, name, &record) != ReadResult::Ok || !record.deletePending) return;
  DatabaseLock lock(folder);
  if (!lock.held()) return;
  if (readRecord(folder, name, &record) == ReadResult::Ok && record.deletePending && !serviceLockHeld(folder, name))
    removeServiceFiles(folder, name);
}

uint32_t writeError() { return kErrorAccessDenied; }

}  // namespace

// ---- handles ----------------------------------------------------------------------

class Manager {
 public:
  std::string folder;
  uint32_t access = 0;
};

class Service {
 public:
  std::string folder;
  std::string name;
  uint32_t access = 0;
};

void ManagerCloser::operator()(Manager* manager) const { delete manager; }
void ServiceCloser::operator()(Service* service) const { delete service; }

uint32_t lastServiceError() { return tLastError; }
int lastServiceStartErrno() { return tLastStartErrno; }

std::string stateFolder() {
  std::string folder = environmentSetting(kFolderEnv, programFolder() + "services");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

ManagerHandle openManager(uint32_t access) {
  std::string folder = stateFolder();
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(kErrorAccessDenied), nullptr;
  } else if (access & kManagerCreateService) {
    if (!makeFolders(folder)) return fail(kErrorAccessDenied), nullptr;
  }
  if ((access & kManagerCreateService) && ::access(folder.c_str(), W_OK | X_OK) != 0)
    return fail(kErrorAccessDenied), nullptr;
  ManagerHandle manager(new Manager);
  manager->folder = folder;
  manager->access = access;
  succeed();
  return manager;
}

ServiceHandle createService(Manager* manager, const std::string& name, const std::string& displayName,
                            uint32_t access, uint32_t startType, const std::string& binaryPath) {
  if (manager == nullptr) return fail(kErrorInvalidHandle), nullptr;
  if (!(manager->access & kManagerCreateService)) return fail(kErrorAccessDenied), nullptr;
  if (!validName(name)) return fail(kErrorInvalidName), nullptr;
  if ((startType != kServiceAutoStart && startType != kServiceDemandStart) || binaryPath.empty() ||
      binaryPath[0] != '/' || hasLineBreak(binaryPath) || hasLineBreak(displayName))
    return fail(kErrorInvalidParameter), nullptr;

  const std::string& folder = manager->folder;
  if (!makeFolders(folder)) return fail(writeError()), nullptr;
  DatabaseLock lock(folder);
  if (!lock.held()) return fail(writeError()), nullptr;

  Record existing;
  switch (readRecord(folder, name, &existing)) {
    case ReadResult::Missing:
      break;
    case ReadResult::Ok:
      if (!existing.deletePending) return fail(kErrorServiceExists), nullptr;
      if (serviceLockHeld(folder, name)) return fail(kErrorServiceMarkedForDelete), nullptr;
      removeServiceFiles(folder, name);  // its delete was only waiting for the stop
      break;
    case ReadResult::Corrupt:
      return fail(kErrorServiceExists), nullptr;  // never overwrite what we cannot read
  }

  Record record;
  record.name = name;
  record.displayName = displayName;
  record.binaryPath = binaryPath;
  record.startType = startType;
  if (!writeFileAtomically(recordPath(folder, name), formatRecord(record), true))
    return fail(errno == EEXIST ? kErrorServiceExists : writeError()), nullptr;

  ServiceHandle service(new Service);
  service->folder = folder;
  service->name = name;
  service->access = access;
  succeed();
  return service;
}

ServiceHandle openService(Manager* manager, const std::string& name, uint32_t access) {
  if (manager == nullptr) return fail(kErrorInvalidHandle), nullptr;
  if (!(manager->access & kManagerConnect)) return fail(kErrorAccessDenied), nullptr;
  if (!validName(name)) return fail(kErrorInvalidName), nullptr;
  Record record;
  ReadResult read = readRecord(manager->folder, name, &record);
  if (read == ReadResult::Missing) return fail(kErrorServiceDoesNotExist), nullptr;
  if (read == ReadResult::Corrupt) return fail(errno == EACCES ? kErrorAccessDenied : kErrorServiceDoesNotExist), nullptr;
  ServiceHandle service(new Service);
  service->folder = manager->folder;
  service->name = name;
  service->access = access;
  succeed();
  return service;
}

bool deleteService(Service* service) {
  if (service == nullptr) return fail(kErrorInvalidHandle);
  if (!(service->access & kServiceDelete)) return fail(kErrorAccessDenied);
  DatabaseLock lock(service->folder);
  if (!lock.held()) return fail(writeError());
  Record record;
  if (readRecord(service->folder, service->name, &record) != ReadResult::Ok) return fail(kErrorServiceDoesNotExist);
  if (record.deletePending) return fail(kErrorServiceMarkedForDelete);
  if (serviceLockHeld(service->folder, service->name)) {
    record.deletePending = true;  // the dispatcher (or a later query) removes it once it stopped
    if (!writeFileAtomically(recordPath(service->folder, service->name), formatRecord(record), false))
      return fail(writeError());
    return succeed();
  }
  if (!removeServiceFiles(service->folder, service->name)) return fail(writeError());
  return succeed();
}

namespace {

// One message from the spawned processes to startService: which process
// runs the program, or why it could not be executed.
struct SpawnReport {
  int32_t kind;  // 'P' process id, 'E' errno of exec, 'F' errno of fork
  int32_t value;
};

void report(int fd, int32_t kind, int32_t value) {
  SpawnReport message{kind, value};
  while (write(fd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

// Runs in the forked children: async-signal-safe calls only.
[[noreturn]] void spawnDetached(int reportFd, const char* path, char* const* argv, char* const* envp, int maxFd) {
  setsid();  // a new session without a terminal
  pid_t program = fork();
  if (program < 0) {
    report(reportFd, 'F', errno);
    _exit(1);
  }
  if (program > 0) {
    report(reportFd, 'P', program);
    _exit(0);  // the program is re-parented, so nobody has to reap it later
  }
  // The program's process: not a session leader, so it can never get a terminal.
  int out = fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
  if (out < 0) _exit(127);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    report(out, 'E', errno);
    _exit(127);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (null == fd)
      fcntl(fd, F_SETFD, 0);
    else
      dup2(null, fd);
  }
  if (out != 3) {
    dup3(out, 3, O_CLOEXEC);
    out = 3;
  }
  if (close_range(4, ~0U, 0) != 0)
    for (int fd = 4; fd < maxFd; ++fd) close(fd);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chdir("/") != 0) {
  }
  execve(path, argv, envp);
  report(out, 'E', errno);
  _exit(127);
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

bool startService(Service* service, const std::vector<std::string>& args) {
  tLastStartErrno = 0;
  if (service == nullptr) return fail(kErrorInvalidHandle);
  if (!(service->access & kServiceStart)) return fail(kErrorAccessDenied);
  if (args.size() > kMaxServiceArgs) return fail(kErrorInvalidParameter);
  const std::string& folder = service->folder;
  const std::string& name = service->name;

  DatabaseLock lock(folder);
  if (!lock.held()) return fail(writeError());
  Record record;
  if (readRecord(folder, name, &record) != ReadResult::Ok) return fail(kErrorServiceDoesNotExist);
  if (record.deletePending) return fail(kErrorServiceMarkedForDelete);
  if (serviceLockHeld(folder, name)) return fail(kErrorServiceAlreadyRunning);
  // A status left by the last run must not pass for the new process's report.
  if (unlink(statusPath(folder, name).c_str()) != 0 && errno != ENOENT) return fail(writeError());

  // Everything the children need is built before fork: they may not allocate.
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (strncmp(*e, kManagerEnvPrefix, strlen(kManagerEnvPrefix)) != 0) environment.emplace_back(*e);
  environment.push_back(std::string(kServiceEnv) + "=" + name);
  environment.push_back(std::string(kFolderEnv) + "=" + folder);
  environment.push_back(std::string(kArgCountEnv) + "=" + std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); ++i)
    environment.push_back(kArgEnvPrefix + std::to_string(i) + "=" + args[i]);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = record.binaryPath;
  char* argv[] = {path.data(), nullptr};
  long openMax = sysconf(_SC_OPEN_MAX);
  int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    tLastStartErrno = errno;
    return fail(kErrorServiceStartFailed);
  }
  pid_t child = fork();
  if (child < 0) {
    tLastStartErrno = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return fail(kErrorServiceStartFailed);
  }
  if (child == 0) {
    close(pipeFds[0]);
    spawnDetached(pipeFds[1], path.c_str(), argv, envp.data(), maxFd);
  }
  close(pipeFds[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Read until both children are gone: the program's copy closes on exec.
  pid_t program = 0;
  bool execFailed = false;
  for (;;) {
    SpawnReport message{};
    ssize_t n = read(pipeFds[0], &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == 'P') {
      program = message.value;
    } else {
      execFailed = true;
      tLastStartErrno = message.value;
    }
  }
  close(pipeFds[0]);
  if (program <= 0 || execFailed) return fail(kErrorServiceStartFailed);

  // Wait until the program's dispatcher has taken the lock and reported.
  int pidFd = openPidFd(program);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kServiceConnectTimeoutMs);
  bool ended = false;
  bool connected = false;
  for (;;) {
    StatusFile status;
    if (readStatusFile(folder, name, &status) && status.status.processId == static_cast<uint32_t>(program)) {
      connected = true;
      break;
    }
    if (ended || Clock::now() >= deadline) break;
    if (pidFd >= 0) {
      struct pollfd p {pidFd, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) ended = true;  // readable once the process has ended
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (kill(program, 0) != 0) ended = true;
    }
  }
  if (!connected && !ended) {
#ifdef SYS_pidfd_send_signal
    if (pidFd >= 0)
      syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
    else
#endif
      kill(program, SIGKILL);
  }
  if (pidFd >= 0) close(pidFd);
  return connected ? succeed() : fail(kErrorServiceRequestTimeout);
}

bool controlService(Service* service, uint32_t control, ServiceStatus* status) {
  if (service == nullptr) return fail(kErrorInvalidHandle);
  int sig = 0;
  if (control == kControlStop) {
    if (!(service->access & kServiceStop)) return fail(kErrorAccessDenied);
    sig = kStopSignal;
  } else if (control == kControlInterrogate) {
    if (!(service->access & kServiceInterrogate)) return fail(kErrorAccessDenied);
    sig = kInterrogateSignal;
  } else {
    return fail(kErrorInvalidParameter);
  }
  bool running = false;
  StatusFile before = currentStatus(service->folder, service->name, &running);
  if (status != nullptr) *status = before.status;
  if (!running || before.status.processId == 0) return fail(kErrorServiceNotActive);
  // Unlike Windows, a service that accepts stop may be stopped while it
  // starts: a start that hangs can then still be ended from the panel.
  const uint32_t state = before.status.currentState;
  if (control == kControlStop && ((state != kServiceRunning && state != kServiceStartPending) ||
                                  !(before.status.controlsAccepted & kAcceptStop)))
    return fail(kErrorServiceCannotAcceptCtrl);
  if (kill(static_cast<pid_t>(before.status.processId), sig) != 0)
    return fail(errno == EPERM ? kErrorAccessDenied : kErrorServiceNotActive);

  // Wait until the dispatcher has run the handler (it counts finished controls).
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kServiceControlTimeoutMs);
  int pauseMs = 1;
  for (;;) {
    StatusFile now = currentStatus(service->folder, service->name, &running);
    if (status != nullptr) *status = now.status;
    if (!running || now.acks != before.acks) return succeed();  // handled, or it ended meanwhile
    if (Clock::now() >= deadline) return fail(kErrorServiceRequestTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    pauseMs = pauseMs < 10 ? pauseMs * 2 : 10;
  }
}

bool queryServiceStatus(Service* service, ServiceStatus* status) {
  if (service == nullptr) return fail(kErrorInvalidHandle);
  if (!(service->access & kServiceQueryStatus)) return fail(kErrorAccessDenied);
  if (status == nullptr) return fail(kErrorInvalidParameter);
  bool running = false;
  *status = currentStatus(service->folder, service->name, &running).status;
  if (!running) finishPendingDelete(service->folder, service->name);
  return succeed();
}

bool queryServiceConfig(Service* service, ServiceConfig* config) {
  if (service == nullptr) return fail(kErrorInvalidHandle);
  if (!(service->access & kServiceQueryConfig)) return fail(kErrorAccessDenied);
  if (config == nullptr) return fail(kErrorInvalidParameter);
  Record record;
  if (readRecord(service->folder, service->name, &record) != ReadResult::Ok) return fail(kErrorServiceDoesNotExist);
  config->serviceType = record.serviceType;
  config->startType = record.startType;
  config->binaryPath = record.binaryPath;
  config->displayName = record.displayName;
  return succeed();
}

bool changeServiceStartType(Service* service, uint32_t startType) {
  if (service == nullptr) return fail(kErrorInvalidHandle);
  if (!(service->access & kServiceChangeConfig)) return fail(kErrorAccessDenied);
  if (startType != kServiceAutoStart && startType != kServiceDemandStart && startType != kServiceNoChange)
    return fail(kErrorInvalidParameter);
  DatabaseLock lock(service->folder);
  if (!lock.held()) return fail(writeError());
  Record record;
  if (readRecord(service->folder, service->name, &record) != ReadResult::Ok) return fail(kErrorServiceDoesNotExist);
  if (record.deletePending) return fail(kErrorServiceMarkedForDelete);
  if (startType == kServiceNoChange || startType == record.startType) return succeed();
  record.startType = startType;
  if (!writeFileAtomically(recordPath(service->folder, service->name), formatRecord(record), false))
    return fail(writeError());
  return succeed();
}

// ---- the service's own side -------------------------------------------------------

namespace {

// The one dispatcher of this process. `mutex` guards every field: the
// service thread reports status while the dispatcher thread counts controls.
struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::string folder;
  std::string name;
  ControlHandler handler = nullptr;
  ServiceStatus last;
  uint64_t acks = 0;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

StatusHandle statusHandle() { return reinterpret_cast<StatusHandle>(&dispatcher()); }

bool writeStatusLocked(Dispatcher& d) {
  d.last.processId = static_cast<uint32_t>(getpid());
  return writeFileAtomically(statusPath(d.folder, d.name), formatStatus(d.last, d.acks), false);
}

struct ServiceThreadStart {
  ServiceMainFunction serviceMain;
  int argc;
  char** argv;
  int endFd;  // written once serviceMain has returned
};

unsigned runServiceMain(void* argument) {
  auto* start = static_cast<ServiceThreadStart*>(argument);
  start->serviceMain(start->argc, start->argv);
  uint64_t one = 1;
  while (write(start->endFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return 0;
}

// The arguments startService passed, after the service name.
std::vector<std::string> takeServiceArgs(const std::string& name) {
  std::vector<std::string> args{name};
  uint64_t count = 0;
  const char* countText = getenv(kArgCountEnv);
  if (countText != nullptr && parseNumber(countText, &count) && count <= kMaxServiceArgs) {
    for (uint64_t i = 0; i < count; ++i) {
      std::string key = kArgEnvPrefix + std::to_string(i);
      const char* value = getenv(key.c_str());
      args.emplace_back(value != nullptr ? value : "");
      unsetenv(key.c_str());
    }
  }
  unsetenv(kArgCountEnv);
  unsetenv(kServiceEnv);  // programs this service starts are not services themselves
  return args;
}

// Ends the process the way an unhandled shut-down signal would.
[[noreturn]] void dieOfSignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

bool startServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain) {
  if (serviceMain == nullptr || name.empty()) return fail(kErrorInvalidParameter);
  const char* marked = getenv(kServiceEnv);
  if (marked == nullptr || name != marked || !validName(name)) return fail(kErrorFailedServiceControllerConnect);
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> guard(d.mutex);
    if (d.active) return fail(kErrorServiceAlreadyRunning);
  }
  const std::string folder = stateFolder();

  // Controls are taken from a signalfd, so they must be blocked in every thread:
  // blocked here before serviceMain's thread exists, which inherits the mask.
  sigset_t controls, previous;
  sigemptyset(&controls);
  sigaddset(&controls, kStopSignal);
  sigaddset(&controls, kInterrogateSignal);
  sigaddset(&controls, kShutdownSignal);
  pthread_sigmask(SIG_BLOCK, &controls, &previous);
  int signalFd = signalfd(-1, &controls, SFD_CLOEXEC);
  int endFd = eventfd(0, EFD_CLOEXEC);
  int lockFd = open(lockPath(folder, name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  uint32_t error = 0;
  if (signalFd < 0 || endFd < 0 || lockFd < 0)
    error = kErrorFailedServiceControllerConnect;
  else if (fcntl(lockFd, F_OFD_SETLK, &hold) != 0)
    error = (errno == EAGAIN || errno == EACCES) ? kErrorServiceAlreadyRunning : kErrorFailedServiceControllerConnect;
  else
    fchmod(lockFd, 0644);
  if (error == 0) {
    std::lock_guard<std::mutex> guard(d.mutex);
    d.active = true;
    d.folder = folder;
    d.name = name;
    d.handler = nullptr;
    d.last = ServiceStatus{};
    d.last.currentState = kServiceStartPending;
    d.acks = 0;
    if (!writeStatusLocked(d)) {
      d.active = false;
      error = kErrorFailedServiceControllerConnect;
    }
  }
  if (error != 0) {
    if (signalFd >= 0) close(signalFd);
    if (endFd >= 0) close(endFd);
    if (lockFd >= 0) close(lockFd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail(error);
  }

  std::vector<std::string> args = takeServiceArgs(name);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ServiceThreadStart start{serviceMain, static_cast<int>(args.size()), argv.data(), endFd};
  ThreadHandle thread = beginThread(runServiceMain, &start);

  while (thread) {
    struct pollfd waits[2] = {{signalFd, POLLIN, 0}, {endFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; fall through to the wait for the end
    }
    if (waits[1].revents & POLLIN) break;
    if (!(waits[0].revents & POLLIN)) continue;
    struct signalfd_siginfo info {};
    if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    int sig = static_cast<int>(info.ssi_signo);
    uint32_t control = sig == kStopSignal ? kControlStop : sig == kInterrogateSignal ? kControlInterrogate : kControlShutdown;
    ControlHandler handler;
    bool accepted;
    {
      std::lock_guard<std::mutex> guard(d.mutex);
      handler = d.handler;
      accepted = control != kControlShutdown || (d.last.controlsAccepted & kAcceptShutdown);
    }
    if (!accepted) dieOfSignal(sig);
    if (handler != nullptr) handler(control);
    std::lock_guard<std::mutex> guard(d.mutex);
    ++d.acks;
    writeStatusLocked(d);
  }
  if (thread) waitForThread(thread, kInfinite);

  {
    std::lock_guard<std::mutex> guard(d.mutex);
    d.active = false;
    d.handler = nullptr;
  }
  {
    // A record marked for delete goes now; the lock is still ours, so no
    // start of the same service can be under way.
    Record record;
    if (readRecord(folder, name, &record) == ReadResult::Ok && record.deletePending) {
      DatabaseLock dbLock(folder);
      if (dbLock.held()) removeServiceFiles(folder, name);
    }
  }
  close(lockFd);  // the service now reads stopped
  close(signalFd);
  close(endFd);
  if (!thread) return fail(kErrorServiceStartFailed);
  return succeed();
}

StatusHandle registerServiceCtrlHandler(const std::string& name, ControlHandler handler) {
  if (handler == nullptr) return fail(kErrorInvalidParameter), 0;
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> guard(d.mutex);
  if (!d.active || d.name != name) return fail(kErrorServiceDoesNotExist), 0;
  d.handler = handler;
  succeed();
  return statusHandle();
}

bool setServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> guard(d.mutex);
  if (handle != statusHandle() || !d.active) return fail(kErrorInvalidHandle);
  d.last = status;
  if (!writeStatusLocked(d)) return fail(writeError());
  return succeed();
}

}  // namespace plat::scm
