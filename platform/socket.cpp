// Sockets with Windows Sockets 2 behaviour on top of non-blocking descriptors.
//
// Every socket that is selected, connecting or carrying I/O sits in one
// edge-triggered epoll set: the poller thread's, or, once a thread has posted
// I/O on it, that thread's own set, which the thread's waits serve (so
// arriving data wakes the thread that runs the completion, and nobody else).
// Whenever something may have changed (an epoll edge, or a call that
// re-enables an event or posts I/O) the socket is evaluated under its own
// lock: outstanding I/O is moved forward, then the selected network events
// are recorded by looking at the descriptor's actual state. Because each
// evaluation checks the state itself, an edge that arrives before an
// operation is posted, or while the socket changes sets, is never lost;
// because events are recorded only when enabled and edges fire only on new
// activity, an idle or half-closed connection costs nothing.
//
// Completions are handed to the poster's APC queue after the socket's lock is
// released, so a completion routine may post the next operation at once.
#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/internal.h"

namespace plat::net {

namespace {

using Clock = std::chrono::steady_clock;

// When accept fails for want of descriptors or memory, FD_ACCEPT is recorded
// again only after this pause, so the listening thread does not spin on a
// connection it cannot take yet.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr int kPollerBatch = 64;       // epoll events taken per wake-up
constexpr uint64_t kWakeId = 0;        // epoll tag of a set's own wake-up descriptor

thread_local int tLastError = 0;

int fail(int code) {
  tLastError = code;
  return kSocketError;
}

SocketHandle failHandle(int code) {
  tLastError = code;
  return nullptr;
}

int wsaFromErrno(int error) {
  switch (error) {
    case EINTR: return kWsaeIntr;
    case EACCES: case EPERM: return kWsaeAcces;
    case EFAULT: return kWsaeFault;
    case EINVAL: return kWsaeInval;
    case EMFILE: case ENFILE: return kWsaeMFile;
    case EAGAIN: case EINPROGRESS: return kWsaeWouldBlock;
    case EALREADY: return kWsaeAlready;
    case EBADF: case ENOTSOCK: return kWsaeNotSock;
    case EMSGSIZE: return kWsaeMsgSize;
    case ENOPROTOOPT: return kWsaeNoProtoOpt;
    case EOPNOTSUPP: return kWsaeOpNotSupp;
    case EAFNOSUPPORT: return kWsaeAfNoSupport;
    case EADDRINUSE: return kWsaeAddrInUse;
    case EADDRNOTAVAIL: return kWsaeAddrNotAvail;
    case ENETDOWN: return kWsaeNetDown;
    case ENETUNREACH: return kWsaeNetUnreach;
    case ECONNABORTED: return kWsaeConnAborted;
    case ECONNRESET: case EPIPE: return kWsaeConnReset;
    case ENOBUFS: case ENOMEM: return kWsaeNoBufs;
    case EISCONN: return kWsaeIsConn;
    case ENOTCONN: return kWsaeNotConn;
    case ESHUTDOWN: return kWsaeShutdown;
    case ETIMEDOUT: return kWsaeTimedOut;
    case ECONNREFUSED: return kWsaeConnRefused;
    case EHOSTDOWN: return kWsaeHostDown;
    case EHOSTUNREACH: return kWsaeHostUnreach;
    default: return kWsaSysCallFailure;
  }
}

// Errors after which the connection is gone for good. Linux reports such an
// error once and then only end of stream, so it is kept on the socket.
bool isConnectionLost(int error) {
  switch (error) {
    case ECONNRESET: case EPIPE: case ECONNABORTED: case ETIMEDOUT:
    case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

// The FD_CLOSE code of a lost connection: a reset, or an abort (time-out and
// other failures), as Windows reports them.
int closeCodeOf(int error) {
  return (error == ECONNRESET || error == EPIPE) ? kWsaeConnReset : kWsaeConnAborted;
}

bool isResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Zero-time poll of one descriptor; the returned events, 0 when none.
short pollNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

}  // namespace

// ---- the socket record ------------------------------------------------------------

namespace {

enum class Role : uint8_t { Idle, Listening, Connecting, Connected };

// One outstanding overlapped operation; poster is null when there is none.
struct PendingIo {
  ThreadHandle poster;
  char* buffer = nullptr;
  uint32_t length = 0;
  uint32_t done = 0;  // bytes already sent
  void* overlapped = nullptr;
  CompletionRoutine routine = nullptr;

  bool active() const { return poster != nullptr; }
};

// Completions collected under a socket's lock, queued to their posters after
// it is released. One socket has at most one receive and one send outstanding.
class Completions {
 public:
  void add(PendingIo& io, uint32_t error, uint32_t bytes) {
    items_[count_++] = Item{std::move(io.poster), io.routine, io.overlapped, error, bytes};
    io = PendingIo{};
  }
  void deliver() {
    for (int i = 0; i < count_; ++i) {
      Item& item = items_[i];
      // A poster that has ended gets nothing, as on Windows.
      queueThreadCall(item.poster, [routine = item.routine, overlapped = item.overlapped, error = item.error,
                                    bytes = item.bytes] { routine(error, bytes, overlapped, 0); });
      item.poster.reset();
    }
    count_ = 0;
  }

 private:
  struct Item {
    ThreadHandle poster;
    CompletionRoutine routine = nullptr;
    void* overlapped = nullptr;
    uint32_t error = 0;
    uint32_t bytes = 0;
  };
  Item items_[2];
  int count_ = 0;
};

class ReadinessSet;

}  // namespace

class Socket {
 public:
  Socket(int descriptor, Role initialRole) : fd(descriptor), role(initialRole) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  std::mutex mutex;             // guards everything below
  int fd;
  uint64_t id = 0;              // epoll tag, unique for the process
  std::shared_ptr<ReadinessSet> set;  // the set reporting its readiness; null once closed
  bool closed = false;
  Role role;
  bool connectedByConnect = false;
  bool connectUnreported = false;  // FD_CONNECT still owed, with connectError
  int connectError = 0;
  bool shutRead = false;
  bool shutWrite = false;
  int lostErrno = 0;            // the error that ended the connection, 0 while it stands
  // A receive or a look found nothing left unread while a set watched the
  // socket, and no arrival has been served since: every arrival raises an edge
  // whose serving clears this, so until then nothing can be there and looking
  // (a system call) is spared.
  bool drained = false;
  // An edge reported the peer's end: a short receive may then leave the end
  // still to be read, and no edge will announce it again.
  bool endReported = false;

  EventHandle event;            // the selection: null when off
  uint32_t mask = 0;
  uint32_t recorded = 0;
  int errorCode[kFdMaxEvents] = {};
  bool readEnabled = true;
  bool writeEnabled = true;
  bool acceptEnabled = true;
  bool closeEnabled = true;
  bool acceptRetryPending = false;  // waiting out kAcceptRetryDelay

  PendingIo receive;
  PendingIo send;
};

// ---- readiness sets and the poller ------------------------------------------------------

namespace {

std::atomic<uint64_t> gNextSocketId{1};

// Sockets in one edge-triggered epoll set, with a wake-up descriptor. The
// poller thread serves one set for every socket nobody has posted I/O on; a
// thread that posts I/O takes the socket into its own set, which its waits
// serve (see internal.h), so the poller never stands between data and the
// thread that runs the completion.
class ReadinessSet : public ThreadReadiness {
 public:
  // A new set; null (last error set) when the system has no descriptor left.
  static std::shared_ptr<ReadinessSet> create();
  ~ReadinessSet() override;

  // Adds the socket's descriptor; false with the last error set. The caller
  // holds the socket's lock.
  bool attach(const SocketHandle& socket);
  // Takes the descriptor out; before it is closed or attached elsewhere.
  void detach(Socket& socket);
  // The socket tagged id, or null when it is closed or gone from this set.
  SocketHandle find(uint64_t id);

  void wait(int timeoutMs) override;
  void handle() override;
  void wake() override;
  void release() override;

 private:
  ReadinessSet() = default;

  int epollFd_ = -1;
  int wakeFd_ = -1;
  epoll_event ready_[kPollerBatch];
  int readyCount_ = 0;
  std::mutex mutex_;  // guards sockets_
  std::unordered_map<uint64_t, std::weak_ptr<Socket>> sockets_;
};

// The poller: a thread serving the shared set, and the accept retries.
class Poller {
 public:
  // The running poller, started on first use; null (last error set) when it
  // cannot start. Never destroyed: its thread serves until the process ends.
  static Poller* instance();
  static Poller* existing() { return running_.load(std::memory_order_acquire); }

  const std::shared_ptr<ReadinessSet>& shared() const { return set_; }
  // Evaluates the socket again after kAcceptRetryDelay.
  void scheduleRetry(const SocketHandle& socket);

 private:
  Poller() = default;
  bool start();
  void run();
  int retryTimeout();
  void runDueRetries();

  static std::atomic<Poller*> running_;
  std::shared_ptr<ReadinessSet> set_;
  std::mutex mutex_;  // guards retries_
  std::vector<std::pair<Clock::time_point, std::weak_ptr<Socket>>> retries_;
};

std::atomic<Poller*> Poller::running_{nullptr};

void evaluate(Socket& s, Completions& done);
void closeLocked(Socket& s, Completions& done);

// Evaluates a socket that readiness (epoll events) was reported for, outside
// any other lock.
void serveSocket(const SocketHandle& socket, uint32_t readiness) {
  Completions done;
  {
    std::lock_guard<std::mutex> lock(socket->mutex);
    if (readiness & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) socket->drained = false;
    if (readiness & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) socket->endReported = true;
    evaluate(*socket, done);
  }
  done.deliver();
}

std::shared_ptr<ReadinessSet> ReadinessSet::create() {
  std::shared_ptr<ReadinessSet> set(new ReadinessSet);
  set->epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (set->epollFd_ >= 0) set->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wakeUp{};
  wakeUp.events = EPOLLIN;
  wakeUp.data.u64 = kWakeId;
  if (set->wakeFd_ < 0 || ::epoll_ctl(set->epollFd_, EPOLL_CTL_ADD, set->wakeFd_, &wakeUp) != 0) {
    tLastError = wsaFromErrno(errno);
    return nullptr;
  }
  return set;
}

ReadinessSet::~ReadinessSet() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

bool ReadinessSet::attach(const SocketHandle& socket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_[socket->id] = socket;
  }
  epoll_event registration{};
  registration.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  registration.data.u64 = socket->id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, socket->fd, &registration) == 0) return true;
  tLastError = wsaFromErrno(errno == ENOSPC ? ENOBUFS : errno);
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.erase(socket->id);
  return false;
}

void ReadinessSet::detach(Socket& socket) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, socket.fd, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.erase(socket.id);
}

SocketHandle ReadinessSet::find(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(id);
  return it == sockets_.end() ? nullptr : it->second.lock();
}

void ReadinessSet::wait(int timeoutMs) {
  readyCount_ = ::epoll_wait(epollFd_, ready_, kPollerBatch, timeoutMs);
  if (readyCount_ < 0) {
    // EINTR is a spurious wake-up; anything else would repeat at once.
    if (errno != EINTR && timeoutMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    readyCount_ = 0;
  }
}

void ReadinessSet::handle() {
  const int count = readyCount_;
  readyCount_ = 0;
  for (int i = 0; i < count; ++i) {
    if (ready_[i].data.u64 == kWakeId) {
      uint64_t drained;
      ssize_t got = ::read(wakeFd_, &drained, sizeof drained);
      (void)got;
      continue;
    }
    // Closed, or moved to another set, since the edge was reported.
    if (SocketHandle socket = find(ready_[i].data.u64)) serveSocket(socket, ready_[i].events);
  }
}

void ReadinessSet::wake() {
  const uint64_t one = 1;
  ssize_t written = ::write(wakeFd_, &one, sizeof one);
  (void)written;
}

// Moves the socket to another set (or into its first); it stays where it is
// when the new set cannot take it. The caller holds the socket's lock.
void moveSocket(const SocketHandle& socket, const std::shared_ptr<ReadinessSet>& to) {
  if (!to || socket->set == to || socket->closed) return;
  const int savedError = tLastError;
  if (!to->attach(socket)) {
    tLastError = savedError;
    return;
  }
  if (socket->set) socket->set->detach(*socket);
  socket->set = to;
}

void ReadinessSet::release() {
  Poller* poller = Poller::existing();
  std::vector<SocketHandle> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : sockets_)
      if (SocketHandle socket = entry.second.lock()) owned.push_back(std::move(socket));
  }
  for (const SocketHandle& socket : owned) {
    Completions done;
    {
      std::lock_guard<std::mutex> lock(socket->mutex);
      if (socket->set.get() != this || poller == nullptr) continue;
      moveSocket(socket, poller->shared());
      evaluate(*socket, done);  // what came while nobody served it
    }
    done.deliver();
  }
}

// The calling thread's set, made on its first use; null when it cannot be
// made (the socket then stays with the poller).
std::shared_ptr<ReadinessSet> callerSet() {
  ThreadRecord& self = *currentThreadRecord();
  if (self.readiness) return std::static_pointer_cast<ReadinessSet>(self.readiness);
  const int savedError = tLastError;
  std::shared_ptr<ReadinessSet> set = ReadinessSet::create();
  tLastError = savedError;
  if (!set) return nullptr;
  std::lock_guard<std::mutex> lock(self.mutex);
  self.readiness = set;
  return set;
}

// Where a socket the calling thread takes on is watched: in the thread's own
// set when it serves one, else in the poller's; null before any poller runs.
std::shared_ptr<ReadinessSet> watcherForCaller() {
  ThreadRecord& self = *currentThreadRecord();
  if (self.readiness) return std::static_pointer_cast<ReadinessSet>(self.readiness);
  Poller* poller = Poller::existing();
  return poller ? poller->shared() : nullptr;
}

// Puts a socket that no set watches yet where the calling thread's sockets are
// watched. The caller holds the socket's lock.
void watchSocket(const SocketHandle& socket) {
  if (!socket->set) moveSocket(socket, watcherForCaller());
}

Poller* Poller::instance() {
  Poller* poller = running_.load(std::memory_order_acquire);
  if (poller != nullptr) return poller;
  static std::mutex startLock;
  std::lock_guard<std::mutex> lock(startLock);
  poller = running_.load(std::memory_order_acquire);
  if (poller != nullptr) return poller;
  poller = new Poller;
  if (!poller->start()) {
    delete poller;
    return nullptr;
  }
  running_.store(poller, std::memory_order_release);
  return poller;
}

bool Poller::start() {
  set_ = ReadinessSet::create();
  if (!set_) return false;
  // The poller takes no asynchronous signal: those belong to the threads
  // that handle them.
  sigset_t all, previous;
  sigfillset(&all);
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, sync);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    tLastError = kWsaeNoBufs;
    set_.reset();
  }
  return started;
}

void Poller::scheduleRetry(const SocketHandle& socket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retries_.emplace_back(Clock::now() + kAcceptRetryDelay, socket);
  }
  set_->wake();  // the wait recomputes its time-out
}

int Poller::retryTimeout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (retries_.empty()) return -1;
  Clock::time_point first = retries_.front().first;
  for (const auto& retry : retries_) first = std::min(first, retry.first);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left + 1, 0));
}

void Poller::runDueRetries() {
  std::vector<SocketHandle> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    auto split = std::partition(retries_.begin(), retries_.end(), [now](const auto& r) { return r.first > now; });
    for (auto it = split; it != retries_.end(); ++it)
      if (SocketHandle socket = it->second.lock()) due.push_back(std::move(socket));
    retries_.erase(split, retries_.end());
  }
  for (const SocketHandle& socket : due) {
    Completions done;
    {
      std::lock_guard<std::mutex> lock(socket->mutex);
      socket->acceptRetryPending = false;
      evaluate(*socket, done);
    }
    done.deliver();
  }
}

void Poller::run() {
  for (;;) {
    set_->wait(retryTimeout());
    set_->handle();
    runDueRetries();
  }
}

// ---- evaluation (under the socket's lock) ---------------------------------------------

void record(Socket& s, int bit, int code) {
  s.recorded |= 1u << bit;
  s.errorCode[bit] = code;
  setEvent(s.event.get());
}

enum class ReadState { Nothing, Data, End, Lost };

// What a read would meet now, without taking anything.
ReadState peekReadState(Socket& s) {
  if (s.lostErrno != 0) return ReadState::Lost;
  if (s.drained) return ReadState::Nothing;
  char byte;
  ssize_t n = ::recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ReadState::Data;
  if (n == 0) return ReadState::End;
  if (isConnectionLost(errno)) {
    s.lostErrno = errno;
    return ReadState::Lost;
  }
  s.drained = s.set != nullptr;  // without a set no edge would clear it
  return ReadState::Nothing;
}

// Notes what a receive of length bytes that returned n (errno set when
// negative) tells about what is left unread. A short receive took every byte
// but may leave the end of the stream behind it.
void noteReceived(Socket& s, ssize_t n, size_t length) {
  if (!s.set) return;  // without a set no edge would clear the mark
  if (n > 0) s.drained = static_cast<size_t>(n) < length && !s.endReported;
  else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.drained = true;
}

void checkConnect(Socket& s) {
  short revents = pollNow(s.fd, POLLOUT);
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;  // still under way
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) error = ECONNRESET;
  }
  s.connectUnreported = true;
  if (error == 0) {
    s.role = Role::Connected;
    s.connectedByConnect = true;
    s.connectError = 0;
    s.writeEnabled = true;  // FD_WRITE follows a successful connect
  } else {
    s.role = Role::Idle;
    s.connectError = wsaFromErrno(error);
  }
}

void serviceReceive(Socket& s, Completions& done) {
  if (s.lostErrno != 0) {
    done.add(s.receive, wsaFromErrno(s.lostErrno), 0);
    return;
  }
  ssize_t n = ::recv(s.fd, s.receive.buffer, s.receive.length, MSG_DONTWAIT);
  noteReceived(s, n, s.receive.length);
  if (n >= 0) {
    done.add(s.receive, 0, static_cast<uint32_t>(n));
    return;
  }
  if (wouldBlock(errno)) return;
  if (isConnectionLost(errno)) s.lostErrno = errno;
  done.add(s.receive, wsaFromErrno(errno), 0);
}

void serviceSend(Socket& s, Completions& done) {
  PendingIo& io = s.send;
  while (io.done < io.length) {
    if (s.lostErrno != 0) {
      done.add(io, wsaFromErrno(s.lostErrno), 0);
      return;
    }
    ssize_t n = ::send(s.fd, io.buffer + io.done, io.length - io.done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      io.done += static_cast<uint32_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the next writable edge goes on
    if (isConnectionLost(errno)) s.lostErrno = errno;
    done.add(io, wsaFromErrno(errno), 0);
    return;
  }
  done.add(io, 0, io.length);
}

void recordSelectedEvents(Socket& s) {
  if (!s.event || s.mask == 0) return;
  if (s.role == Role::Listening) {
    if ((s.mask & kFdAccept) && s.acceptEnabled && !s.acceptRetryPending && (pollNow(s.fd, POLLIN) & POLLIN)) {
      record(s, kFdAcceptBit, 0);
      s.acceptEnabled = false;
    }
    return;
  }
  if (s.connectUnreported && (s.mask & kFdConnect)) {
    record(s, kFdConnectBit, s.connectError);
    s.connectUnreported = false;
  }
  if (s.role != Role::Connected) return;
  const bool wantRead = (s.mask & kFdRead) && s.readEnabled && !s.shutRead;
  const bool wantClose = (s.mask & kFdClose) && s.closeEnabled && !s.shutRead;
  if (wantRead || wantClose) {
    ReadState state = peekReadState(s);
    if (state == ReadState::Data && wantRead) {
      record(s, kFdReadBit, 0);
      s.readEnabled = false;
    } else if (state == ReadState::End && wantClose) {
      record(s, kFdCloseBit, 0);
      s.closeEnabled = false;
    } else if (state == ReadState::Lost && wantClose) {
      record(s, kFdCloseBit, closeCodeOf(s.lostErrno));
      s.closeEnabled = false;
    }
  }
  if ((s.mask & kFdWrite) && s.writeEnabled && !s.shutWrite && s.lostErrno == 0 &&
      (pollNow(s.fd, POLLOUT) & POLLOUT)) {
    record(s, kFdWriteBit, 0);
    s.writeEnabled = false;
  }
}

void evaluate(Socket& s, Completions& done) {
  if (s.closed) return;
  if (s.role == Role::Connecting) checkConnect(s);
  if (s.receive.active() && !s.shutRead) serviceReceive(s, done);
  if (s.send.active() && !s.shutWrite) serviceSend(s, done);
  recordSelectedEvents(s);
}

void closeLocked(Socket& s, Completions& done) {
  s.closed = true;
  // Out of the epoll set before the descriptor number can be reused.
  if (s.set) s.set->detach(s);
  s.set.reset();
  ::close(s.fd);
  s.fd = -1;
  if (s.receive.active()) done.add(s.receive, kWsaOperationAborted, 0);
  if (s.send.active()) done.add(s.send, kWsaOperationAborted, 0);
  s.event.reset();
  s.mask = 0;
  s.recorded = 0;
}

// A socket's lock for one call, with its completions delivered after release;
// empty for a null or closed handle.
class LockedSocket {
 public:
  explicit LockedSocket(const SocketHandle& socket) : socket_(socket.get()) {
    if (socket_ == nullptr) return;
    lock_ = std::unique_lock<std::mutex>(socket_->mutex);
    if (socket_->closed) {
      lock_.unlock();
      socket_ = nullptr;
    }
  }
  LockedSocket(const LockedSocket&) = delete;
  LockedSocket& operator=(const LockedSocket&) = delete;
  ~LockedSocket() {
    if (lock_.owns_lock()) lock_.unlock();
    done.deliver();
  }

  explicit operator bool() const { return socket_ != nullptr; }
  Socket* operator->() const { return socket_; }
  Socket& operator*() const { return *socket_; }

  Completions done;

 private:
  Socket* socket_;
  std::unique_lock<std::mutex> lock_;
};

// A registered socket for a new descriptor, in the given set (none: watched
// from its first selection or operation on); the descriptor is closed on failure.
SocketHandle adopt(const std::shared_ptr<ReadinessSet>& set, int fd, Role role) {
  SocketHandle socket;
  try {
    socket = std::make_shared<Socket>(fd, role);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return failHandle(kWsaeNoBufs);
  }
  socket->id = gNextSocketId.fetch_add(1, std::memory_order_relaxed);
  if (!set) return socket;
  if (!set->attach(socket)) {
    int code = tLastError;
    socket.reset();  // closes the descriptor
    return failHandle(code);
  }
  socket->set = set;
  return socket;
}

}  // namespace

Socket::~Socket() {
  if (closed) return;
  Completions done;
  closeLocked(*this, done);  // the last handle is gone: nobody else can hold the lock
  done.deliver();
}

// ---- public calls --------------------------------------------------------------------

int wsaGetLastError() { return tLastError; }
void wsaSetLastError(int code) { tLastError = code; }

int wsaStartup() { return Poller::instance() != nullptr ? 0 : tLastError; }
int wsaCleanup() { return 0; }

SocketHandle createSocket(DescriptorUse use) {
  Poller* poller = Poller::instance();
  if (poller == nullptr) return nullptr;
  int fd = admitDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP), use);
  if (fd < 0) return failHandle(wsaFromErrno(errno));
  // Watched once it is selected, connects or carries I/O: a listening data port
  // raises no edge for anyone before someone asks for its connection.
  return adopt(nullptr, fd, Role::Idle);
}

int bindSocket(const SocketHandle& socket, const sockaddr_in& address) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  const int on = 1;
  ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(wsaFromErrno(errno));
  return 0;
}

int listenSocket(const SocketHandle& socket, int backlog) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (s->role == Role::Connected || s->role == Role::Connecting) return fail(kWsaeIsConn);
  if (::listen(s->fd, backlog) != 0) return fail(wsaFromErrno(errno));
  s->role = Role::Listening;
  evaluate(*s, s.done);
  return 0;
}

SocketHandle acceptSocket(const SocketHandle& listener, sockaddr_in* peer, DescriptorUse use) {
  Poller* poller = Poller::instance();
  if (poller == nullptr) return nullptr;
  int fd;
  int shortage = 0;
  EventHandle event;
  uint32_t mask = 0;
  {
    LockedSocket s(listener);
    if (!s) return failHandle(kWsaeNotSock);
    if (s->role != Role::Listening) return failHandle(kWsaeInval);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    fd = ::accept4(s->fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int error = errno;
    s->acceptEnabled = true;
    if (fd < 0 && isResourceShortage(error)) {
      // The connection stays queued; record FD_ACCEPT again only after a
      // pause, or the caller would be woken for it without end.
      if (!s->acceptRetryPending) {
        s->acceptRetryPending = true;
        poller->scheduleRetry(listener);
      }
      shortage = error;
    } else {
      evaluate(*s, s.done);
      if (fd < 0) return failHandle(wsaFromErrno(error));
      if (peer != nullptr) *peer = address;
      event = s->event;
      mask = s->mask;
    }
  }
  if (shortage != 0) {
    // Reported once the listener's lock is let go: the report writes the log.
    if (isDescriptorShortage(shortage)) noteSystemShortage();
    return failHandle(wsaFromErrno(shortage));
  }
  fd = admitDescriptor(fd, use);
  if (fd < 0) return failHandle(kWsaeMFile);
  // A thread that serves its own sockets will post I/O on the new one: it goes
  // straight into that thread's set.
  SocketHandle accepted = adopt(watcherForCaller(), fd, Role::Connected);
  if (!accepted) return nullptr;
  LockedSocket s(accepted);
  s->event = std::move(event);
  s->mask = mask;
  evaluate(*s, s.done);
  return accepted;
}

int connectSocket(const SocketHandle& socket, const sockaddr_in& address) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  switch (s->role) {
    case Role::Listening: return fail(kWsaeInval);
    case Role::Connecting: return fail(kWsaeAlready);
    case Role::Connected: return fail(kWsaeIsConn);
    case Role::Idle: break;
  }
  s->connectUnreported = false;
  watchSocket(socket);
  if (::connect(s->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    s->role = Role::Connected;
    s->connectedByConnect = true;
    s->connectUnreported = true;
    s->connectError = 0;
    s->writeEnabled = true;
    evaluate(*s, s.done);
    return 0;
  }
  const int error = errno;
  if (error != EINPROGRESS) return fail(wsaFromErrno(error));
  s->role = Role::Connecting;
  evaluate(*s, s.done);  // a loopback outcome may be known already
  return fail(kWsaeWouldBlock);
}

int shutdownSocket(const SocketHandle& socket, int how) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  int systemHow;
  switch (how) {
    case kSdReceive: systemHow = SHUT_RD; break;
    case kSdSend: systemHow = SHUT_WR; break;
    case kSdBoth: systemHow = SHUT_RDWR; break;
    default: return fail(kWsaeInval);
  }
  if (::shutdown(s->fd, systemHow) != 0) return fail(wsaFromErrno(errno));
  if (how != kSdSend) s->shutRead = true;
  if (how != kSdReceive) s->shutWrite = true;
  return 0;
}

int closeSocket(const SocketHandle& socket) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  closeLocked(*s, s.done);
  return 0;
}

int getSockName(const SocketHandle& socket, sockaddr_in* address) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (address == nullptr) return fail(kWsaeFault);
  socklen_t length = sizeof *address;
  if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(address), &length) != 0) return fail(wsaFromErrno(errno));
  return 0;
}

int getPeerName(const SocketHandle& socket, sockaddr_in* address) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (address == nullptr) return fail(kWsaeFault);
  socklen_t length = sizeof *address;
  if (::getpeername(s->fd, reinterpret_cast<sockaddr*>(address), &length) != 0) return fail(wsaFromErrno(errno));
  return 0;
}

int setSocketOption(const SocketHandle& socket, int level, int name, const void* value, socklen_t length) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (::setsockopt(s->fd, level, name, value, length) != 0) return fail(wsaFromErrno(errno));
  return 0;
}

int recvSocket(const SocketHandle& socket, char* buffer, int length) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (buffer == nullptr || length < 0) return fail(kWsaeFault);
  if (s->role != Role::Connected) return fail(kWsaeNotConn);
  if (s->shutRead) return fail(kWsaeShutdown);
  s->readEnabled = true;
  int result;
  int code = 0;
  if (s->lostErrno != 0) {
    result = kSocketError;
    code = wsaFromErrno(s->lostErrno);
  } else {
    ssize_t n = ::recv(s->fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    noteReceived(*s, n, static_cast<size_t>(length));
    result = static_cast<int>(n);
    if (n < 0) {
      if (isConnectionLost(errno)) s->lostErrno = errno;
      code = wsaFromErrno(errno == EINTR ? EAGAIN : errno);
    }
  }
  evaluate(*s, s.done);  // bytes left over, or the end now in reach, are recorded at once
  return result < 0 ? fail(code) : result;
}

int sendSocket(const SocketHandle& socket, const char* buffer, int length) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (buffer == nullptr || length < 0) return fail(kWsaeFault);
  if (s->role != Role::Connected) return fail(kWsaeNotConn);
  if (s->shutWrite) return fail(kWsaeShutdown);
  if (s->lostErrno != 0) return fail(wsaFromErrno(s->lostErrno));
  ssize_t n = ::send(s->fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  const int error = errno;
  if (wouldBlock(error)) {
    s->writeEnabled = true;  // FD_WRITE once sending is possible again
    evaluate(*s, s.done);
    return fail(kWsaeWouldBlock);
  }
  if (isConnectionLost(error)) s->lostErrno = error;
  return fail(wsaFromErrno(error));
}

bool waitReadable(const SocketHandle& socket, uint32_t milliseconds) {
  int fd;
  {
    LockedSocket s(socket);
    if (!s || s->role != Role::Connected || s->lostErrno != 0) return false;
    if (milliseconds == 0 && s->drained) return false;
    fd = s->fd;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Readable with no end, error or urgent mark can only mean unread bytes; this
    // spares a peek per block of a long receive run. Anything else is looked at.
    if (p.revents == POLLIN) return true;
    LockedSocket s(socket);
    return s && peekReadState(*s) == ReadState::Data;
  }
}

bool peerHasLeft(const SocketHandle& socket) {
  LockedSocket s(socket);
  if (!s || s->role != Role::Connected) return false;
  if (s->lostErrno != 0) return true;
  return (pollNow(s->fd, POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int resolveIpv4(const char* host, in_addr* address) {
  if (host == nullptr || address == nullptr) {
    tLastError = kWsaeFault;
    return kWsaeFault;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = ::getaddrinfo(host, nullptr, &hints, &found);
  int code = 0;
  switch (result) {
    case 0: break;
    case EAI_NONAME: code = kWsaHostNotFound; break;
    case EAI_AGAIN: code = kWsaTryAgain; break;
#ifdef EAI_NODATA
    case EAI_NODATA: code = kWsaNoData; break;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: code = kWsaNoData; break;
#endif
    case EAI_MEMORY: code = kWsaeNoBufs; break;
    case EAI_FAMILY: code = kWsaeAfNoSupport; break;
    case EAI_SYSTEM: code = wsaFromErrno(errno); break;
    default: code = kWsaNoRecovery; break;
  }
  if (code == 0) {
    if (found == nullptr || found->ai_addr == nullptr) {
      code = kWsaNoData;
    } else {
      *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    }
  }
  if (found != nullptr) ::freeaddrinfo(found);
  tLastError = code;
  return code;
}

int wsaEventSelect(const SocketHandle& socket, const EventHandle& event, uint32_t mask) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  mask &= kFdRead | kFdWrite | kFdAccept | kFdConnect | kFdClose;
  if (mask != 0 && !event) return fail(kWsaeInval);
  s->event = mask != 0 ? event : nullptr;
  s->mask = mask;
  if (mask != 0) watchSocket(socket);
  s->recorded = 0;
  std::fill(std::begin(s->errorCode), std::end(s->errorCode), 0);
  s->readEnabled = s->writeEnabled = s->acceptEnabled = s->closeEnabled = true;
  // Selecting FD_CONNECT on a connection made by connect reports it again.
  if ((mask & kFdConnect) && s->role == Role::Connected && s->connectedByConnect) {
    s->connectUnreported = true;
    s->connectError = 0;
  }
  evaluate(*s, s.done);
  return 0;
}

int wsaEnumNetworkEvents(const SocketHandle& socket, Event* eventToReset, NetworkEvents* out) {
  if (out == nullptr) return fail(kWsaeFault);
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  out->networkEvents = s->recorded;
  std::copy(std::begin(s->errorCode), std::end(s->errorCode), std::begin(out->errorCode));
  s->recorded = 0;
  std::fill(std::begin(s->errorCode), std::end(s->errorCode), 0);
  if (eventToReset != nullptr) resetEvent(eventToReset);
  return 0;
}

int wsaRecv(const SocketHandle& socket, char* buffer, uint32_t length, void* overlapped, CompletionRoutine routine) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (buffer == nullptr || length == 0 || routine == nullptr) return fail(kWsaeInval);
  if (s->role != Role::Connected) return fail(kWsaeNotConn);
  if (s->shutRead) return fail(kWsaeShutdown);
  if (s->receive.active()) return fail(kWsaeInval);
  s->receive = PendingIo{currentThread(), buffer, length, 0, overlapped, routine};
  moveSocket(socket, callerSet());  // its completion runs in this thread's waits
  s->readEnabled = true;
  evaluate(*s, s.done);  // data already there completes now, delivered after the call
  return 0;
}

int cancelReceive(const SocketHandle& socket) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if (!s->receive.active()) return fail(kWsaeInval);
  s->receive = PendingIo{};
  return 0;
}

int wsaSend(const SocketHandle& socket, const char* buffer, uint32_t length, void* overlapped,
            CompletionRoutine routine) {
  LockedSocket s(socket);
  if (!s) return fail(kWsaeNotSock);
  if ((buffer == nullptr && length != 0) || routine == nullptr) return fail(kWsaeInval);
  if (s->role != Role::Connected) return fail(kWsaeNotConn);
  if (s->shutWrite) return fail(kWsaeShutdown);
  if (s->send.active()) return fail(kWsaeInval);
  // The buffer is only read; PendingIo serves both directions.
  s->send = PendingIo{currentThread(), const_cast<char*>(buffer), length, 0, overlapped, routine};
  moveSocket(socket, callerSet());
  evaluate(*s, s.done);
  return 0;
}

}  // namespace plat::net
