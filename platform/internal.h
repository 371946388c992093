// Internals of the thread and event records, shared by the platform layer's
// own components (the socket layer binds readiness to events with these).
// Code outside platform/ uses sync.h only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// The record of one thread: its APC queue and the state of its current wait.
// Only the thread itself waits on `wake`; everyone else notifies it.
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

  Event endEvent;                                 // set once the thread has ended
  std::atomic<unsigned> exitCode{kStillActive};
};

// The record of the calling thread, created on first use for threads that
// were not started by beginThread.
ThreadRecord* currentThreadRecord();

}  // namespace plat
