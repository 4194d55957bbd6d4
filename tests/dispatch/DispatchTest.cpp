/*
 * Tests the dispatch library: serial queues, the shared priority pool behind globalQueue, the main
 * queue driven by the test thread, timers, semaphores, groups, once-flags and behaviour at process
 * exit. Most tests hand jobs to queues from several threads and then wait through Group, Semaphore
 * or the polling helper eventually, checking ordering, exclusion and thread identity with atomics
 * or mutex-guarded vectors. Main-queue jobs run only while the test thread calls drain, run or
 * runUntil, which is why eventually never runs the main queue. Pool tests change global limits and
 * reset them at the end, so later tests still see the usual sizes.
 */
#include "dispatch/Dispatch.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvos::dispatch {
namespace {

using namespace std::chrono_literals;

// Generous bound for things that should happen at once; only reached on failure.
constexpr Duration kLong = 5s;

// Waits (without running the main queue) until `condition` holds or the bound passes.
template <typename F>
bool eventually(F condition, Duration bound = kLong) {
    // Polls every millisecond; the bound is measured on the steady clock so that wall-clock
    // changes cannot shorten or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SerialQueueTest, RunsJobsOneAtATimeInSubmissionOrder) {
    auto queue = SerialQueue::create("test.serial");
    constexpr int kProducers = 4;
    constexpr int kJobsEach = 500;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Each producer's vector is written only by jobs on this serial queue, so it needs no lock.
    std::vector<std::vector<int>> seen(kProducers);  // touched only by the queue's jobs
    Group group;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobsEach; ++i) {
                group.async(*queue, [&, p, i] {
                    // A count above zero on entry means another job of the same queue is running
                    // at the same time.
                    if (inside.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    EXPECT_TRUE(queue->isCurrent());
                    seen[p].push_back(i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(group.waitFor(kLong));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(queue->isCurrent());
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kJobsEach));
        for (int i = 0; i < kJobsEach; ++i) {
            // Jobs from one producer must run in the order that producer submitted them; jobs from
            // different producers may interleave.
            ASSERT_EQ(seen[p][i], i) << "producer " << p;
        }
    }
}

TEST(SerialQueueTest, SyncWaitsForTheJobAndRethrows) {
    auto queue = SerialQueue::create("test.sync");
    std::atomic<bool> release{false};
    // Blocks the queue until release is set, so the sync below has to wait behind this job.
    queue->async([&] { eventually([&] { return release.load(); }); });
    int value = 0;
    std::thread releaser([&] {
        std::this_thread::sleep_for(5ms);
        release = true;
    });
    EXPECT_TRUE(queue->sync([&] { value = 42; }));
    EXPECT_EQ(value, 42);
    releaser.join();

    // sync from a job of the same queue runs at once instead of deadlocking.
    bool nested = false;
    // The inner sync is issued from a job of the same queue and runs inline; otherwise it would
    // wait for itself.
    EXPECT_TRUE(queue->sync([&] { queue->sync([&] { nested = true; }); }));
    EXPECT_TRUE(nested);

    EXPECT_THROW(queue->sync([] { throw std::runtime_error("job failed"); }), std::runtime_error);
    EXPECT_TRUE(globalQueue().sync([&] { value = 7; }));
    EXPECT_EQ(value, 7);
}

TEST(SerialQueueTest, ReleasedQueueStillRunsItsPendingJobs) {
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    constexpr int kJobs = 200;
    {
        // The handle is dropped while the first job still blocks, with 200 jobs and a timer queued
        // behind it.
        auto queue = SerialQueue::create("test.released");
        queue->async([&] { eventually([&] { return release.load(); }); });
        for (int i = 0; i < kJobs; ++i) {
            queue->async([&] { ran.fetch_add(1); });
        }
        queue->asyncAfter(1ms, [&] { ran.fetch_add(1); });
    }
    release = true;
    // All 200 async jobs plus the delayed one must still run after the handle is gone.
    EXPECT_TRUE(eventually([&] { return ran.load() == kJobs + 1; }));
}

TEST(SemaphoreTest, TimesOutWithoutSignalAndCounts) {
    Semaphore semaphore;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.waitFor(20ms));
    // A failed wait must have lasted at least its bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // The signal comes 5 ms later from a pool thread, while this thread is already waiting.
    globalQueue().asyncAfter(5ms, [&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.waitFor(kLong));
    // The signal was used up by the wait.
    EXPECT_FALSE(semaphore.waitFor(1ms));

    // Starting at 2, two takes succeed and a third fails until another signal arrives.
    Semaphore counting(2);
    EXPECT_TRUE(counting.waitFor(0ms));
    counting.wait();
    EXPECT_FALSE(counting.waitFor(1ms));
    counting.signal();
    EXPECT_TRUE(counting.waitFor(0ms));
}

TEST(GroupTest, WaitForTimesOutThenSucceeds) {
    Group group;
    // An empty group counts as finished at once.
    EXPECT_TRUE(group.waitFor(0ms));  // empty

    group.enter();
    std::atomic<bool> release{false};
    group.async(globalQueue(), [&] { eventually([&] { return release.load(); }); });
    EXPECT_FALSE(group.waitFor(10ms));
    release = true;
    // The async job has finished, but the manual enter still keeps the group open.
    EXPECT_FALSE(group.waitFor(10ms));  // the manual enter is still open
    group.leave();
    EXPECT_TRUE(group.waitFor(kLong));
    group.wait();

    // A leave without an enter throws and leaves the count at zero.
    EXPECT_THROW(group.leave(), std::logic_error);
    EXPECT_TRUE(group.waitFor(0ms));  // an unbalanced leave changes nothing
}

TEST(GroupTest, NotifyRunsOnceTheGroupIsEmpty) {
    Group group;
    auto serial = SerialQueue::create("test.notify");
    std::atomic<int> done{0};
    std::atomic<int> notifiedAfter{-1};
    std::atomic<bool> release{false};
    for (int i = 0; i < 3; ++i) {
        group.async(globalQueue(), [&] {
            eventually([&] { return release.load(); });
            done.fetch_add(1);
        });
    }
    Semaphore notified;
    // Registered while all three jobs still block, so it must not run before they finish.
    group.notify(*serial, [&] {
        notifiedAfter = done.load();
        notified.signal();
    });
    serial.reset();  // the pending notification keeps the queue alive
    EXPECT_FALSE(notified.waitFor(10ms));
    release = true;
    ASSERT_TRUE(notified.waitFor(kLong));
    EXPECT_EQ(notifiedAfter.load(), 3);

    // On an empty group the notification is queued at once, here on the main queue.
    bool onMain = false;
    group.notify(mainQueue(), [&] { onMain = mainQueue().isCurrent(); });
    // drain returns how many jobs it ran; here that is just the notification.
    EXPECT_EQ(mainQueue().drain(), 1u);
    EXPECT_TRUE(onMain);
}

TEST(MainQueueTest, RunsJobsFromBackgroundThreadsOnTheCallingThread) {
    constexpr int kThreads = 8;
    constexpr int kJobsEach = 50;
    // Only main-queue jobs touch these, and they run on this thread inside runUntil, so plain
    // variables are enough.
    int ran = 0;  // only touched on this thread, by main-queue jobs
    bool allOnMain = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kJobsEach; ++i) {
                mainQueue().async([&] {
                    allOnMain = allOnMain && mainQueue().isCurrent();
                    ++ran;
                });
            }
        });
    }
    // Runs main-queue jobs on this thread until all 400 have run or the bound passes.
    EXPECT_TRUE(mainQueue().runUntil([&] { return ran == kThreads * kJobsEach; }, kLong));
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(allOnMain);
    EXPECT_FALSE(mainQueue().isCurrent());
    EXPECT_EQ(mainQueue().drain(), 0u);
    EXPECT_EQ(ran, kThreads * kJobsEach);
}

TEST(MainQueueTest, DrainRunsQueuedJobsAndTheJobsTheyQueue) {
    std::vector<int> order;
    mainQueue().async([&] {
        order.push_back(1);
        mainQueue().async([&] { order.push_back(3); });
    });
    mainQueue().async([&] { order.push_back(2); });
    // The job queued from inside a job runs in the same drain, after job 2, which was queued
    // first.
    EXPECT_EQ(mainQueue().drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // A job not yet due stays queued; runUntil runs it when it is.
    bool late = false;
    mainQueue().asyncAfter(20ms, [&] { late = true; });
    // The 20 ms job is not due yet, so drain runs nothing.
    EXPECT_EQ(mainQueue().drain(), 0u);
    EXPECT_FALSE(mainQueue().runUntil([&] { return late; }, 1ms));
    EXPECT_TRUE(mainQueue().runUntil([&] { return late; }, kLong));
}

TEST(MainQueueTest, SyncFromAWorkerRunsOnTheMainQueue) {
    bool ranOnMain = false;
    std::atomic<bool> returned{false};
    globalQueue().async([&] {
        // The worker blocks in sync until the test thread runs the main queue below.
        EXPECT_TRUE(mainQueue().sync([&] { ranOnMain = mainQueue().isCurrent(); }));
        returned = true;
    });
    EXPECT_TRUE(mainQueue().runUntil([&] { return returned.load(); }, kLong));
    EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueTest, StopEndsRunFromAnotherThread) {
    int ran = 0;
    mainQueue().async([&] { ++ran; });
    // A stop from another thread ends run() after the one queued job has run.
    globalQueue().asyncAfter(5ms, [] { mainQueue().stop(); });
    mainQueue().run();
    EXPECT_EQ(ran, 1);

    // A stop that arrives while nothing runs the queue ends the next run at once.
    mainQueue().stop();
    mainQueue().run();
    // ... and only that one.
    mainQueue().async([] { mainQueue().stop(); });
    mainQueue().run();
    EXPECT_EQ(mainQueue().drain(), 0u);
}

TEST(AsyncAfterTest, JobsRunInOrderOfTheirTime) {
    auto serial = SerialQueue::create("test.after");
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    };
    // Deadlines far apart, so that a slow submission (a loaded machine, a
    // sanitizer) cannot change their order.
    serial->asyncAfter(300ms, record(4));
    serial->asyncAfter(100ms, record(1));
    serial->asyncAfter(200ms, record(2));
    // Equal deadlines run in submission order, so 2 runs before 3.
    serial->asyncAfter(200ms, record(3));  // same time: after the earlier submission
    // A plain async job runs before every delayed one.
    serial->async(record(0));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 5;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    std::vector<int> mainOrder;
    const auto start = std::chrono::steady_clock::now();
    mainQueue().asyncAfter(200ms, [&] { mainOrder.push_back(3); });
    mainQueue().asyncAfter(100ms, [&] { mainOrder.push_back(1); });
    mainQueue().asyncAfter(100ms, [&] { mainOrder.push_back(2); });
    mainQueue().async([&] { mainOrder.push_back(0); });
    EXPECT_TRUE(mainQueue().runUntil([&] { return mainOrder.size() == 4; }, kLong));
    // The last job was due after 200 ms, so runUntil cannot have finished sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(mainOrder, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PoolTest, GrowsWhileAllWorkersAreBusy) {
    constexpr int kJobs = 32;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        // Alternates Default and Background, so both priorities draw on the same growing pool.
        globalQueue(i % 2 ? Priority::Default : Priority::Background).async([&] {
            started.fetch_add(1);
            // Blocks until every job has started: only possible with 32 threads.
            eventually([&] { return started.load() == kJobs; });
            finished.fetch_add(1);
        });
    }
    EXPECT_TRUE(eventually([&] { return finished.load() == kJobs; }));
    EXPECT_GE(poolThreadCount(), static_cast<std::size_t>(kJobs));

    // Idle workers go.
    setPoolIdleTimeout(5ms);
    EXPECT_TRUE(eventually([] { return poolThreadCount() == 0; }));
    setPoolIdleTimeout(10s);
}

TEST(PoolTest, MaximumBoundsConcurrencyAndHigherPriorityGoesFirst) {
    // Limits the pool to a single thread, so the blocking job below occupies it entirely.
    setMaxPoolThreads(1);
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::mutex mutex;
    std::vector<int> order;
    Group group;
    group.async(globalQueue(), [&] { eventually([&] { return release.load(); }); });
    ASSERT_TRUE(eventually([] { return poolThreadCount() == 1; }));
    auto job = [&](int n) {
        return [&, n] {
            const int now = running.fetch_add(1) + 1;
            int seen = maxRunning.load();
            // Raises maxRunning to the current count unless another job already set a higher
            // value.
            while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex);
                order.push_back(n);
            }
            running.fetch_sub(1);
        };
    };
    // Queued in reverse priority order while the only thread is busy, so their run order shows
    // priority and not submission.
    group.async(globalQueue(Priority::Background), job(3));
    group.async(globalQueue(Priority::Low), job(2));
    group.async(globalQueue(Priority::High), job(0));
    group.async(globalQueue(Priority::Default), job(1));
    release = true;
    ASSERT_TRUE(group.waitFor(kLong));
    EXPECT_EQ(maxRunning.load(), 1);
    // High, Default, Low, Background: higher priorities drain first once the thread is free.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // Restores a large maximum for the tests that follow.
    setMaxPoolThreads(64);
}

TEST(OnceTest, RunsOnceAcrossThreads) {
    OnceFlag flag;
    std::atomic<int> calls{0};
    Group group;
    for (int i = 0; i < 16; ++i) {
        // Sixteen pool jobs race on the same flag, and only one call may get through.
        group.async(globalQueue(), [&] { once(flag, [&] { calls.fetch_add(1); }); });
    }
    ASSERT_TRUE(group.waitFor(kLong));
    EXPECT_EQ(calls.load(), 1);
}

// The process exits while the pool is busy, a serial queue and the timers hold
// jobs, and a worker waits in sync for the main queue that will never run again.
TEST(ShutdownDeathTest, ExitWithQueuedJobsNeitherHangsNorCrashes) {
    // The threadsafe style re-runs the test binary for the child, so the child starts without the
    // parent's worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto serial = SerialQueue::create("test.exit");
            std::atomic<int> started{0};
            for (int i = 0; i < 100; ++i) {
                serial->async([&] {
                    started.fetch_add(1);
                    std::this_thread::sleep_for(1ms);
                });
                globalQueue(Priority::Background).async([] { std::this_thread::sleep_for(1ms); });
            }
            serial->asyncAfter(1h, [] { std::abort(); });
            globalQueue().async([] { mainQueue().sync([] { std::abort(); }); });
            mainQueue().async([] { std::abort(); });
            eventually([&] { return started.load() > 0; });
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

TEST(PoolTest, WaitUntilPoolIdleWaitsForQueuedAndRunningJobs) {
    Semaphore release;
    std::atomic<bool> second{false};
    // Keeps one pool job running until released, so the pool is not idle.
    globalQueue().async([&] { release.wait(); });
    globalQueue(Priority::Background).async([&] { second = true; });
    // Both the blocked job and the queued Background job keep the pool busy past 50 ms.
    EXPECT_FALSE(waitUntilPoolIdle(50ms));
    release.signal();
    EXPECT_TRUE(waitUntilPoolIdle(kLong));
    EXPECT_TRUE(second.load());
    EXPECT_TRUE(waitUntilPoolIdle(0ms));
}

// quick_exit lets the pool's jobs finish within the exit wait, and no longer.
TEST(ShutdownDeathTest, QuickExitWaitsForRunningJobsUpToTheExitWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With a long exit wait, the 100 ms job finishes and its line reaches stderr before the
    // process ends.
    EXPECT_EXIT(
        {
            setExitWait(kLong);
            globalQueue().async([] {
                std::this_thread::sleep_for(100ms);
                std::fputs("job finished\n", stderr);
            });
            std::quick_exit(4);
        },
        testing::ExitedWithCode(4), "job finished");

    const auto start = std::chrono::steady_clock::now();
    // With a 300 ms exit wait, the hour-long job is abandoned: stderr stays empty and the whole
    // death test ends in under two seconds.
    EXPECT_EXIT(
        {
            setExitWait(300ms);
            std::atomic<bool> started{false};
            globalQueue().async([&] {
                started = true;
                std::this_thread::sleep_for(1h);
                std::fputs("job finished\n", stderr);
            });
            eventually([&] { return started.load(); });
            std::quick_exit(5);
        },
        testing::ExitedWithCode(5), "^$");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace torvos::dispatch
