// Threads, manual-reset events, APCs and alertable waits, critical sections.
//
// The server is written around Windows' threading model: every thread has a
// queue of asynchronous procedure calls (APCs) that runs only inside that
// thread's own alertable wait. The socket layer delivers I/O completion
// routines the same way. Conventions: functions return true/false for
// success unless the comment says otherwise; wait results use the codes below.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>

namespace plat {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;        // wait without a time limit
constexpr uint32_t kWaitObject0 = 0;               // + index of the signalled event
constexpr uint32_t kWaitIoCompletion = 0xC0;       // an alertable wait ran one or more APCs
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr size_t kMaximumWaitObjects = 64;

// ---- manual-reset events -------------------------------------------------

// A manual-reset event: stays set until reset; setting it wakes every waiter.
class Event;
using EventHandle = std::shared_ptr<Event>;

EventHandle createEvent(bool initiallySet);        // never null
bool setEvent(Event* event);                       // false for a null event
bool resetEvent(Event* event);                     // false for a null event
bool isEventSet(Event* event);                     // zero-time test

// Waits until any of count (1..64) events is set, the time runs out, or, when
// alertable, APCs of the calling thread were run. Returns kWaitObject0 + the
// lowest index of a set event, kWaitIoCompletion after running the APCs queued
// so far in FIFO order (an APC queued before the call ends it at once),
// kWaitTimeout, or kWaitFailed for a bad argument (count 0 or above 64, a null
// entry). A non-alertable wait never runs APCs. Events are checked before
// APCs, as Windows does. A round runs only what was queued when it began: an
// APC queued meanwhile (also by a running APC) waits for the next wait, so a
// stream of completions cannot keep the thread from its events.
// A set that ends a wait counts even when the event is reset at once.
uint32_t waitForEvents(size_t count, Event* const* events, uint32_t milliseconds, bool alertable);

// Sleeps; when alertable, returns kWaitIoCompletion as soon as APCs ran (with
// kInfinite it waits for the first APC), else 0 once the time has passed.
uint32_t sleepEx(uint32_t milliseconds, bool alertable);

// ---- threads ----------------------------------------------------------------

using ThreadFunction = unsigned (*)(void* argument);
using ApcFunction = void (*)(uintptr_t parameter);

// The record of one thread. Handles are shared: any number of holders may
// wait for its end; the record outlives the thread while a handle exists.
class ThreadRecord;
using ThreadHandle = std::shared_ptr<ThreadRecord>;

// The one thread-start function of the program. Returns null on failure.
ThreadHandle beginThread(ThreadFunction function, void* argument);

// A handle of the calling thread (works for the main thread and for threads
// not started through beginThread). Duplicates of one thread share one record.
ThreadHandle currentThread();

bool isThreadRunning(const ThreadHandle& thread);  // zero-time test
// The event that is set when the thread has ended (for use in waitForEvents).
Event* threadEndEvent(const ThreadHandle& thread);
// Waits for the thread's end: kWaitObject0, kWaitTimeout or kWaitIoCompletion.
uint32_t waitForThread(const ThreadHandle& thread, uint32_t milliseconds, bool alertable = false);
// The thread function's return value once the thread has ended (0 for a
// thread not started by beginThread), kStillActive while it runs.
constexpr unsigned kStillActive = 259;
unsigned threadExitCode(const ThreadHandle& thread);

// Queues an APC to the thread; false when the thread has ended or the handle is null.
// APCs still queued when their thread ends are dropped without running.
bool queueUserApc(ApcFunction function, const ThreadHandle& thread, uintptr_t parameter);
// The same with any callable; the socket layer delivers completion routines this way.
bool queueThreadCall(const ThreadHandle& thread, std::function<void()> call);

// ---- critical sections and interlocked values --------------------------------

// Recursive, like a Windows critical section.
class CriticalSection {
 public:
  void enter() { mutex_.lock(); }
  bool tryEnter() { return mutex_.try_lock(); }
  void leave() { mutex_.unlock(); }
  // BasicLockable, so std::lock_guard works.
  void lock() { enter(); }
  void unlock() { leave(); }

 private:
  std::recursive_mutex mutex_;
};

// Stores value and returns the previous one, atomically.
inline long interlockedExchange(std::atomic<long>& target, long value) { return target.exchange(value); }
inline long interlockedIncrement(std::atomic<long>& target) { return target.fetch_add(1) + 1; }
inline long interlockedDecrement(std::atomic<long>& target) { return target.fetch_sub(1) - 1; }

}  // namespace plat
