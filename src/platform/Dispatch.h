// Dispatch: the main queue and the shared background queue.
//
// MainQueue::post(fn) runs fn later on the main thread, never inside the call.
// The application binds the main queue to Qt's event loop; tests and programs
// without Qt use EventLoopQueue, a plain loop that the main thread runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tallyra {

using Task = std::function<void()>;

class MainQueue {
  public:
    virtual ~MainQueue() = default;
    // Runs `task` later on the main thread; never inside this call. Safe to
    // call from any thread.
    virtual void post(Task task) = 0;
};

// The process's main queue. Programs bind it once at start-up; tests bind
// their own loop and put the previous binding back afterwards (the previous
// one is returned, nullptr when none was bound).
MainQueue* setMainQueue(MainQueue* queue);
// The bound main queue; a program that posts without binding one has a wiring
// fault and is stopped with a message.
MainQueue& mainQueue();
// Binds a queue that drops every task: the program is ending and nothing may
// run on its main thread any more. A transfer that ends after this (a reply
// to a request still in flight when the user quit) is dropped instead of
// stopping the program.
void shutDownMainQueue();

// Runs `task` on a background thread of the shared default-priority queue.
// Programs may bind their own pool (the application binds Qt's); by default
// each task runs on a detached thread.
using BackgroundDispatcher = std::function<void(Task)>;
void setBackgroundDispatcher(BackgroundDispatcher dispatcher);
void dispatchGlobal(Task task);

// Runs tasks one at a time, in the order they were queued, on background
// threads of the shared queue. The application saves the account file through
// one of these, so that two saves never overlap and a later save always lands
// after an earlier one.
class SerialQueue {
  public:
    SerialQueue();
    // Queues `task` and returns at once.
    void async(Task task);
    // Queues `task` and waits until it has run: the tasks queued before it
    // run first. Must not be called from a task of this queue.
    void sync(const Task& task);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A plain main-thread loop for tests and programs without Qt: post() queues
// from any thread; the thread that owns the loop runs the tasks, in the order
// they were posted, with runFor/runUntil/drain.
class EventLoopQueue : public MainQueue {
  public:
    void post(Task task) override;

    // Runs posted tasks until `predicate` holds or `timeout` passes; returns
    // whether the predicate held. The predicate is checked after each task and
    // at least every few milliseconds, so a condition set by another thread
    // without posting is seen too.
    bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
    // Runs posted tasks for the given time.
    void runFor(std::chrono::milliseconds duration);
    // Runs the tasks that are queued now (and those they post), without waiting.
    void drain();

  private:
    bool runOne(std::chrono::steady_clock::time_point deadline);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
};

}  // namespace tallyra
