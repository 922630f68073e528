#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <vector>

namespace tallyra::app {

namespace {

// Modal alerts run on the GUI thread only, so the depth needs no lock; the
// list of queues does, since queues come and go with tests.
int gModalDepth = 0;
std::mutex gQueuesMutex;
std::vector<QtMainQueue*> gQueues;

}  // namespace

// The receiver of the queued runs, called by name: nothing of ours travels
// inside Qt's event from the posting thread; the tasks wait in the queue's
// own list under its lock.
class QtMainQueueReceiver : public QObject {
    Q_OBJECT

  public:
    explicit QtMainQueueReceiver(QtMainQueue* queue) : queue_(queue) {}

  public slots:
    void runWaitingTasks() { queue_->runWaitingTasks(); }

  private:
    QtMainQueue* queue_;
};

QtMainQueue::QtMainQueue() : context_(std::make_unique<QtMainQueueReceiver>(this)) {
    std::lock_guard lock(gQueuesMutex);
    gQueues.push_back(this);
}

QtMainQueue::~QtMainQueue() {
    close();
    std::lock_guard lock(gQueuesMutex);
    gQueues.erase(std::remove(gQueues.begin(), gQueues.end(), this), gQueues.end());
}

void QtMainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    if (closed_ || !QCoreApplication::instance()) return;
    tasks_.push_back(std::move(task));
    // Under the lock: close() cannot end the queue between the test above
    // and the hand-over to the event loop.
    scheduleRun();
}

void QtMainQueue::close() {
    std::deque<Task> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
}

void QtMainQueue::scheduleRun() {
    // A queued call also when posted from the GUI thread itself: the caller
    // relies on the task never running inside post().
    QMetaObject::invokeMethod(context_.get(), "runWaitingTasks", Qt::QueuedConnection);
}

void QtMainQueue::runWaitingTasks() {
    for (;;) {
        if (gModalDepth > 0) return;  // the end of the alert runs them
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

QtMainQueue::ModalScope::ModalScope() { ++gModalDepth; }

QtMainQueue::ModalScope::~ModalScope() {
    if (--gModalDepth > 0) return;
    std::lock_guard lock(gQueuesMutex);
    for (QtMainQueue* queue : gQueues) {
        std::lock_guard queueLock(queue->mutex_);
        if (!queue->closed_ && !queue->tasks_.empty() && QCoreApplication::instance()) {
            queue->scheduleRun();
        }
    }
}

}  // namespace tallyra::app

#include "QtMainQueue.moc"
