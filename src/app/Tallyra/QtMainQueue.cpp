#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tallyra {

void QtMainQueue::post(Task task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // A queued call also when posted from the GUI thread itself: the caller
    // relies on the task never running inside post().
    QMetaObject::invokeMethod(
        app, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

}  // namespace tallyra
