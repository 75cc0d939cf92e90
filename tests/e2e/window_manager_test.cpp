// Full screen under a real window manager (openbox, started on the test's
// own display): `f` flips what the user sees, whichever of the program and
// the window manager made the window full screen, and leaving the window
// manager's full screen gives back the size the window had before; and the
// check property a killed window manager leaves behind.
#include "fixture.h"

namespace e2e {
namespace {

// In view, so a corner key stores a number of more than one digit.
constexpr Point kPen{320, 240};

class UnderOpenbox : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(startOpenbox());
        launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).jump(kPen).str());
        ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit)) << size();
    }

    std::string size() const {
        const Geometry g = x_->geometry(window_);
        return std::to_string(g.width) + "x" + std::to_string(g.height) +
               (x_->managerFullscreen(window_) ? ", full screen" : ", not full screen") + " by openbox's word";
    }

    // The window shows full screen (the screen's size, in the manager's full
    // screen) or windowed at width x height.
    void expectFullScreen() {
        EXPECT_TRUE(x_->waitForSize(window_, kScreenWidth, kScreenHeight, kWaitLimit)) << size();
        EXPECT_TRUE(x_->managerFullscreen(window_)) << size();
    }
    void expectWindowed(int width, int height) {
        EXPECT_TRUE(x_->waitForSize(window_, width, height, kWaitLimit)) << size() << ", want " << width << "x" << height;
        EXPECT_FALSE(x_->managerFullscreen(window_)) << size();
    }
};

// openbox puts the window in full screen (as `wmctrl -b add,fullscreen`
// does): `f` takes it out again, to the size it had, and then works as ever.
TEST_F(UnderOpenbox, FLeavesTheWindowManagersFullScreenToTheSizeBefore) {
    x_->requestFullscreen(window_, true);
    expectFullScreen();
    press(XK_f);
    expectWindowed(1600, 900);
    press(XK_f);
    expectFullScreen();
    press(XK_f);
    expectWindowed(1600, 900);
}

// The same after the user gave the window another size.
TEST_F(UnderOpenbox, FLeavesTheWindowManagersFullScreenToASizeTheUserGave) {
    x_->resize(window_, 1280, 720);
    ASSERT_TRUE(x_->waitForSize(window_, 1280, 720, kWaitLimit)) << size();
    x_->requestFullscreen(window_, true);
    expectFullScreen();
    press(XK_f);
    expectWindowed(1280, 720);
    press(XK_f);
    expectFullScreen();
    press(XK_f);
    expectWindowed(1280, 720);
}

// The program's full screen, which openbox then ends: the next `f` puts the
// window in full screen again rather than doing nothing.
TEST_F(UnderOpenbox, FAfterTheWindowManagerEndedTheProgramsFullScreenGoesBackToIt) {
    press(XK_f);
    expectFullScreen();
    x_->requestFullscreen(window_, false);
    expectWindowed(1600, 900);
    press(XK_f);
    expectFullScreen();
    press(XK_f);
    expectWindowed(1600, 900);
}

// Presses in quick succession (a held key repeats) each flip it: every one
// reads openbox's answer to the one before, the size it gave back included. A corner key pressed after them
// shows (its read-out, at the bottom of the window as it is then) when the
// program has taken them all.
TEST_F(UnderOpenbox, FPressedInQuickSuccessionFlipsEachTime) {
    const int penSeen = waitForPenFrames(kPen, 10);
    ASSERT_GE(penSeen, 0);
    ASSERT_GE(waitForDrawnAfter(penSeen), 0);
    struct Round {
        unsigned long corner;
        int readoutAboveBottom;
        bool fullScreen;
    };
    for (const Round& r : {Round{XK_q, 10, true}, Round{XK_e, 25, false}}) {
        for (int i = 0; i < 3; ++i) press(XK_f);
        press(r.corner);
        Image img;
        auto shown = [&](const Image& i) { return textCells(i, 10, i.height - r.readoutAboveBottom, kWhite) > 1; };
        ASSERT_TRUE(waitForScreen(shown, &img)) << "the corner's read-out never showed the pen's x; " << size();
        if (r.fullScreen)
            expectFullScreen();
        else
            expectWindowed(1600, 900);
    }
}

// A window manager that was killed leaves its check property on the root,
// naming its check window, which is gone: the program starts as without a
// window manager, draws, answers keys and quits as ever.
TEST_F(ProgramTest, AStaleWindowManagerCheckDoesNotStopTheStart) {
    x_->leaveStaleManagerCheck();
    launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).jump(kPen).str());
    ASSERT_GE(report_->waitFor(isDrawn, kWaitLimit), 0) << "no frame drawn";
    ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit));
    press(XK_f);
    EXPECT_TRUE(x_->waitForSize(window_, kScreenWidth, kScreenHeight, kWaitLimit)) << "full screen, as without one";
    press(XK_Escape);
    expectCleanEnd(program_->waitExit(kWaitLimit), kWaitLimit);
}

}  // namespace
}  // namespace e2e
