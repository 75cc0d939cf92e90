// What a user sees first: the start-up log (on each model, through the real
// libfreenect), the window, its background.
#include "fixture.h"

namespace e2e {
namespace {

const char* kOneDevice =
    "device A00362A04934047A\n"
    "rate 30\n";

using StartUp = OnEveryModel;

// libfreenect's own messages go to standard error; the program's log is its
// standard output, line for line.
TEST_P(StartUp, LogsTheContextTheListingAndTheOpenInOrder) {
    launchWithScenario(kOneDevice);
    ASSERT_TRUE(program_->waitForLineCount(Stream::Out, 4, kWaitLimit)) << program_->transcript();
    auto out = program_->lines(Stream::Out);
    const auto expected = startupLog("A00362A04934047A");
    out.resize(expected.size());
    EXPECT_EQ(out, expected);
    // The Kinect comes with the kernel's gspca_kinect driver bound to its
    // camera (libfreenect takes it off), as the troubleshooting guide says.
    EXPECT_NO_FATAL_FAILURE(expectTheLogTheReadmeQuotes("The kernel's gspca_kinect driver"));
    // Frames flow, and nothing complains about them.
    ASSERT_GE(report_->waitFor([](const std::string& l) { return l.rfind("frame 60 ", 0) == 0; }, kWaitLimit), 0);
    for (const auto& l : program_->lines(Stream::Out))
        EXPECT_EQ(l.find("[warning]"), std::string::npos) << l;
    EXPECT_TRUE(program_->running());
}

INSTANTIATE_TEST_SUITE_P(Usb, StartUp, E2E_EVERY_MODEL, E2E_BUS_NAME);

TEST_F(ProgramTest, WindowIs1600By900WithAnEmptyTitleOnLightGrey) {
    launchWithScenario(kOneDevice);
    ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit))
        << x_->geometry(window_).width << "x" << x_->geometry(window_).height;
    auto title = x_->title(window_);
    EXPECT_EQ(title.wmName, "");
    EXPECT_EQ(title.netWmName, "");
    // Named after its desktop entry (its StartupWMClass), for task bars and docks.
    auto wmClass = x_->wmClass(window_);
    EXPECT_TRUE(wmClass.present);
    EXPECT_EQ(wmClass.instance, "corvalis");
    EXPECT_EQ(wmClass.cls, "corvalis");
    // Away from the ring (at the top-left until calibrated) and the read-outs
    // along the bottom, every pixel is the background.
    Image img;
    ASSERT_TRUE(waitForScreen([](const Image& i) { return i.at(800, 450) == kBackground; }, &img))
        << "centre " << toString(img.at(800, 450));
    for (Point p : {Point{100, 100}, Point{800, 450}, Point{1590, 10}, Point{1590, 890}, Point{40, 400}})
        EXPECT_EQ(img.at(p.x, p.y), kBackground) << p.x << "," << p.y;
    int notBackground = 0;
    for (int y = 40; y < 820; ++y)
        for (int x = 40; x < 1600; ++x) notBackground += !(img.at(x, y) == kBackground);
    EXPECT_EQ(notBackground, 0);
}

}  // namespace
}  // namespace e2e
