// CorvelCloudServices: the setup application. Loads the installation, binds
// the main queue to Qt's event loop and the shared background queue to Qt's
// thread pool, builds the window from the interface files and runs the event
// loop until the application is asked to terminate.
#include <sysexits.h>

#include <QApplication>

#include "AppDelegate.h"
#include "Installation.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("CorvelCloudServices"));
    QApplication::setApplicationDisplayName(QStringLiteral("Corvel Cloud Services"));
    QGuiApplication::setDesktopFileName(QStringLiteral("CorvelCloudServices"));
    // Only the window's delegate ends the application.
    QApplication::setQuitOnLastWindowClosed(false);

    // A configuration that cannot be used has been shown to the user.
    const std::optional<tallyra::Installation> installation =
        tallyra::app::AppDelegate::loadInstallation();
    if (!installation) return EX_CONFIG;
    tallyra::Installation::setCurrent(*installation);

    return tallyra::app::AppDelegate::runApplication(*installation);
}
