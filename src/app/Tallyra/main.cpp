// CorvelCloudServices: the setup application. Loads the installation, binds
// the main queue to Qt's event loop and the shared background queue to Qt's
// thread pool, builds the window from the interface files and runs the event
// loop until the application is asked to terminate.
#include <QApplication>
#include <QMainWindow>
#include <QThreadPool>

#include "AppDelegate.h"
#include "Dispatch.h"
#include "Installation.h"
#include "MainInterface.h"
#include "QtMainQueue.h"
#include "ViewController.h"

namespace {

// Exit status for a configuration that cannot be used (sysexits' EX_CONFIG).
constexpr int kConfigurationError = 78;

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("CorvelCloudServices"));
    QApplication::setApplicationDisplayName(QStringLiteral("Corvel Cloud Services"));
    QGuiApplication::setDesktopFileName(QStringLiteral("CorvelCloudServices"));
    // Only the window's delegate ends the application.
    QApplication::setQuitOnLastWindowClosed(false);

    // A configuration that cannot be used has been shown to the user.
    const std::optional<tallyra::Installation> installation =
        tallyra::AppDelegate::loadInstallation();
    if (!installation) return kConfigurationError;
    tallyra::Installation::setCurrent(*installation);

    tallyra::QtMainQueue mainQueue;
    tallyra::setMainQueue(&mainQueue);
    tallyra::setBackgroundDispatcher(
        [](tallyra::Task task) { QThreadPool::globalInstance()->start(std::move(task)); });

    int status = 0;
    {
        tallyra::MainInterface interface(*installation);
        interface.viewController().awakeFromNib();
        if (!tallyra::AppDelegate::terminationRequested()) {
            interface.window().show();
            interface.appDelegate().applicationDidFinishLaunching();
            status = QApplication::exec();
        }
        interface.appDelegate().applicationWillTerminate();
        // Background tasks may still post to the main queue: let them end
        // before the queue and the window go.
        QThreadPool::globalInstance()->waitForDone();
    }
    tallyra::setBackgroundDispatcher({});
    tallyra::setMainQueue(nullptr);
    return status;
}
