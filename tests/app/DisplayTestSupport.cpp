#include "DisplayTestSupport.h"

#include <limits.h>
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

namespace tallyra::test {

using namespace std::chrono_literals;

namespace {

constexpr char kChildVariable[] = "TALLYRA_TEST_DISPLAY_CHILD";

}  // namespace

VirtualDisplay::VirtualDisplay() {
    for (int number = 250 + ::getpid() % 200, tries = 0; tries < 50; ++number, ++tries) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0) continue;
        name_ = ":" + std::to_string(number);
        server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", name_, "-screen", "0",
                                                 "1280x900x24", "-nolisten", "tcp"});
        for (int i = 0; i < 200 && server_->running(); ++i) {
            if (::stat(socket.c_str(), &st) == 0) return;
            std::this_thread::sleep_for(50ms);
        }
        server_.reset();
    }
    name_.clear();
}

void runOnDisplay(const std::string& filter) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || runCommand({"xdotool", "--version"}).status != 0) {
        return skipOrFail("Xvfb or xdotool is missing (scripts/bootstrap installs them)");
    }
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    char self[PATH_MAX] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const CommandResult child =
        runCommand({"env", "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                    std::string(kChildVariable) + "=1",
                    "LSAN_OPTIONS=suppressions=" + sourcePath("tests/lsan.supp"), self,
                    "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter});
    expectTheChildTestPassed(child);
}

void OnDisplayFlowTest::SetUp() {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only on a display of its own";
    WindowFlowTest::SetUp();
}

void OnDisplayFlowTest::launchFocused() {
    launch();
    QWidget& window = ui().window();
    const std::string id = std::to_string(window.winId());
    xdotool({"mousemove", "--window", id, "20", "20", "windowfocus", "--sync", id});
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == &window; }, 5s))
        << "the window did not get the keyboard focus";
}

void OnDisplayFlowTest::xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    const CommandResult run = runCommand(arguments);
    ASSERT_EQ(run.status, 0) << run.errors;
}

void OnDisplayFlowTest::clickOn(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString() << " is not shown";
    const QPoint middle = widget->mapToGlobal(widget->rect().center());
    // A move with --sync waits for the pointer to move: never to where it is.
    if (QCursor::pos() != middle) {
        xdotool({"mousemove", "--sync", std::to_string(middle.x()), std::to_string(middle.y())});
    }
    xdotool({"click", "1"});
}

}  // namespace tallyra::test
