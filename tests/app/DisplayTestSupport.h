// The real window on a real X display (Xvfb), driven by real key presses and
// mouse clicks (xdotool), as a user drives it. A case is a DISABLED_ test of
// a suite whose fixture derives from OnDisplayFlowTest; the parent test
// (runOnDisplay) starts a display of its own and runs that one case in a
// child process of this executable on the xcb platform (the rest of the
// suite runs offscreen).
//
//   TEST_F(CupsSandboxTroubleOnDisplay, DISABLED_Something) { launchFocused(); ... }
//   TEST_P(CupsSandboxTroubleOnDisplayRun, RunsWithRealInput) {
//       runOnDisplay("CupsSandboxTroubleOnDisplay.DISABLED_" + std::string(GetParam()));
//   }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FlowTestSupport.h"

class QWidget;

namespace tallyra::test {

// A virtual display on a display number nobody uses; name() is empty when
// Xvfb did not start.
class VirtualDisplay {
  public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::optional<ChildProcess> server_;
};

// In the parent: runs the child test `filter` on a display of its own and
// expects it to have run and passed. Skips (or fails, as skipOrFail says)
// when Xvfb or xdotool is missing.
void runOnDisplay(const std::string& filter);

// The fixture of a case on the display: the window's flow fixture, skipped
// outside the child process.
class OnDisplayFlowTest : public WindowFlowTest {
  protected:
    void SetUp() override;

    // The window on the display with the keyboard focus, as a window
    // manager would give it.
    void launchFocused();

    // Runs xdotool with `arguments`; the events are in the display's queue
    // when it returns.
    void xdotool(std::vector<std::string> arguments);
    void press(const std::string& key) { xdotool({"key", "--clearmodifiers", key}); }
    void type(const std::string& text) { xdotool({"type", "--delay", "10", text}); }
    // Moves the pointer to the middle of `widget` and clicks it with the
    // first button.
    void clickOn(QWidget* widget);
};

}  // namespace tallyra::test
