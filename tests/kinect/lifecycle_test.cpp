// Closing and destruction, and a long run of open/stream/close cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_support.h"

namespace capture_test {
namespace {

// Runs ofxKinect objects against the simulated bus through init, open, streaming and close, then
// checks the recorded driver calls, the log and the count of open devices. The fixture plugs in
// one device before each test, so that device is number 0 in the call record and one added later
// is number 1. A frame has to be delivered before updateUntilNew can see one, and a test that
// compares exact calls empties the record just before the step it examines.
class Lifecycle : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        addDevices({device("A00000000000000A")});
    }
};

TEST_F(Lifecycle, CloseOnAClosedObjectOnlyResetsItsState) {
    ofxKinect kinect;
    kinect.close();  // never initialised
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    kinect_sim::deliver();
    ASSERT_TRUE(updateUntilNew(kinect));
    kinect.close();
    EXPECT_FALSE(kinect.isConnected());
    EXPECT_EQ(kinect.getDeviceId(), -1);
    EXPECT_EQ(kinect.getSerial(), "");
    EXPECT_FALSE(kinect.isFrameNew());

    // The first close has already left its calls and its log line, so both records are emptied and
    // anything found below comes from the second close.
    kinect_sim::clearCalls();
    log.clear();
    kinect.close();
    EXPECT_TRUE(kinect_sim::calls().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(kinect.getPixels().isAllocated());  // images stay until clear

    // And it opens again.
    ASSERT_TRUE(openStreaming(kinect));
    kinect_sim::deliver();
    EXPECT_TRUE(updateUntilNew(kinect));
}

TEST_F(Lifecycle, DestroyingAStreamingObjectStopsClosesAndUnregisters) {
    auto kinect = std::make_unique<ofxKinect>();
    ASSERT_TRUE(kinect->init(true, true, true));
    ASSERT_TRUE(openStreaming(*kinect));
    kinect_sim::deliver();
    ASSERT_TRUE(updateUntilNew(*kinect));
    kinect_sim::setTimedDelivery(true, 200.0);  // frames keep coming while it goes
    kinect_sim::clearCalls();
    log.clear();

    kinect.reset();

    std::vector<std::string> calls = kinect_sim::calls();
    // Both streams must stop before the LED command and the close, and the comparison fixes that
    // order. The LED value 2 is LED_RED.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop_depth 0", "stop_video 0", "set_led 0 2", "close_device 0"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{verbose("device 0 connection closed")}));
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 0);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
}

// The context's exit path: closeAll closes every streaming object.
TEST_F(Lifecycle, CloseAllStopsEveryStream) {
    kinect_sim::addDevice(device("B00000000000000B"));
    ofxKinect first, second;
    for (ofxKinect* k : {&first, &second}) {
        ASSERT_TRUE(k->init(true, true, false));
        ASSERT_TRUE(openStreaming(*k));
    }
    kinect_sim::clearCalls();
    ofxKinect::kinectContext.closeAll();
    EXPECT_FALSE(first.isConnected());
    EXPECT_FALSE(second.isConnected());
    // The calls are counted per device, so the test does not depend on which device closeAll takes
    // first.
    EXPECT_EQ(callCount("set_led 0 2"), 1);
    EXPECT_EQ(callCount("set_led 1 2"), 1);
    EXPECT_EQ(callCount("close_device 0"), 1);
    EXPECT_EQ(callCount("close_device 1"), 1);
    EXPECT_EQ(ofxKinect::kinectContext.numConnected(), 0);
}

// Open, stream, close a thousand times with frames flowing all the while.
TEST_F(Lifecycle, SoakOpenStreamClose) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    std::atomic<bool> feeding{true};
    // The feeder also runs while the device is closed, so deliveries can fall at any point of an
    // open or close.
    std::thread feeder([&] {
        while (feeding.load()) {
            kinect_sim::deliver();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const int cycles = 1000;
    int streamed = 0;
    for (int i = 0; i < cycles; ++i) {
        // Failures leave the loop by break. An ASSERT would return from the test with the feeder
        // still joinable, and destroying a joinable std::thread ends the process.
        if (!kinect.open()) break;
        if (!updateUntilNew(kinect)) break;
        kinect.close();
        if (kinect.isConnected() || ofxKinect::kinectContext.numConnected() != 0) break;
        ++streamed;
    }
    feeding.store(false);
    feeder.join();
    // A cycle that broke off is not counted, so this one comparison reports a failure of any check
    // in the loop.
    EXPECT_EQ(streamed, cycles);
    EXPECT_EQ(callCount("open_device 0"), cycles);
    EXPECT_EQ(callCount("close_device 0"), cycles);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
    EXPECT_EQ(log.count("connection opened"), cycles);
    EXPECT_EQ(log.count("connection closed"), cycles);
}

}  // namespace
}  // namespace capture_test
