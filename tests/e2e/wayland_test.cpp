// The program on native Wayland: weston (its X11 backend, in the test's own
// virtual X display) as the compositor, the system's libfreenect on the
// emulated USB bus. The program's window is found in weston's output window
// and its pixels read from there. Calibration and a stroke, every way to
// quit, and a quit while the compositor draws nothing of the window
// (minimised, the screen blanked, the compositor stopped); the compositor
// gone, which ends the program as a quit does but with status 1. Full screen
// on one of two outputs and back.
#include <chrono>

#include "fixture.h"
#include "scenario.h"
#include "weston.h"

namespace e2e {
namespace {

constexpr int kWidth = 1600, kHeight = 900;  // the window, in weston's output at scale 1
// libdecor's Cairo plugin: a title bar 24 pixels high above the window, its
// buttons 32 pixels wide at the right, close rightmost, minimise third.
constexpr int kTitleBar = 24, kButton = 32;
// A quit that hangs is what this bound catches; the time itself, 0.05 to
// 0.2 s on an idle machine, is printed with each case.
constexpr double kQuitWithin = 1.5;

// The window's 1600 x 900 pixels of background in an image of weston's
// output: a row's run of exactly that many background pixels, up to the
// first row that is not background above its middle, down to the first one
// that is not near its right end (no read-out reaches there).
std::optional<Geometry> findContent(const Image& img) {
    for (int y = 0; y < img.height; y += 8) {
        for (int x = 0; x < img.width;) {
            int run = 0;
            while (x + run < img.width && img.at(x + run, y) == kBackground) ++run;
            if (run == kWidth) {
                int top = y;
                while (top > 0 && img.at(x + kWidth / 2, top - 1) == kBackground) --top;
                if (top + kHeight > img.height) return std::nullopt;
                int bottom = top;
                while (bottom < img.height && img.at(x + kWidth - 8, bottom) == kBackground) ++bottom;
                return Geometry{x, top, kWidth, bottom - top};
            }
            x += run + 1;
        }
    }
    return std::nullopt;
}

class WaylandTest : public ProgramTest {
protected:
    void SetUp() override {
        if (!CORVALIS_GLFW_WAYLAND) GTEST_SKIP() << "GLFW before 3.4 (Debian 12) has no native Wayland";
        if (Weston::executable().empty()) GTEST_SKIP() << "weston is not installed (scripts/setup installs it on Debian 13)";
        bus_ = Bus::Usb1414;
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        weston_ = Weston::start(display_->name(), outputs_, idleSeconds_, &error);
        ASSERT_TRUE(weston_) << error;
    }

    void TearDown() override {
        if (HasFailure() && weston_) std::cerr << "--- weston ---\n" << weston_->log();
        ProgramTest::TearDown();
        weston_.reset();
    }

    // On Wayland only, with no X server to fall back on; the decorations are
    // those of the one plugin whose buttons the tests click.
    void adjustEnvironment(std::map<std::string, std::string>& set, std::vector<std::string>& unset) override {
        set.erase("DISPLAY");
        unset.push_back("DISPLAY");
        set["WAYLAND_DISPLAY"] = weston_->socket();
        set["XDG_RUNTIME_DIR"] = weston_->runtimeDir();
        set["XDG_SESSION_TYPE"] = "wayland";
        const auto plugins = std::filesystem::path(weston_->runtimeDir()) / "libdecor";
        std::filesystem::create_directories(plugins);
        for (const char* lib : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
            const auto cairo = std::filesystem::path(lib) / "libdecor/plugins-1/libdecor-cairo.so";
            std::error_code ignored;
            if (std::filesystem::exists(cairo)) std::filesystem::create_symlink(cairo, plugins / "libdecor-cairo.so", ignored);
        }
        set["LIBDECOR_PLUGIN_DIR"] = plugins.string();
    }

    // weston's output window; the program's part of it once it shows there.
    XWindow findProgramWindow() override {
        const XWindow output = x_->findWindow(-1, kWaitLimit);
        if (output == 0) return 0;
        window_ = output;
        if (!locateContent) return output;
        Image img;
        const bool shown = waitForScreen(
            [&](const Image& i) {
                content_ = findContent(i);
                return content_.has_value();
            },
            &img);
        return shown ? output : 0;
    }

    Image grabProgram() override {
        if (!content_) return x_->grab(window_);
        return x_->grab(window_, content_->x, content_->y, content_->width, content_->height);
    }

    // A point of the window's title bar, from its right end, in root coordinates.
    void clickTitleBar(int fromRight) {
        const Geometry out = x_->geometry(window_);
        x_->click(out.x + content_->x + content_->width - fromRight, out.y + content_->y - kTitleBar / 2);
    }

    // Whether weston's output shows the window.
    bool windowShown() {
        Image img = x_->grab(window_);
        return img.width > 0 && findContent(img).has_value();
    }

    void expectCleanEnd(const std::optional<ExitStatus>& status, int code = 0) {
        ProgramTest::expectCleanEnd(status, kQuitWithin, code);
    }

    // Does `request` and times the program's exit from then.
    std::optional<ExitStatus> timedQuit(const std::function<void()>& request, double* seconds) {
        const auto t0 = std::chrono::steady_clock::now();
        request();
        auto status = program_->waitExit(kQuitWithin);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        RecordProperty("quit_seconds", std::to_string(*seconds));
        std::cout << "quit after " << *seconds << " s\n";
        return status;
    }

    int idleSeconds_ = 0;
    std::vector<std::pair<int, int>> outputs_{{kScreenWidth, kScreenHeight}};
    bool locateContent = true;
    std::unique_ptr<Weston> weston_;
    std::optional<Geometry> content_;
};

// --- calibration and a stroke, then Escape ----------------------------------

TEST_F(WaylandTest, StartsCalibratesDrawsAStrokeAndEndsOnEscape) {
    launchWithScenario(figureScenario(false));
    ASSERT_TRUE(program_->waitForLineCount(Stream::Out, 4, kWaitLimit));
    EXPECT_EQ(program_->lines(Stream::Out)[3], logLine("verbose", "device 0 A00362A04934047A connection opened"));
    for (const auto& l : program_->lines(Stream::Err)) EXPECT_EQ(l.find("libdecor"), std::string::npos) << l;

    ASSERT_NO_FATAL_FAILURE(storeFigureCorners());
    auto cursor = figureCursor;

    const Point a = cursor(kA), b = cursor(kB), c = cursor(kC);
    const int penAtA = waitForPenFrames(kA, 10);
    ASSERT_GE(penAtA, 0);
    ASSERT_GE(waitForDrawnAfter(penAtA), 0);
    Image img;
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return ringAt(i, a); }, &img))
        << "no ring at " << a.x << "," << a.y;
    ASSERT_TRUE(pressAndWaitDrawn(XK_space));
    openGate("a");
    const int penAtC = waitForPenFrames(kC, 15);
    ASSERT_GE(penAtC, 0);
    ASSERT_GE(waitForDrawnAfter(penAtC), 0);
    press(XK_space);
    const Point midAB{(a.x + b.x) / 2, (a.y + b.y) / 2}, midCA{(c.x + a.x) / 2, (c.y + a.y) / 2};
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return colourNear(i, midAB, kWhite) && colourNear(i, midCA, kWhite); },
                              &img))
        << "no closed white stroke through " << midAB.x << "," << midAB.y << " and " << midCA.x << "," << midCA.y;

    double seconds = 0;
    expectCleanEnd(timedQuit([&] { press(XK_Escape); }, &seconds));
}

// --- every other way to quit, in every state of the window ------------------

enum class State { Shown, Minimised, Blanked, CompositorStopped };
enum class Quit { CloseButton, Sigint, Sigterm, Sighup, CompositorGone };

struct QuitCase {
    const char* name;
    State state;
    Quit quit;
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class WaylandQuitTest : public WaylandTest, public ::testing::WithParamInterface<QuitCase> {
protected:
    void SetUp() override {
        // weston blanks the screen after this long without input.
        if (GetParam().state == State::Blanked) {
            idleSeconds_ = 2;
            locateContent = false;  // it may be blank before the window shows
        }
        WaylandTest::SetUp();
    }
};

TEST_P(WaylandQuitTest, EndsWithTheKinectClosedAtOnce) {
    launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).str());
    ASSERT_TRUE(waitForMoreFrames(30)) << "no frames delivered";

    switch (GetParam().state) {
        case State::Shown:
            break;
        case State::Minimised:
            clickTitleBar(kButton * 2 + kButton / 2);
            ASSERT_TRUE(waitForScreen([&](const Image&) { return !windowShown(); })) << "the window is still shown";
            break;
        case State::Blanked: {
            const auto black = [](const Image& i) {
                for (int y = 0; y < i.height; y += 90)
                    for (int x = 0; x < i.width; x += 160)
                        if (!(i.at(x, y) == Rgb{0, 0, 0})) return false;
                return true;
            };
            ASSERT_TRUE(waitForScreen(black)) << "the screen did not blank";
            break;
        }
        case State::CompositorStopped:
            weston_->pause();
            break;
    }
    // Long enough for the frames the compositor had taken to run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(program_->running());

    double seconds = 0;
    auto status = timedQuit(
        [&] {
            switch (GetParam().quit) {
                case Quit::CloseButton: clickTitleBar(kButton / 2); break;
                case Quit::Sigint: program_->sendSignal(SIGINT); break;
                case Quit::Sigterm: program_->sendSignal(SIGTERM); break;
                case Quit::Sighup: program_->sendSignal(SIGHUP); break;
                case Quit::CompositorGone: weston_->kill(); break;
            }
        },
        &seconds);
    if (GetParam().quit != Quit::CompositorGone) {
        expectCleanEnd(status);
        return;
    }
    // A lost display is a failure: status 1, and one line saying so.
    expectCleanEnd(status, 1);
    const auto err = program_->lines(Stream::Err);
    const std::string lost = "corvalis: lost the display: the Wayland compositor closed the connection";
    EXPECT_EQ(std::count(err.begin(), err.end(), lost), 1) << program_->transcript();
}

INSTANTIATE_TEST_SUITE_P(Wayland, WaylandQuitTest,
                         ::testing::Values(QuitCase{"CloseButton", State::Shown, Quit::CloseButton},
                                           QuitCase{"Sigint", State::Shown, Quit::Sigint},
                                           QuitCase{"Sighup", State::Shown, Quit::Sighup},
                                           QuitCase{"CompositorGone", State::Shown, Quit::CompositorGone},
                                           QuitCase{"SigtermMinimised", State::Minimised, Quit::Sigterm},
                                           QuitCase{"SighupBlanked", State::Blanked, Quit::Sighup},
                                           QuitCase{"SigintCompositorStopped", State::CompositorStopped, Quit::Sigint},
                                           QuitCase{"CompositorGoneMinimised", State::Minimised, Quit::CompositorGone}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- full screen on one of two outputs, and back ---------------------------

// Two outputs side by side, the window opened on one of them (weston places
// a new window on the output holding the pointer): `f` fills that output,
// whatever its place among the outputs, and `f` again gives the window back
// exactly, three times over. On an output smaller than the window, leaving
// full screen is where a size larger than the full screen's, committed before
// the windowed configure, ends the connection (weston: "xdg_surface geometry
// ... is larger than the configured fullscreen state").
struct OutputsCase {
    const char* name;
    std::vector<std::pair<int, int>> outputs;  // left to right
    size_t openOn;
};
void PrintTo(const OutputsCase& c, std::ostream* os) { *os << c.name; }

std::string describe(const Geometry& g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
           std::to_string(g.y);
}

class WaylandOutputsTest : public WaylandTest, public ::testing::WithParamInterface<OutputsCase> {
protected:
    void SetUp() override {
        outputs_ = GetParam().outputs;
        screenWidth_ = 0;
        screenHeight_ = 0;
        for (const auto& [w, h] : outputs_) {
            outputRects_.push_back({screenWidth_, 0, w, h});
            screenWidth_ += w;
            screenHeight_ = std::max(screenHeight_, h);
        }
        WaylandTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // weston's output windows side by side on the X screen as its outputs
        // are on its desktop, so the root window shows the desktop.
        for (size_t i = 0; i < outputRects_.size(); ++i) {
            const XWindow w = x_->findWindowNamed(" - X" + std::to_string(i + 1), kWaitLimit);
            ASSERT_NE(w, 0u) << "no window for weston's output X" << i + 1;
            x_->move(w, outputRects_[i].x, 0);
        }
        const Geometry& on = outputRects_[GetParam().openOn];
        x_->pointTo(on.x + on.width / 2, on.y + on.height / 2);
    }

    XWindow findProgramWindow() override {
        window_ = x_->root();
        const bool shown = waitForScreen(
            [&](const Image& i) {
                content_ = findContent(i);
                return content_.has_value();
            },
            nullptr);
        return shown ? window_ : 0;
    }
    Image grabProgram() override { return x_->grab(window_); }

    // The program fills this output: background at its corners (the panel
    // and the wallpaper elsewhere), and nowhere else.
    bool fills(const Image& img, const Geometry& out) const {
        const auto corners = [&](const Geometry& g) {
            const int in = 4;
            return img.at(g.x + in, g.y + in) == kBackground && img.at(g.x + g.width - in, g.y + in) == kBackground &&
                   img.at(g.x + in, g.y + g.height - in) == kBackground &&
                   img.at(g.x + g.width - in, g.y + g.height - in) == kBackground;
        };
        if (!corners(out)) return false;
        for (const Geometry& other : outputRects_)
            if (other.x != out.x && corners(other)) return false;
        return true;
    }

    std::vector<Geometry> outputRects_;  // in desktop (and root window) coordinates
};

TEST_P(WaylandOutputsTest, FullScreenFillsTheWindowsOutputAndGivesTheWindowBack) {
    launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).str());
    ASSERT_TRUE(waitForMoreFrames(30)) << "no frames delivered";
    const Geometry before = *content_;
    const Geometry& out = outputRects_[GetParam().openOn];
    const int cx = before.x + before.width / 2, cy = before.y + before.height / 2;
    ASSERT_TRUE(cx >= out.x && cx < out.x + out.width && cy < out.height)
        << "weston opened the window at " << describe(before) << ", its centre not on output " << GetParam().openOn;
    std::cout << "windowed " << describe(before) << "\n";

    for (int cycle = 1; cycle <= 3; ++cycle) {
        press(XK_f);
        EXPECT_TRUE(waitForScreen([&](const Image& i) { return fills(i, out); }))
            << "cycle " << cycle << ": output " << describe(out) << " not filled";
        std::cout << "cycle " << cycle << ": full screen " << describe(out) << "\n";
        press(XK_f);
        std::optional<Geometry> after;
        EXPECT_TRUE(waitForScreen([&](const Image& i) {
            after = findContent(i);
            return after && after->x == before.x && after->y == before.y && after->width == before.width &&
                   after->height == before.height;
        })) << "cycle " << cycle << ": the window is not back at " << describe(before)
            << (after ? ", but at " + describe(*after) : ", nor anywhere");
        if (after) std::cout << "cycle " << cycle << ": back at " << describe(*after) << "\n";
        ASSERT_TRUE(program_->running()) << "cycle " << cycle << ": the program ended";
    }
    double seconds = 0;
    expectCleanEnd(timedQuit([&] { press(XK_Escape); }, &seconds));
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, WaylandOutputsTest,
    ::testing::Values(OutputsCase{"OnTheSecondOutput", {{1024, 768}, {1920, 1080}}, 1},
                      OutputsCase{"OnAnOutputSmallerThanTheWindow", {{1024, 768}, {1920, 1080}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
