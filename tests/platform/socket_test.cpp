// Windows Sockets behaviour of the socket layer over loopback TCP: network
// events and their re-enabling, overlapped completions delivered by APC,
// closing with I/O outstanding, full sends, address in use and the cost of
// idle connections. The far side of each connection is a plain descriptor,
// so every peer action (half-close, reset) is exact.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace plat::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound for what must happen; generous so a loaded machine never fails a
// correct result.
constexpr uint32_t kLong = 10000;
// Time given to stray events to show up before checking that none came.
constexpr auto kSettle = 100ms;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t portOf(const SocketHandle& s) {
  sockaddr_in a{};
  EXPECT_EQ(getSockName(s, &a), 0);
  return ntohs(a.sin_port);
}

uint16_t portOfRaw(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  return ntohs(a.sin_port);
}

void closeRaw(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A blocking descriptor connected to 127.0.0.1:port.
int rawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  return fd;
}

// A descriptor bound to a free loopback port; listening when asked.
int rawBound(bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  return fd;
}

void rawWrite(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Makes the descriptor's close send a reset.
void rawReset(int& fd) {
  linger l{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  closeRaw(fd);
}

// Keeps what a peer that never reads can take small, whatever the host's TCP tuning.
void limitBuffers(const SocketHandle& ours, int peer) {
  const int small = 4096;
  ASSERT_EQ(setSocketOption(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

SocketHandle ourListener() {
  SocketHandle s = createSocket();
  EXPECT_NE(s, kInvalidSocket);
  EXPECT_EQ(bindSocket(s, loopback(0)), 0);
  EXPECT_EQ(listenSocket(s, SOMAXCONN), 0);
  return s;
}

SocketHandle acceptWithin(const SocketHandle& listener, uint32_t milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    SocketHandle s = acceptSocket(listener, nullptr);
    if (s || Clock::now() > deadline) return s;
    EXPECT_EQ(wsaGetLastError(), kWsaeWouldBlock);
    std::this_thread::sleep_for(1ms);
  }
}

// One loopback connection: our accepted socket and the peer's descriptor.
struct Connection {
  SocketHandle ours;
  int peer = -1;
  Connection() {
    SocketHandle listener = ourListener();
    peer = rawConnect(portOf(listener));
    ours = acceptWithin(listener, kLong);
    EXPECT_NE(ours, kInvalidSocket);
    closeSocket(listener);
  }
  ~Connection() {
    closeRaw(peer);
    if (ours) closeSocket(ours);
  }
};

bool waitSet(const EventHandle& event, uint32_t milliseconds) {
  Event* e = event.get();
  return waitForEvents(1, &e, milliseconds, false) == kWaitObject0;
}

NetworkEvents take(const SocketHandle& s, const EventHandle& event) {
  NetworkEvents n;
  EXPECT_EQ(wsaEnumNetworkEvents(s, event.get(), &n), 0);
  EXPECT_FALSE(isEventSet(event.get())) << "enumeration resets the event";
  return n;
}

// The result of one overlapped operation, filled by its completion routine.
struct Done {
  std::atomic<int> count{0};
  uint32_t error = 0;
  uint32_t bytes = 0;
  std::thread::id thread;
};

void onDone(uint32_t error, uint32_t bytes, void* overlapped, uint32_t flags) {
  auto* d = static_cast<Done*>(overlapped);
  EXPECT_EQ(flags, 0u);
  d->error = error;
  d->bytes = bytes;
  d->thread = std::this_thread::get_id();
  d->count.fetch_add(1);
}

// Runs this thread's APCs until the condition holds; false after the bound.
bool runApcsUntil(const std::function<bool()>& condition, uint32_t milliseconds = kLong) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    sleepEx(10, true);
  }
  return true;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// ---- network events ------------------------------------------------------------------

// The socket under test with what surrounds it in one row of the table.
struct Scene {
  SocketHandle socket;
  SocketHandle listener;
  EventHandle event = createEvent(false);
  int peer = -1;
  std::vector<int> raws;  // held ports and extra clients
  std::vector<SocketHandle> accepted;
  size_t sent = 0;

  ~Scene() {
    closeRaw(peer);
    for (int& fd : raws) closeRaw(fd);
    for (auto& s : accepted) closeSocket(s);
    if (socket) closeSocket(socket);
    if (listener) closeSocket(listener);
  }
};

enum class Start { Accepted, Listening, ConnectRefused, ConnectAccepted };

struct Step {
  const char* what;
  std::function<void(Scene&)> act;
  uint32_t expect;
  int code = 0;  // the FD_CLOSE or FD_CONNECT error code expected
};

struct EventCase {
  const char* name;
  Start start;
  uint32_t mask;
  std::vector<Step> steps;
};

void nothing(Scene&) {}
auto peerWrites(std::string text) {
  return [text](Scene& s) { rawWrite(s.peer, text); };
}
auto oursReads(int count) {
  return [count](Scene& s) {
    std::vector<char> buffer(count);
    EXPECT_EQ(recvSocket(s.socket, buffer.data(), count), count);
  };
}
void reselect(Scene& s) { ASSERT_EQ(wsaEventSelect(s.socket, s.event, s.socket == s.listener ? kFdAccept : kFdRead | kFdClose), 0); }
void peerShutsDown(Scene& s) { ASSERT_EQ(::shutdown(s.peer, SHUT_WR), 0); }
void peerResets(Scene& s) { rawReset(s.peer); }
void clientConnects(Scene& s) { s.raws.push_back(rawConnect(portOf(s.listener))); }
void oursAccepts(Scene& s) {
  SocketHandle a = acceptSocket(s.listener, nullptr);
  ASSERT_NE(a, kInvalidSocket) << wsaGetLastError();
  s.accepted.push_back(a);
}
void oursFillsSendBuffer(Scene& s) {
  std::vector<char> chunk(65536, 'x');
  for (;;) {
    int n = sendSocket(s.socket, chunk.data(), static_cast<int>(chunk.size()));
    if (n == kSocketError) {
      ASSERT_EQ(wsaGetLastError(), kWsaeWouldBlock);
      return;
    }
    s.sent += static_cast<size_t>(n);
    ASSERT_LT(s.sent, 512u << 20) << "the send buffer never filled";
  }
}
void peerDrains(Scene& s) {
  std::vector<char> buffer(65536);
  while (s.sent > 0) {
    ssize_t n = ::recv(s.peer, buffer.data(), std::min(buffer.size(), s.sent), 0);
    ASSERT_GT(n, 0);
    s.sent -= static_cast<size_t>(n);
  }
}

void setUp(Scene& s, const EventCase& c) {
  switch (c.start) {
    case Start::Accepted: {
      s.listener = ourListener();
      s.peer = rawConnect(portOf(s.listener));
      s.socket = acceptWithin(s.listener, kLong);
      ASSERT_NE(s.socket, kInvalidSocket);
      break;
    }
    case Start::Listening:
      s.listener = ourListener();
      s.socket = s.listener;
      break;
    case Start::ConnectRefused:
    case Start::ConnectAccepted: {
      // A bound port that does not listen refuses; a listening one accepts.
      int target = rawBound(c.start == Start::ConnectAccepted);
      s.raws.push_back(target);
      s.socket = createSocket();
      int result = connectSocket(s.socket, loopback(portOfRaw(target)));
      if (result != 0) {
        ASSERT_EQ(wsaGetLastError(), kWsaeWouldBlock);
      }
      break;
    }
  }
  ASSERT_EQ(wsaEventSelect(s.socket, s.event, c.mask), 0);
}

TEST(SocketEventTest, SequencesOfNetworkEvents) {
  const std::vector<EventCase> cases = {
      {"data is recorded once until a read", Start::Accepted, kFdRead | kFdClose,
       {{"peer writes", peerWrites("hello"), kFdRead},
        {"more data before any read", peerWrites("world"), 0},
        {"a partial read re-enables", oursReads(4), kFdRead},
        {"selecting again re-arms", reselect, kFdRead},
        {"reading the rest", oursReads(6), 0}}},
      {"orderly close with nothing unread", Start::Accepted, kFdRead | kFdClose,
       {{"peer shuts down", peerShutsDown, kFdClose, 0},
        {"recorded once", nothing, 0},
        {"selecting again reports it again", reselect, kFdClose, 0}}},
      {"close waits for unread data", Start::Accepted, kFdRead | kFdClose,
       {{"peer writes and shuts down", [](Scene& s) { rawWrite(s.peer, "abc"); ::shutdown(s.peer, SHUT_WR); }, kFdRead},
        {"reading the data", oursReads(3), kFdClose, 0}}},
      {"reset", Start::Accepted, kFdRead | kFdClose, {{"peer resets", peerResets, kFdClose, kWsaeConnReset}}},
      {"reset behind unread data", Start::Accepted, kFdRead | kFdClose,
       {{"peer writes and resets", [](Scene& s) { rawWrite(s.peer, "abc"); std::this_thread::sleep_for(20ms); rawReset(s.peer); }, kFdRead},
        {"reading the data", oursReads(3), kFdClose, kWsaeConnReset}}},
      {"connect to a closed port", Start::ConnectRefused, kFdConnect | kFdWrite | kFdRead | kFdClose,
       {{"outcome", nothing, kFdConnect, kWsaeConnRefused}, {"nothing more", nothing, 0}}},
      {"connect", Start::ConnectAccepted, kFdConnect | kFdWrite | kFdRead | kFdClose,
       {{"outcome", nothing, kFdConnect | kFdWrite, 0}, {"nothing more", nothing, 0}}},
      {"accept is recorded once until an accept", Start::Listening, kFdAccept,
       {{"client connects", clientConnects, kFdAccept},
        {"second client before any accept", clientConnects, 0},
        {"accepting re-enables", oursAccepts, kFdAccept},
        {"accepting the last", oursAccepts, 0}}},
      {"write space after a send would block", Start::Accepted, kFdWrite,
       {{"selection finds room", nothing, kFdWrite},
        {"sending until it would block", oursFillsSendBuffer, 0},
        {"peer drains", peerDrains, kFdWrite}}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(setUp(scene, c));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      ASSERT_NO_FATAL_FAILURE(step.act(scene));
      if (step.expect != 0) {
        ASSERT_TRUE(waitSet(scene.event, kLong));
      }
      std::this_thread::sleep_for(kSettle);
      NetworkEvents n = take(scene.socket, scene.event);
      EXPECT_EQ(n.networkEvents, step.expect);
      EXPECT_EQ(n.errorCode[kFdReadBit], 0);
      EXPECT_EQ(n.errorCode[kFdWriteBit], 0);
      EXPECT_EQ(n.errorCode[kFdAcceptBit], 0);
      if (step.expect & kFdClose) {
        EXPECT_EQ(n.errorCode[kFdCloseBit], step.code);
      }
      if (step.expect & kFdConnect) {
        EXPECT_EQ(n.errorCode[kFdConnectBit], step.code);
      }
    }
  }
}

TEST(SocketEventTest, AcceptedSocketInheritsTheListenersSelection) {
  SocketHandle listener = ourListener();
  EventHandle event = createEvent(false);
  ASSERT_EQ(wsaEventSelect(listener, event, kFdAccept | kFdRead), 0);
  int client = rawConnect(portOf(listener));
  rawWrite(client, "x");
  ASSERT_TRUE(waitSet(event, kLong));
  EXPECT_EQ(take(listener, event).networkEvents, kFdAccept);

  sockaddr_in peer{};
  SocketHandle accepted = acceptSocket(listener, &peer);
  ASSERT_NE(accepted, kInvalidSocket);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(peer.sin_port), portOfRaw(client));
  // The byte is recorded on the listener's event through the inherited selection.
  ASSERT_TRUE(waitSet(event, kLong));
  EXPECT_EQ(take(accepted, event).networkEvents, kFdRead);

  // A new selection replaces it and finds the unread byte at once.
  EventHandle own = createEvent(false);
  ASSERT_EQ(wsaEventSelect(accepted, own, kFdRead), 0);
  EXPECT_TRUE(isEventSet(own.get()));
  EXPECT_EQ(take(accepted, own).networkEvents, kFdRead);
  // Switched off: nothing is recorded any more.
  ASSERT_EQ(wsaEventSelect(accepted, nullptr, 0), 0);
  rawWrite(client, "y");
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(isEventSet(own.get()));
  EXPECT_EQ(take(accepted, own).networkEvents, 0u);

  closeRaw(client);
  closeSocket(accepted);
  closeSocket(listener);
}

// ---- overlapped I/O ----------------------------------------------------------------------

TEST(SocketIoTest, CompletionsRunLaterInThePostersAlertableWait) {
  Connection c;
  rawWrite(c.peer, "ping");
  ASSERT_TRUE(waitReadable(c.ours, kLong));

  Done received;
  char buffer[8192];
  ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &received, onDone), 0);
  EXPECT_EQ(received.count.load(), 0) << "ran inside the posting call";
  sleepEx(50, false);
  EXPECT_EQ(received.count.load(), 0) << "ran outside an alertable wait";
  ASSERT_TRUE(runApcsUntil([&] { return received.count > 0; }));
  EXPECT_EQ(received.count.load(), 1);
  EXPECT_EQ(received.error, 0u);
  EXPECT_EQ(received.thread, std::this_thread::get_id());
  EXPECT_EQ(std::string(buffer, received.bytes), "ping");

  Done sent;
  ASSERT_EQ(wsaSend(c.ours, "pong", 4, &sent, onDone), 0);
  EXPECT_EQ(sent.count.load(), 0) << "ran inside the posting call";
  ASSERT_TRUE(runApcsUntil([&] { return sent.count > 0; }));
  EXPECT_EQ(sent.error, 0u);
  EXPECT_EQ(sent.bytes, 4u);
  char echo[4];
  ASSERT_EQ(::recv(c.peer, echo, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(echo, 4), "pong");

  // A receive posted before the data arrives completes when it comes, still on this thread.
  Done later;
  ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &later, onDone), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    rawWrite(c.peer, "late");
  });
  ASSERT_TRUE(runApcsUntil([&] { return later.count > 0; }));
  writer.join();
  EXPECT_EQ(later.thread, std::this_thread::get_id());
  EXPECT_EQ(std::string(buffer, later.bytes), "late");
}

// A receive withdrawn before it took anything never completes and leaves the
// bytes that come later to the next receive; one that has taken its bytes
// cannot be withdrawn and completes as usual.
TEST(SocketIoTest, CancelReceive) {
  Connection c;
  char buffer[64];
  Done withdrawn;
  ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &withdrawn, onDone), 0);
  EXPECT_EQ(cancelReceive(c.ours), 0);
  EXPECT_EQ(cancelReceive(c.ours), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeInval) << "nothing is outstanding any more";
  rawWrite(c.peer, "after");
  ASSERT_TRUE(waitReadable(c.ours, kLong));
  sleepEx(50, true);
  EXPECT_EQ(withdrawn.count.load(), 0) << "a withdrawn receive does not complete";

  Done next;
  ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &next, onDone), 0);
  EXPECT_EQ(cancelReceive(c.ours), kSocketError) << "the bytes were there: it has completed";
  ASSERT_TRUE(runApcsUntil([&] { return next.count > 0; }));
  EXPECT_EQ(std::string(buffer, next.bytes), "after");
  EXPECT_EQ(withdrawn.count.load(), 0);
}

TEST(SocketIoTest, ReceiveOutcomes) {
  struct Case {
    const char* name;
    std::function<void(int& peer)> peerAction;
    uint32_t error;
    uint32_t minBytes, maxBytes;
  };
  const std::vector<Case> cases = {
      {"a burst larger than the buffer", [](int& p) { rawWrite(p, std::string(20000, 'b')); }, 0, 1, 8192},
      {"end of stream", [](int& p) { ::shutdown(p, SHUT_WR); }, 0, 0, 0},
      {"reset", [](int& p) { rawReset(p); }, kWsaeConnReset, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    k.peerAction(c.peer);
    for (int round = 0; round < 2; ++round) {  // the end and a reset stay as they are
      Done d;
      char buffer[8192];
      ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &d, onDone), 0);
      ASSERT_TRUE(runApcsUntil([&] { return d.count > 0; }));
      EXPECT_EQ(d.error, k.error);
      EXPECT_GE(d.bytes, k.minBytes);
      EXPECT_LE(d.bytes, k.maxBytes);
    }
  }
}

TEST(SocketIoTest, SendsMoveEveryByteToASlowReader) {
  constexpr size_t kSize = 8u << 20;
  std::vector<char> data(kSize);
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  Connection c;
  std::vector<char> got;
  got.reserve(kSize);
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    std::vector<char> chunk(64 * 1024);
    while (got.size() < kSize) {
      ssize_t n = ::recv(c.peer, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk.data(), chunk.data() + n);
      std::this_thread::sleep_for(1ms);
    }
    readerDone = true;
  });
  Done d;
  ASSERT_EQ(wsaSend(c.ours, data.data(), kSize, &d, onDone), 0);
  EXPECT_TRUE(runApcsUntil([&] { return d.count > 0; }, 3 * kLong));
  // Bytes reported but never sent would leave the reader waiting: free it.
  EXPECT_TRUE(runApcsUntil([&] { return readerDone.load(); }));
  if (!readerDone) ::shutdown(c.peer, SHUT_RDWR);
  reader.join();
  EXPECT_EQ(d.count.load(), 1);
  EXPECT_EQ(d.error, 0u);
  EXPECT_EQ(d.bytes, kSize);
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data);
}

TEST(SocketIoTest, ClosingCompletesOutstandingIoAsAbortedOnThePoster) {
  Connection c;
  ASSERT_NO_FATAL_FAILURE(limitBuffers(c.ours, c.peer));
  std::vector<char> big(8u << 20, 'z');  // far more than the peer, who never reads, can take
  char buffer[8192];
  Done received, sent;
  std::atomic<bool> posted{false};
  std::thread::id posterId;
  std::thread poster([&] {
    posterId = std::this_thread::get_id();
    ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &received, onDone), 0);
    ASSERT_EQ(wsaSend(c.ours, big.data(), big.size(), &sent, onDone), 0);
    posted = true;
    runApcsUntil([&] { return received.count > 0 && sent.count > 0; });
  });
  while (!posted) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received.count.load() + sent.count.load(), 0) << "I/O was not outstanding";
  ASSERT_EQ(closeSocket(c.ours), 0);
  poster.join();
  for (Done* d : {&received, &sent}) {
    EXPECT_EQ(d->count.load(), 1);
    EXPECT_EQ(d->error, static_cast<uint32_t>(kWsaOperationAborted));
    EXPECT_EQ(d->bytes, 0u);
    EXPECT_EQ(d->thread, posterId) << "delivered to the closing thread instead of the poster";
  }
  EXPECT_EQ(closeSocket(c.ours), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeNotSock);
  c.ours = kInvalidSocket;
}

// Closing while data races in: each receive completes exactly once, with the
// data or aborted, and descriptors reused at once carry no stale readiness.
TEST(SocketIoTest, CloseRacingWithArrivingData) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Connection c;
    Done d;
    char buffer[64];
    ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &d, onDone), 0);
    std::thread writer([&] { rawWrite(c.peer, "data"); });
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    ASSERT_EQ(closeSocket(c.ours), 0);
    c.ours = kInvalidSocket;
    writer.join();
    ASSERT_TRUE(runApcsUntil([&] { return d.count > 0; }));
    sleepEx(1, true);
    EXPECT_EQ(d.count.load(), 1);
    if (d.error == 0) {
      EXPECT_EQ(std::string(buffer, d.bytes), "data");
    } else {
      EXPECT_EQ(d.error, static_cast<uint32_t>(kWsaOperationAborted));
      EXPECT_EQ(d.bytes, 0u);
    }
  }
}

// ---- who serves a socket ------------------------------------------------------------------------

// A socket is served by the waits of the thread that posted I/O on it; its
// events are still recorded while that thread runs APCs without end, and go
// back to the poller when that thread ends.
TEST(SocketOwnerTest, EventsReachTheirWaiterWhoeverServes) {
  Connection c;
  EventHandle event = createEvent(false);
  ASSERT_EQ(wsaEventSelect(c.ours, event, kFdRead | kFdClose), 0);

  // Owned by a thread that is kept busy: each APC queues the next, so its waits
  // never sleep, yet the arriving bytes are recorded meanwhile.
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    char buffer[16];
    Done d;
    ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &d, onDone), 0);
    ASSERT_EQ(cancelReceive(c.ours), 0);
    std::function<void()> again = [&] {
      if (!stop) queueThreadCall(currentThread(), again);
    };
    queueThreadCall(currentThread(), again);
    Event* own = event.get();
    while (!stop) waitForEvents(1, &own, kInfinite, true);
  });
  std::this_thread::sleep_for(kSettle);
  rawWrite(c.peer, "busy");
  const auto start = Clock::now();
  while (!isEventSet(event.get()) && Clock::now() - start < std::chrono::milliseconds(kLong))
    std::this_thread::sleep_for(1ms);
  stop = true;
  owner.join();
  EXPECT_EQ(take(c.ours, event).networkEvents, kFdRead) << "a busy owner never recorded the bytes";
  char buffer[16];
  ASSERT_EQ(recvSocket(c.ours, buffer, sizeof buffer), 4);

  // The owner has ended: the poller serves the socket again, for a thread that
  // only waits on the event.
  rawWrite(c.peer, "after");
  ASSERT_TRUE(waitSet(event, kLong)) << "nobody served the socket of an ended thread";
  EXPECT_EQ(take(c.ours, event).networkEvents, kFdRead);
}

// A receive that took every byte lets later looks skip the system call, yet
// what arrives afterwards, and an end that came with the last bytes, are seen.
TEST(SocketOwnerTest, ShortReceivesStillSeeWhatFollows) {
  struct Case {
    const char* name;
    bool endWithData;  // the peer closes right behind its bytes, before the receive
  };
  for (const Case& k : {Case{"more bytes later", false}, Case{"end behind the bytes", true}}) {
    SCOPED_TRACE(k.name);
    Connection c;
    char buffer[64];
    Done d;
    ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &d, onDone), 0);  // this thread serves it from now on
    ASSERT_EQ(cancelReceive(c.ours), 0);
    rawWrite(c.peer, "abc");
    if (k.endWithData) ::shutdown(c.peer, SHUT_WR);
    std::this_thread::sleep_for(kSettle);  // the bytes and the end have arrived...
    sleepEx(1, false);                     // ...and their edge has been served
    ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &d, onDone), 0);
    ASSERT_TRUE(runApcsUntil([&] { return d.count > 0; }));
    ASSERT_EQ(std::string(buffer, d.bytes), "abc");
    EventHandle event = createEvent(false);
    ASSERT_EQ(wsaEventSelect(c.ours, event, kFdRead | kFdClose), 0);
    if (!k.endWithData) {
      EXPECT_FALSE(waitReadable(c.ours, 0));
      rawWrite(c.peer, "more");
    }
    ASSERT_TRUE(waitSet(event, kLong));
    EXPECT_EQ(take(c.ours, event).networkEvents, k.endWithData ? kFdClose : kFdRead);
    if (!k.endWithData) {
      EXPECT_TRUE(waitReadable(c.ours, 0));
    }
  }
}

// ---- errors and plain calls ------------------------------------------------------------------

TEST(SocketErrorTest, CodesOfFailedCalls) {
  Connection c;
  char buffer[16];
  Done d;
  // A second receive while one is outstanding.
  ASSERT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &d, onDone), 0);
  EXPECT_EQ(wsaRecv(c.ours, buffer, sizeof buffer, &d, onDone), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeInval);
  EXPECT_EQ(recvSocket(c.ours, buffer, sizeof buffer), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeWouldBlock);

  // The last error belongs to the thread.
  std::thread([] {
    wsaSetLastError(0);
    EXPECT_EQ(closeSocket(kInvalidSocket), kSocketError);
    EXPECT_EQ(wsaGetLastError(), kWsaeNotSock);
  }).join();
  EXPECT_EQ(wsaGetLastError(), kWsaeWouldBlock);

  // A reset sticks: the outstanding receive and every later send fail with it.
  rawReset(c.peer);
  ASSERT_TRUE(runApcsUntil([&] { return d.count > 0; }));
  EXPECT_EQ(d.error, static_cast<uint32_t>(kWsaeConnReset));
  EXPECT_EQ(sendSocket(c.ours, "x", 1), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeConnReset);
  Done s;
  ASSERT_EQ(wsaSend(c.ours, "x", 1, &s, onDone), 0);
  ASSERT_TRUE(runApcsUntil([&] { return s.count > 0; }));
  EXPECT_EQ(s.error, static_cast<uint32_t>(kWsaeConnReset));

  // Sending to a peer that has gone: the first send draws its reset, the next
  // meets a broken pipe, which must not raise SIGPIPE (it would end this program).
  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped ? "wsaSend" : "sendSocket");
    Connection gone;
    closeRaw(gone.peer);
    std::this_thread::sleep_for(kSettle);
    ASSERT_EQ(sendSocket(gone.ours, "x", 1), 1);
    std::this_thread::sleep_for(kSettle);
    if (overlapped) {
      Done last;
      ASSERT_EQ(wsaSend(gone.ours, "x", 1, &last, onDone), 0);
      ASSERT_TRUE(runApcsUntil([&] { return last.count > 0; }));
      EXPECT_EQ(last.error, static_cast<uint32_t>(kWsaeConnReset));
    } else {
      EXPECT_EQ(sendSocket(gone.ours, "x", 1), kSocketError);
      EXPECT_EQ(wsaGetLastError(), kWsaeConnReset);
    }
  }

  // Sending after our own shutdown; I/O on an unconnected socket.
  Connection other;
  ASSERT_EQ(shutdownSocket(other.ours, kSdSend), 0);
  EXPECT_EQ(sendSocket(other.ours, "x", 1), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeShutdown);
  SocketHandle fresh = createSocket();
  EXPECT_EQ(wsaRecv(fresh, buffer, sizeof buffer, &d, onDone), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeNotConn);

  // A closed socket is not a socket any more.
  ASSERT_EQ(closeSocket(fresh), 0);
  sockaddr_in a{};
  EXPECT_EQ(getSockName(fresh, &a), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeNotSock);
  EXPECT_EQ(wsaEventSelect(fresh, createEvent(false), kFdRead), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeNotSock);
}

TEST(SocketErrorTest, AddressInUse) {
  // Another program listening without SO_REUSEADDR.
  int other = rawBound(true);
  const uint16_t taken = portOfRaw(other);
  SocketHandle s = createSocket();
  EXPECT_EQ(bindSocket(s, loopback(taken)), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeAddrInUse);
  closeSocket(s);
  closeRaw(other);

  // One of ours listening.
  SocketHandle first = ourListener();
  SocketHandle second = createSocket();
  const uint16_t port = portOf(first);
  EXPECT_EQ(bindSocket(second, loopback(port)), kSocketError);
  EXPECT_EQ(wsaGetLastError(), kWsaeAddrInUse);
  closeSocket(second);

  // A listener that closed its connections first may listen again at once.
  int client = rawConnect(port);
  SocketHandle served = acceptWithin(first, kLong);
  ASSERT_NE(served, kInvalidSocket);
  closeSocket(served);  // this side closes first and keeps the port in TIME_WAIT
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  closeRaw(client);
  closeSocket(first);
  SocketHandle again = createSocket();
  EXPECT_EQ(bindSocket(again, loopback(port)), 0) << wsaGetLastError();
  EXPECT_EQ(listenSocket(again, SOMAXCONN), 0);
  closeSocket(again);
}

TEST(SocketErrorTest, ResolvesLoopbackNames) {
  in_addr a{};
  ASSERT_EQ(resolveIpv4("localhost", &a), 0);
  EXPECT_EQ(a.s_addr, htonl(INADDR_LOOPBACK));
  ASSERT_EQ(resolveIpv4("127.0.0.9", &a), 0);
  EXPECT_EQ(a.s_addr, htonl(0x7F000009));
  EXPECT_EQ(resolveIpv4(nullptr, &a), kWsaeFault);
}

TEST(SocketProbeTest, WaitReadableIsAPlainTimedPoll) {
  Connection c;
  std::atomic<bool> apcRan{false};
  ASSERT_TRUE(queueThreadCall(currentThread(), [&] { apcRan = true; }));
  auto start = Clock::now();
  EXPECT_FALSE(waitReadable(c.ours, 20));
  EXPECT_GE(Clock::now() - start, 15ms);
  EXPECT_FALSE(apcRan) << "the probe ran an APC";
  sleepEx(0, true);
  EXPECT_TRUE(apcRan);

  rawWrite(c.peer, "x");
  EXPECT_TRUE(waitReadable(c.ours, kLong));
  EXPECT_TRUE(waitReadable(c.ours, 0)) << "the probe took the byte";
  char byte;
  ASSERT_EQ(recvSocket(c.ours, &byte, 1), 1);
  ::shutdown(c.peer, SHUT_WR);
  start = Clock::now();
  EXPECT_FALSE(waitReadable(c.ours, kLong)) << "no byte will come after the end";
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLong / 2));
}

// A peer's close or reset is seen with its bytes still unread and untaken; a peer that
// only writes, or half a close of our own making, is no leave.
TEST(SocketProbeTest, PeerHasLeftLooksWithoutTaking) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> peer;
    bool left;
  };
  const Case cases[] = {
      {"quiet", [](Connection&) {}, false},
      {"writes", [](Connection& c) { rawWrite(c.peer, "PASS x\r\n"); }, false},
      {"writes and closes", [](Connection& c) { rawWrite(c.peer, "PASS x\r\n"); closeRaw(c.peer); }, true},
      {"shuts down its side", [](Connection& c) { ::shutdown(c.peer, SHUT_WR); }, true},
      {"resets", [](Connection& c) { rawReset(c.peer); }, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connection c;
    test.peer(c);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLong);
    while (test.left && !peerHasLeft(c.ours) && Clock::now() < deadline) sleepEx(5, false);
    if (!test.left) sleepEx(static_cast<uint32_t>(kSettle.count()), false);
    EXPECT_EQ(peerHasLeft(c.ours), test.left);
    if (std::string(test.name) == "writes and closes") {
      char line[16];
      EXPECT_EQ(recvSocket(c.ours, line, sizeof line), 8) << "the look took the client's bytes";
    }
  }
  EXPECT_FALSE(peerHasLeft(nullptr));
  Connection closed;
  closeRaw(closed.peer);
  closeSocket(closed.ours);
  EXPECT_FALSE(peerHasLeft(closed.ours));
}

// ---- no busy loops ---------------------------------------------------------------------------

// Connections in every quiet state, each with what it recorded already
// taken: none may wake its waiter again or keep any thread busy.
TEST(SocketIdleTest, QuietConnectionsCostNoCpu) {
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<EventHandle> events;
  std::vector<SocketHandle> sockets;
  auto add = [&](const SocketHandle& s, uint32_t mask) {
    events.push_back(createEvent(false));
    sockets.push_back(s);
    ASSERT_EQ(wsaEventSelect(s, events.back(), mask), 0);
  };
  auto connection = [&] {
    connections.push_back(std::make_unique<Connection>());
    return connections.back().get();
  };
  add(connection()->ours, kFdRead | kFdClose);  // idle
  Connection* halfClosed = connection();
  rawWrite(halfClosed->peer, "unread");
  ::shutdown(halfClosed->peer, SHUT_WR);
  add(halfClosed->ours, kFdRead | kFdClose);
  Connection* closed = connection();
  closeRaw(closed->peer);
  add(closed->ours, kFdRead | kFdClose);
  Connection* reset = connection();
  rawReset(reset->peer);
  add(reset->ours, kFdRead | kFdClose);
  SocketHandle listener = ourListener();
  int waiting = rawConnect(portOf(listener));
  add(listener, kFdAccept);
  // A send stuck behind a peer that never reads.
  Connection* stuck = connection();
  ASSERT_NO_FATAL_FAILURE(limitBuffers(stuck->ours, stuck->peer));
  std::vector<char> big(16u << 20, 's');
  Done stuckSend;
  ASSERT_EQ(wsaSend(stuck->ours, big.data(), big.size(), &stuckSend, onDone), 0);
  add(stuck->ours, kFdRead | kFdClose);

  std::this_thread::sleep_for(kSettle);
  for (size_t i = 0; i < sockets.size(); ++i) take(sockets[i], events[i]);

  std::vector<Event*> raw;
  for (auto& e : events) raw.push_back(e.get());
  uint32_t waitResult = 0;
  double waiterCpu = 0;
  const double processBefore = processCpuMs();
  std::thread waiter([&] {
    const double before = threadCpuMs();
    waitResult = waitForEvents(raw.size(), raw.data(), 300, true);
    waiterCpu = threadCpuMs() - before;
  });
  waiter.join();
  const double processCpu = processCpuMs() - processBefore;
  EXPECT_EQ(waitResult, kWaitTimeout) << "a quiet connection recorded an event again";
  EXPECT_LT(waiterCpu, 30.0) << "the waiting thread was busy";
  EXPECT_LT(processCpu, 100.0) << "some thread was busy while every connection was quiet";

  closeRaw(waiting);
  closeSocket(listener);
  ASSERT_EQ(closeSocket(stuck->ours), 0);
  stuck->ours = kInvalidSocket;
  EXPECT_TRUE(runApcsUntil([&] { return stuckSend.count > 0; }));
  EXPECT_EQ(stuckSend.error, static_cast<uint32_t>(kWsaOperationAborted));
}

std::vector<std::string> shortageReports;
void recordShortage(const char* text) { shortageReports.emplace_back(text); }

// Accept failing for want of descriptors leaves the connection queued; it
// must be offered again after a pause, not in a loop, and the shortage is
// reported once, as what it is.
TEST(SocketIdleTest, AcceptWithoutDescriptorsRetriesWithoutSpinning) {
  setDescriptorShortageReport(recordShortage);
  SocketHandle listener = ourListener();
  EventHandle event = createEvent(false);
  ASSERT_EQ(wsaEventSelect(listener, event, kFdAccept), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every call used below runs once before descriptors run out, so nothing
  // set up on first use (this thread's record) needs one later.
  EXPECT_FALSE(waitSet(event, 1));
  EXPECT_EQ(take(listener, event).networkEvents, 0u);
  EXPECT_EQ(acceptSocket(listener, nullptr), kInvalidSocket);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in a = loopback(portOf(listener));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int offers = 0;
  const auto end = Clock::now() + 300ms;
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (!waitSet(event, static_cast<uint32_t>(std::max<long>(left, 1)))) continue;
    if (take(listener, event).networkEvents != kFdAccept) continue;
    ++offers;
    EXPECT_EQ(acceptSocket(listener, nullptr), kInvalidSocket);
    EXPECT_EQ(wsaGetLastError(), kWsaeMFile);
  }
  EXPECT_GE(offers, 1);
  EXPECT_LE(offers, 10) << "accept was offered again without a pause";
  setDescriptorShortageReport(nullptr);
  ASSERT_EQ(shortageReports.size(), 1u);
  EXPECT_EQ(shortageReports[0].find("Too many open files (socket error 10024)"), 0u) << shortageReports[0];

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(waitSet(event, kLong));
  SocketHandle accepted = acceptSocket(listener, nullptr);
  EXPECT_NE(accepted, kInvalidSocket) << wsaGetLastError();
  closeSocket(accepted);
  closeRaw(client);
  closeSocket(listener);
}

}  // namespace
}  // namespace plat::net
