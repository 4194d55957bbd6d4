#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Export.hpp"

// Queues, semaphores, groups and once guards.
//
// Threads: the main queue is run by whichever thread calls run(), drain() or
// runUntil() (normally the program's main thread). Global queues and serial
// queues share one pool of worker threads that grows while every worker is busy
// (up to maxPoolThreads) and lets workers go after they have been idle for a
// while. Delayed jobs of the pool queues are timed by one timer thread. No
// thread is ever detached: at process exit the pool and the timer thread are
// stopped, jobs that are still queued or waiting for their time are dropped
// (destroyed without running), jobs that are running are waited for.
//
// A program that must not wait at its end for work it no longer needs (a host
// whose plug-in left a slow task behind) ends with std::quick_exit instead:
// then the pool's queued and running jobs get at most the exit wait
// (setExitWait) to finish, and whatever still runs after it ends with the
// process. No static object is destroyed on that path, so such a job never
// runs on into freed state; what it leaves half done must be safe to cut off
// (files written atomically, for instance).
//
// Jobs must not throw. An exception escaping a job on a pool thread ends the
// process; one escaping a main-queue job leaves run(), drain() or runUntil()
// (the queue stays usable); one escaping a job run by sync() is rethrown to the
// caller of sync().
namespace torvos::dispatch {

using Job = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// Something that runs jobs. Jobs submitted with async run later, never inside
// the call; sync runs the job and returns when it has finished.
class TAMSOR_EXPORT Queue : public std::enable_shared_from_this<Queue> {
  public:
    virtual ~Queue() = default;
    virtual void async(Job job) = 0;
    // Runs `job` on this queue once `delay` has passed. Jobs due at the same
    // moment run in submission order.
    virtual void asyncAfter(Duration delay, Job job) = 0;
    // Runs `job` on this queue and waits for it. Returns false, without having
    // run it, only when the process is shutting down and the queue dropped the
    // job. Calling sync on the queue the caller is running on runs the job at
    // once instead of deadlocking.
    virtual bool sync(const Job& job);
    virtual const std::string& label() const = 0;
};

// The main queue: an event loop that the program's main thread runs. Only one
// thread runs it at a time; a second caller of run/drain/runUntil waits until
// the first has returned.
class TAMSOR_EXPORT MainQueue : public Queue {
  public:
    // Runs jobs on the calling thread until stop() is called.
    virtual void run() = 0;
    // Makes the running run() or runUntil() return. When neither is running,
    // the next run() or runUntil() returns at once.
    virtual void stop() = 0;
    // Runs every job that is due now (and those they queue) on the calling
    // thread, then returns the number run. For tests and single-threaded tools.
    virtual std::size_t drain() = 0;
    // Runs jobs for up to `timeout` or until `done()` is true, whichever comes
    // first; returns done(). done() is checked after each job and every few
    // milliseconds.
    virtual bool runUntil(const std::function<bool()>& done, Duration timeout) = 0;
    // Whether the calling thread is the one currently running the main queue.
    virtual bool isCurrent() const = 0;
};

TAMSOR_EXPORT MainQueue& mainQueue();

enum class Priority { High, Default, Low, Background };

// A global concurrent queue, backed by one shared pool of worker threads that
// grows while all workers are busy (up to maxThreads) and shrinks when idle.
// Jobs of a higher priority are started before those of a lower one.
TAMSOR_EXPORT Queue& globalQueue(Priority priority = Priority::Default);
// The largest number of pool threads (default 64, at least 1). May be changed
// at any time; a lower value takes effect as workers become idle.
TAMSOR_EXPORT void setMaxPoolThreads(std::size_t n);
// How long an idle worker waits for a job before it ends (default 10 s).
TAMSOR_EXPORT void setPoolIdleTimeout(Duration timeout);
// The number of live pool threads.
TAMSOR_EXPORT std::size_t poolThreadCount();
// Waits until no pool job is queued or running, at most `timeout`; whether the
// pool became idle. Delayed jobs that are not yet due do not count.
TAMSOR_EXPORT bool waitUntilPoolIdle(Duration timeout);

// How long std::quick_exit waits for the pool's jobs before the process ends.
inline constexpr std::chrono::seconds kExitWait{2};
TAMSOR_EXPORT void setExitWait(Duration timeout);

// Runs its jobs one at a time, in submission order, on the global pool. A
// queue that is released while jobs are pending stays alive until they ran.
class TAMSOR_EXPORT SerialQueue : public Queue {
  public:
    static std::shared_ptr<SerialQueue> create(std::string label,
                                               Priority priority = Priority::Default);
    // Whether the calling thread is currently running a job of this queue.
    virtual bool isCurrent() const = 0;
};

// A counting semaphore with timed waits.
class TAMSOR_EXPORT Semaphore {
  public:
    explicit Semaphore(long value = 0) : value_(value) {}
    void signal();
    void wait();
    // Returns false when the timeout passed before a signal arrived.
    bool waitFor(Duration timeout);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
};

// A group of jobs that can be waited for together. Copies share one group.
class TAMSOR_EXPORT Group {
  public:
    Group();
    void enter();
    // Throws std::logic_error when called more often than enter().
    void leave();
    // Runs `job` on `queue` as a member of the group. A job the queue drops at
    // shutdown leaves the group too.
    void async(Queue& queue, Job job);
    void wait();
    // Returns false when the timeout passed with jobs still running.
    bool waitFor(Duration timeout);
    // Runs `job` on `queue` once the group is empty (at once when it is empty
    // now). A queue owned by a shared_ptr is kept alive until then; any other
    // queue must outlive the notification.
    void notify(Queue& queue, Job job);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Process-wide once-only guard.
using OnceFlag = std::once_flag;
template <typename F>
void once(OnceFlag& flag, F&& f) {
    std::call_once(flag, std::forward<F>(f));
}

}  // namespace torvos::dispatch
