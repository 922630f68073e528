// Quitting the application while a sign-in is still on its way: the whole
// application (AppDelegate::runApplication) runs in a child process of this
// test executable; the user registers, then closes the window before the
// cloud answers. The answer arrives after the event loop has ended, while the
// process is still alive, and must be dropped: the process ends normally.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "AppDelegate.h"
#include "CloudTestSupport.h"
#include "CupsTestSupport.h"
#include "FlowTestSupport.h"
#include "TestSupport.h"

namespace tallyra::app {
namespace {

using std::chrono::milliseconds;

constexpr char kChildMarker[] = "TALLYRA_TEST_QUIT_CHILD";
constexpr milliseconds kAnswerDelay(1500);

// How many threads this process has now.
std::size_t threadsNow() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

QMainWindow* shownMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(widget);
        if (window && window->isVisible()) return window;
    }
    return nullptr;
}

// Runs only as the child of the test below.
TEST(CupsSandboxQuit, DISABLED_ChildQuitsWithTheSignInInFlight) {
    if (!std::getenv(kChildMarker)) GTEST_SKIP() << "runs only as the child of the quit test";
    test::PrivateCupsServer cups;
    ASSERT_TRUE(cups.connect());
    ASSERT_TRUE(cups.addQueue("Counter", test::kFixtureMakeAndModel));

    std::atomic<int> signInsReceived{0};
    std::atomic<bool> answered{false};
    // While the cloud answers, the transfer's own thread is alive.
    std::atomic<std::size_t> threadsWhileAnswering{0};
    test::LoopbackServer cloud;
    cloud.routes().Get("/retailers/login", [&](const httplib::Request&, httplib::Response& res) {
        ++signInsReceived;
        std::this_thread::sleep_for(kAnswerDelay);
        threadsWhileAnswering = threadsNow();
        res.set_content(
            R"({"result":{"key":"k1","name":"Shop","retailer_id":"r1","session":"s1"}})",
            "application/json");
        answered = true;
    });
    cloud.start();
    test::TempDir dir;
    Installation installation = test::installationUnder(dir.path());
    installation.config.cloudApiOrigin = cloud.origin();

    // The user, once the window is up: types, registers, and closes the
    // window as soon as the sign-in has reached the cloud.
    bool registered = false;
    bool closedInFlight = false;
    QTimer::singleShot(0, [&] {
        QMainWindow* window = shownMainWindow();
        if (!window || !QTest::qWaitForWindowExposed(window)) {
            ADD_FAILURE() << "the application's window is not shown";
            QCoreApplication::exit(3);
            return;
        }
        auto* user = window->findChild<QLineEdit*>(QStringLiteral("usernameTextField"));
        auto* password = window->findChild<QLineEdit*>(QStringLiteral("passwordTextField"));
        auto* registerButton = window->findChild<QPushButton*>(QStringLiteral("registerButton"));
        if (!user || !password || !registerButton || !registerButton->isEnabled()) {
            ADD_FAILURE() << "the registration form is not ready";
            QCoreApplication::exit(3);
            return;
        }
        QTest::keyClicks(user, QStringLiteral("shop@example.test"));
        QTest::keyClicks(password, QStringLiteral("secret"));
        QTest::mouseClick(registerButton, Qt::LeftButton);
        registered = !registerButton->isEnabled();
        auto* poll = new QTimer(window);
        const auto start = std::chrono::steady_clock::now();
        QObject::connect(poll, &QTimer::timeout, window, [&, window, poll, start] {
            const bool reached = signInsReceived > 0;
            if (!reached && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
                return;
            poll->stop();
            closedInFlight = reached && !answered;
            // The window asks before it drops the attempt: the user quits anyway.
            answerNextAlert(1);
            window->close();
        });
        poll->start(10);
    });

    EXPECT_EQ(AppDelegate::runApplication(installation), 0);
    EXPECT_TRUE(registered) << "the register button did not start an attempt";
    EXPECT_TRUE(closedInFlight) << "the window was not closed while the sign-in was in flight";
    EXPECT_EQ(signInsReceived, 1);

    // The answer arrives now, with the main queue shut down: the process
    // lives on until the transfer's thread has delivered it and ended.
    EXPECT_TRUE(test::waitFor([&] { return answered && threadsNow() < threadsWhileAnswering; },
                              std::chrono::seconds(20)))
        << "the answer was not sent, or the transfer's thread did not end";
}

TEST(CupsSandboxQuit, QuittingWithASignInInFlightEndsTheProcessNormally) {
    char self[PATH_MAX] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const test::CommandResult child = test::runCommand(
        {"env", std::string(kChildMarker) + "=1", self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=CupsSandboxQuit.DISABLED_ChildQuitsWithTheSignInInFlight"});
    test::expectTheChildTestPassed(child);
    EXPECT_EQ(child.errors.find("no main queue bound"), std::string::npos) << child.errors;
}

}  // namespace
}  // namespace tallyra::app
