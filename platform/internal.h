// Internals of the thread and event records, shared by the platform layer's
// own components (the socket layer binds readiness to events and threads with
// these). Code outside platform/ uses sync.h only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync.h"

namespace plat {

// One registration of a waiting thread on an event: the thread and the
// index the event has in that thread's wait.
struct EventWaiter {
  ThreadRecord* thread;
  uint32_t index;
};

// A manual-reset event. `set_` is written under `mutex_` and read without it
// for zero-time tests. Lock order: an event's mutex before a thread record's.
class Event {
 public:
  explicit Event(bool initiallySet) : set_(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool isSet() const { return set_.load(std::memory_order_acquire); }
  void set();
  void reset();
  // Adds or removes a waiting thread; the caller is that thread.
  void addWaiter(ThreadRecord* thread, uint32_t index);
  void removeWaiter(ThreadRecord* thread);

 private:
  std::mutex mutex_;
  std::atomic<bool> set_;
  std::vector<EventWaiter> waiters_;  // threads inside a wait on this event
};

// The socket layer's part in a thread's waits. A thread that posted socket I/O
// has its sockets' readiness reported to its own waits, so data arriving wakes
// that thread once, as the system wakes the poster on Windows, instead of
// waking the poller which then wakes the thread.
class ThreadReadiness {
 public:
  virtual ~ThreadReadiness() = default;
  // Waits up to timeoutMs (-1: no limit, 0: only a look) for readiness or a
  // wake(); what was reported is kept for handle().
  virtual void wait(int timeoutMs) = 0;
  // Serves the sockets the last wait reported (completions are queued, events set).
  virtual void handle() = 0;
  // Makes a wait() in progress return; any thread may call it.
  virtual void wake() = 0;
  // At the thread's end: its sockets go back to the poller.
  virtual void release() = 0;
};

// The record of one thread: its APC queue and the state of its current wait.
// Only the thread itself waits on `wake` (or in its readiness); everyone else
// notifies it with notifyLocked.
class ThreadRecord {
 public:
  ThreadRecord() : endEvent(false) {}
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  std::mutex mutex;                               // guards the fields below it
  std::condition_variable wake;
  std::deque<std::function<void()>> apcs;         // FIFO, run only by this thread
  bool ended = false;                             // no more APCs are accepted
  int64_t satisfiedIndex = -1;                    // index of the event that ended the current wait
  // Set once, by the thread itself, when it first posts socket I/O; its waits
  // then sleep in the readiness instead of on `wake`.
  std::shared_ptr<ThreadReadiness> readiness;
  bool asleepInReadiness = false;                 // inside readiness->wait()
  bool wakeSent = false;                          // readiness->wake() called since it went to sleep
  std::chrono::steady_clock::time_point lastReadinessLook;  // the thread's own; when it last served its readiness

  // Wakes the thread from whichever sleep it is in; the caller holds `mutex`.
  void notifyLocked() {
    if (!asleepInReadiness) {
      wake.notify_one();
    } else if (!wakeSent) {
      wakeSent = true;
      readiness->wake();
    }
  }

  Event endEvent;                                 // set once the thread has ended
  std::atomic<unsigned> exitCode{kStillActive};
};

// The record of the calling thread, created on first use for threads that
// were not started by beginThread.
ThreadRecord* currentThreadRecord();

}  // namespace plat
