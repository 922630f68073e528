#include "AppDelegate.h"

#include <InstallationConstants.h>

#include <QApplication>
#include <QMainWindow>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "Alert.h"
#include "Dispatch.h"
#include "MainInterface.h"
#include "QtMainQueue.h"
#include "ViewController.h"

namespace tallyra::app {

namespace {
std::atomic<bool> gRequested{false};
// A quit call waits in the event queue. QCoreApplication::quit() before
// exec() does nothing, so the request must wait for the loop to run.
std::atomic<bool> gQuitQueued{false};
}  // namespace

void AppDelegate::applicationDidFinishLaunching() {}

void AppDelegate::applicationWillTerminate() {}

void AppDelegate::terminate() {
    gRequested = true;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || gQuitQueued.exchange(true)) return;
    QMetaObject::invokeMethod(
        app,
        [] {
            QCoreApplication::quit();
            // Cleared only now: quitting closes the window, whose delegate
            // asks again; that request is this one.
            gQuitQueued = false;
        },
        Qt::QueuedConnection);
}

bool AppDelegate::terminationRequested() { return gRequested; }

void AppDelegate::resetTerminationRequest() { gRequested = false; }

int AppDelegate::runApplication(const Installation& installation) {
    QtMainQueue mainQueue;
    setMainQueue(&mainQueue);
    // The settings pauses sleep on the pool: room for them beside the saves.
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::max(pool->maxThreadCount(), 8));
    setBackgroundDispatcher([pool](Task task) { pool->start(std::move(task)); });

    int status = 0;
    {
        // The queues and the account file are read while the window is built.
        auto launchState = std::async(std::launch::async, [&installation] {
            return ViewController::readLaunchState(installation);
        });
        MainInterface interface(installation);
        interface.viewController().awakeFromNib(launchState.get());
        if (!terminationRequested()) {
            interface.window().show();
            interface.appDelegate().applicationDidFinishLaunching();
            status = QApplication::exec();
        }
        interface.appDelegate().applicationWillTerminate();
        // Nothing posted from now on runs: the window is about to go.
        mainQueue.close();
        shutDownMainQueue();
        // Saves and pauses still running end before the window goes.
        pool->waitForDone();
    }
    setBackgroundDispatcher({});
    return status;
}

Alert AppDelegate::aboutAlert(const Installation& installation) {
    return Alert(QStringLiteral("Corvel Cloud Services"),
                 QStringLiteral("Version %1\n\nConfiguration file: %2")
                     .arg(QString::fromUtf8(constants::kVersion),
                          QString::fromStdString(installation.paths.configFile)),
                 Alert::kInformationalStyle);
}

std::optional<Installation> AppDelegate::loadInstallation() {
    std::string error;
    std::optional<Installation> installation = Installation::installed(&error);
    if (!installation) {
        // The reason names the file and, where there is one, the line.
        Alert(QStringLiteral("Corvel Cloud Services cannot start"),
              QStringLiteral("The configuration file cannot be used.\n\n") +
                  QString::fromStdString(error),
              Alert::kCriticalStyle)
            .runModal();
    }
    return installation;
}

}  // namespace tallyra::app
