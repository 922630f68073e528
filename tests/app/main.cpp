// The app tests' entry point: one QApplication for the whole executable, on
// the offscreen platform, with a private runtime directory, then every test;
// a message box that nobody answers fails its test instead of waiting.
// Tests that bind their own EventLoopQueue as the main queue do not need Qt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QtGlobal>
#include <filesystem>
#include <string>

#include "WindowTestSupport.h"

namespace {

QtMessageHandler gDefaultHandler = nullptr;

// The offscreen platform warns on every shown window that it cannot pass
// size hints on; that says nothing about the code under test.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
    if (gDefaultHandler) gDefaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);

    // Without a display Qt needs the offscreen platform; a test run sets it,
    // a run by hand may not.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char runtimeDir[] = "/tmp/tly-xdg-XXXXXX";  // mkdtemp makes it 0700
    if (!mkdtemp(runtimeDir)) return 2;
    setenv("XDG_RUNTIME_DIR", runtimeDir, 1);

    gDefaultHandler = qInstallMessageHandler(messageHandler);
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationDisplayName(QStringLiteral("Corvel Cloud Services"));
        // As in the application: only the window's delegate ends the event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        // No test waits for a user: an alert left unanswered fails its test.
        tallyra::test::UnansweredAlertGuard unansweredAlerts;
        status = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir, ec);
    return status;
}
