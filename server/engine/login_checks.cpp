// The pool of login-check threads and the hand-back of each check's outcome to
// the thread of its connection.
#include "server/engine/login_checks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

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
  std::atomic<bool> dropped{false};  // read by the pool: the work need not run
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
  const bool delayLeft = check->delayEnd > std::chrono::steady_clock::now();
  connection->loginDelayEnd = delayLeft ? check->delayEnd : std::chrono::steady_clock::time_point{};
  const int result = check->answer(connection);
  actOnLateResult(connection, result);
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
    if (!check->dropped.load()) check->work();
    check->work = nullptr;  // what it copied (a password) goes now, not with the answer
    const plat::ThreadHandle owner = check->owner;
    // Fails, dropping the call, when the connection's thread has ended.
    plat::queueThreadCall(owner, [check] { answerCheck(check); });
  }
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
  LoginCheckPool& p = pool();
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

void dropLoginCheck(Connection* connection) {
  if (!connection->loginCheck) return;
  connection->loginCheck->dropped.store(true);
  connection->loginCheck->connection = nullptr;
  connection->loginCheck.reset();
  connection->loginDelayEnd = {};
}

}  // namespace ornix
