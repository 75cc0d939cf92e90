// Full screen on a laptop with a projector beside it: Xorg on the dummy
// video driver with two RandR outputs that xrandr lays out, the window placed
// as a user drags it. `f` must fill the monitor the window is on (the one
// holding its centre, else the one holding most of it) and `f` again give
// back exactly the window it had, every time; without a window manager and
// under openbox. One X server per layout and window manager, side by side.
#include <unistd.h>

#include "fixture.h"

namespace e2e {
namespace {

struct Placement {
    const char* what;
    Geometry window;
    bool onProjector;  // else full screen fills the laptop's panel
};

struct Layout {
    const char* name;
    std::vector<std::vector<std::string>> xrandr;  // each an xrandr command's arguments, run in turn
    Geometry laptop, projector;                    // DUMMY0 and DUMMY1
    std::vector<Placement> placements;
};

const Layout kLayouts[] = {
    {"ProjectorOnTheRight",
     {{"--addmode", "DUMMY1", "1024x768"}, {"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"}},
     {0, 0, 1920, 1080},
     {1920, 0, 1024, 768},
     {{"on the projector", {2000, 80, 800, 600}, true},
      {"on the laptop", {100, 100, 1600, 900}, false},
      {"straddling, its centre on the projector", {1500, 100, 1600, 900}, true}}},
    {"ProjectorOnTheLeft",
     {{"--addmode", "DUMMY1", "1024x768"}, {"--output", "DUMMY1", "--mode", "1024x768", "--left-of", "DUMMY0"}},
     {1024, 0, 1920, 1080},
     {0, 0, 1024, 768},
     {{"on the projector", {100, 80, 800, 600}, true},
      {"on the laptop", {1200, 100, 1600, 900}, false},
      // Most of it on the laptop (698,400 px against 550,432): the centre decides.
      {"straddling, its centre on the projector", {200, 100, 1600, 900}, true},
      // The centre below the projector, on no monitor: most of the window is
      // on the projector (212,992 px against 77,440).
      {"its centre on neither, most on the projector", {0, 560, 1200, 440}, true}}},
    {"TwoOf1600x900",
     {{"--output", "DUMMY0", "--mode", "1600x900"},
      {"--addmode", "DUMMY1", "1600x900"},
      {"--output", "DUMMY1", "--mode", "1600x900", "--right-of", "DUMMY0"}},
     {0, 0, 1600, 900},
     {1600, 0, 1600, 900},
     {{"on the second", {1800, 100, 800, 600}, true},
      {"on the first", {100, 100, 1280, 720}, false},
      {"straddling, its centre on the second", {900, 0, 1600, 900}, true}}},
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

std::string toString(const Geometry& g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
           std::to_string(g.y);
}
bool same(const Geometry& a, const Geometry& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

class OnTwoMonitors : public ProgramTest, public ::testing::WithParamInterface<std::tuple<Layout, bool>> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "Xorg on the dummy driver starts only for root here";
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Then a plain xrandr, which probes the outputs: the dummy driver
        // connects an output when it gets a mode, and until a probe the
        // server (and the program, from the server's cached answer) still
        // has it disconnected.
        std::vector<std::vector<std::string>> commands = layout().xrandr;
        commands.push_back({});
        for (const auto& args : commands) {
            std::vector<std::string> argv = {"/usr/bin/xrandr"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::string error;
            auto xrandr = Process::start(argv, {{"DISPLAY", display_->name()}}, {}, &error);
            ASSERT_TRUE(xrandr) << "cannot run xrandr: " << error;
            const auto status = xrandr->waitExit(kWaitLimit);
            ASSERT_TRUE(status && status->exited && status->code == 0) << "xrandr failed\n" << xrandr->transcript();
        }
        if (std::get<1>(GetParam())) {
            ASSERT_NO_FATAL_FAILURE(startOpenbox());
        }
        // Where the window opens does not matter (openbox fits it to a
        // monitor of 1600x900 with its title bar): the test places it.
        launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).str());
    }

    std::unique_ptr<VirtualDisplay> startDisplay(std::string* error) override {
        return VirtualDisplay::startDummyXorg(dir_.string(), error);
    }

    const Layout& layout() const { return std::get<0>(GetParam()); }
    std::string where() const { return toString(x_->geometry(window_)); }

    // Waits for the window's rectangle to be `want`.
    void expectAt(const Geometry& want, const std::string& after) {
        EXPECT_TRUE(x_->waitForGeometry(window_, [&](const Geometry& g) { return same(g, want); }, kWaitLimit))
            << after << ": the window is at " << where() << ", want " << toString(want);
    }
};

TEST_P(OnTwoMonitors, FFillsTheMonitorTheWindowIsOnAndFAgainGivesItBack) {
    for (const Placement& p : layout().placements) {
        SCOPED_TRACE(p.what);
        x_->moveResize(window_, p.window.x, p.window.y, p.window.width, p.window.height);
        ASSERT_TRUE(x_->waitForGeometry(window_, [&](const Geometry& g) { return same(g, p.window); }, kWaitLimit))
            << "the window did not go to " << toString(p.window) << ": it is at " << where();
        const Geometry monitor = p.onProjector ? layout().projector : layout().laptop;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("f pressed twice, round " + std::to_string(round));
            press(XK_f);
            expectAt(monitor, "f");
            press(XK_f);
            expectAt(p.window, "f again");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Xorg, OnTwoMonitors, ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "UnderOpenbox" : "WithoutAWindowManager");
                         });

}  // namespace
}  // namespace e2e
