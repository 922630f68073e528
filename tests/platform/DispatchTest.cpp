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

TEST(Dispatch, PostNeverRunsInsideTheCallNorInsideTheRunningTask) {
    EventLoopQueue loop;
    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("first begins");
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
    int ran = 0;
    const auto loopThread = std::this_thread::get_id();

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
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
    EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, 20s));
    setter.join();

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
}

TEST(Dispatch, SetMainQueueReturnsThePreviousBinding) {
    EventLoopQueue a, b;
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
            (std::this_thread::get_id() == mainThread ? onMain : offMain)++;
            loop.post([] {});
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
    setBackgroundDispatcher({});
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(ran);
    taken[0]();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tallyra
