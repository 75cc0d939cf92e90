// The capture layer on the real libfreenect on the emulated bus: what the
// application gets from each model, the stall watch, an unplug, two cameras.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "capture_support.h"
#include "usb_support.h"

namespace capture_test {
namespace {

using kinect_sim::Model;

constexpr int kWidth = kinect_sim::kWidth;
constexpr int kHeight = kinect_sim::kHeight;

class CaptureOverUsb : public CaptureTest {
protected:
    // The newer models' firmware where libfreenect looks for it, so their LED works.
    void SetUp() override {
        // The base fixture is set up first and, in TearDown, taken down first, so the firmware
        // folder and the variable naming it are still there while the base cleans up.
        CaptureTest::SetUp();
        // The process id keeps test processes that run side by side out of each other's folder.
        fwDir_ = std::filesystem::path(::testing::TempDir()) / ("usbfw_" + std::to_string(::getpid()));
        std::filesystem::create_directories(fwDir_);
        // One image serves every test here, whichever model it opens. The unnamed stream is closed
        // at the end of its statement, so the file is complete before a device is opened.
        const auto fw = usb_test::firmwareImage(Model::Kinect1473);
        std::ofstream(fwDir_ / "audios.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(fw.data()), static_cast<std::streamsize>(fw.size()));
        // The 1 replaces a value already set in the environment. TearDown unsets the variable and
        // does not put such a value back.
        setenv("LIBFREENECT_FIRMWARE_PATH", fwDir_.c_str(), 1);
    }
    void TearDown() override {
        CaptureTest::TearDown();
        unsetenv("LIBFREENECT_FIRMWARE_PATH");
        std::filesystem::remove_all(fwDir_);
    }
    // Keeps the first kHeight rows, since libfreenect's infrared frame is taller than the image
    // the application gets. The frame must hold at least kWidth * kHeight bytes.
    static std::vector<unsigned char> top(const std::vector<unsigned char>& frame) {
        return std::vector<unsigned char>(frame.begin(), frame.begin() + static_cast<long>(kWidth) * kHeight);
    }
    // size() counts values over all channels, so an image with more than one channel would differ
    // in length from top() and fail the comparison.
    static std::vector<unsigned char> pixels(const ofPixels& p) {
        return std::vector<unsigned char>(p.getData(), p.getData() + p.size());
    }
    std::filesystem::path fwDir_;
};

TEST_F(CaptureOverUsb, TheApplicationGetsEachModelsInfraredAndRegisteredDepth) {
    for (Model model : {Model::Kinect1414, Model::Kinect1473, Model::KinectForWindows}) {
        SCOPED_TRACE(kinect_sim::modelName(model));
        kinect_sim::reset();
        log.clear();
        kinect_sim::addDevice(usb_test::device("A00362A04934047A", model));
        kinect_sim::setDepthFrame(std::vector<unsigned short>(static_cast<size_t>(kWidth) * kHeight, 2000));
        {
            // The inner scope destroys kinect before the shutdown calls are checked below; nothing
            // here calls close().
            ofxKinect kinect;
            kinect.setRegistration(true);
            ASSERT_TRUE(kinect.init(true, true, true));
            ASSERT_TRUE(openStreaming(kinect));
            EXPECT_TRUE(log.contains(verbose("device 0 A00362A04934047A connection opened")));
            // The pen is set before the frame is delivered, and irFrame() below gets the same 200,
            // 100, 3 to build the expected picture.
            kinect_sim::setPen(200, 100, 3);
            kinect_sim::deliver();
            ASSERT_TRUE(waitUntil([&] { return kinect_sim::depthFramesDelivered() >= 1; }));
            // Each poll runs update() and compares all the bytes, so a frame that is new but
            // incomplete does not end the wait.
            ASSERT_TRUE(waitUntil([&] {
                kinect.update();
                return kinect.isFrameNew() && pixels(kinect.getPixels()) == top(usb_test::irFrame(1, 200, 100, 3));
            })) << "the infrared frame never reached the application whole";
            // The wall, registered: nearly every pixel at one distance near 2 m.
            const ofFloatPixels& mm = kinect.getDistancePixels();
            // Depth can arrive in a later update than infrared, hence a second wait. It watches
            // the pixel at row 240, column 320, which stays 0 until a distance is there.
            ASSERT_TRUE(waitUntil([&] {
                kinect.update();
                return mm.getData()[240 * kWidth + 320] > 0.0f;
            }));
            const float wall = mm.getData()[240 * kWidth + 320];
            EXPECT_NEAR(wall, 2000.0f, 30.0f);
            // Counts exact matches with the middle pixel. At 640 x 480 more than 640 * 450 =
            // 288000 of the 307200 pixels must agree, leaving room for edge pixels that
            // registration does not fill.
            EXPECT_GT(std::count(mm.getData(), mm.getData() + mm.size(), wall), kWidth * (kHeight - 30));
            EXPECT_TRUE(callCount("set_led 0 1") >= 1) << "LED green at the capture thread's start";
        }
        EXPECT_EQ(callsFrom("stop_depth 0"),
                  (std::vector<std::string>{"stop_depth 0", "stop_video 0", "set_led 0 2", "close_device 0"}));
        // The context is static and outlives kinect, so it is cleared before the next model takes
        // the bus.
        ofxKinect::kinectContext.clear();
    }
}

TEST_F(CaptureOverUsb, ASilentDeviceIsClosedAndReopenedAfterTwoSeconds) {
    kinect_sim::DeviceSetup silent = usb_test::device("A", Model::Kinect1473);
    silent.silent = true;
    kinect_sim::addDevice(silent);
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    // Only the toolkit clock moves, so the two seconds pass without a real wait.
    clock.set(2.25);
    kinect.update();
    EXPECT_EQ(log.count("isn't delivering data, reconnecting tries: 1"), 1);
    // The calls were not cleared after the first open, so the second open_device and start_video
    // are the retry's.
    EXPECT_TRUE(waitForCall("open_device 0", 2));
    EXPECT_TRUE(waitForCall("start_video 0", 2));
    kinect.close();
}

TEST_F(CaptureOverUsb, AnUnplugEndsTheCaptureThreadAndNothingReconnects) {
    kinect_sim::addDevice(usb_test::device("A", Model::KinectForWindows));
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    kinect_sim::deliver();
    ASSERT_TRUE(updateUntilNew(kinect));
    kinect_sim::unplug(0);
    // The capture thread notices the unplug by itself, so the test polls for its closing message.
    ASSERT_TRUE(waitUntil([&] { return log.contains(verbose("device 0 connection closed")); }));
    EXPECT_TRUE(waitForCall("close_device 0"));
    kinect.update();  // takes a frame handed over before the unplug, if one was left
    // Well past the two-second limit, so a stall watch still running would log a retry here. This
    // second update also finds no frame left, which makes isFrameNew() false.
    clock.set(10.0);
    kinect.update();
    EXPECT_FALSE(log.contains("reconnecting"));
    EXPECT_FALSE(kinect.isFrameNew());
    kinect.close();
}

// Two cameras listed, of two models, opened one after the other (one capture
// object streams at a time, ofxKinect.h): the smaller serial comes first, and
// each camera streams to its object.
TEST_F(CaptureOverUsb, TwoCamerasOpenInSerialOrderAndEachStreams) {
    // B is added first and gets id 0, A gets id 1. Sorted by serial, A is at position 0 and B at
    // position 1, so position and id differ for both cameras.
    kinect_sim::addDevice(usb_test::device("B00000000000000B"));
    kinect_sim::addDevice(usb_test::device("A00000000000000A", Model::Kinect1473));
    ofxKinect first, second;
    ASSERT_TRUE(first.init(true, true, true));
    ASSERT_TRUE(second.init(true, true, true));
    ASSERT_TRUE(openStreaming(first));
    EXPECT_EQ(first.getDeviceId(), 1) << "A sorts first";
    EXPECT_EQ(first.getSerial(), "A00000000000000A");
    kinect_sim::deliver();
    EXPECT_TRUE(updateUntilNew(first));
    first.close();
    // Position 1 of the sorted list: camera B.
    ASSERT_TRUE(openStreaming(second, 1));
    EXPECT_EQ(second.getDeviceId(), 0);
    EXPECT_EQ(second.getSerial(), "B00000000000000B");
    kinect_sim::deliver();
    EXPECT_TRUE(updateUntilNew(second));
    second.close();
}

}  // namespace
}  // namespace capture_test
