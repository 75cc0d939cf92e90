// The program under GNOME's compositor, mutter, headless with two virtual
// monitors, as GNOME on Wayland runs (Debian 13's default desktop): on X11
// through XWayland, as the program chooses there. The window is moved (as a
// user drags it) and `f` pressed through the X server: full screen fills
// the monitor holding the window's centre, and `f` again gives back exactly
// the window it had, three times over (mutter took the rectangle asked for
// on leaving full screen as its frame's: 39 px shorter and lower each time).
#include "fixture.h"
#include "mutter.h"
#include "scenario.h"

namespace e2e {
namespace {

std::string describe(const Geometry& g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
           std::to_string(g.y);
}
bool same(const Geometry& a, const Geometry& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

struct GnomeCase {
    const char* name;
    std::vector<Geometry> monitors;             // the first one primary
    Point moveTo;                               // where the window is asked to go
    size_t fills;                               // the monitor holding its centre there
};
void PrintTo(const GnomeCase& c, std::ostream* os) { *os << c.name; }

class GnomeXWaylandTest : public ProgramTest, public ::testing::WithParamInterface<GnomeCase> {
protected:
    void SetUp() override {
        if (Mutter::executable().empty())
            GTEST_SKIP() << "mutter is not installed (scripts/setup installs it on Debian 13)";
        bus_ = Bus::Usb1414;
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        mutter_ = Mutter::start(GetParam().monitors, &error);
        ASSERT_TRUE(mutter_) << error;
        // The test's own X client is XWayland's, as the program's is.
        setenv("XAUTHORITY", mutter_->xAuthority().c_str(), 1);
        x_ = XClient::open(mutter_->xDisplay());
        ASSERT_TRUE(x_) << "cannot open XWayland's display " << mutter_->xDisplay();
    }

    void TearDown() override {
        if (HasFailure() && mutter_) std::cerr << "--- mutter ---\n" << mutter_->log();
        ProgramTest::TearDown();
        mutter_.reset();
    }

    void adjustEnvironment(std::map<std::string, std::string>& set, std::vector<std::string>& unset) override {
        set["DISPLAY"] = mutter_->xDisplay();
        set["XAUTHORITY"] = mutter_->xAuthority();
        set["XDG_RUNTIME_DIR"] = mutter_->runtimeDir();
        set["XDG_SESSION_TYPE"] = "wayland";
        set.erase("WAYLAND_DISPLAY");
        unset.push_back("WAYLAND_DISPLAY");
    }

    // Waits until the window's rectangle passes the check; the last one seen.
    Geometry waitForGeometry(const std::function<bool(const Geometry&)>& check) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(kWaitLimit));
        Geometry g = x_->geometry(window_);
        while (!check(g) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            g = x_->geometry(window_);
        }
        return g;
    }

    // The window's rectangle once mutter has done with it: the same for a
    // fifth of a second.
    Geometry settle() {
        Geometry g = x_->geometry(window_);
        for (int same = 0; same < 10;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const Geometry again = x_->geometry(window_);
            same = e2e::same(again, g) ? same + 1 : 0;
            g = again;
        }
        return g;
    }

    std::unique_ptr<Mutter> mutter_;
};

TEST_P(GnomeXWaylandTest, FullScreenFillsTheMonitorOfTheWindowsCentreAndGivesTheWindowBack) {
    launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).str());
    ASSERT_TRUE(waitForMoreFrames(30)) << "no frames delivered";
    // Moved as a user drags it. mutter maximises a window that opened
    // larger than its monitor once it is moved (a projector left of the
    // laptop is where it opens); a user's drag ends that, as here.
    x_->move(window_, GetParam().moveTo.x, GetParam().moveTo.y);
    settle();
    x_->requestUnmaximized(window_);
    const Geometry before = settle();
    const Geometry& want = GetParam().monitors[GetParam().fills];
    const int cx = before.x + before.width / 2, cy = before.y + before.height / 2;
    ASSERT_TRUE(cx >= want.x && cx < want.x + want.width && cy >= want.y && cy < want.y + want.height)
        << "the window's centre is not on monitor " << GetParam().fills << ": window " << describe(before);
    std::cout << "windowed " << describe(before) << "\n";

    for (int cycle = 1; cycle <= 3; ++cycle) {
        press(XK_f);
        waitForGeometry([&](const Geometry& g) { return same(g, want); });
        const Geometry full = settle();
        EXPECT_TRUE(same(full, want)) << "cycle " << cycle << ": full screen " << describe(full) << ", not "
                                      << describe(want);
        std::cout << "cycle " << cycle << ": full screen " << describe(full) << "\n";
        press(XK_f);
        // As it stays: on its way back the window can pass the rectangle.
        waitForGeometry([&](const Geometry& g) { return same(g, before); });
        const Geometry back = settle();
        EXPECT_TRUE(same(back, before)) << "cycle " << cycle << ": back at " << describe(back) << ", not "
                                        << describe(before);
        std::cout << "cycle " << cycle << ": back at " << describe(back) << "\n";
        ASSERT_TRUE(program_->running());
    }
    press(XK_Escape);
    expectCleanEnd(program_->waitExit(kWaitLimit), kWaitLimit);
}

// A laptop's panel 1920x1080 (primary) with a projector 1024x768 on its
// right or its left, and two monitors of 1600x900. mutter keeps a window
// moved past the screen's edge within it, so a window "on the projector"
// straddles both.
constexpr Geometry kLaptop{0, 0, 1920, 1080}, kProjectorRight{1920, 0, 1024, 768};
constexpr Geometry kLaptopRight{1024, 0, 1920, 1080}, kProjectorLeft{0, 0, 1024, 768};
constexpr Geometry kFirst{0, 0, 1600, 900}, kSecond{1600, 0, 1600, 900};
INSTANTIATE_TEST_SUITE_P(
    Gnome, GnomeXWaylandTest,
    ::testing::Values(GnomeCase{"ProjectorRightWindowOnIt", {kLaptop, kProjectorRight}, {2000, 100}, 1},
                      GnomeCase{"ProjectorRightWindowOnTheLaptop", {kLaptop, kProjectorRight}, {100, 100}, 0},
                      GnomeCase{"ProjectorLeftWindowOnIt", {kLaptopRight, kProjectorLeft}, {0, 100}, 1},
                      GnomeCase{"ProjectorLeftWindowOnTheLaptop", {kLaptopRight, kProjectorLeft}, {1200, 100}, 0},
                      GnomeCase{"TwoEqualWindowStraddlingCentreOnTheSecond", {kFirst, kSecond}, {900, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
