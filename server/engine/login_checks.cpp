// The pool of login-check threads and the hand-back of each check's outcome to
// the thread of its connection.
#include "server/engine/login_checks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "platform/sync.h"
#include "server/engine/connection.h"
#include "server/engine/worker_thread.h"

namespace ornix {

// One check. Its connection is read and cleared on the connection's thread only.
struct LoginCheck {
  Connection* connection = nullptr;  // none once the connection has closed
  plat::ThreadHandle owner;          // where the answer runs
  // The end of a failed login's delay that ran when the check began: it still holds
  // the answer after the check (a key offered behind a refused password).
  std::chrono::steady_clock::time_point delayEnd{};
  LoginCheckWork work;
  LoginCheckAnswer answer;
  // The connection's socket, for the pool's look whether the client is still there.
  // Ownership: a share set before queueing, let go at hand-back or with the check; only the connection closes it.
  plat::net::SocketHandle socket;
  std::atomic<bool> dropped{false};     // read by the pool: the work need not run
  std::atomic<bool> clientLeft{false};  // set by the pool: the work was skipped
};

namespace {

struct LoginCheckPool {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<LoginCheck>> waiting;
  int threads = 0;  // started; they never end
  int idle = 0;     // of them, waiting for work
};

// Never destroyed: a thread may still be inside a PAM module when the process ends.
LoginCheckPool& pool() {
  static LoginCheckPool* const instance = new LoginCheckPool;
  return *instance;
}

void answerCheck(const std::shared_ptr<LoginCheck>& check) {
  Connection* connection = check->connection;
  if (!connection) return;  // closed meanwhile
  check->connection = nullptr;
  connection->loginCheck.reset();
  if (check->clientLeft.load()) {
    // Nothing was checked and no one waits for the answer: the connection just closes.
    connection->loginDelayEnd = {};
    actOnLateResult(connection, HandlerResultClose);
    return;
  }
  const bool delayLeft = check->delayEnd > std::chrono::steady_clock::now();
  connection->loginDelayEnd = delayLeft ? check->delayEnd : std::chrono::steady_clock::time_point{};
  const int result = check->answer(connection);
  actOnLateResult(connection, result);
}

// A check is over (run or skipped): its answer goes to the connection's thread.
void handBack(const std::shared_ptr<LoginCheck>& check) {
  check->socket.reset();
  check->work = nullptr;  // what it copied (a password) goes now, not with the answer
  const plat::ThreadHandle owner = check->owner;
  // Fails, dropping the call, when the connection's thread has ended.
  plat::queueThreadCall(owner, [check] { answerCheck(check); });
}

unsigned runLoginChecks(void*) {
  LoginCheckPool& p = pool();
  for (;;) {
    std::shared_ptr<LoginCheck> check;
    {
      std::unique_lock<std::mutex> lock(p.mutex);
      ++p.idle;
      p.ready.wait(lock, [&p] { return !p.waiting.empty(); });
      --p.idle;
      check = std::move(p.waiting.front());
      p.waiting.pop_front();
    }
    // A client that left while its check waited has its check skipped: a burst of
    // logins that close at once must not hold the threads from those still waiting.
    if (!check->dropped.load() && plat::net::peerHasLeft(check->socket)) check->clientLeft.store(true);
    if (!check->dropped.load() && !check->clientLeft.load()) check->work();
    handBack(check);
  }
}

// Takes the waiting checks whose clients have left out of a full queue (the pool's lock
// held): their places go to clients that are still there. Returns them, to hand back.
// Lock order: the pool's mutex, then each socket's own (peerHasLeft); never the other way round.
std::vector<std::shared_ptr<LoginCheck>> takeLeftChecks(LoginCheckPool& p) {
  std::vector<std::shared_ptr<LoginCheck>> left;
  for (auto it = p.waiting.begin(); it != p.waiting.end();) {
    if (plat::net::peerHasLeft((*it)->socket)) {
      (*it)->clientLeft.store(true);
      left.push_back(std::move(*it));
      it = p.waiting.erase(it);
    } else {
      ++it;
    }
  }
  return left;
}

}  // namespace

bool startLoginCheck(Connection* connection, LoginCheckWork work, LoginCheckAnswer answer) {
  if (!connection || connection->loginCheck) return false;
  auto check = std::make_shared<LoginCheck>();
  check->connection = connection;
  check->owner = plat::currentThread();
  check->delayEnd = connection->loginDelayEnd;
  check->work = std::move(work);
  check->answer = std::move(answer);
  check->socket = connection->socket;
  LoginCheckPool& p = pool();
  std::vector<std::shared_ptr<LoginCheck>> left;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (static_cast<int>(p.waiting.size()) >= kLoginCheckQueueLimit) left = takeLeftChecks(p);
  }
  for (const auto& gone : left) handBack(gone);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (static_cast<int>(p.waiting.size()) >= kLoginCheckQueueLimit) return false;
    // Each waiting check needs a thread that is free or about to be.
    if (p.idle <= static_cast<int>(p.waiting.size()) && p.threads < kLoginCheckThreads) {
      if (plat::beginThread(runLoginChecks, nullptr))
        ++p.threads;
      else if (p.threads == 0)
        return false;
    }
    p.waiting.push_back(check);
  }
  p.ready.notify_one();
  connection->loginCheck = std::move(check);
  connection->loginDelayEnd = std::chrono::steady_clock::time_point::max();
  return true;
}

bool loginCheckRunning(const Connection* connection) { return connection && connection->loginCheck; }

bool loginCheckClientLeft(const Connection* connection) {
  return loginCheckRunning(connection) && plat::net::peerHasLeft(connection->socket);
}

void dropLoginCheck(Connection* connection) {
  if (!connection->loginCheck) return;
  std::shared_ptr<LoginCheck> check = std::move(connection->loginCheck);
  check->dropped.store(true);
  check->connection = nullptr;
  connection->loginDelayEnd = {};
  // Its place in the queue is free at once for a client that is still there.
  LoginCheckPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto waiting = std::find(p.waiting.begin(), p.waiting.end(), check);
  if (waiting != p.waiting.end()) p.waiting.erase(waiting);
}

}  // namespace ornix
