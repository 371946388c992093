// Console control events from signals, named events on Unix sockets in
// folders of their holders' users, and the file-backed 9x automatic-start value.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/service_manager.h"

namespace plat {

// ---- console control events -------------------------------------------------------

namespace {

struct SignalEvent {
  int signal;
  uint32_t ctrlType;
};
constexpr SignalEvent kConsoleSignals[] = {
    {SIGINT, kCtrlCEvent},
    {SIGQUIT, kCtrlBreakEvent},
    {SIGHUP, kCtrlCloseEvent},
    {SIGTERM, kCtrlShutdownEvent},
};

sigset_t consoleSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalEvent& s : kConsoleSignals) sigaddset(&set, s.signal);
  return set;
}

// Never destroyed: the signal thread may still take a signal while the
// process exits.
struct ConsoleControl {
  std::mutex mutex;
  std::vector<ConsoleCtrlHandler> handlers;  // called newest first, as Windows does
  ThreadHandle thread;
  int unhandled = 0;  // events no handler handled so far
};

ConsoleControl& consoleControl() {
  static ConsoleControl* control = new ConsoleControl;
  return *control;
}

unsigned consoleSignalThread(void*) {
  const sigset_t set = consoleSignalSet();
  ConsoleControl& control = consoleControl();
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    uint32_t ctrlType = kCtrlCEvent;
    for (const SignalEvent& s : kConsoleSignals)
      if (s.signal == sig) ctrlType = s.ctrlType;
    std::vector<ConsoleCtrlHandler> handlers;
    {
      std::lock_guard<std::mutex> lock(control.mutex);
      handlers = control.handlers;
    }
    bool handled = false;
    for (auto h = handlers.rbegin(); h != handlers.rend() && !handled; ++h) handled = (*h)(ctrlType);
    if (handled) continue;
    // The default handling ends the process; the first time it is left to the
    // program, which is stopping by itself, the second time it is at once.
    std::lock_guard<std::mutex> lock(control.mutex);
    if (++control.unhandled >= 2) _exit(128 + sig);
  }
  return 0;
}

}  // namespace

void blockConsoleSignals() {
  sigset_t set = consoleSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool setConsoleCtrlHandler(ConsoleCtrlHandler handler) {
  if (handler == nullptr) return false;
  blockConsoleSignals();  // at least the caller's thread, should main have forgotten
  ConsoleControl& control = consoleControl();
  std::lock_guard<std::mutex> lock(control.mutex);
  if (!control.thread) {
    control.thread = beginThread(consoleSignalThread, nullptr);
    if (!control.thread) return false;
  }
  control.handlers.push_back(handler);
  return true;
}

// ---- named events -------------------------------------------------------------------

namespace {

constexpr size_t kMaxNamedEventPeers = 64;  // connections the holder keeps open at once
constexpr int kNamedEventBacklog = 16;
constexpr mode_t kRootEventFolderMode = 0711;  // others reach a socket they know the name of
constexpr mode_t kUserEventFolderMode = 0700;
constexpr mode_t kEventSocketMode = 0666;      // anyone connects; the holder judges each peer by its uid

// Names live in the namespace of one service-manager state folder, as a machine's
// names live in one Windows session: installations (and test runs) with their own
// state folders never see each other's events, while a server and the panel that
// share a folder do.
std::string namedEventScopeOf() {
  const std::string folder = plat::scm::stateFolder();
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : folder) hash = (hash ^ c) * 1099511628211ull;
  char text[24];
  snprintf(text, sizeof text, "%016llx-", static_cast<unsigned long long>(hash));
  return text;
}

std::string eventFolderOf(uid_t uid) {
  return uid == 0 ? std::string(kRootEventFolder) : kUserEventFolderPrefix + std::to_string(uid);
}

std::string errorText(int error) { return strerror(error); }

std::string eventPathIn(const std::string& folder, const std::string& name) {
  return folder + "/" + namedEventScopeOf() + name;
}

// The socket address of a name in folder; false when the name cannot be one.
bool namedEventAddress(const std::string& folder, const std::string& name, sockaddr_un* address,
                       socklen_t* length) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  const std::string path = eventPathIn(folder, name);
  if (name.empty() || name.size() > kMaxNamedEventName || name.find('\0') != std::string::npos ||
      name.find('/') != std::string::npos || path.size() >= sizeof address->sun_path)
    return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Why a folder of owner's events cannot be trusted; empty when it can.
std::string unsafeFolderBecause(const std::string& folder, const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return "its folder " + folder + " is not a folder";
  if (st.st_uid != owner)
    return "its folder " + folder + " is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
           std::to_string(owner);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "its folder " + folder + " is writable by others than its owner";
  return "";
}

// Opens this user's event folder, making it when it is missing; -1 with *why
// set when it cannot be made or is unsafe.
int openOwnEventFolder(const std::string& folder, std::string* why) {
  const uid_t self = geteuid();
  const mode_t mode = self == 0 ? kRootEventFolderMode : kUserEventFolderMode;
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    *why = "cannot be made: its folder " + folder + ": " + errorText(errno);
    return -1;
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot be made: its folder " + folder +
           (errno == ELOOP || errno == ENOTDIR ? std::string(" is a symlink or not a folder") : ": " + errorText(errno));
    return -1;
  }
  struct stat st {};
  const std::string unsafe = fstat(fd, &st) != 0 ? "its folder " + folder + ": " + errorText(errno)
                                                 : unsafeFolderBecause(folder, st, self);
  if (!unsafe.empty()) {
    *why = "cannot be made: " + unsafe;
    close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
  return fd;
}

// Holds an event folder's lock, which orders the binds and releases of its holders.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

enum PeerRight { PeerRefused, PeerMayWait, PeerMaySet };

PeerRight peerRight(int fd, uid_t allowedUid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return PeerRefused;
  if (peer.uid == 0 || peer.uid == geteuid()) return PeerMaySet;
  return allowedUid != kNoAllowedUid && peer.uid == allowedUid ? PeerMayWait : PeerRefused;
}

// Connects to whoever listens at the address: the connection, or -1 with
// *held telling whether someone listens there all the same (its queue is full).
int connectTo(const sockaddr_un& address, socklen_t length, bool* held) {
  *held = false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    *held = true;
    return fd;
  }
  *held = errno == EAGAIN;
  close(fd);
  return -1;
}

std::string heldBy(const NamedEventHolder& holder) { return "is held by " + namedEventHolderText(holder); }

// Fills *holder with the process at the other end of a connection to a holder.
void readHolder(int fd, NamedEventHolder* holder) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
  holder->pid = peer.pid;
  holder->uid = peer.uid;
}

// Connects to the holder at the address only when it runs as root or as this
// user: the connection; -1 when nobody holds it (*held false), its queue is
// full, or its holder is refused (*holder then says who and why).
int connectToTrusted(const sockaddr_un& address, socklen_t length, bool* held, NamedEventHolder* holder) {
  const int fd = connectTo(address, length, held);
  if (fd < 0) return -1;
  readHolder(fd, holder);
  if (holder->pid != 0 && (holder->uid == 0 || holder->uid == geteuid())) return fd;
  holder->refusal = heldBy(*holder) + ", neither root nor this user: not signalled";
  close(fd);
  return -1;
}

}  // namespace

std::string namedEventHolderText(const NamedEventHolder& holder) {
  if (holder.pid == 0) return "another process";
  return "process " + std::to_string(holder.pid) + " (uid " + std::to_string(holder.uid) + ")";
}

std::string namedEventPath(const std::string& name) {
  return eventPathIn(eventFolderOf(geteuid()), name);
}

// The holder owns the listening socket, its path and a thread that takes
// peers' set requests; an opener owns its connection to the holder.
class NamedEvent {
 public:
  NamedEvent() = default;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent() {
    if (thread) {
      uint64_t one = 1;
      while (write(stopFd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      waitForThread(thread, kInfinite);
    }
    if (bound) releasePath();
    if (fd >= 0) close(fd);
    if (stopFd >= 0) close(stopFd);
  }

  // Removes the socket's path unless a later holder has bound it since.
  void releasePath() {
    const std::string path = address.sun_path;
    const std::string folder = path.substr(0, path.rfind('/'));
    FolderLock lock(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == boundDevice && st.st_ino == boundInode) unlink(path.c_str());
  }

  struct Peer {
    int fd;
    bool maySet;
  };

  bool holder = false;
  uid_t allowedUid = kNoAllowedUid;
  sockaddr_un address{};
  socklen_t addressLength = 0;
  bool bound = false;      // holder: its socket has a path, known by device and inode
  dev_t boundDevice = 0;
  ino_t boundInode = 0;
  std::mutex mutex;   // an opener's fd; the holder's peers
  int fd = -1;        // holder: listening socket; opener: connection (-1 until made)
  int stopFd = -1;    // holder: eventfd that ends the thread
  EventHandle event;  // holder: set by permitted peers
  std::vector<Peer> peers;  // holder: changed only by its thread, under mutex
  ThreadHandle thread;
};

namespace {

// Tells one peer that the event is set; a peer that does not read is not waited for.
void tellPeer(int fd) { send(fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT); }

void tellPeers(NamedEvent* self) {
  std::lock_guard<std::mutex> lock(self->mutex);
  for (const NamedEvent::Peer& peer : self->peers) tellPeer(peer.fd);
}

void setHeldEvent(NamedEvent* self) {
  setEvent(self->event.get());
  tellPeers(self);  // openers waiting on the name
}

unsigned namedEventThread(void* argument) {
  NamedEvent* self = static_cast<NamedEvent*>(argument);
  for (;;) {
    std::vector<pollfd> waits{{self->stopFd, POLLIN, 0}, {self->fd, POLLIN, 0}};
    for (const NamedEvent::Peer& peer : self->peers) waits.push_back({peer.fd, POLLIN, 0});
    if (poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents) break;
    // Peers first: the indexes of waits match peers only before accepting.
    std::vector<NamedEvent::Peer> kept;
    std::vector<int> gone;  // closed only once out of the shared list
    bool setRequested = false;
    for (size_t i = 0; i < self->peers.size(); ++i) {
      const NamedEvent::Peer peer = self->peers[i];
      if (!waits[i + 2].revents) {
        kept.push_back(peer);
        continue;
      }
      char bytes[64];
      ssize_t n = read(peer.fd, bytes, sizeof bytes);
      if (n > 0) {
        setRequested = setRequested || peer.maySet;
        kept.push_back(peer);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        kept.push_back(peer);
      } else {
        gone.push_back(peer.fd);
      }
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->peers.swap(kept);
    }
    for (int fd : gone) close(fd);
    if (setRequested) setHeldEvent(self);
    if (waits[1].revents) {
      for (;;) {
        int fd = accept4(self->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        const PeerRight right = peerRight(fd, self->allowedUid);
        if (self->peers.size() >= kMaxNamedEventPeers || right == PeerRefused) {
          close(fd);  // unread: whatever it sent is dropped
          continue;
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->peers.push_back({fd, right == PeerMaySet});
        if (isEventSet(self->event.get())) tellPeer(fd);
      }
    }
  }
  std::lock_guard<std::mutex> lock(self->mutex);
  for (const NamedEvent::Peer& peer : self->peers) close(peer.fd);
  self->peers.clear();
  return 0;
}

// Binds and listens on the holder's path, under its folder's lock. A socket
// nobody listens on any more (its holder ended without releasing it) is
// replaced; false with *holder saying why when the name is held or cannot be bound.
bool bindHeldName(NamedEvent* self, NamedEventHolder* holder) {
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&self->address);
  const char* path = self->address.sun_path;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bind(self->fd, address, self->addressLength) == 0) {
      struct stat st {};
      if (lstat(path, &st) != 0 || chmod(path, kEventSocketMode) != 0 || listen(self->fd, kNamedEventBacklog) != 0) {
        holder->refusal = "cannot be made: " + errorText(errno);
        unlink(path);
        return false;
      }
      self->bound = true;
      self->boundDevice = st.st_dev;
      self->boundInode = st.st_ino;
      return true;
    }
    if (errno != EADDRINUSE) break;
    bool held = false;
    const int probe = connectTo(self->address, self->addressLength, &held);
    if (held) {
      if (probe >= 0) {
        readHolder(probe, holder);
        close(probe);
      }
      holder->refusal = heldBy(*holder);
      return false;
    }
    unlink(path);  // left by a holder that has ended
  }
  holder->refusal = "cannot be made: " + errorText(errno);
  return false;
}

}  // namespace

NamedEventHandle createNamedEvent(const std::string& name, uid_t allowedUid, NamedEventHolder* holder) {
  NamedEventHolder scratch;
  if (!holder) holder = &scratch;
  *holder = NamedEventHolder{};
  auto event = std::make_shared<NamedEvent>();
  event->holder = true;
  event->allowedUid = allowedUid;
  const std::string folder = eventFolderOf(geteuid());
  holder->path = eventPathIn(folder, name);
  if (!namedEventAddress(folder, name, &event->address, &event->addressLength)) {
    holder->refusal = "is not a name an event may have";
    return nullptr;
  }
  {
    FolderLock lock(openOwnEventFolder(folder, &holder->refusal));
    if (!holder->refusal.empty()) return nullptr;
    event->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (event->fd < 0) {
      holder->refusal = "cannot be made: " + errorText(errno);
      return nullptr;
    }
    if (!bindHeldName(event.get(), holder)) return nullptr;
  }
  event->stopFd = eventfd(0, EFD_CLOEXEC);
  if (event->stopFd < 0) return nullptr;
  event->event = createEvent(false);
  event->thread = beginThread(namedEventThread, event.get());
  if (!event->thread) return nullptr;
  return event;
}

Event* namedEventSignal(const NamedEventHandle& event) {
  return event && event->holder ? event->event.get() : nullptr;
}

NamedEventHandle openNamedEvent(const std::string& name, NamedEventHolder* holder) {
  NamedEventHolder scratch;
  if (!holder) holder = &scratch;
  *holder = NamedEventHolder{};
  // This user's folder first, then root's; a folder someone else could have
  // filled is passed over.
  std::vector<std::pair<std::string, uid_t>> folders{{eventFolderOf(geteuid()), geteuid()}};
  if (geteuid() != 0) folders.push_back({eventFolderOf(0), 0});
  std::string unsafe;
  for (const auto& [folder, owner] : folders) {
    auto event = std::make_shared<NamedEvent>();
    holder->path = eventPathIn(folder, name);
    if (!namedEventAddress(folder, name, &event->address, &event->addressLength)) return nullptr;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) continue;
    const std::string why = unsafeFolderBecause(folder, st, owner);
    if (!why.empty()) {
      if (unsafe.empty()) unsafe = "is not looked for: " + why;
      continue;
    }
    bool held = false;
    event->fd = connectToTrusted(event->address, event->addressLength, &held, holder);
    if (!holder->refusal.empty()) return nullptr;
    if (held) return event;  // with no connection yet when the holder's queue was full
  }
  holder->refusal = unsafe;
  return nullptr;
}

bool setNamedEvent(const NamedEventHandle& event) {
  if (!event) return false;
  if (event->holder) {
    setHeldEvent(event.get());
    return true;
  }
  std::lock_guard<std::mutex> lock(event->mutex);
  // One retry on a fresh connection: the holder may have been replaced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (event->fd < 0) {
      bool held = false;
      NamedEventHolder holder;
      event->fd = connectToTrusted(event->address, event->addressLength, &held, &holder);
      if (event->fd < 0) return false;
    }
    if (send(event->fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return true;
    close(event->fd);
    event->fd = -1;
  }
  return false;
}

int namedEventWaitDescriptor(const NamedEventHandle& event) {
  if (!event || event->holder) return -1;
  std::lock_guard<std::mutex> lock(event->mutex);
  return event->fd;
}

// ---- the 9x automatic-start value -----------------------------------------------------

namespace {

constexpr size_t kMaxRunServicesValue = 64 * 1024;

std::string runServicesFolder() { return scm::stateFolder() + "/RunServices"; }

bool validValueName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool makeFolders(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t cut = path.find_last_of('/');
  if (cut != std::string::npos && cut > 0 && !makeFolders(path.substr(0, cut))) return false;
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

bool setRunServicesValue(const std::string& name, const std::string& value) {
  if (!validValueName(name) || value.size() > kMaxRunServicesValue) return false;
  const std::string folder = runServicesFolder();
  if (!makeFolders(folder)) return false;
  // Temporary file + rename, so a reader sees the old value or the new one.
  static std::atomic<unsigned> counter{0};
  const std::string path = folder + "/" + name;
  const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < value.size();) {
    ssize_t n = write(fd, value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += n;
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool queryRunServicesValue(const std::string& name, std::string* value) {
  if (!validValueName(name) || value == nullptr) return false;
  int fd = open((runServicesFolder() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + n > kMaxRunServicesValue) ok = false;
    if (n <= 0 || !ok) break;
    text.append(buffer, n);
  }
  close(fd);
  if (ok) *value = text;
  return ok;
}

bool deleteRunServicesValue(const std::string& name) {
  if (!validValueName(name)) return false;
  return unlink((runServicesFolder() + "/" + name).c_str()) == 0;
}

}  // namespace plat
