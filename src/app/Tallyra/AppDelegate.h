// AppDelegate: the application delegate of CorvelCloudServices, and the
// application's termination request. main() creates the delegate and tells it
// when the application has started and when it is about to end; closing the
// window (WinDelegate) and the no-printer alert (ViewController) ask for
// termination. main() loads the installation through it, and Help > About
// shows its aboutAlert.
#pragma once

#include <QObject>
#include <optional>

#include "Alert.h"
#include "Installation.h"

namespace tallyra::app {

class AppDelegate : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    // Both do nothing: the application needs no work at start or at the end.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    // Asks the application to end. The event loop ends at its next turn, also
    // when the request comes before the loop has started (main() then does
    // not start it). Repeated requests before that turn make one.
    static void terminate();
    // Whether termination was asked for since the start (or the last reset).
    static bool terminationRequested();
    // Forgets an earlier request; for tests that end the event loop repeatedly.
    static void resetTerminationRequest();

    // Runs the setup application with `installation` on the application
    // object that exists: binds the main queue to the event loop and the
    // shared background queue to Qt's thread pool, builds the window, runs
    // the event loop until termination and returns its status. Afterwards
    // the main queue drops what is still posted (a reply to a request that
    // was in flight when the user quit), so nothing runs once the window is
    // gone.
    static int runApplication(const Installation& installation);

    // What Help > About shows: the application's version and the
    // configuration file that `installation` was read from.
    static Alert aboutAlert(const Installation& installation);

    // The installation of this build (Installation::installed). A missing or
    // malformed configuration file is shown in a modal alert that names the
    // file and the line; then nothing is returned and the application ends.
    static std::optional<Installation> loadInstallation();
};

}  // namespace tallyra::app
