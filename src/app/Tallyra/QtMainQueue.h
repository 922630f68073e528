// QtMainQueue: the application's main queue, bound to Qt's event loop. The
// application binds it with setMainQueue() so that completions posted from
// any thread (the cloud client's, the settings saves') run on the GUI thread;
// the window tests bind it the same way.
//
// While a modal alert is up (a ModalScope lives), posted tasks wait: they run
// after the alert has returned, in the order they were posted, so that a
// completion never runs in the middle of the flow that shows the alert.
#pragma once

#include <QObject>
#include <deque>
#include <memory>
#include <mutex>

#include "Dispatch.h"

namespace tallyra::app {

class QtMainQueue : public MainQueue {
  public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    // Queues `task` for the application object's thread; it runs at a later
    // turn of the event loop, never inside this call. After close(), or
    // without an application object, the task is dropped.
    void post(Task task) override;

    // Ends the queue: tasks still waiting and later posts are dropped. Call
    // it on the GUI thread before the application object goes.
    void close();

    // Marks a modal alert on the GUI thread: while one lives, no posted task
    // runs; when the last one ends, the waiting tasks run at the next turn.
    class ModalScope {
      public:
        ModalScope();
        ~ModalScope();
        ModalScope(const ModalScope&) = delete;
        ModalScope& operator=(const ModalScope&) = delete;
    };

  private:
    friend class QtMainQueueReceiver;
    void scheduleRun();
    void runWaitingTasks();

    // The receiver of the queued runs: when the queue goes, so do runs that
    // are still waiting in the event loop.
    std::unique_ptr<QObject> context_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    bool closed_ = false;
};

}  // namespace tallyra::app
