#include "dispatch/Dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dispatch/detail/Runtime.hpp"

namespace torvos::dispatch {

using detail::Clock;
using detail::runtime;

namespace {

Clock::time_point deadlineAfter(Duration delay) {
    return Clock::now() + std::max(delay, Duration::zero());
}

// A global queue: a priority of the shared pool.
class GlobalQueue final : public Queue {
  public:
    GlobalQueue(Priority priority, std::string label)
        : priority_(priority), label_(std::move(label)) {}

    void async(Job job) override { runtime().pool.submit(priority_, std::move(job)); }

    void asyncAfter(Duration delay, Job job) override {
        runtime().timers.add(deadlineAfter(delay),
                             [this, job = std::move(job)]() mutable { async(std::move(job)); });
    }

    // Jobs of a concurrent queue do not wait for each other, so the caller's
    // thread may as well run it; this also never waits for a free worker.
    bool sync(const Job& job) override {
        job();
        return true;
    }

    const std::string& label() const override { return label_; }

  private:
    Priority priority_;
    std::string label_;
};

class SerialQueueImpl;
thread_local const SerialQueueImpl* tCurrentSerial = nullptr;

class SerialQueueImpl final : public SerialQueue {
  public:
    SerialQueueImpl(std::string label, Priority priority)
        : label_(std::move(label)), priority_(priority) {}

    void async(Job job) override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) {
            // The pool job owns the queue until the queue is empty again.
            try {
                runtime().pool.submit(priority_, [self = self()] { self->runJobs(); });
            } catch (...) {
                // No thread could be started; the next async tries again.
                std::lock_guard lock(mutex_);
                scheduled_ = false;
                throw;
            }
        }
    }

    void asyncAfter(Duration delay, Job job) override {
        runtime().timers.add(deadlineAfter(delay), [self = self(), job = std::move(job)]() mutable {
            self->async(std::move(job));
        });
    }

    bool sync(const Job& job) override {
        if (isCurrent()) {
            job();
            return true;
        }
        return Queue::sync(job);
    }

    const std::string& label() const override { return label_; }

    bool isCurrent() const override { return tCurrentSerial == this; }

  private:
    // Jobs run per turn on a pool thread before the queue lets others go first.
    static constexpr int kJobsPerTurn = 16;

    std::shared_ptr<SerialQueueImpl> self() {
        return std::static_pointer_cast<SerialQueueImpl>(shared_from_this());
    }

    void runJobs() {
        const auto* previous = tCurrentSerial;
        tCurrentSerial = this;
        struct Restore {
            const SerialQueueImpl* previous;
            ~Restore() { tCurrentSerial = previous; }
        } restore{previous};

        for (int i = 0; i < kJobsPerTurn; ++i) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) {
                    scheduled_ = false;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            job = nullptr;
            if (runtime().pool.stopping()) {
                return;  // the rest is dropped with the queue
            }
        }
        runtime().pool.submit(priority_, [self = self()] { self->runJobs(); });
    }

    const std::string label_;
    const Priority priority_;
    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool scheduled_ = false;  // a pool job is queued or running for this queue
};

}  // namespace

// MARK: - Runtime

namespace detail {

namespace {

// Stops the runtime's threads at process exit.
struct ShutdownAtExit {
    Runtime* runtime;
    ~ShutdownAtExit() { runtime->shutdown(); }
};

}  // namespace

Runtime::Runtime() : main(makeMainQueue()) {
    globals[static_cast<std::size_t>(Priority::High)] =
        std::make_unique<GlobalQueue>(Priority::High, "global.high");
    globals[static_cast<std::size_t>(Priority::Default)] =
        std::make_unique<GlobalQueue>(Priority::Default, "global.default");
    globals[static_cast<std::size_t>(Priority::Low)] =
        std::make_unique<GlobalQueue>(Priority::Low, "global.low");
    globals[static_cast<std::size_t>(Priority::Background)] =
        std::make_unique<GlobalQueue>(Priority::Background, "global.background");
}

void Runtime::shutdown() {
    {
        std::lock_guard lock(syncMutex);
        shuttingDown = true;
    }
    syncCv.notify_all();
    timers.shutdown();
    pool.shutdown();
}

// Gives the pool's jobs a bounded time to finish when the process ends with
// quick_exit; the threads are neither joined nor stopped, they end with the
// process right after.
void waitAtQuickExit() {
    Runtime& rt = runtime();
    rt.pool.waitUntilIdle(Duration(rt.exitWait.load()));
}

Runtime& runtime() {
    static Runtime* instance = new Runtime;
    static ShutdownAtExit shutdownAtExit{instance};
    static const bool waitsAtQuickExit = std::at_quick_exit(waitAtQuickExit) == 0;
    (void)waitsAtQuickExit;
    return *instance;
}

}  // namespace detail

// MARK: - Queues

bool Queue::sync(const Job& job) {
    auto& rt = runtime();
    struct State {
        bool running = false;
        bool done = false;
        bool abandoned = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    // The job is only touched while the caller waits, so it is not copied.
    async([state, &rt, target = &job] {
        {
            std::lock_guard lock(rt.syncMutex);
            if (state->abandoned) {
                return;
            }
            state->running = true;
        }
        try {
            (*target)();
        } catch (...) {
            state->error = std::current_exception();
        }
        {
            std::lock_guard lock(rt.syncMutex);
            state->done = true;
        }
        rt.syncCv.notify_all();
    });
    std::unique_lock lock(rt.syncMutex);
    rt.syncCv.wait(lock, [&] { return state->done || (rt.shuttingDown && !state->running); });
    if (!state->done) {
        state->abandoned = true;
        return false;
    }
    lock.unlock();
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    return true;
}

Queue& globalQueue(Priority priority) {
    return *runtime().globals.at(static_cast<std::size_t>(priority));
}

void setMaxPoolThreads(std::size_t n) {
    runtime().pool.setMaxThreads(n);
}

void setPoolIdleTimeout(Duration timeout) {
    runtime().pool.setIdleTimeout(timeout);
}

std::size_t poolThreadCount() {
    return runtime().pool.threadCount();
}

bool waitUntilPoolIdle(Duration timeout) {
    return runtime().pool.waitUntilIdle(timeout);
}

void setExitWait(Duration timeout) {
    runtime().exitWait.store(std::max(timeout, Duration::zero()).count());
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, Priority priority) {
    return std::make_shared<SerialQueueImpl>(std::move(label), priority);
}

// MARK: - Semaphore

void Semaphore::signal() {
    // Notified under the lock: a waiter that returns may destroy the semaphore.
    std::lock_guard lock(mutex_);
    ++value_;
    cv_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return value_ > 0; });
    --value_;
}

bool Semaphore::waitFor(Duration timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::max(timeout, Duration::zero()), [this] { return value_ > 0; })) {
        return false;
    }
    --value_;
    return true;
}

// MARK: - Group

struct Group::State {
    struct Notification {
        std::shared_ptr<Queue> owner;  // keeps a shared queue alive; empty otherwise
        Queue* queue;
        Job job;
    };

    void leave() {
        std::vector<Notification> ready;
        {
            std::lock_guard lock(mutex);
            if (count == 0) {
                throw std::logic_error("dispatch::Group::leave without a matching enter");
            }
            if (--count == 0) {
                ready.swap(notifications);
                cv.notify_all();
            }
        }
        for (auto& notification : ready) {
            notification.queue->async(std::move(notification.job));
        }
    }

    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<Notification> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void Group::leave() {
    state_->leave();
}

void Group::async(Queue& queue, Job job) {
    // Leaves once: after the job ran, or when the queue drops the job unrun.
    class Member {
      public:
        explicit Member(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member() {
            if (!left_) {
                state_->leave();
            }
        }
        void leave() {
            left_ = true;
            state_->leave();
        }

      private:
        std::shared_ptr<State> state_;
        bool left_ = false;
    };
    enter();
    auto member = std::make_shared<Member>(state_);
    queue.async([member, job = std::move(job)] {
        job();
        member->leave();
    });
}

void Group::wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->count == 0; });
}

bool Group::waitFor(Duration timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::max(timeout, Duration::zero()),
                               [this] { return state_->count == 0; });
}

void Group::notify(Queue& queue, Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.push_back(
                {queue.weak_from_this().lock(), &queue, std::move(job)});
            return;
        }
    }
    queue.async(std::move(job));
}

}  // namespace torvos::dispatch
