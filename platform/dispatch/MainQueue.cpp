/*
 * Implements the main queue on an asio io_context: async posts jobs to the context, asyncAfter
 * keeps delayed jobs in a time-ordered map served by one steady timer, and run, drain and runUntil
 * drive the context on the calling thread. Each driving call holds a recursive runner mutex and an
 * Entry that counts nesting, restarts a stopped context at the outermost level and applies a
 * stop() that came while no loop was running. mainIoContext hands out the same context, so
 * handlers posted there share the loop.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "dispatch/MainIoContext.hpp"
#include "dispatch/detail/Runtime.hpp"

namespace torvos::dispatch {

namespace {

using detail::Clock;

class MainQueueImpl final : public MainQueue {
  public:
    // The work guard keeps run() blocked while no handler is queued, so it ends only through
    // stop(); the timer is bound to the same context, so its waits complete on whichever thread
    // drives it.
    MainQueueImpl() : guard_(asio::make_work_guard(context_)), timer_(context_) {}

    asio::io_context& context() { return context_; }

    void async(Job job) override {
        asio::post(context_, [this, job = std::move(job)] {
            // Counted as the job starts, so drain's difference also includes a job that throws.
            jobsRun_.fetch_add(1, std::memory_order_relaxed);
            job();
        });
    }

    void asyncAfter(Duration delay, Job job) override {
        const auto when = Clock::now() + std::max(delay, Duration::zero());
        std::lock_guard lock(timerMutex_);
        // Guarded by timerMutex_ because asyncAfter may come from any thread while onTimer runs on
        // the loop thread.
        timers_.emplace(when, std::move(job));
        armLocked();
    }

    bool sync(const Job& job) override {
        if (isCurrent()) {
            job();
            return true;
        }
        // Off the loop thread this posts the job and blocks until some thread drives the main
        // queue and runs it.
        return Queue::sync(job);
    }

    const std::string& label() const override { return label_; }

    void run() override {
        std::lock_guard runner(runMutex_);
        Entry entry(*this, true);
        context_.run();
    }

    void stop() override {
        std::lock_guard lock(stateMutex_);
        // loopDepth_ counts only run() and runUntil(); with just drain() active the stop is kept
        // for the next loop.
        if (loopDepth_ > 0) {
            context_.stop();
        } else {
            stopPending_ = true;
        }
    }

    std::size_t drain() override {
        std::lock_guard runner(runMutex_);
        Entry entry(*this, false);
        const auto before = jobsRun_.load(std::memory_order_relaxed);
        // poll runs only handlers that are ready now and never blocks.
        context_.poll();
        return jobsRun_.load(std::memory_order_relaxed) - before;
    }

    bool runUntil(const std::function<bool()>& done, Duration timeout) override {
        const auto deadline = Clock::now() + std::max(timeout, Duration::zero());
        std::lock_guard runner(runMutex_);
        Entry entry(*this, true);
        while (!done()) {
            // After stop() the context reports stopped, so runUntil returns done() at once instead
            // of waiting out the timeout.
            if (context_.stopped() || Clock::now() >= deadline) {
                break;
            }
            // done() may turn true through another thread without a job here,
            // so it is also looked at every few milliseconds.
            context_.run_one_until(std::min(deadline, Clock::now() + kDoneCheckInterval));
        }
        return done();
    }

    // True only inside the context's run or poll on this thread.
    bool isCurrent() const override { return guard_.get_executor().running_in_this_thread(); }

  private:
    static constexpr auto kDoneCheckInterval = std::chrono::milliseconds(5);

    // Bookkeeping of one run(), drain() or runUntil() on the stack; the
    // outermost one takes back a context that an earlier stop() left stopped.
    class Entry {
      public:
        Entry(MainQueueImpl& queue, bool isLoop) : queue_(queue), isLoop_(isLoop) {
            std::lock_guard lock(queue_.stateMutex_);
            // Restarted only at depth zero, when no call on the stack is driving the context; a
            // stopped context stays stopped until then.
            if (queue_.depth_++ == 0 && queue_.context_.stopped()) {
                queue_.context_.restart();
            }
            if (isLoop_) {
                ++queue_.loopDepth_;
                // A stop requested while no loop ran stops this loop right away, so run() returns
                // immediately and runUntil breaks on stopped().
                if (queue_.stopPending_) {
                    queue_.stopPending_ = false;
                    queue_.context_.stop();
                }
            }
        }
        ~Entry() {
            std::lock_guard lock(queue_.stateMutex_);
            --queue_.depth_;
            if (isLoop_) {
                --queue_.loopDepth_;
            }
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

      private:
        MainQueueImpl& queue_;
        bool isLoop_;
    };

    // One steady timer serves every delayed job: it is set to the earliest.
    void armLocked() {
        if (timers_.empty()) {
            return;
        }
        const auto first = timers_.begin()->first;
        // A wait already set for an earlier or equal time will re-arm for this job when it fires.
        if (armed_ && armedAt_ <= first) {
            return;
        }
        armed_ = true;
        armedAt_ = first;
        timer_.expires_at(first);  // a wait that was pending ends with operation_aborted
        timer_.async_wait([this](const std::error_code& error) {
            // Re-arming cancels the earlier wait, whose handler must not run onTimer.
            if (error != asio::error::operation_aborted) {
                onTimer();
            }
        });
    }

    void onTimer() {
        std::vector<Job> due;
        {
            std::lock_guard lock(timerMutex_);
            // Cleared first so armLocked below sets the timer for the earliest job still waiting.
            armed_ = false;
            const auto now = Clock::now();
            while (!timers_.empty() && timers_.begin()->first <= now) {
                due.push_back(std::move(timers_.begin()->second));
                timers_.erase(timers_.begin());
            }
            armLocked();
        }
        // Posted outside the lock in map order, so due jobs run in time order, equal times in
        // submission order.
        for (auto& job : due) {
            async(std::move(job));
        }
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    const std::string label_ = "main";
    std::atomic<std::size_t> jobsRun_{0};

    std::recursive_mutex runMutex_;  // one runner at a time; nesting from a job is fine
    std::mutex stateMutex_;
    int depth_ = 0;
    int loopDepth_ = 0;
    bool stopPending_ = false;

    std::mutex timerMutex_;
    asio::steady_timer timer_;
    std::multimap<Clock::time_point, Job> timers_;  // equal times keep insertion order
    bool armed_ = false;
    Clock::time_point armedAt_;
};

}  // namespace

namespace detail {

std::unique_ptr<MainQueue> makeMainQueue() {
    return std::make_unique<MainQueueImpl>();
}

}  // namespace detail

MainQueue& mainQueue() {
    return *detail::runtime().main;
}

asio::io_context& mainIoContext() {
    // The cast holds because the runtime builds its main queue with makeMainQueue.
    return static_cast<MainQueueImpl&>(mainQueue()).context();
}

}  // namespace torvos::dispatch
