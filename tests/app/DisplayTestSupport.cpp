/*
 * Starts a private X server and reruns a single gtest case of this same executable against it,
 * with xdotool supplying the input. The parent side is runOnDisplay: it holds a VirtualDisplay for
 * as long as the child runs and passes the display name through the environment. The child side is
 * the fixture, which skips unless a marker variable is set, then focuses the window and sends keys
 * and clicks through the X server.
 */
#include "DisplayTestSupport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QMainWindow>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "CupsTestSupport.h"
#include "UniqueFd.h"

namespace tallyra::test {

using namespace std::chrono_literals;

namespace {

// Only its presence is tested, so any value marks the child.
constexpr char kChildVariable[] = "TALLYRA_TEST_DISPLAY_CHILD";

}  // namespace

VirtualDisplay::VirtualDisplay() {
    // Xvfb finds a free display number itself (a lock file whose server has
    // gone does not count) and writes it on the descriptor it is given.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const UniqueFd numberIn(fds[0]);
    // The duplicate does not carry O_CLOEXEC, so this write end stays open across exec while both
    // original ends close there.
    UniqueFd numberOut(::fcntl(fds[1], F_DUPFD, 10));
    ::close(fds[1]);
    if (!numberOut.valid()) return;
    server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd",
                                             std::to_string(numberOut.get()), "-screen", "0",
                                             "1280x900x24", "-nolisten", "tcp"});
    // With the parent's write end closed, a server that exits early ends the pipe, and the read
    // below returns 0 instead of waiting out the deadline.
    numberOut.reset();
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The number may arrive in pieces, so only the newline completes it: "9" then "9\n" gives
    // ":99".
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd entry = {numberIn.get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char chunk[16];
        const ssize_t n = ::read(numberIn.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        number.append(chunk, static_cast<std::size_t>(n));
    }
    if (number.find('\n') == std::string::npos) {
        server_.reset();
        return;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
    // Asked to end, Xvfb takes its socket and lock file away; killed, it
    // would leave both behind.
    if (server_ && server_->running() && server_->signal(SIGTERM)) server_->wait(5s);
}

void runOnDisplay(const std::string& filter) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || runCommand({"xdotool", "--version"}).status != 0) {
        return skipOrFail("Xvfb or xdotool is missing (scripts/bootstrap installs them)");
    }
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    char self[PATH_MAX] = {0};
    // readlink writes no terminator; the zeroed buffer and the spared last byte provide it.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const CommandResult child =
        runCommand({"env", "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                    std::string(kChildVariable) + "=1",
                    "LSAN_OPTIONS=suppressions=" + sourcePath("tests/lsan.supp"), self,
                    "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter});
    expectTheChildTestPassed(child);
}

void OnDisplayFlowTest::SetUp() {
    // The skip returns at once, so the base fixture sets nothing up in the parent.
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only on a display of its own";
    WindowFlowTest::SetUp();
}

void OnDisplayFlowTest::launchFocused() {
    launch();
    QWidget& window = ui().window();
    const std::string id = std::to_string(window.winId());
    xdotool({"mousemove", "--window", id, "20", "20", "windowfocus", "--sync", id});
    // Qt learns of the focus from an X event, so events must run before activeWindow() changes.
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == &window; }, 5s))
        << "the window did not get the keyboard focus";
}

void OnDisplayFlowTest::xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    const CommandResult run = runCommand(arguments);
    // A failed assertion leaves only this function; the caller carries on.
    ASSERT_EQ(run.status, 0) << run.errors;
}

void OnDisplayFlowTest::clickOn(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString() << " is not shown";
    // A 100x30 widget at (200, 300) gives (249, 314).
    const QPoint middle = widget->mapToGlobal(widget->rect().center());
    // A move with --sync waits for the pointer to move: never to where it is.
    if (QCursor::pos() != middle) {
        xdotool({"mousemove", "--sync", std::to_string(middle.x()), std::to_string(middle.y())});
    }
    // The widget reacts only once the caller runs events.
    xdotool({"click", "1"});
}

}  // namespace tallyra::test
