// Console control events from signals, named events on abstract Unix
// sockets, and the file-backed 9x automatic-start value.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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

constexpr char kNamedEventPrefix[] = "OrnixVelmora/";
constexpr size_t kMaxNamedEventPeers = 64;  // connections the holder keeps open at once
constexpr int kNamedEventBacklog = 16;

// Names live in the namespace of one service-manager state folder, as a machine's
// names live in one Windows session: installations (and test runs) with their own
// state folders never see each other's events, while a server and the panel that
// share a folder do.
std::string namedEventScopeOf() {
  const std::string folder = plat::scm::stateFolder();
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : folder) hash = (hash ^ c) * 1099511628211ull;
  char text[24];
  snprintf(text, sizeof text, "%016llx/", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

std::string namedEventSocketName(const std::string& name) {
  return kNamedEventPrefix + namedEventScopeOf() + name;
}

namespace {

// The abstract socket address of a name; false when the name cannot be one.
bool namedEventAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  const std::string full = namedEventSocketName(name);
  if (name.empty() || name.find('\0') != std::string::npos || 1 + full.size() > sizeof address->sun_path)
    return false;
  address->sun_path[0] = '\0';  // abstract: no file, gone with the socket
  memcpy(address->sun_path + 1, full.data(), full.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  return true;
}

enum PeerRight { PeerRefused, PeerMayWait, PeerMaySet };

PeerRight peerRight(int fd, uid_t allowedUid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return PeerRefused;
  if (peer.uid == 0 || peer.uid == geteuid()) return PeerMaySet;
  return allowedUid != kNoAllowedUid && peer.uid == allowedUid ? PeerMayWait : PeerRefused;
}

int connectTo(const sockaddr_un& address, socklen_t length, bool* held) {
  *held = false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    *held = true;
    return fd;
  }
  *held = errno == EAGAIN;  // the holder's queue is full, but it is there
  close(fd);
  return -1;
}

}  // namespace

// The holder owns the listening socket and a thread that takes peers' set
// requests; an opener owns its connection to the holder.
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
    if (fd >= 0) close(fd);
    if (stopFd >= 0) close(stopFd);
  }

  struct Peer {
    int fd;
    bool maySet;
  };

  bool holder = false;
  uid_t allowedUid = kNoAllowedUid;
  sockaddr_un address{};
  socklen_t addressLength = 0;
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

}  // namespace

NamedEventHandle createNamedEvent(const std::string& name, uid_t allowedUid) {
  auto event = std::make_shared<NamedEvent>();
  event->holder = true;
  event->allowedUid = allowedUid;
  if (!namedEventAddress(name, &event->address, &event->addressLength)) return nullptr;
  event->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (event->fd < 0) return nullptr;
  if (bind(event->fd, reinterpret_cast<const sockaddr*>(&event->address), event->addressLength) != 0 ||
      listen(event->fd, kNamedEventBacklog) != 0)
    return nullptr;  // EADDRINUSE: another process holds the name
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

NamedEventHandle openNamedEvent(const std::string& name) {
  auto event = std::make_shared<NamedEvent>();
  if (!namedEventAddress(name, &event->address, &event->addressLength)) return nullptr;
  bool held = false;
  event->fd = connectTo(event->address, event->addressLength, &held);
  if (!held) return nullptr;
  return event;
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
      event->fd = connectTo(event->address, event->addressLength, &held);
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
