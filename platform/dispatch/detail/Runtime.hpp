#pragma once

// Internal to the dispatch layer: the worker pool, the timer thread of the pool
// queues, and the process-wide runtime that owns them.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatch/Dispatch.hpp"

namespace torvos::dispatch::detail {

using Clock = std::chrono::steady_clock;

// Threads that run jobs taken from four priority queues. A job that arrives
// while no worker is free starts a new thread, up to the maximum; a worker that
// found no job for the idle timeout ends.
class WorkerPool {
  public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { shutdown(); }

    // Queues the job; returns false (and drops it) once the pool is shut down.
    bool submit(Priority priority, Job job);
    void setMaxThreads(std::size_t n);
    void setIdleTimeout(Duration timeout);
    std::size_t threadCount() const;
    bool stopping() const;
    // Drops the queued jobs, waits for the running ones and joins every thread.
    void shutdown();
    // Waits until no job is queued or running, at most `timeout`; whether the
    // pool became idle.
    bool waitUntilIdle(Duration timeout);

  private:
    struct Worker {
        std::thread thread;
    };
    using WorkerList = std::list<Worker>;

    void spawnLocked();
    void workerMain(WorkerList::iterator self);
    Job popLocked();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idleCv_;  // signalled when the last running job ends
    std::array<std::deque<Job>, 4> queues_;
    std::size_t queued_ = 0;
    std::size_t running_ = 0;
    WorkerList workers_;
    WorkerList finished_;  // ended workers waiting to be joined
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t maxThreads_ = 64;
    Duration idleTimeout_ = std::chrono::seconds(10);
    bool stopping_ = false;
};

// One thread that starts delayed jobs when they are due. Its jobs only hand the
// real job to a queue, so they are short. The thread starts with the first job.
class TimerThread {
  public:
    TimerThread() = default;
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;
    ~TimerThread() { shutdown(); }

    void add(Clock::time_point when, Job job);
    void shutdown();

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, Job> timers_;  // equal times keep insertion order
    std::thread thread_;
    bool stopping_ = false;
};

std::unique_ptr<MainQueue> makeMainQueue();

// Everything process-wide. Created on first use and never freed, so that a
// late call from another static's destructor finds a stopped runtime instead of
// freed memory; its threads are stopped and joined at process exit.
struct Runtime {
    Runtime();
    void shutdown();

    WorkerPool pool;
    // How long quick_exit waits for the pool's jobs (see setExitWait).
    std::atomic<Duration::rep> exitWait{std::chrono::duration_cast<Duration>(kExitWait).count()};
    TimerThread timers;
    std::unique_ptr<MainQueue> main;
    std::array<std::unique_ptr<Queue>, 4> globals;

    // Waiters of sync() wait here; shutdown releases those whose job can no
    // longer run.
    std::mutex syncMutex;
    std::condition_variable syncCv;
    bool shuttingDown = false;
};

Runtime& runtime();

}  // namespace torvos::dispatch::detail
