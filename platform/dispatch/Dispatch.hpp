#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace torvos::dispatch {

using Job = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// Something that runs jobs. Jobs submitted with async run later, never inside
// the call; sync runs the job and returns when it has finished.
class Queue {
  public:
    virtual ~Queue() = default;
    virtual void async(Job job) = 0;
    virtual void asyncAfter(Duration delay, Job job) = 0;
    virtual void sync(const Job& job);
    virtual const std::string& label() const = 0;
};

// The main queue: an event loop that the program's main thread runs.
class MainQueue : public Queue {
  public:
    // Runs jobs on the calling thread until stop() is called.
    virtual void run() = 0;
    virtual void stop() = 0;
    // Runs every job that is due now (and those they queue) on the calling
    // thread, then returns the number run. For tests and single-threaded tools.
    virtual std::size_t drain() = 0;
    // Runs jobs for up to `timeout` or until `done()` is true, whichever comes
    // first; returns done().
    virtual bool runUntil(const std::function<bool()>& done, Duration timeout) = 0;
    // Whether the calling thread is the one currently running the main queue.
    virtual bool isCurrent() const = 0;
};

MainQueue& mainQueue();

enum class Priority { High, Default, Low, Background };

// A global concurrent queue, backed by one shared pool of worker threads that
// grows while all workers are busy (up to maxThreads) and shrinks when idle.
Queue& globalQueue(Priority priority = Priority::Default);
// The largest number of pool threads; settable before first use.
void setMaxPoolThreads(std::size_t n);

// Runs its jobs one at a time, in submission order, on the global pool.
class SerialQueue : public Queue {
  public:
    static std::shared_ptr<SerialQueue> create(std::string label);
    // Whether the calling thread is currently running a job of this queue.
    virtual bool isCurrent() const = 0;
};

// A counting semaphore with timed waits.
class Semaphore {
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

// A group of jobs that can be waited for together.
class Group {
  public:
    Group();
    void enter();
    void leave();
    void async(Queue& queue, Job job);
    void wait();
    // Returns false when the timeout passed with jobs still running.
    bool waitFor(Duration timeout);
    // Runs `job` on `queue` once the group is empty.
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
