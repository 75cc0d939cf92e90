// The arm64 program (the Raspberry Pi case) under qemu-user, on the system's
// arm64 libfreenect over the emulated USB bus, on this machine's display. The
// arm64 cross build's CTest runs these cases (suites named Arm64...) with
// its program, its emulated libusb and qemu (CORVALIS_E2E_TARGET); the
// native build leaves them out. Emulated, everything runs several times slower, and
// the machine may be busy: every wait is for an event, with room for a slow
// start.
#include "fixture.h"
#include "scenario.h"

namespace e2e {
namespace {

constexpr double kStartSeconds = 120;  // window, log, first frame
constexpr double kEventSeconds = 60;   // anything after that

struct Case {
    Bus bus;
    bool escape;  // else SIGTERM
};

void PrintTo(const Case& c, std::ostream* os) { *os << busName(c.bus) << (c.escape ? "Escape" : "Sigterm"); }

class UnderQemu : public ProgramTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        bus_ = GetParam().bus;
        windowSeconds_ = kStartSeconds;
        ProgramTest::SetUp();
    }
};

// The first frame: the ring at the window's top-left corner (no corner stored
// yet, so the calibrated pen is at (0, 0): a quarter of it shows), every
// corner and bound read-out "0", the five palette entries each in its own
// colour, and nothing else.
bool isFirstFrame(const Image& img, std::string* why) {
    auto whiteWithin = [&](int x0, int x1, int y0, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (img.contains(x, y) && img.at(x, y) == kWhite) return true;
        return false;
    };
    if (!(img.at(5, 5) == kBackground) || !whiteWithin(13, 17, 0, 1) || !whiteWithin(0, 1, 13, 17)) {
        *why = "no ring of radius 15 about the top-left corner";
        return false;
    }
    for (int baseline : {890, 875, 860, 845})
        for (int x : {10, 50, 100})
            if (textCells(img, x, baseline, kWhite) != 1) {
                *why = "read-out at " + std::to_string(x) + "," + std::to_string(baseline) + " is not a single 0";
                return false;
            }
    for (int i = 0; i < 5; ++i) {
        auto c = textColour(img, 300 + 200 * i, 880);
        if (!c || c->r < 50 || c->r > 254 || c->g < 50 || c->g > 254 || c->b < 50 || c->b > 254) {
            *why = "palette entry " + std::to_string(i) + " is " + (c ? toString(*c) : "missing");
            return false;
        }
    }
    for (int y = 40; y < 820; ++y)
        for (int x = 40; x < 1600; ++x)
            if (!(img.at(x, y) == kBackground)) {
                *why = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + toString(img.at(x, y));
                return false;
            }
    return true;
}

TEST_P(UnderQemu, StartsStreamsDrawsItsFirstFrameAndEndsWithTheDeviceClosed) {
    launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).str());

    // Start-up: the log, the window, the first frame, frames streaming.
    ASSERT_TRUE(program_->waitForLineCount(Stream::Out, 4, kStartSeconds)) << program_->transcript();
    auto out = program_->lines(Stream::Out);
    const auto expected = startupLog("A00362A04934047A");
    out.resize(expected.size());
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kStartSeconds))
        << x_->geometry(window_).width << "x" << x_->geometry(window_).height;
    EXPECT_EQ(x_->title(window_).wmName, "");
    EXPECT_EQ(x_->title(window_).netWmName, "");
    Image img;
    std::string why;
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return isFirstFrame(i, &why); }, &img, kStartSeconds)) << why;
    ASSERT_GE(report_->waitFor([](const std::string& l) { return l.rfind("frame 60 ", 0) == 0; }, kEventSeconds), 0)
        << "libfreenect delivered no 60 frames";
    // The camera waits for the emulated host (its clock is the host's), so
    // however slow the emulation no frame is lost and nothing complains.
    for (const auto& l : program_->lines(Stream::Out)) EXPECT_EQ(l.find("[warning]"), std::string::npos) << l;
    // It ends while it streams.
    ASSERT_TRUE(waitForMoreFrames(30, kEventSeconds)) << "the frames stopped";
    ASSERT_TRUE(program_->running());

    // The end: status 0, and streams stopped, LED red, device closed,
    // libfreenect shut down, in that order.
    if (GetParam().escape)
        press(XK_Escape);
    else
        program_->sendSignal(SIGTERM);
    expectCleanEnd(program_->waitExit(kEventSeconds), kEventSeconds);
}

// Both ways to end, and the newer models' firmware upload on the way.
INSTANTIATE_TEST_SUITE_P(Arm64, UnderQemu,
                         ::testing::Values(Case{Bus::Usb1414, true}, Case{Bus::Usb1473, false},
                                           Case{Bus::UsbK4w, true}),
                         [](const auto& info) {
                             return std::string(busName(info.param.bus)) + (info.param.escape ? "Escape" : "Sigterm");
                         });

// Calibration to known corners and a stroke recoloured to a chosen palette
// entry, read back from the screen: the calibrated ring where the mapping
// puts it, and the stroke in the entry's colour (its shape is the native
// tests' part). Every key waits until the program has drawn the pen's frame.
class Arm64Drawing : public ProgramTest {
protected:
    void SetUp() override {
        bus_ = Bus::Usb1414;
        windowSeconds_ = kStartSeconds;
        ProgramTest::SetUp();
    }
};

TEST_F(Arm64Drawing, CornerKeysPutTheRingWhereTheMappingDoesAndKey3ColoursTheStroke) {
    launchWithScenario(figureScenario(false));
    ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kStartSeconds));
    ASSERT_GE(report_->waitFor(isDrawn, kStartSeconds), 0) << "the program drew no frame";
    ASSERT_NO_FATAL_FAILURE(storeFigureCorners());
    auto cursor = figureCursor;

    // Calibrated: the ring at A is centred where the mapping puts it, exactly
    // as on amd64 (single precision throughout).
    const Point a = cursor(kA), c = cursor(kC);
    EXPECT_EQ(a.x, 188);
    EXPECT_EQ(a.y, 253);
    const int penAtA = waitForPenFrames(kA, 10);
    ASSERT_GE(penAtA, 0);
    ASSERT_GE(waitForDrawnAfter(penAtA), 0);
    Image img;
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return ringAt(i, a); }, &img)) << "no ring at " << a.x << "," << a.y;
    auto centre = ringCentre(img, a);
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->x, a.x);
    EXPECT_EQ(centre->y, a.y);

    // A stroke from A to C, closed, then palette entry 2 (key 3).
    ASSERT_TRUE(pressAndWaitDrawn(XK_space));
    openGate("a");
    const int penAtC = waitForPenFrames(kC, 15);
    ASSERT_GE(penAtC, 0);
    ASSERT_GE(waitForDrawnAfter(penAtC), 0);
    ASSERT_TRUE(pressAndWaitDrawn(XK_space));
    const Point midCA{(c.x + a.x) / 2, (c.y + a.y) / 2};
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return colourNear(i, midCA, kWhite); }, &img))
        << "no closed white stroke through " << midCA.x << "," << midCA.y;
    auto entry2 = textColour(img, 700, 880);
    ASSERT_TRUE(entry2) << "no palette read-out at x 700";
    ASSERT_FALSE(*entry2 == kWhite);
    press(XK_3);
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return colourNear(i, midCA, *entry2); }, &img))
        << "stroke not recoloured to " << toString(*entry2);

    press(XK_Escape);
    expectCleanEnd(program_->waitExit(kEventSeconds), kEventSeconds);
}

}  // namespace
}  // namespace e2e
