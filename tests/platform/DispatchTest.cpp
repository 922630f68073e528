// The main queue binding, the plain event loop and the shared background
// queue, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Dispatch.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

// Checks how tasks travel from the thread that hands them over to the thread that runs them. A
// task posted to an EventLoopQueue waits until the test thread calls drain or runUntil, so a test
// can post first, drive the loop itself and then look at what the tasks changed. The main queue is
// a process-wide binding that can be swapped, so tests that rebind it put the earlier one back.
// Background and serial tasks run on other threads, and their results come back through atomics, a
// mutex or a post to the loop.
TEST(Dispatch, PostNeverRunsInsideTheCallNorInsideTheRunningTask) {
    EventLoopQueue loop;
    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("first begins");
        // Runs within the same drain, once the outer task has returned, so a single drain also
        // covers tasks posted while it is working.
        loop.post([&] { order.push_back("posted from first"); });
        order.push_back("first ends");
    });
    EXPECT_TRUE(order.empty()) << "post ran the task inside the call";
    loop.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "posted from first"}));
}

TEST(Dispatch, TasksFromOtherThreadsArriveInOrderOnTheLoopThread) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    EventLoopQueue loop;
    std::map<int, std::vector<int>> seen;  // touched only by the loop thread
    std::atomic<int> wrongThread{0};
    // A plain int is enough, since the tasks that change it run on the thread that drives the
    // loop, as wrongThread confirms.
    int ran = 0;
    const auto loopThread = std::this_thread::get_id();

    std::vector<std::thread> posters;
    posters.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // t and i are copied because both loop variables may have moved on or gone by the
                // time the task runs.
                loop.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread) ++wrongThread;
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    ASSERT_TRUE(loop.runUntil([&] { return ran == kThreads * kPerThread; }, 30s));
    for (auto& p : posters) p.join();

    EXPECT_EQ(wrongThread.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        // Order is expected per poster only: the four sequences may interleave freely, but each
        // must read 0, 1, 2 and so on up to 1999.
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(Dispatch, RunUntilSeesAConditionSetWithoutAPostAndGivesUpAtTheTimeout) {
    EventLoopQueue loop;
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        flag = true;
    });
    // Setting the flag posts nothing that could wake the loop, so runUntil has to look at its
    // condition again by itself.
    EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, 20s));
    setter.join();

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
}

TEST(Dispatch, SetMainQueueReturnsThePreviousBinding) {
    EventLoopQueue a, b;
    // Kept for the last line, so that the binding does not point at a destroyed loop after this
    // test.
    MainQueue* original = setMainQueue(&a);
    EXPECT_EQ(&mainQueue(), &a);
    EXPECT_EQ(setMainQueue(&b), &a);
    EXPECT_EQ(&mainQueue(), &b);
    bool ran = false;
    mainQueue().post([&] { ran = true; });
    a.drain();
    EXPECT_FALSE(ran);
    b.drain();
    EXPECT_TRUE(ran);
    EXPECT_EQ(setMainQueue(original), &b);
}

TEST(Dispatch, GlobalTasksRunOffTheMainThread) {
    EventLoopQueue loop;
    std::atomic<int> offMain{0}, onMain{0};
    const auto mainThread = std::this_thread::get_id();
    constexpr int kTasks = 8;
    for (int i = 0; i < kTasks; ++i) {
        dispatchGlobal([&] {
            // The comparison is made here, on the thread that runs the background task, and its
            // result is captured by value; inside the posted task it would describe the loop's
            // thread instead.
            const bool main = std::this_thread::get_id() == mainThread;
            // Counted by the posted task, so the loop outlives every post.
            loop.post([&, main] { (main ? onMain : offMain)++; });
        });
    }
    EXPECT_TRUE(loop.runUntil([&] { return offMain + onMain == kTasks; }, 20s));
    EXPECT_EQ(onMain.load(), 0);
    EXPECT_EQ(offMain.load(), kTasks);
}

TEST(Dispatch, ABoundBackgroundDispatcherTakesTheGlobalTasks) {
    std::vector<Task> taken;
    std::mutex m;
    setBackgroundDispatcher([&](Task t) {
        std::lock_guard lock(m);
        taken.push_back(std::move(t));
    });
    bool ran = false;
    dispatchGlobal([&] { ran = true; });
    // The empty function unbinds the dispatcher, which refers to locals of this test and must not
    // be called after they are gone.
    setBackgroundDispatcher({});
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(ran);
    taken[0]();
    EXPECT_TRUE(ran);
}

// Tasks queued from several threads run one at a time, each thread's in the
// order it queued them, and sync() returns only after every task queued
// before it has run.
TEST(Dispatch, ASerialQueueRunsOneTaskAtATimeInOrder) {
    SerialQueue queue;
    std::mutex mutex;
    std::map<int, std::vector<int>> seen;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    auto task = [&](int thread, int n) {
        return [&, thread, n] {
            // fetch_add returns the value before the addition, so a task that starts while another
            // is still inside sees 1 or more and counts an overlap. The sleep below makes such a
            // meeting likelier.
            if (running.fetch_add(1) != 0) ++overlaps;
            std::this_thread::sleep_for(50us);
            {
                std::lock_guard lock(mutex);
                seen[thread].push_back(n);
            }
            running.fetch_sub(1);
        };
    };
    std::vector<std::thread> threads;
    threads.reserve(3);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 200; ++n) queue.async(task(t, n));
        });
    }
    for (auto& t : threads) t.join();
    bool ranLast = false;
    // The posting threads have been joined, so all 600 tasks were queued before this one and must
    // have run when it does.
    queue.sync([&] {
        std::lock_guard lock(mutex);
        ranLast = seen.size() == 3 && seen[0].size() == 200 && seen[1].size() == 200 &&
                  seen[2].size() == 200;
    });
    EXPECT_TRUE(ranLast) << "sync returned before the tasks queued earlier had run";
    EXPECT_EQ(overlaps.load(), 0);
    for (int t = 0; t < 3; ++t) {
        std::vector<int> expected(200);
        for (int n = 0; n < 200; ++n) expected[static_cast<std::size_t>(n)] = n;
        EXPECT_EQ(seen[t], expected) << "thread " << t;
    }
}

// Queued tasks still run when the queue object is gone.
TEST(Dispatch, ASerialQueueFinishesItsTasksAfterItGoes) {
    // Declared outside the block, because the tasks still use it after the queue object has been
    // destroyed.
    std::atomic<int> ran{0};
    {
        SerialQueue queue;
        for (int i = 0; i < 10; ++i) {
            queue.async([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EventLoopQueue loop;
    // Nothing is posted to this loop; it serves only to poll the counter with a deadline.
    EXPECT_TRUE(loop.runUntil([&] { return ran.load() == 10; }, 5s));
}

// After shutDownMainQueue a post from any thread goes nowhere instead of
// stopping the program.
TEST(Dispatch, AfterShutDownPostsAreDropped) {
    EventLoopQueue loop;
    MainQueue* previous = setMainQueue(&loop);
    shutDownMainQueue();
    bool ran = false;
    std::thread([&] { mainQueue().post([&] { ran = true; }); }).join();
    mainQueue().post([&] { ran = true; });
    // Draining shows that the two posts were dropped and are not merely waiting in the loop.
    loop.drain();
    EXPECT_FALSE(ran);
    setMainQueue(previous);
}

}  // namespace
}  // namespace tallyra
