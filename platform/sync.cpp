// Threads, manual-reset events, APCs and alertable waits.
//
// Waiting without polling: a waiting thread registers itself with every event
// of its wait and sleeps on its own condition variable. Setting an event
// records the event's index in each registered waiter (only the first set
// counts, so a set that is reset at once still ends the wait, as on Windows)
// and wakes it. Queuing an APC wakes the thread too; only an alertable wait
// looks at the APC queue. A thread that owns sockets sleeps in its readiness
// set instead and serves its sockets there, in every wait it makes.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/internal.h"
#include "platform/sync.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's record. `adopted` marks a thread that beginThread did
// not start: its record is ended when its thread-local storage goes away.
void finishThread(ThreadRecord& record, unsigned exitCode);

struct CurrentThread {
  std::shared_ptr<ThreadRecord> record;
  bool adopted = false;
  ~CurrentThread() {
    if (record && adopted) finishThread(*record, 0);
  }
};

thread_local CurrentThread tCurrent;

// Hands the thread's sockets back, marks the record ended (no more APCs),
// drops what is still queued, then sets the end event so waiters see the exit
// code.
void finishThread(ThreadRecord& record, unsigned exitCode) {
  if (record.readiness) record.readiness->release();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    record.ended = true;
    dropped.swap(record.apcs);
  }
  dropped.clear();  // destroyed outside the lock: their destructors may queue or wait
  record.exitCode.store(exitCode, std::memory_order_release);
  record.endEvent.set();
}

void runThread(const std::shared_ptr<ThreadRecord>& record, ThreadFunction function, void* argument) {
  tCurrent.record = record;
  tCurrent.adopted = false;
  unsigned exitCode = function(argument);
  finishThread(*record, exitCode);
}

// Runs, in FIFO order, the APCs that were queued when the round began. Those
// queued meanwhile (a completion routine posting the next operation whose data
// is already there) wait for the next round, so the thread gets back to its
// events between rounds however fast new work arrives. True when any ran.
bool runApcs(ThreadRecord& self) {
  std::deque<std::function<void()>> round;
  {
    std::lock_guard<std::mutex> lock(self.mutex);
    round.swap(self.apcs);
  }
  for (std::function<void()>& call : round) call();
  return !round.empty();
}

// How often a thread that never sleeps (its APCs and events keep it going)
// still looks at its sockets. A thread that sleeps looks at them then.
constexpr auto kReadinessLookInterval = std::chrono::milliseconds(1);

// Serves whatever readiness the thread's sockets have now, without sleeping,
// when a zero-time wait asks for the present state or the last look is older
// than kReadinessLookInterval: a thread kept busy by its APCs still records
// its sockets' events.
void serveReadinessNow(ThreadRecord& self, bool always) {
  if (!self.readiness) return;
  const Clock::time_point now = Clock::now();
  if (!always && now - self.lastReadinessLook < kReadinessLookInterval) return;
  self.lastReadinessLook = now;
  self.readiness->wait(0);
  self.readiness->handle();
}

// Sleeps until ready() (read under self.mutex) holds or the deadline passes
// (never with kInfinite). A thread with sockets sleeps in its readiness and
// serves each report before looking again.
template <class Ready>
void sleepUntil(ThreadRecord& self, uint32_t milliseconds, Clock::time_point deadline, Ready ready) {
  if (!self.readiness) {
    std::unique_lock<std::mutex> lock(self.mutex);
    if (milliseconds == kInfinite)
      self.wake.wait(lock, ready);
    else
      self.wake.wait_until(lock, deadline, ready);
    return;
  }
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(self.mutex);
      if (ready()) return;
      if (milliseconds != kInfinite) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        timeout = static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
      }
      self.asleepInReadiness = true;
      self.wakeSent = false;
    }
    self.readiness->wait(timeout);
    self.lastReadinessLook = Clock::now();
    {
      std::lock_guard<std::mutex> lock(self.mutex);
      self.asleepInReadiness = false;
    }
    self.readiness->handle();
  }
}

// Index of the first set event, or -1.
int64_t firstSetEvent(size_t count, Event* const* events) {
  for (size_t i = 0; i < count; ++i)
    if (events[i]->isSet()) return static_cast<int64_t>(i);
  return -1;
}

// The wait proper, once the zero-time checks found nothing and time is left.
uint32_t blockingWait(ThreadRecord& self, size_t count, Event* const* events, uint32_t milliseconds,
                      bool alertable) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  {
    std::lock_guard<std::mutex> lock(self.mutex);
    self.satisfiedIndex = -1;
  }
  for (size_t i = 0; i < count; ++i) events[i]->addWaiter(&self, static_cast<uint32_t>(i));

  // A set before our registration is visible here; one after it notifies us.
  int64_t index = firstSetEvent(count, events);
  if (index < 0)
    sleepUntil(self, milliseconds, deadline,
               [&] { return self.satisfiedIndex >= 0 || (alertable && !self.apcs.empty()); });
  for (size_t i = 0; i < count; ++i) events[i]->removeWaiter(&self);

  if (index >= 0) return kWaitObject0 + static_cast<uint32_t>(index);
  {
    // Read after leaving the events: a set that raced with the time-out counts.
    std::lock_guard<std::mutex> lock(self.mutex);
    index = self.satisfiedIndex;
  }
  if (index >= 0) return kWaitObject0 + static_cast<uint32_t>(index);
  if (alertable && runApcs(self)) return kWaitIoCompletion;
  return kWaitTimeout;
}

}  // namespace

// ---- events -------------------------------------------------------------------

void Event::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every registered waiter checks the state after registering, so a set
  // event has nobody left to wake.
  if (set_.load(std::memory_order_relaxed)) return;
  set_.store(true, std::memory_order_release);
  for (const EventWaiter& waiter : waiters_) {
    std::lock_guard<std::mutex> threadLock(waiter.thread->mutex);
    if (waiter.thread->satisfiedIndex < 0) {
      waiter.thread->satisfiedIndex = waiter.index;
      waiter.thread->notifyLocked();
    }
  }
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_.store(false, std::memory_order_release);
}

void Event::addWaiter(ThreadRecord* thread, uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.push_back({thread, index});
}

void Event::removeWaiter(ThreadRecord* thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [thread](const EventWaiter& w) { return w.thread == thread; });
  if (it == waiters_.end()) return;
  *it = waiters_.back();
  waiters_.pop_back();
}

EventHandle createEvent(bool initiallySet) { return std::make_shared<Event>(initiallySet); }

bool setEvent(Event* event) {
  if (event == nullptr) return false;
  event->set();
  return true;
}

bool resetEvent(Event* event) {
  if (event == nullptr) return false;
  event->reset();
  return true;
}

bool isEventSet(Event* event) { return event != nullptr && event->isSet(); }

uint32_t waitForEvents(size_t count, Event* const* events, uint32_t milliseconds, bool alertable) {
  if (count == 0 || count > kMaximumWaitObjects || events == nullptr) return kWaitFailed;
  for (size_t i = 0; i < count; ++i)
    if (events[i] == nullptr) return kWaitFailed;

  ThreadRecord& self = *currentThreadRecord();
  serveReadinessNow(self, milliseconds == 0);
  int64_t index = firstSetEvent(count, events);
  if (index >= 0) return kWaitObject0 + static_cast<uint32_t>(index);
  if (alertable && runApcs(self)) return kWaitIoCompletion;
  if (milliseconds == 0) return kWaitTimeout;
  return blockingWait(self, count, events, milliseconds, alertable);
}

uint32_t sleepEx(uint32_t milliseconds, bool alertable) {
  ThreadRecord& self = *currentThreadRecord();
  serveReadinessNow(self, milliseconds == 0);
  if (alertable && runApcs(self)) return kWaitIoCompletion;
  if (milliseconds == 0) {
    std::this_thread::yield();
    return 0;
  }
  if (!alertable && !self.readiness) {
    if (milliseconds == kInfinite) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  sleepUntil(self, milliseconds, deadline, [&] { return alertable && !self.apcs.empty(); });
  return alertable && runApcs(self) ? kWaitIoCompletion : 0;
}

// ---- threads --------------------------------------------------------------------

ThreadRecord* currentThreadRecord() {
  if (!tCurrent.record) {
    tCurrent.record = std::make_shared<ThreadRecord>();
    tCurrent.adopted = true;
  }
  return tCurrent.record.get();
}

ThreadHandle beginThread(ThreadFunction function, void* argument) {
  if (function == nullptr) return nullptr;
  auto record = std::make_shared<ThreadRecord>();
  try {
    std::thread thread([record, function, argument] { runThread(record, function, argument); });
    thread.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return record;
}

ThreadHandle currentThread() {
  currentThreadRecord();
  return tCurrent.record;
}

bool isThreadRunning(const ThreadHandle& thread) { return thread && !thread->endEvent.isSet(); }

Event* threadEndEvent(const ThreadHandle& thread) { return thread ? &thread->endEvent : nullptr; }

uint32_t waitForThread(const ThreadHandle& thread, uint32_t milliseconds, bool alertable) {
  if (!thread) return kWaitFailed;
  Event* end = &thread->endEvent;
  return waitForEvents(1, &end, milliseconds, alertable);
}

unsigned threadExitCode(const ThreadHandle& thread) {
  return thread ? thread->exitCode.load(std::memory_order_acquire) : 0;
}

bool queueUserApc(ApcFunction function, const ThreadHandle& thread, uintptr_t parameter) {
  if (function == nullptr) return false;
  return queueThreadCall(thread, [function, parameter] { function(parameter); });
}

bool queueThreadCall(const ThreadHandle& thread, std::function<void()> call) {
  if (!thread || !call) return false;
  std::lock_guard<std::mutex> lock(thread->mutex);
  if (thread->ended) return false;
  thread->apcs.push_back(std::move(call));
  thread->notifyLocked();
  return true;
}

}  // namespace plat
