#include "Dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tallyra {

namespace {
std::mutex gBindMutex;
MainQueue* gMainQueue = nullptr;
BackgroundDispatcher gBackground;
}  // namespace

MainQueue* setMainQueue(MainQueue* queue) {
    std::lock_guard lock(gBindMutex);
    MainQueue* previous = gMainQueue;
    gMainQueue = queue;
    return previous;
}

MainQueue& mainQueue() {
    std::lock_guard lock(gBindMutex);
    if (!gMainQueue) {
        // A program that posts to the main queue without binding one has a
        // wiring fault; failing loudly beats losing the task.
        std::fputs("tallyra: no main queue bound\n", stderr);
        std::abort();
    }
    return *gMainQueue;
}

void shutDownMainQueue() {
    // Left alive on purpose: threads that are still running may post to it
    // until the very end of the process.
    class DroppingQueue : public MainQueue {
      public:
        void post(Task) override {}
    };
    static MainQueue* const dropping = new DroppingQueue;
    setMainQueue(dropping);
}

void setBackgroundDispatcher(BackgroundDispatcher dispatcher) {
    std::lock_guard lock(gBindMutex);
    gBackground = std::move(dispatcher);
}

void dispatchGlobal(Task task) {
    BackgroundDispatcher dispatcher;
    {
        std::lock_guard lock(gBindMutex);
        dispatcher = gBackground;
    }
    if (dispatcher) {
        dispatcher(std::move(task));
    } else {
        std::thread(std::move(task)).detach();
    }
}

struct SerialQueue::State {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool running = false;
};

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

void SerialQueue::async(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
        if (state_->running) return;
        state_->running = true;
    }
    // One runner at a time takes the tasks in order; it holds the state, so
    // queued tasks still run when the queue object is gone.
    dispatchGlobal([state = state_] {
        for (;;) {
            Task next;
            {
                std::lock_guard lock(state->mutex);
                if (state->tasks.empty()) {
                    state->running = false;
                    return;
                }
                next = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            next();
        }
    });
}

void SerialQueue::sync(const Task& task) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    async([&task, done] {
        task();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
}

void EventLoopQueue::post(Task task) {
    // Notified under the lock: once the owner has run the task it may end
    // the loop, and the notification must not touch it after that.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
}

bool EventLoopQueue::runOne(std::chrono::steady_clock::time_point deadline) {
    Task task;
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    return true;
}

bool EventLoopQueue::runUntil(const std::function<bool()>& predicate,
                              std::chrono::milliseconds timeout) {
    constexpr std::chrono::milliseconds kRecheck{10};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return predicate();
        runOne(std::min(deadline, now + kRecheck));
    }
    return true;
}

void EventLoopQueue::runFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) runOne(deadline);
}

void EventLoopQueue::drain() {
    while (runOne(std::chrono::steady_clock::now())) {
    }
}

}  // namespace tallyra
