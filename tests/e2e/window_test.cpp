// Full screen and back (on the libfreenect-level simulator: the device plays
// no part), and the ways the program ends (on each model; the display lost).
#include "fixture.h"
#include "scenario.h"

namespace e2e {
namespace {

const std::string kSerial = "A00362A04934047A";

std::string oneDevice() { return ScenarioText().device(kSerial).rate(30).str(); }

TEST_F(ProgramTest, FullScreenAndBackTheReadOutsFollowTheBottom) {
    launchWithScenario(oneDevice());
    ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit));
    Image img;
    // The first frame drawn (grey background) has the palette at the bottom.
    ASSERT_TRUE(waitForScreen(
        [](const Image& i) { return i.at(800, 450) == kBackground && textColour(i, 700, 880).has_value(); }, &img));
    Rgb entry2 = *textColour(img, 700, 880);

    press(XK_f);
    ASSERT_TRUE(x_->waitForSize(window_, kScreenWidth, kScreenHeight, kWaitLimit))
        << x_->geometry(window_).width << "x" << x_->geometry(window_).height;
    // The palette row now sits 20 pixels above the screen's bottom, the
    // corner rows (all "0" until calibrated) 10 to 55 above it.
    const int h = kScreenHeight;
    EXPECT_TRUE(waitForScreen(
        [&](const Image& i) {
            auto c = textColour(i, 700, h - 20);
            return c && *c == entry2 && textCells(i, 10, h - 10, kWhite) == 1 &&
                   textCells(i, 10, h - 55, kWhite) == 1;
        },
        &img))
        << "read-outs not at the bottom of the full screen: palette entry 2 "
        << (textColour(img, 700, h - 20) ? toString(*textColour(img, 700, h - 20)) : "missing") << ", want "
        << toString(entry2) << "; corner cells " << textCells(img, 10, h - 10, kWhite) << " "
        << textCells(img, 10, h - 55, kWhite);
    EXPECT_FALSE(textColour(img, 700, 880).has_value()) << "palette still at the windowed position";

    press(XK_f);
    ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit));
    EXPECT_TRUE(waitForScreen(
        [&](const Image& i) {
            auto c = textColour(i, 700, 880);
            return c && *c == entry2 && textCells(i, 10, 890, kWhite) == 1;
        },
        &img));
}

struct Ending {
    const char* name;
    bool escape;  // else SIGTERM
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class EndingTest : public ProgramTest, public ::testing::WithParamInterface<std::tuple<Bus, Ending>> {
protected:
    void SetUp() override {
        bus_ = std::get<0>(GetParam());
        ProgramTest::SetUp();
    }
};

TEST_P(EndingTest, EndsWithStatus0AfterTurningTheLedRedClosingAndShuttingDown) {
    launchWithScenario(oneDevice());
    ASSERT_TRUE(waitForMoreFrames(30)) << "no frames delivered";
    if (std::get<1>(GetParam()).escape)
        press(XK_Escape);
    else
        program_->sendSignal(SIGTERM);
    // Streams stopped, LED red, device closed, libfreenect shut down, in that order.
    expectCleanEnd(program_->waitExit(kWaitLimit), kWaitLimit);
}

INSTANTIATE_TEST_SUITE_P(Quit, EndingTest,
                         ::testing::Combine(E2E_EVERY_MODEL,
                                            ::testing::Values(Ending{"Escape", true}, Ending{"Sigterm", false})),
                         [](const auto& info) {
                             return std::string(busName(std::get<0>(info.param))) + std::get<1>(info.param).name;
                         });

// The X server gone under the program (it crashed, or the session ended):
// the program ends as on a quit, the Kinect closed, then says why in one
// line and exits with status 1, not 0: it did not end by the user's choice.
TEST_F(ProgramTest, ALostDisplayEndsWithTheKinectClosedOneLineAndStatus1) {
    bus_ = Bus::Usb1414;
    launchWithScenario(oneDevice());
    ASSERT_TRUE(waitForMoreFrames(30)) << "no frames delivered";
    const std::string name = display_->name();
    x_.reset();  // the harness's own connection would go down with it
    display_->kill();
    expectCleanEnd(program_->waitExit(kWaitLimit), kWaitLimit, 1);
    const auto err = program_->lines(Stream::Err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "corvalis: lost the display: the connection to the X server " + name + " broke")
        << program_->transcript();
}

}  // namespace
}  // namespace e2e
