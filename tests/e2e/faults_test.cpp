// The program still drawing through each fault of the USB bus, on the real
// libfreenect: lost packets, invalid magic, inconsistent flags, short and
// oversize packets, failed submits, failing and slow motor transfers, no
// firmware, an audio device its reset drops; and transfers the device
// cancels, which libfreenect takes for an unplug. Where the
// troubleshooting guide quotes a run's log, the run checks it.
#include "fixture.h"

namespace e2e {
namespace {

const std::string kSerial = "A00362A04934047A";

// Two corners are enough for a mapping: top-left and bottom-right stored,
// the other two left at 0, each side is half the stored corner's coordinate.
constexpr Point kTarget{120, 103};

struct Fault {
    const char* name;
    Bus bus;
    const char* options;   // the device line's fault options
    bool firmware;
    const char* libfreenectSays;  // on standard error ("" for nothing in particular)
    const char* readme = "";      // the troubleshooting guide's section quoting this run's log, if any
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FaultTest : public ProgramTest, public ::testing::WithParamInterface<Fault> {
protected:
    void SetUp() override {
        bus_ = GetParam().bus;
        withFirmware_ = GetParam().firmware;
        ProgramTest::SetUp();
    }
    // The pen waits at each corner until the test opens its gate, then stays
    // at the target. The packet faults begin once the corners are stored: a
    // damaged frame can show the program a spot where the pen is not, and a
    // corner key on that frame stores it, as it would for a user; what is
    // tested here is the ring following the pen through the faults.
    static std::string scenario(const char* options) {
        return ScenarioText()
            .device(kSerial, std::string(options) + (*options ? " " : "") + "packet-faults-after-gates")
            .rate(30)
            .jump(kTopLeft).wait("top-left")
            .jump(kBottomRight).wait("bottom-right")
            .jump(kTarget)
            .str();
    }
};

TEST_P(FaultTest, TheRingStillFollowsThePen) {
    launchWithScenario(scenario(GetParam().options));
    ASSERT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit));
    ASSERT_NO_FATAL_FAILURE(storeCorner(kTopLeft, XK_q, 890, "top-left"));
    ASSERT_NO_FATAL_FAILURE(storeCorner(kBottomRight, XK_c, 860, "bottom-right"));
    const Point at = cursorFor(penOf(kTarget), Corners{penOf(kTopLeft), {0, 0}, penOf(kBottomRight), {0, 0}}, 1600, 900);
    ASSERT_GE(waitForPenFrames(kTarget, 5), 0);
    Image img;
    EXPECT_TRUE(waitForScreen([&](const Image& i) { return ringAt(i, at); }, &img))
        << "no ring at " << at.x << "," << at.y;
    if (*GetParam().readme) {
        EXPECT_NO_FATAL_FAILURE(expectTheLogTheReadmeQuotes(GetParam().readme));
    }
    if (*GetParam().libfreenectSays) {
        const std::string says = GetParam().libfreenectSays;
        EXPECT_GE(program_->waitForLine(
                      Stream::Err, [&](const std::string& l) { return l.find(says) != std::string::npos; },
                      kWaitLimit),
                  0)
            << program_->transcript();
    }
    EXPECT_TRUE(program_->running());
}

// Each fault on one of the models, in turn.
INSTANTIATE_TEST_SUITE_P(
    Usb, FaultTest,
    ::testing::Values(
        Fault{"LostPackets", Bus::Usb1414, "lose 5", true, ""},
        Fault{"InvalidMagic", Bus::Usb1473, "bad-magic 0.2 8", true, ""},
        Fault{"InconsistentFlags", Bus::UsbK4w, "bad-flag 0.2", true, ""},
        Fault{"ShortPackets", Bus::Usb1414, "short 10", true, "Expected 1908 data bytes, but got 954"},
        Fault{"FailedSubmits", Bus::Usb1473, "fail-submit 3", true, "Failed to submit isochronous transfer 0: -1"},
        Fault{"FailingMotorTransfers", Bus::UsbK4w, "control-fail 100", true,
              "fnusb_set_led_alt(): libusb_bulk_transfer failed: -1"},
        Fault{"SlowControlTransfers", Bus::Usb1414, "control-slow 10", true, ""},
        Fault{"NoFirmware", Bus::Usb1473, "", false, "upload_firmware failed: -2",
              "Model 1473 or Kinect for Windows without audios.bin"},
        Fault{"AudioDeviceDroppedByItsReset", Bus::UsbK4w, "audio-reset-drops 10", true, "Could not open audio: -4",
              "LED dead on a model 1473 or Kinect for Windows with audios.bin"},
        Fault{"OversizeDepthPackets", Bus::Usb1414, "oversize-depth 1", true, "", "A host that loses packets"}),
    [](const auto& info) { return std::string(info.param.name); });

using CancelTest = OnEveryModel;

// libfreenect takes transfers the device cancels for an unplug: it stops the
// streams and the program closes the device, and runs on without it.
TEST_P(CancelTest, TransfersTheDeviceCancelsCloseTheDeviceAndTheProgramRunsOn) {
    launchWithScenario(ScenarioText().device(kSerial, "cancel-after 45").rate(30).str());
    ASSERT_GE(program_->waitForLine(Stream::Out, logLine("verbose", "device 0 connection closed"), kWaitLimit), 0)
        << program_->transcript();
    EXPECT_GE(program_->waitForLine(Stream::Err, "Got cancelled transfer, but we didn't request it - device disconnected?",
                                    kWaitLimit),
              0)
        << program_->transcript();
    EXPECT_GE(program_->waitForLine(Stream::Err, "USB camera marked dead, stopping streams", kWaitLimit), 0);
    expectItAnswersKeysAndQuits();
}

INSTANTIATE_TEST_SUITE_P(Usb, CancelTest, E2E_EVERY_MODEL, E2E_BUS_NAME);

}  // namespace
}  // namespace e2e
