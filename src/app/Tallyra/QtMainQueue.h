// QtMainQueue: the application's main queue, bound to Qt's event loop. main()
// binds it with setMainQueue() so that completions posted from any thread
// (the cloud client's, the settings tasks') run on the GUI thread; the window
// tests bind it the same way.
#pragma once

#include "Dispatch.h"

namespace tallyra {

class QtMainQueue : public MainQueue {
  public:
    // Queues `task` to the application object's thread; it runs at a later
    // turn of the event loop, never inside this call. Without an application
    // object the task is dropped (the process is ending).
    void post(Task task) override;
};

}  // namespace tallyra
