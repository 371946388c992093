// Windows threading semantics of the platform layer: manual-reset events,
// waits on many events, APC queues with alertable waits, thread records.
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace plat {
namespace {

using namespace std::chrono_literals;

// Generous bound for "should happen promptly" waits, so a loaded machine
// never turns a correct result into a failure.
constexpr uint32_t kLong = 10000;

std::vector<Event*> raw(const std::vector<EventHandle>& events) {
  std::vector<Event*> out;
  for (const auto& e : events) out.push_back(e.get());
  return out;
}

// Records the order in which APCs ran.
std::mutex gOrderLock;
std::vector<uintptr_t> gOrder;
void recordApc(uintptr_t parameter) {
  std::lock_guard<std::mutex> lock(gOrderLock);
  gOrder.push_back(parameter);
}
std::vector<uintptr_t> takeOrder() {
  std::lock_guard<std::mutex> lock(gOrderLock);
  std::vector<uintptr_t> out;
  out.swap(gOrder);
  return out;
}

TEST(EventTest, SetResetAndZeroTimeTest) {
  EventHandle e = createEvent(false);
  Event* p = e.get();
  EXPECT_FALSE(isEventSet(p));
  EXPECT_EQ(waitForEvents(1, &p, 0, false), kWaitTimeout);
  EXPECT_TRUE(setEvent(p));
  EXPECT_TRUE(isEventSet(p));
  // Manual reset: a satisfied wait leaves the event set.
  EXPECT_EQ(waitForEvents(1, &p, 0, false), kWaitObject0);
  EXPECT_EQ(waitForEvents(1, &p, kInfinite, false), kWaitObject0);
  EXPECT_TRUE(isEventSet(p));
  EXPECT_TRUE(resetEvent(p));
  EXPECT_FALSE(isEventSet(p));
  EXPECT_TRUE(isEventSet(createEvent(true).get()));

  EXPECT_FALSE(setEvent(nullptr));
  EXPECT_FALSE(resetEvent(nullptr));
  EXPECT_FALSE(isEventSet(nullptr));
}

TEST(EventTest, BadWaitArgumentsFail) {
  std::vector<EventHandle> handles;
  for (size_t i = 0; i < kMaximumWaitObjects + 1; ++i) handles.push_back(createEvent(false));
  std::vector<Event*> events = raw(handles);
  setEvent(events[kMaximumWaitObjects - 1]);

  EXPECT_EQ(waitForEvents(0, events.data(), 0, false), kWaitFailed);
  EXPECT_EQ(waitForEvents(1, nullptr, 0, false), kWaitFailed);
  EXPECT_EQ(waitForEvents(kMaximumWaitObjects + 1, events.data(), 0, false), kWaitFailed);
  EXPECT_EQ(waitForEvents(kMaximumWaitObjects, events.data(), 0, false),
            kWaitObject0 + kMaximumWaitObjects - 1);
  Event* withNull[2] = {events[0], nullptr};
  EXPECT_EQ(waitForEvents(2, withNull, 0, false), kWaitFailed);
}

TEST(EventTest, WaitReturnsLowestSetIndex) {
  std::vector<EventHandle> handles;
  for (int i = 0; i < 40; ++i) handles.push_back(createEvent(false));
  std::vector<Event*> events = raw(handles);

  struct Case {
    std::vector<int> set;
    uint32_t expected;
  };
  const Case cases[] = {
      {{}, kWaitTimeout}, {{39}, 39}, {{7, 3, 30}, 3}, {{0, 39}, 0}, {{12, 13}, 12},
  };
  for (const Case& c : cases) {
    for (Event* e : events) resetEvent(e);
    for (int i : c.set) setEvent(events[i]);
    EXPECT_EQ(waitForEvents(events.size(), events.data(), 0, false), c.expected);
    EXPECT_EQ(waitForEvents(events.size(), events.data(), 0, true), c.expected);
  }
}

TEST(EventTest, TimedWaitTimesOut) {
  EventHandle e = createEvent(false);
  Event* p = e.get();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForEvents(1, &p, 30, false), kWaitTimeout);
  EXPECT_EQ(waitForEvents(1, &p, 30, true), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(EventTest, SetFromAnotherThreadWakesEveryWaiter) {
  // Several threads wait on overlapping sets of events; setting one event
  // must wake all of them, each reporting that event's index in its own wait.
  std::vector<EventHandle> handles;
  for (int i = 0; i < 40; ++i) handles.push_back(createEvent(false));
  std::vector<Event*> events = raw(handles);
  Event* target = events[25];

  constexpr int kWaiters = 6;
  std::atomic<int> registered{0};
  std::vector<uint32_t> results(kWaiters, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t) {
    threads.emplace_back([&, t] {
      // Waiter t sees the target at index 25 - t.
      std::vector<Event*> mine(events.begin() + t, events.end());
      registered.fetch_add(1);
      results[t] = waitForEvents(mine.size(), mine.data(), kLong, t % 2 == 0);
    });
  }
  while (registered.load() < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let them block (a set before blocking is fine too)
  setEvent(target);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kWaiters; ++t) EXPECT_EQ(results[t], kWaitObject0 + 25 - t) << "waiter " << t;
}

TEST(EventTest, SetThenImmediateResetStillEndsTheWait) {
  // A wait satisfied by a set counts even if the event is reset right after.
  EventHandle e = createEvent(false);
  Event* p = e.get();
  std::atomic<bool> waiting{false};
  uint32_t result = 0;
  std::thread t([&] {
    waiting = true;
    result = waitForEvents(1, &p, kLong, false);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  setEvent(p);
  resetEvent(p);
  t.join();
  EXPECT_EQ(result, kWaitObject0);
}

// ---- APCs ----------------------------------------------------------------------

TEST(ApcTest, AlertableWaitRunsQueuedApcsInOrder) {
  ThreadHandle self = currentThread();
  EventHandle e = createEvent(false);
  Event* p = e.get();
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_TRUE(queueUserApc(recordApc, self, i));

  // Queued before the wait: the wait ends at once, after running all of them.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForEvents(1, &p, kLong, true), kWaitIoCompletion);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLong / 2));
  EXPECT_EQ(takeOrder(), (std::vector<uintptr_t>{1, 2, 3, 4, 5}));

  // Nothing queued any more: the next zero-time wait times out.
  EXPECT_EQ(waitForEvents(1, &p, 0, true), kWaitTimeout);
}

// A round runs what was queued when it began: an APC that keeps queuing the
// next one cannot hold the thread, and a set event is seen between rounds.
TEST(ApcTest, ApcQueuedByAnApcWaitsForTheNextRound) {
  ThreadHandle self = currentThread();
  EventHandle e = createEvent(false);
  Event* p = e.get();
  ASSERT_TRUE(queueThreadCall(self, [self, p] {
    recordApc(1);
    queueUserApc(recordApc, self, 3);
    setEvent(p);
  }));
  ASSERT_TRUE(queueUserApc(recordApc, self, 2));
  EXPECT_EQ(sleepEx(0, true), kWaitIoCompletion);
  EXPECT_EQ(takeOrder(), (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(waitForEvents(1, &p, 0, true), kWaitObject0) << "the event comes before the next round";
  resetEvent(p);
  EXPECT_EQ(waitForEvents(1, &p, kLong, true), kWaitIoCompletion);
  EXPECT_EQ(takeOrder(), std::vector<uintptr_t>{3});

  // A self-renewing APC: each wait runs it once and returns.
  int runs = 0;
  std::function<void()> renew = [&] {
    if (++runs < 100) queueThreadCall(self, renew);
  };
  ASSERT_TRUE(queueThreadCall(self, renew));
  EXPECT_EQ(sleepEx(0, true), kWaitIoCompletion);
  EXPECT_EQ(runs, 1);
  while (sleepEx(0, true) == kWaitIoCompletion) {
  }
  EXPECT_EQ(runs, 100);
}

TEST(ApcTest, NonAlertableWaitLeavesApcsQueued) {
  ThreadHandle self = currentThread();
  EventHandle e = createEvent(false);
  Event* p = e.get();
  ASSERT_TRUE(queueUserApc(recordApc, self, 7));
  EXPECT_EQ(waitForEvents(1, &p, 20, false), kWaitTimeout);
  EXPECT_EQ(sleepEx(10, false), 0u);
  EXPECT_TRUE(takeOrder().empty());
  // A set event wins over queued APCs, even in an alertable wait.
  setEvent(p);
  EXPECT_EQ(waitForEvents(1, &p, 0, true), kWaitObject0);
  EXPECT_TRUE(takeOrder().empty());
  resetEvent(p);
  EXPECT_EQ(waitForEvents(1, &p, 0, true), kWaitIoCompletion);
  EXPECT_EQ(takeOrder(), std::vector<uintptr_t>{7});
}

TEST(ApcTest, ApcFromAnotherThreadEndsAnAlertableWait) {
  ThreadHandle self = currentThread();
  EventHandle e = createEvent(false);
  Event* p = e.get();
  std::thread t([self] {
    std::this_thread::sleep_for(20ms);
    queueUserApc(recordApc, self, 11);
  });
  EXPECT_EQ(waitForEvents(1, &p, kLong, true), kWaitIoCompletion);
  t.join();
  EXPECT_EQ(takeOrder(), std::vector<uintptr_t>{11});
}

TEST(ApcTest, SleepExAlertable) {
  ThreadHandle self = currentThread();
  // Time passes without APCs: 0.
  EXPECT_EQ(sleepEx(10, true), 0u);
  // An infinite alertable sleep ends with the first APC.
  std::thread t([self] {
    std::this_thread::sleep_for(20ms);
    queueUserApc(recordApc, self, 21);
  });
  EXPECT_EQ(sleepEx(kInfinite, true), kWaitIoCompletion);
  t.join();
  EXPECT_EQ(takeOrder(), std::vector<uintptr_t>{21});
}

TEST(ApcTest, QueueingToThreadsAndEndedThreads) {
  // A started thread sleeps alertably until an APC tells it to stop, the way
  // the server's threads are ended; afterwards queuing to it fails.
  static std::atomic<int> ran{0};
  ran = 0;
  ThreadHandle worker = beginThread(
      [](void*) -> unsigned { return sleepEx(kInfinite, true) == kWaitIoCompletion ? 5u : 6u; }, nullptr);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(queueUserApc([](uintptr_t v) { ran += static_cast<int>(v); }, worker, 3));
  EXPECT_EQ(waitForThread(worker, kLong), kWaitObject0);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(threadExitCode(worker), 5u);
  EXPECT_FALSE(queueUserApc(recordApc, worker, 1));
  EXPECT_FALSE(queueThreadCall(worker, [] {}));
  EXPECT_FALSE(queueUserApc(recordApc, nullptr, 1));

  // A thread not started by beginThread gets a record too; it ends with the thread.
  ThreadHandle adopted;
  std::thread plain([&adopted] { adopted = currentThread(); });
  plain.join();
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(isThreadRunning(adopted));
  EXPECT_FALSE(queueUserApc(recordApc, adopted, 1));
}

TEST(ApcTest, PendingApcsAreDroppedAtThreadEnd) {
  static std::atomic<int> ran{0};
  ran = 0;
  EventHandle go = createEvent(false);
  ThreadHandle t = beginThread(
      [](void* arg) -> unsigned {
        Event* g = static_cast<Event*>(arg);
        waitForEvents(1, &g, kInfinite, false);  // never alertable
        return 0;
      },
      go.get());
  ASSERT_TRUE(t);
  ASSERT_TRUE(queueThreadCall(t, [] { ++ran; }));
  setEvent(go.get());
  EXPECT_EQ(waitForThread(t, kLong), kWaitObject0);
  EXPECT_EQ(ran.load(), 0);
}

// ---- threads ------------------------------------------------------------------

TEST(ThreadTest, RunningTestEndEventAndExitCode) {
  EventHandle release = createEvent(false);
  ThreadHandle t = beginThread(
      [](void* arg) -> unsigned {
        Event* r = static_cast<Event*>(arg);
        waitForEvents(1, &r, kInfinite, false);
        return 42;
      },
      release.get());
  ASSERT_TRUE(t);
  EXPECT_TRUE(isThreadRunning(t));
  EXPECT_EQ(threadExitCode(t), kStillActive);
  EXPECT_EQ(waitForThread(t, 10), kWaitTimeout);
  Event* end = threadEndEvent(t);
  ASSERT_NE(end, nullptr);
  EXPECT_FALSE(isEventSet(end));

  setEvent(release.get());
  EXPECT_EQ(waitForThread(t, kLong), kWaitObject0);
  EXPECT_FALSE(isThreadRunning(t));
  EXPECT_TRUE(isEventSet(end));
  EXPECT_EQ(threadExitCode(t), 42u);

  EXPECT_FALSE(isThreadRunning(nullptr));
  EXPECT_EQ(threadEndEvent(nullptr), nullptr);
  EXPECT_EQ(waitForThread(nullptr, 0), kWaitFailed);
  EXPECT_EQ(beginThread(nullptr, nullptr), nullptr);
}

TEST(ThreadTest, SeveralThreadsWaitForOneThreadsEnd) {
  EventHandle release = createEvent(false);
  ThreadHandle target = beginThread(
      [](void* arg) -> unsigned {
        Event* r = static_cast<Event*>(arg);
        waitForEvents(1, &r, kInfinite, false);
        return 9;
      },
      release.get());
  ASSERT_TRUE(target);

  constexpr int kWaiters = 4;
  std::vector<uint32_t> results(kWaiters, 0);
  std::vector<unsigned> codes(kWaiters, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      // Mix in other events: the end event is not the first of the wait.
      EventHandle other = createEvent(false);
      Event* events[2] = {other.get(), threadEndEvent(target)};
      results[i] = waitForEvents(2, events, kLong, i % 2 == 1);
      codes[i] = threadExitCode(target);
    });
  std::this_thread::sleep_for(20ms);
  setEvent(release.get());
  for (auto& w : waiters) w.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(results[i], kWaitObject0 + 1);
    EXPECT_EQ(codes[i], 9u);  // the exit code is in place before the end is seen
  }
}

TEST(ThreadTest, CurrentThreadDuplicatesShareOneRecord) {
  ThreadHandle a = currentThread();
  ThreadHandle b = currentThread();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(isThreadRunning(a));

  static ThreadHandle seenInside;
  ThreadHandle started = beginThread(
      [](void*) -> unsigned {
        seenInside = currentThread();
        return 0;
      },
      nullptr);
  ASSERT_EQ(waitForThread(started, kLong), kWaitObject0);
  EXPECT_EQ(seenInside, started);
  seenInside.reset();
}

TEST(CriticalSectionTest, RecursiveAndExclusive) {
  CriticalSection cs;
  cs.enter();
  cs.enter();  // the owner may enter again
  EXPECT_TRUE(cs.tryEnter());
  std::atomic<int> otherGot{-1};
  std::thread([&] { otherGot = cs.tryEnter() ? 1 : 0; }).join();
  EXPECT_EQ(otherGot.load(), 0);
  cs.leave();
  cs.leave();
  cs.leave();
  std::thread([&] {
    otherGot = cs.tryEnter() ? 1 : 0;
    if (otherGot == 1) cs.leave();
  }).join();
  EXPECT_EQ(otherGot.load(), 1);
}

TEST(InterlockedTest, ExchangeIncrementDecrement) {
  std::atomic<long> v{5};
  EXPECT_EQ(interlockedExchange(v, 300), 5);
  EXPECT_EQ(v.load(), 300);
  EXPECT_EQ(interlockedIncrement(v), 301);
  EXPECT_EQ(interlockedDecrement(v), 300);

  std::atomic<long> counter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) interlockedIncrement(counter);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.load(), 40000);
}

}  // namespace
}  // namespace plat
