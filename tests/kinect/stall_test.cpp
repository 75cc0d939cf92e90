// The stall watch: a device that delivers nothing after an open is closed and
// reopened, at most five times in a row, on the toolkit clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_support.h"

namespace capture_test {
namespace {

using kinect_sim::DeviceSetup;

class Stall : public CaptureTest {
protected:
    std::string reconnect(int id, int n) {
        return warning("update(): device " + std::to_string(id) + " isn't delivering data, reconnecting tries: " +
                       std::to_string(n));
    }
    // Sets the clock and runs one update.
    void updateAt(ofxKinect& kinect, double seconds) {
        clock.set(seconds);
        kinect.update();
    }
};

// Attempts come only more than 2 s after the previous one; 2.25 s steps are
// exact in single precision, and an update exactly 2 s after does nothing.
// Whether no camera is on the bus or the one there fails to open, each of the
// five attempts logs its own failure after the warning, then nothing more.
TEST_F(Stall, AFailedOpenIsTriedFiveTimesThenNoMore) {
    DeviceSetup broken = device("A");
    broken.failOpen = true;
    struct Case {
        const char* name;
        std::vector<DeviceSetup> bus;
        std::string failure;      // the line each attempt ends with
        std::string failedCall;   // the simulator's record of a failed open
    };
    const Case cases[] = {
        {"no device", {}, warning("no available devices found"), ""},
        {"a device that fails to open", {broken}, error("could not open device 0"), "open_device_failed 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinect_sim::reset();
        addDevices(c.bus);
        clock.set(0.0);
        ofxKinect kinect;
        ASSERT_TRUE(kinect.init(true, true, true));
        log.clear();
        EXPECT_FALSE(kinect.open());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{c.failure}));

        struct Step {
            double at;
            int tries;  // 0: no attempt
        };
        const Step steps[] = {{1.0, 0},  {2.0, 0},   {2.25, 1}, {4.25, 0},  {4.5, 2},   {6.75, 3},
                              {9.0, 4},  {11.25, 5}, {13.5, 0}, {100.0, 0}, {1000.0, 0}};
        int attempts = 0;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.at);
            log.clear();
            updateAt(kinect, s.at);
            if (s.tries == 0) {
                EXPECT_TRUE(log.lines().empty());
            } else {
                ++attempts;
                EXPECT_EQ(log.lines(), (std::vector<std::string>{reconnect(-1, s.tries), c.failure}));
            }
            EXPECT_FALSE(kinect.isFrameNew());
            EXPECT_FALSE(kinect.isConnected());
        }
        EXPECT_EQ(attempts, 5);
        if (!c.failedCall.empty()) {
            EXPECT_EQ(callCount(c.failedCall), 6);  // the first open and five retries
        }
    }
}

TEST_F(Stall, ADevicePluggedInBeforeTheThirdTryStreams) {
    DeviceSetup later = device("A");
    later.pluggedIn = false;
    const int bus = kinect_sim::addDevice(later);

    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    EXPECT_FALSE(kinect.open());
    updateAt(kinect, 2.25);
    updateAt(kinect, 4.5);
    EXPECT_EQ(log.count("reconnecting tries: 2"), 1);
    kinect_sim::plugIn(bus);

    log.clear();
    updateAt(kinect, 6.75);
    EXPECT_EQ(log.count(reconnect(-1, 3)), 1);
    EXPECT_FALSE(log.contains("no available devices found"));
    ASSERT_TRUE(waitForCall("start_video 0"));
    EXPECT_EQ(kinect.getDeviceId(), 0);

    kinect_sim::deliver();
    ASSERT_TRUE(updateUntilNew(kinect));
    // Frames flowed: no more attempts, however long the device then stays quiet.
    log.clear();
    updateAt(kinect, 60.0);
    EXPECT_FALSE(log.contains("reconnecting"));
    EXPECT_TRUE(kinect.isConnected());
}

TEST_F(Stall, ASilentDeviceIsReopenedFiveTimesThenLeftAlone) {
    DeviceSetup quiet = device("A");
    quiet.silent = true;
    kinect_sim::addDevice(quiet);

    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    kinect_sim::clearCalls();

    const double attemptsAt[] = {2.25, 4.5, 6.75, 9.0, 11.25};
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        log.clear();
        kinect_sim::clearCalls();
        updateAt(kinect, attemptsAt[n - 1]);
        // close() first: the thread set the LED red and closed the device,
        // then the warning, then a new open.
        const std::vector<std::string> lines = log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], verbose("device 0 connection closed"));
        EXPECT_EQ(lines[1], reconnect(0, n));
        const std::vector<std::string> calls = kinect_sim::calls();
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
                  (std::vector<std::string>{"stop_depth 0", "stop_video 0", "set_led 0 2", "close_device 0",
                                            "open_device 0"}));
        ASSERT_TRUE(waitForCall("start_video 0"));
        EXPECT_TRUE(kinect.isConnected());
    }
    log.clear();
    updateAt(kinect, 13.5);
    updateAt(kinect, 100.0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(kinect.isConnected());
}

// A successful reopen does not reset the count; only a frame does.
TEST_F(Stall, OnlyAFrameResetsTheAttemptCount) {
    addDevices({device("A")});
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    updateAt(kinect, 2.25);
    ASSERT_TRUE(waitForCall("start_video 0", 2));
    updateAt(kinect, 4.5);
    ASSERT_TRUE(waitForCall("start_video 0", 3));
    EXPECT_EQ(log.count("reconnecting tries: 2"), 1);

    kinect_sim::deliver();
    ASSERT_TRUE(updateUntilNew(kinect));

    // A fresh open with no frame: the series starts again at 1.
    kinect.close();
    clock.set(10.0);
    ASSERT_TRUE(openStreaming(kinect));
    log.clear();
    updateAt(kinect, 12.0);
    EXPECT_TRUE(log.lines().empty());
    updateAt(kinect, 12.25);
    EXPECT_EQ(log.count(reconnect(0, 1)), 1);
    EXPECT_FALSE(log.contains("tries: 3"));
}

// The retry hands the silent camera's id to open(), which takes a position
// in the list sorted by serial: with two cameras whose ids and positions
// differ, it is the other camera that is opened. This pins that behaviour
// down, so that a change of it is deliberate.
TEST_F(Stall, ASilentCameraIsReopenedByListPositionSoTheOtherOneOpens) {
    DeviceSetup quiet = device("A");  // id 1, first by serial
    quiet.silent = true;
    addDevices({device("B"), quiet});

    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    EXPECT_EQ(kinect.getDeviceId(), 1);
    EXPECT_EQ(kinect.getSerial(), "A");

    log.clear();
    kinect_sim::clearCalls();
    updateAt(kinect, 2.25);
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], verbose("device 1 connection closed"));
    EXPECT_EQ(lines[1], reconnect(1, 1));
    ASSERT_TRUE(waitForCall("start_video 0"));
    EXPECT_EQ(callCount("open_device 0"), 1);
    EXPECT_EQ(callCount("open_device 1"), 0);
    EXPECT_EQ(kinect.getDeviceId(), 0);
    EXPECT_EQ(kinect.getSerial(), "B");

    // Camera B streams: its frames end the series.
    kinect_sim::deliver();
    ASSERT_TRUE(updateUntilNew(kinect));
    log.clear();
    updateAt(kinect, 60.0);
    EXPECT_FALSE(log.contains("reconnecting"));
    EXPECT_EQ(kinect.getDeviceId(), 0);
}

TEST_F(Stall, AnUnpluggedDeviceEndsItsThreadWithoutReconnecting) {
    DeviceSetup fragile = device("A");
    fragile.unplugAfterFrames = 2;
    kinect_sim::addDevice(fragile);

    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    kinect_sim::deliver();
    ASSERT_TRUE(updateUntilNew(kinect));
    kinect_sim::deliver();

    // The thread ends by itself: LED red, device closed and unregistered.
    ASSERT_TRUE(waitUntil([&] { return !kinect.isConnected(); }));
    EXPECT_EQ(callsFrom("stop_depth 0"),
              (std::vector<std::string>{"stop_depth 0", "stop_video 0", "set_led 0 2", "close_device 0"}));
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 0);
    EXPECT_TRUE(log.contains(verbose("device 0 connection closed")));

    kinect.update();  // may take the second frame, completed before the end
    log.clear();
    kinect_sim::clearCalls();
    for (double t : {5.0, 10.0, 60.0}) updateAt(kinect, t);
    EXPECT_FALSE(kinect.isFrameNew());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(callCount("open_device 0"), 0);

    // close() on the ended object only forgets the device.
    kinect.close();
    EXPECT_EQ(kinect.getDeviceId(), -1);
    EXPECT_EQ(kinect.getSerial(), "");
    EXPECT_TRUE(kinect_sim::calls().empty());
}

}  // namespace
}  // namespace capture_test
