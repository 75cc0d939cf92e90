// Devices that misbehave, come late, come in twos or come back, on each model
// through the real libfreenect; and no device at all on the real libfreenect.
#include "fixture.h"
#include "scenario.h"

namespace e2e {
namespace {

const std::string kSerial = "A00362A04934047A";

std::string reconnectWarning(int id, int tries) {
    return logLine("warning", "update(): device " + std::to_string(id) +
                                  " isn't delivering data, reconnecting tries: " + std::to_string(tries));
}

bool isReconnect(const std::string& l) { return l.find("isn't delivering data") != std::string::npos; }

using Devices = OnEveryModel;

TEST_P(Devices, ASilentDeviceIsClosedAndReopenedEveryTwoSeconds) {
    launchWithScenario(ScenarioText().device(kSerial, "silent").rate(30).str());
    const std::string opened = logLine("verbose", "device 0 " + kSerial + " connection opened");
    const std::string closed = logLine("verbose", "device 0 connection closed");
    int first = program_->waitForLine(Stream::Out, opened, kWaitLimit);
    ASSERT_GE(first, 0) << program_->transcript();
    size_t at = size_t(first) + 1;
    for (int tries = 1; tries <= 2; ++tries) {
        // More than two seconds after the open: close (LED red), warn, open again.
        int c = program_->waitForLine(Stream::Out, closed, kWaitLimit, at);
        ASSERT_GE(c, 0) << "try " << tries << "\n" << program_->transcript();
        int w = program_->waitForLine(Stream::Out, reconnectWarning(0, tries), kWaitLimit, size_t(c));
        ASSERT_EQ(w, c + 1) << program_->transcript();
        int o = program_->waitForLine(Stream::Out, opened, kWaitLimit, size_t(w));
        ASSERT_EQ(o, w + 1) << program_->transcript();
        at = size_t(o) + 1;
    }
    // The simulator saw: open, the streams, LED green; then stop, LED red, close; open again.
    auto events = reportEvents();
    std::vector<std::string> cycle;
    for (const auto& e : events)
        if (e == "open 0" || e == "led 0 2" || e == "close 0") cycle.push_back(e);
    cycle.resize(std::min<size_t>(cycle.size(), 7));
    EXPECT_EQ(cycle, (std::vector<std::string>{"open 0", "led 0 2", "close 0", "open 0", "led 0 2", "close 0",
                                               "open 0"}))
        << reportWithoutSwaps();
    const auto& lines = report_->poll();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isFrame), 0) << "a silent device delivers no frame";
    press(XK_Escape);
    auto status = program_->waitExit(kWaitLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST_P(Devices, AnUnplugMidStreamLeavesTheProgramRunning) {
    launchWithScenario(ScenarioText().device(kSerial, "unplug-after 45").rate(30).str());
    const std::string closed = logLine("verbose", "device 0 connection closed");
    ASSERT_GE(program_->waitForLine(Stream::Out, closed, kWaitLimit), 0) << program_->transcript();
    ASSERT_GE(report_->waitFor([](const std::string& l) { return l == "close 0"; }, kWaitLimit), 0);
    // libfreenect found the camera dead and stopped its streams; the LED
    // command after that went nowhere.
    auto events = reportEvents();
    auto unplugged = std::find(events.begin(), events.end(), "unplug " + kSerial);
    ASSERT_NE(unplugged, events.end()) << reportWithoutSwaps();
    EXPECT_EQ(std::vector<std::string>(unplugged, events.end()),
              (std::vector<std::string>{"unplug " + kSerial, "close 0"}));
    EXPECT_GE(program_->waitForLine(Stream::Err, "USB camera marked dead, stopping streams", kWaitLimit), 0)
        << program_->transcript();
    // Frames were taken before the unplug, so no reconnection follows: give the
    // stall watch more than its 2 seconds to prove it stays quiet.
    EXPECT_LT(program_->waitForLine(Stream::Out, isReconnect, 3.0), 0) << program_->transcript();
    // And the window still answers the keys.
    expectItAnswersKeysAndQuits();
}

// Plugged in back again after an unplug, the Kinect is on the bus, but the
// program, as designed, does not look for it again (restart it to use it).
TEST_P(Devices, AKinectPluggedBackInAfterAnUnplugIsLeftAlone) {
    launchWithScenario(ScenarioText().device(kSerial, "unplug-after 30 replug-after 1").rate(30).str());
    ASSERT_GE(program_->waitForLine(Stream::Out, logLine("verbose", "device 0 connection closed"), kWaitLimit), 0)
        << program_->transcript();
    ASSERT_GE(report_->waitFor([](const std::string& l) { return l == "plug " + kSerial; }, kWaitLimit), 0)
        << reportWithoutSwaps();
    EXPECT_LT(program_->waitForLine(Stream::Out, isReconnect, 3.0), 0) << program_->transcript();
    auto events = reportEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open 0"), 1) << reportWithoutSwaps();
    expectItAnswersKeysAndQuits();
}

// No Kinect at start; one plugged in five seconds later is opened by the
// third of the tries, two seconds apart, and streams.
TEST_P(Devices, AKinectPluggedInDuringTheRetriesIsOpenedAndStreams) {
    launchWithScenario(ScenarioText().device(kSerial, "plug-at 5").rate(30).str());
    std::vector<std::string> expected = {
        logLine("verbose", "context inited"),
        logLine("verbose", "no devices found"),
        logLine("warning", "no available devices found"),
        reconnectWarning(-1, 1),
        logLine("warning", "no available devices found"),
        reconnectWarning(-1, 2),
        logLine("warning", "no available devices found"),
        reconnectWarning(-1, 3),
        logLine("verbose", "device 0 " + kSerial + " connection opened"),
    };
    ASSERT_TRUE(program_->waitForLineCount(Stream::Out, expected.size(), kWaitLimit)) << program_->transcript();
    auto out = program_->lines(Stream::Out);
    out.resize(expected.size());
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(waitForMoreFrames(30)) << reportWithoutSwaps();
    EXPECT_LT(program_->waitForLine(Stream::Out, reconnectWarning(-1, 4), 3.0), 0) << program_->transcript();
}

// Two Kinects: listed in serial order, and the program opens the first of them.
TEST_P(Devices, OfTwoKinectsTheProgramListsBothAndOpensTheFirstBySerial) {
    const std::string a = "A00000000000000A", b = "B00000000000000B";
    launchWithScenario(ScenarioText().device(b).device(a).rate(30).str());
    std::vector<std::string> expected = {
        logLine("verbose", "context inited"),
        logLine("verbose", "2 devices found"),
        logLine("verbose", "    id: 1 serial: " + a),
        logLine("verbose", "    id: 0 serial: " + b),
        logLine("verbose", "device 1 " + a + " connection opened"),
    };
    ASSERT_TRUE(program_->waitForLineCount(Stream::Out, expected.size(), kWaitLimit)) << program_->transcript();
    auto out = program_->lines(Stream::Out);
    out.resize(expected.size());
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(waitForMoreFrames(30)) << reportWithoutSwaps();
    auto events = reportEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "open 1"), events.end()) << reportWithoutSwaps();
    EXPECT_EQ(std::find(events.begin(), events.end(), "open 0"), events.end()) << reportWithoutSwaps();
}

INSTANTIATE_TEST_SUITE_P(Usb, Devices, E2E_EVERY_MODEL, E2E_BUS_NAME);

// A Kinect camera on this machine's USB bus (045e:02ae or 045e:02bf)?
bool kinectAttached() {
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
        std::ifstream v(d.path() / "idVendor"), p(d.path() / "idProduct");
        std::string vendor, product;
        if (v >> vendor && p >> product && vendor == "045e" && (product == "02ae" || product == "02bf"))
            return true;
    }
    return false;
}

// The system's own libfreenect on a machine without a Kinect.
TEST_F(ProgramTest, WithoutAKinectItStartsAndTriesFiveTimesToReconnect) {
    if (kinectAttached()) GTEST_SKIP() << "a Kinect is attached: this case needs a machine without one";
    launchWithRealLibfreenect();
    std::vector<std::string> expected = {
        logLine("verbose", "context inited"),
        logLine("verbose", "no devices found"),
        logLine("warning", "no available devices found"),
    };
    for (int tries = 1; tries <= 5; ++tries) {
        expected.push_back(reconnectWarning(-1, tries));
        expected.push_back(logLine("warning", "no available devices found"));
    }
    // Five tries, one every two seconds from about two seconds after the start.
    ASSERT_TRUE(program_->waitForLineCount(Stream::Out, expected.size(), kWaitLimit)) << program_->transcript();
    // Then no sixth.
    EXPECT_LT(program_->waitForLine(Stream::Out, reconnectWarning(-1, 6), 3.0), 0);
    auto out = program_->lines(Stream::Out);
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(program_->running());
    EXPECT_TRUE(x_->waitForSize(window_, 1600, 900, kWaitLimit));
    press(XK_Escape);
    auto status = program_->waitExit(kWaitLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace e2e
