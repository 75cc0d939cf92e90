// The failures the troubleshooting guide (docs/troubleshooting.md) describes where no frame ever
// arrives, on the real libfreenect over the emulated bus: the Kinect without
// its power supply, device nodes the user may not open, the camera claimed by
// another program. Each run checks the log the guide quotes, what the window
// shows, and that the program still answers its keys and quits cleanly.
#include "fixture.h"

namespace e2e {
namespace {

const std::string kSerial = "A00362A04934047A";

struct Trouble {
    const char* name;
    const char* heading;  // the guide's section
    const char* options;  // the device line's
};

void PrintTo(const Trouble& t, std::ostream* os) { *os << t.name; }

class Troubleshooting : public ProgramTest, public ::testing::WithParamInterface<Trouble> {
protected:
    void SetUp() override {
        bus_ = Bus::Usb1414;
        ProgramTest::SetUp();
    }
};

// The ring where it sits before any corner is stored and any pen was seen:
// a quarter of it in the window's top-left corner.
bool ringInTheTopLeftCorner(const Image& img) {
    return colourNear(img, {15, 0}, kWhite) && colourNear(img, {0, 15}, kWhite) && onlyBackgroundNear(img, {5, 5});
}

TEST_P(Troubleshooting, TheProgramPrintsWhatTheReadmeQuotesAndStillAnswersItsKeys) {
    launchWithScenario(ScenarioText().device(kSerial, GetParam().options).rate(30).jump({320, 240}).hold(600).str());
    ASSERT_NO_FATAL_FAILURE(expectTheLogTheReadmeQuotes(GetParam().heading));
    Image img;
    EXPECT_TRUE(waitForScreen(ringInTheTopLeftCorner, &img)) << "the ring is not in the top-left corner";
    EXPECT_EQ(report_->waitFor(isFrame, 0.0), -1) << "a frame was delivered\n" << report_->text();
    expectItAnswersKeysAndQuits();
}

INSTANTIATE_TEST_SUITE_P(
    Usb, Troubleshooting,
    ::testing::Values(Trouble{"NoPowerSupply", "No power supply", "no-power"},
                      Trouble{"NoAccess", "No access to the device", "claim-fails access"},
                      Trouble{"CameraBusy", "The camera busy in another program", "claim-fails busy"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
