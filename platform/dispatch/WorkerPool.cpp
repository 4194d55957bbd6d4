/*
 * Runs jobs on a thread pool that grows on demand, and runs delayed jobs on one timer thread.
 * submit puts a job on one of four queues, then wakes an idle worker or starts a thread. Each
 * worker takes from the lowest-index non-empty queue and runs the job with the lock released. A
 * worker that waits past the idle timeout moves its list node to finished_, and the next submit
 * joins that thread. The counters queued_, running_, idle_ and threads_ are guarded by mutex_.
 * shutdown drops the queued jobs and joins every thread.
 */
#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "dispatch/detail/Runtime.hpp"

namespace torvos::dispatch::detail {

namespace {

// Joins threads that have ended, or detaches the calling thread itself when the
// process exits from a job (a thread cannot join itself).
void joinAll(std::list<std::thread>& threads) {
    for (auto& thread : threads) {
        if (!thread.joinable()) {
            continue;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

}  // namespace

bool WorkerPool::submit(Priority priority, Job job) {
    // Threads of ended workers are collected here and joined only after the lock is released, so
    // submit never holds mutex_ while it waits for a thread to exit.
    std::list<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        // The queue index is the priority's numeric value, and popLocked scans from index 0, so
        // lower indices run first.
        auto& queue = queues_[static_cast<std::size_t>(priority)];
        queue.push_back(std::move(job));
        ++queued_;
        // Idle workers count until they wake, so each queued job has its own.
        if (idle_ > 0) {
            cv_.notify_one();
        }
        // A thread is started when the queued jobs outnumber the idle workers: with idle_ 1 and
        // queued_ 2 after the push, one thread is added.
        if (idle_ < queued_ && threads_ < maxThreads_) {
            try {
                spawnLocked();
            } catch (const std::system_error&) {
                // With no thread at all, nobody would ever run the job, so it is taken back and
                // the error is rethrown.
                if (threads_ == 0) {
                    queue.pop_back();
                    // Taking the job back may leave the pool idle, and waitUntilIdle callers must
                    // see that.
                    if (--queued_ == 0 && running_ == 0) {
                        idleCv_.notify_all();
                    }
                    throw;
                }
                // Out of threads: the running workers take the job later.
            }
        }
        for (auto& worker : finished_) {
            ended.push_back(std::move(worker.thread));
        }
        finished_.clear();
    }
    joinAll(ended);
    return true;
}

void WorkerPool::spawnLocked() {
    // The node is inserted before the thread starts so that the thread gets a valid iterator. List
    // iterators survive other insertions and removals, which the later splice relies on.
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    try {
        self->thread = std::thread([this, self] { workerMain(self); });
    } catch (...) {
        workers_.erase(self);
        throw;
    }
    // threads_ is counted only after the thread was constructed, so a failed spawn leaves it
    // unchanged.
    ++threads_;
}

Job WorkerPool::popLocked() {
    for (auto& queue : queues_) {
        if (!queue.empty()) {
            Job job = std::move(queue.front());
            queue.pop_front();
            --queued_;
            return job;
        }
    }
    // Callers check queued_ > 0 first, so this null result is not reached from them.
    return nullptr;
}

void WorkerPool::workerMain(WorkerList::iterator self) {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queued_ > 0) {
            Job job = popLocked();
            // running_ is raised before unlocking, so waitUntilIdle never sees both counters at
            // zero between the pop and the run.
            ++running_;
            lock.unlock();
            job();
            job = nullptr;  // its captures may queue more work: release them unlocked
            lock.lock();
            if (--running_ == 0 && queued_ == 0) {
                idleCv_.notify_all();
            }
            continue;
        }
        // Wait for a job; the idle timeout and the maximum are read afresh on
        // every wake, so changing them reaches workers that already wait.
        ++idle_;
        // The timeout is counted from the start of this wait, not from each wake. A worker woken
        // at 4 s of a 10 s timeout with no job still leaves at 10 s.
        const auto idleSince = Clock::now();
        bool leave = false;
        while (!stopping_ && queued_ == 0) {
            const auto deadline = idleSince + idleTimeout_;
            // Excess workers leave one at a time while holding the lock. With 8 idle threads and
            // the maximum set to 5, three leave, and the rest then see 5 > 5 as false.
            if (threads_ > maxThreads_ || Clock::now() >= deadline) {
                leave = true;
                break;
            }
            cv_.wait_until(lock, deadline);
        }
        --idle_;
        if (leave) {
            break;
        }
    }
    --threads_;
    if (!stopping_) {
        // Shutdown has taken the lists otherwise; this node is then no longer ours.
        finished_.splice(finished_.end(), workers_, self);
    }
}

void WorkerPool::setMaxThreads(std::size_t n) {
    std::lock_guard lock(mutex_);
    // Zero is raised to 1, so submit can always start at least one thread.
    maxThreads_ = std::max<std::size_t>(n, 1);
    cv_.notify_all();  // idle workers above the new maximum end
}

void WorkerPool::setIdleTimeout(Duration timeout) {
    std::lock_guard lock(mutex_);
    // A negative timeout becomes zero, so waiting workers leave at their next check.
    idleTimeout_ = std::max(timeout, Duration::zero());
    cv_.notify_all();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

bool WorkerPool::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool WorkerPool::waitUntilIdle(Duration timeout) {
    const auto now = Clock::now();
    timeout = std::max(timeout, Duration::zero());
    // The deadline saturates at the clock's maximum instead of overflowing when the timeout is
    // huge.
    const auto deadline =
        timeout < Clock::time_point::max() - now ? now + timeout : Clock::time_point::max();
    std::unique_lock lock(mutex_);
    // The predicate is rechecked on each wake, and its value at the deadline is what gets
    // returned.
    return idleCv_.wait_until(lock, deadline, [this] { return running_ == 0 && queued_ == 0; });
}

void WorkerPool::shutdown() {
    std::array<std::deque<Job>, 4> dropped;
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        // The jobs are destroyed later, outside the lock, because their captures may call submit,
        // which locks mutex_.
        dropped.swap(queues_);
        queued_ = 0;
        // With no job running, no worker will signal idleCv_, so it is signalled here.
        if (running_ == 0) {
            idleCv_.notify_all();
        }
        for (auto* list : {&workers_, &finished_}) {
            for (auto& worker : *list) {
                threads.push_back(std::move(worker.thread));
            }
        }
    }
    // This wakes the waiting workers so they see stopping_. A running worker exits after its
    // current job, and joinAll waits for it.
    cv_.notify_all();
    for (auto& queue : dropped) {
        queue.clear();
    }
    joinAll(threads);
}

void TimerThread::add(Clock::time_point when, Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    // The sleeping loop only needs waking when the new timer comes before the current first one.
    const bool earliest = timers_.empty() || when < timers_.begin()->first;
    timers_.emplace(when, std::move(job));
    // The thread starts with the first timer. After shutdown, add returns early, so it is never
    // restarted.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { loop(); });
    } else if (earliest) {
        cv_.notify_one();
    }
}

void TimerThread::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto first = timers_.begin()->first;
        auto now = Clock::now();
        if (now < first) {
            // The wait ends early when add inserts an earlier timer or shutdown notifies; the loop
            // then recomputes.
            cv_.wait_until(lock, first);
            continue;
        }
        std::vector<Job> due;
        while (!timers_.empty() && timers_.begin()->first <= now) {
            due.push_back(std::move(timers_.begin()->second));
            timers_.erase(timers_.begin());
        }
        // Due jobs run without the lock so that they may call add.
        lock.unlock();
        for (auto& job : due) {
            job();
        }
        due.clear();
        lock.lock();
    }
}

void TimerThread::shutdown() {
    std::multimap<Clock::time_point, Job> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        dropped.swap(timers_);
    }
    cv_.notify_all();
    dropped.clear();
    std::list<std::thread> threads;
    // If no timer was ever added, the moved thread is not joinable and joinAll skips it.
    threads.push_back(std::move(thread_));
    joinAll(threads);
}

}  // namespace torvos::dispatch::detail
