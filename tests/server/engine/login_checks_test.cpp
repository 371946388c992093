// The pool of login checks on its own: work runs on its threads, answers come back to
// the thread that started the check (in its alertable waits), closed connections get
// none, and a full queue refuses at once.
#include "server/engine/login_checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/sync.h"
#include "server/engine/connection.h"
#include "server/engine/worker_thread.h"

namespace ornix {
namespace {

// Work that waits until the gate opens; counts what ran.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  LoginCheckWork work() {
    return [this] {
      ++started;
      std::unique_lock<std::mutex> lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
      ++done;
    };
  }
  std::atomic<int> started{0}, done{0};

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct TestConnection {
  TestConnection() { initConnection(&connection); }
  ~TestConnection() { releaseConnection(&connection); }
  Connection connection;
};

// A connection holding the accepted end of a loopback TCP connection whose client
// end is peer.
struct LoopbackConnection : TestConnection {
  LoopbackConnection() {
    namespace net = plat::net;
    net::SocketHandle listener = net::createSocket();
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(net::bindSocket(listener, address), 0);
    EXPECT_EQ(net::listenSocket(listener, 1), 0);
    EXPECT_EQ(net::getSockName(listener, &address), 0);
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (int i = 0; i < 2000 && !connection.socket; ++i) {
      sockaddr_in from = {};
      if (net::SocketHandle accepted = net::acceptSocket(listener, &from))
        attachAcceptedSocket(from, accepted, &connection);
      else
        plat::sleepEx(5, false);
    }
    EXPECT_TRUE(connection.socket);
    net::closeSocket(listener);
  }
  ~LoopbackConnection() { closePeer(); }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  int peer = -1;
};

// Runs this thread's queued answers until done() holds or 10 s pass.
bool answerUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) plat::sleepEx(10, true);
  return done();
}

TEST(LoginChecks, WorkRunsElsewhereAndItsAnswerComesBackHere) {
  TestConnection held;
  Connection* c = &held.connection;
  std::thread::id workThread;
  Connection* answered = nullptr;
  std::thread::id answerThread;
  ASSERT_TRUE(startLoginCheck(
      c, [&] { workThread = std::this_thread::get_id(); },
      [&](Connection* connection) {
        answered = connection;
        answerThread = std::this_thread::get_id();
        // The answer may hold the login again, as a refusal's delay does.
        delayLoginAnswer(connection);
        return static_cast<int>(HandlerResultSend);
      }));
  EXPECT_TRUE(loginCheckRunning(c));
  EXPECT_TRUE(loginDelayRunning(c));  // held: nothing sent, received or called meanwhile
  EXPECT_FALSE(startLoginCheck(c, [] {}, [](Connection*) { return 0; }));  // one at a time

  // A wait that is not alertable runs no answer.
  plat::sleepEx(200, false);
  EXPECT_EQ(answered, nullptr);
  ASSERT_TRUE(answerUntil([&] { return answered != nullptr; }));
  EXPECT_EQ(answered, c);
  EXPECT_EQ(answerThread, std::this_thread::get_id());
  EXPECT_NE(workThread, std::this_thread::get_id());
  EXPECT_FALSE(loginCheckRunning(c));
  EXPECT_TRUE(loginDelayRunning(c));
}

// Four checks run, kLoginCheckQueueLimit wait, one more is refused; a connection that
// closes gets no answer, and its work is skipped when it had not started.
TEST(LoginChecks, ClosedConnectionsGetNoAnswerAndAFullQueueRefuses) {
  Gate gate;
  std::vector<std::unique_ptr<TestConnection>> connections;
  std::atomic<int> answers{0};
  auto start = [&] {
    connections.push_back(std::make_unique<TestConnection>());
    return startLoginCheck(&connections.back()->connection, gate.work(), [&](Connection*) {
      ++answers;
      return static_cast<int>(HandlerResultWait);
    });
  };
  for (int i = 0; i < kLoginCheckThreads; ++i) ASSERT_TRUE(start());
  ASSERT_TRUE(answerUntil([&] { return gate.started == kLoginCheckThreads; }));
  for (int i = 0; i < kLoginCheckQueueLimit; ++i) ASSERT_TRUE(start()) << i;
  ASSERT_FALSE(start());
  Connection* refused = &connections.back()->connection;
  EXPECT_FALSE(loginCheckRunning(refused));
  EXPECT_FALSE(loginDelayRunning(refused));

  // One that runs and one that waits close; the latter's place is free again at once.
  closeConnectionSocket(&connections[0]->connection);
  closeConnectionSocket(&connections[kLoginCheckThreads]->connection);
  EXPECT_FALSE(loginDelayRunning(&connections[0]->connection));
  ASSERT_TRUE(start());
  ASSERT_FALSE(start());
  const int expected = kLoginCheckThreads + kLoginCheckQueueLimit - 1;
  gate.open();
  // The closed running one's work ends too, in its own time; only its answer is dropped.
  ASSERT_TRUE(answerUntil([&] { return answers == expected && gate.done >= expected + 1; }));
  plat::sleepEx(100, true);
  EXPECT_EQ(gate.done, expected + 1);  // the waiting one's work never ran
  EXPECT_EQ(answers, expected);
}

// A client that closes while its check waits is seen without reading it; its work is
// skipped and its answer never runs, while the check of a client that stays goes on. In
// a full queue its place goes to the next check.
TEST(LoginChecks, ChecksOfClientsThatLeftAreSkipped) {
  Gate gate;
  std::vector<std::unique_ptr<TestConnection>> busy;
  for (int i = 0; i < kLoginCheckThreads; ++i) {
    busy.push_back(std::make_unique<TestConnection>());
    ASSERT_TRUE(startLoginCheck(&busy.back()->connection, gate.work(), [](Connection*) { return 0; }));
  }
  ASSERT_TRUE(answerUntil([&] { return gate.started == kLoginCheckThreads; }));

  LoopbackConnection left, stays;
  std::atomic<int> ran{0}, leftRan{0}, answered{0}, leftAnswered{0};
  ASSERT_TRUE(startLoginCheck(&left.connection, [&] { ++leftRan; }, [&](Connection*) {
    ++leftAnswered;
    return 0;
  }));
  ASSERT_TRUE(startLoginCheck(&stays.connection, [&] { ++ran; }, [&](Connection*) {
    ++answered;
    return 0;
  }));
  std::vector<std::unique_ptr<TestConnection>> waiting;
  auto queue = [&] {
    waiting.push_back(std::make_unique<TestConnection>());
    return startLoginCheck(&waiting.back()->connection, [] {}, [](Connection*) { return 0; });
  };
  for (int i = 2; i < kLoginCheckQueueLimit; ++i) ASSERT_TRUE(queue());
  ASSERT_FALSE(queue());
  ::send(left.peer, "PASS x\r\n", 8, MSG_NOSIGNAL);
  left.closePeer();
  ASSERT_TRUE(answerUntil([&] { return loginCheckClientLeft(&left.connection); }));
  EXPECT_FALSE(loginCheckClientLeft(&stays.connection));
  ASSERT_TRUE(queue());
  ASSERT_TRUE(answerUntil([&] { return !loginCheckRunning(&left.connection); }));  // while all threads are busy

  gate.open();
  ASSERT_TRUE(answerUntil([&] {
    for (const auto& w : waiting)
      if (loginCheckRunning(&w->connection)) return false;
    return answered == 1;
  }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(leftRan, 0);
  EXPECT_EQ(leftAnswered, 0);
  EXPECT_FALSE(loginDelayRunning(&left.connection));
}

}  // namespace
}  // namespace ornix
