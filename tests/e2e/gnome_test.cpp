// The program under GNOME's compositor, mutter, headless with two virtual
// monitors, as GNOME on Wayland runs (Debian 13's default desktop): on X11
// through XWayland, as the program chooses there, and on native Wayland.
// On X11 the window is moved (as a user drags it) and `f` pressed through the
// X server: full screen fills the monitor holding the window's centre, and
// `f` again gives back exactly the window it had, three times over (mutter
// took the rectangle asked for on leaving full screen as its frame's: 39 px
// shorter and lower each time). On native Wayland keys come as a remote
// desktop client sends them, and the window is moved to the other monitor as
// a user moves it with the keyboard (super+shift+arrow); no outside client
// can read a Wayland window's rectangle, so the program's framebuffer size
// (the preloaded library's "drawn" lines) tells which monitor `f` filled,
// where the monitors differ in size, and that `f` again gave the size back.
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
    std::vector<unsigned long> moveKeys;        // native Wayland: the arrows that move it there, in turn
};
void PrintTo(const GnomeCase& c, std::ostream* os) { *os << c.name; }

// The program's fixture with mutter on the case's monitors.
class GnomeTest : public ProgramTest, public ::testing::WithParamInterface<GnomeCase> {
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
    }

    void TearDown() override {
        if (HasFailure() && mutter_) std::cerr << "--- mutter ---\n" << mutter_->log();
        ProgramTest::TearDown();
        keys_.reset();
        mutter_.reset();
    }

    std::unique_ptr<Mutter> mutter_;
    std::unique_ptr<RemoteKeys> keys_;  // native Wayland's
};

class GnomeXWaylandTest : public GnomeTest {
protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The test's own X client is XWayland's, as the program's is.
        setenv("XAUTHORITY", mutter_->xAuthority().c_str(), 1);
        x_ = XClient::open(mutter_->xDisplay());
        ASSERT_TRUE(x_) << "cannot open XWayland's display " << mutter_->xDisplay();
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

// --- native Wayland ----------------------------------------------------------

class GnomeWaylandTest : public GnomeTest {
protected:
    void SetUp() override {
        if (!CORVALIS_GLFW_WAYLAND) GTEST_SKIP() << "GLFW before 3.4 (Debian 12) has no native Wayland";
        if (std::string(CORVALIS_REMOTE_KEYS).empty())
            GTEST_SKIP() << "built without GIO's headers (libglib2.0-dev): no keys for native Wayland under mutter";
        GnomeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        keys_ = RemoteKeys::start(*mutter_, CORVALIS_REMOTE_KEYS, &error);
        ASSERT_TRUE(keys_) << error;
    }

    // On Wayland only, with no X server to fall back on.
    void adjustEnvironment(std::map<std::string, std::string>& set, std::vector<std::string>& unset) override {
        set.erase("DISPLAY");
        unset.push_back("DISPLAY");
        set["WAYLAND_DISPLAY"] = mutter_->socket();
        set["XDG_RUNTIME_DIR"] = mutter_->runtimeDir();
        set["XDG_SESSION_TYPE"] = "wayland";
    }

    // No X window to find: the window is there once the program has drawn
    // into it. What stands for it is the test display's root (never used).
    XWindow findProgramWindow() override {
        return report_->waitFor(isDrawn, windowSeconds_) >= 0 ? x_->root() : 0;
    }

    void send(const std::vector<unsigned long>& chord) {
        std::string error;
        ASSERT_TRUE(keys_->send(chord, &error)) << error;
    }

    // The framebuffer size of a "drawn <n> <w>x<h>" line.
    static std::optional<std::pair<int, int>> drawnSize(const std::string& line) {
        unsigned long long n;
        int w, h;
        char tail;
        if (std::sscanf(line.c_str(), "drawn %llu %dx%d%c", &n, &w, &h, &tail) != 3) return std::nullopt;
        return std::make_pair(w, h);
    }

    // The window's size once mutter has done with it: the same for 60 swaps
    // in a row (about a second: the program draws at the display's rate).
    // With `want`, waits for that size first.
    std::pair<int, int> settle(std::optional<std::pair<int, int>> want = std::nullopt) {
        size_t from = report_->poll().size();
        std::pair<int, int> last{-1, -1};
        if (want) {
            const int at = report_->waitFor([&](const std::string& l) { return drawnSize(l) == want; }, kWaitLimit, from);
            if (at < 0) return sizeNow();
            from = size_t(at) + 1;
            last = *want;
        }
        for (int same = 0; same < 60;) {
            const int at = report_->waitFor(isDrawn, kWaitLimit, from);
            if (at < 0) break;
            from = size_t(at) + 1;
            const auto size = drawnSize(report_->lines()[size_t(at)]);
            if (!size) continue;
            same = *size == last ? same + 1 : 0;
            last = *size;
        }
        return last;
    }
    std::pair<int, int> sizeNow() {
        const auto& lines = report_->poll();
        for (auto l = lines.rbegin(); l != lines.rend(); ++l)
            if (auto size = drawnSize(*l)) return *size;
        return {-1, -1};
    }
};

std::string describe(std::pair<int, int> size) { return std::to_string(size.first) + "x" + std::to_string(size.second); }

TEST_P(GnomeWaylandTest, FullScreenFillsTheMonitorOfTheWindowAndGivesTheWindowBack) {
    launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).str());
    ASSERT_TRUE(waitForMoreFrames(30)) << "no frames delivered";
    std::cout << "opened " << describe(settle()) << "\n";
    for (const unsigned long arrow : GetParam().moveKeys) {
        ASSERT_NO_FATAL_FAILURE(send({XK_Super_L, XK_Shift_L, arrow}));
        std::cout << "moved " << describe(settle()) << "\n";
    }
    const auto before = sizeNow();
    const Geometry& on = GetParam().monitors[GetParam().fills];
    const std::pair<int, int> want{on.width, on.height};
    ASSERT_NE(before, want) << "the window fills its monitor before `f`: full screen cannot be told by its size";
    std::cout << "windowed " << describe(before) << "\n";
    // Which monitor full screen fills is told by its size only where the
    // two differ; with two of 1600x900 the case checks that the window is
    // moved, fills a monitor and comes back.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_NO_FATAL_FAILURE(send({XK_f}));
        const auto full = settle(want);
        EXPECT_EQ(full, want) << "cycle " << cycle << ": full screen " << describe(full) << ", not monitor "
                              << GetParam().fills << "'s " << describe(want);
        std::cout << "cycle " << cycle << ": full screen " << describe(full) << "\n";
        ASSERT_NO_FATAL_FAILURE(send({XK_f}));
        const auto back = settle(before);
        EXPECT_EQ(back, before) << "cycle " << cycle << ": back at " << describe(back) << ", not " << describe(before);
        std::cout << "cycle " << cycle << ": back at " << describe(back) << "\n";
        ASSERT_TRUE(program_->running());
    }
    ASSERT_NO_FATAL_FAILURE(send({XK_Escape}));
    expectCleanEnd(program_->waitExit(kWaitLimit), kWaitLimit);
}

// A laptop's panel 1920x1080 (primary) with a projector 1024x768 on its
// right or its left, and two monitors of 1600x900. mutter keeps a window
// moved past the screen's edge within it, so a window "on the projector"
// straddles both.
constexpr Geometry kLaptop{0, 0, 1920, 1080}, kProjectorRight{1920, 0, 1024, 768};
constexpr Geometry kLaptopRight{1024, 0, 1920, 1080}, kProjectorLeft{0, 0, 1024, 768};
constexpr Geometry kFirst{0, 0, 1600, 900}, kSecond{1600, 0, 1600, 900};
// On native Wayland mutter opens the window on the monitor at the desktop's
// origin (where its pointer starts): on the projector when it is on the
// left, which the window then leaves and comes back to.
const GnomeCase kCases[] = {
    {"ProjectorRightWindowOnIt", {kLaptop, kProjectorRight}, {2000, 100}, 1, {XK_Right}},
    {"ProjectorRightWindowOnTheLaptop", {kLaptop, kProjectorRight}, {100, 100}, 0, {}},
    {"ProjectorLeftWindowOnIt", {kLaptopRight, kProjectorLeft}, {0, 100}, 1, {XK_Right, XK_Left}},
    {"ProjectorLeftWindowOnTheLaptop", {kLaptopRight, kProjectorLeft}, {1200, 100}, 0, {XK_Right}},
    {"TwoEqualWindowStraddlingCentreOnTheSecond", {kFirst, kSecond}, {900, 0}, 1, {XK_Right}}};
INSTANTIATE_TEST_SUITE_P(
    Gnome, GnomeXWaylandTest,
    ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(
    Gnome, GnomeWaylandTest, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
