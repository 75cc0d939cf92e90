// Frames through the real libfreenect: infrared byte for byte, depth in
// millimetres and registered, colour, the frame clock on the wire, a consumer
// that falls behind (on the host's clock and, in real time, on the wall
// clock), and closing with transfers still in flight.
#include <algorithm>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "usb_support.h"

namespace usb_test {
namespace {

using kinect_sim::Model;

const Model kModels[] = {Model::Kinect1414, Model::Kinect1473, Model::KinectForWindows};

// libfreenect passes the packets' timestamp on: 60 MHz, 7500 ticks a microframe.
constexpr uint32_t kTicksPerMicroframe = 7500;
constexpr uint32_t kTicksPerFrameAt30Hz = 2000000;

// The k of a delivered infrared frame of the pattern: irValue(k, 0, 0) = 7k mod 251.
uint64_t patternFrame(const std::vector<unsigned char>& f) { return (36u * f[0]) % 251u; }

class UsbStream : public UsbTest {};

// What a host that falls behind loses on a real bus: the camera on the wall
// clock, as a real one.
class UsbRealTime : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        kinect_sim::setUsbClock(kinect_sim::UsbClock::Wall);
    }
};

TEST_F(UsbStream, InfraredReachesTheCallbackByteForByteOnEveryModel) {
    for (Model model : kModels) {
        SCOPED_TRACE(kinect_sim::modelName(model));
        kinect_sim::reset();
        kinect_sim::addDevice(device("A", model));
        init();
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0));
        ASSERT_TRUE(s.start());
        kinect_sim::setPen(320, 477, 5);  // reaching the last image rows, never the tail rows
        deliver(ctx_, true, false);
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 1; }));
        kinect_sim::penOff();
        deliver(ctx_, true, false);
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 2; }));
        EXPECT_TRUE(s.videoFrames[0] == irFrame(1, 320, 477, 5));
        EXPECT_TRUE(s.videoFrames[1] == irFrame(2));
        // A fixed frame, every value from 0 to 255 in it.
        std::vector<unsigned char> fixed(kIrBytes);
        for (size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<unsigned char>(i * 7 + i / 640);
        kinect_sim::setIrFrame(fixed);
        deliver(ctx_, true, false);
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 3; }));
        EXPECT_TRUE(s.videoFrames[2] == fixed);
        freenect_stop_depth(s.dev);
        freenect_stop_video(s.dev);
        freenect_close_device(s.dev);
        freenect_shutdown(ctx_);
        ctx_ = nullptr;
    }
}

// A wall at one distance: in millimetres every pixel reads it (to the
// camera's resolution there); registered, the image moves down a row and
// sideways by the same amount in every row, leaving no reading behind.
TEST_F(UsbStream, AFlatWallReadsAsOneDistanceInMillimetresAndRegistered) {
    kinect_sim::addDevice(device("A"));
    kinect_sim::setDepthFrame(std::vector<unsigned short>(kDepthPixels, 1500));
    init();
    freenect_set_log_level(ctx_, FREENECT_LOG_INFO);
    for (freenect_depth_format format : {FREENECT_DEPTH_MM, FREENECT_DEPTH_REGISTERED}) {
        SCOPED_TRACE(format);
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0, FREENECT_VIDEO_IR_8BIT, format));
        ASSERT_TRUE(s.start(false, true));
        deliver(ctx_, false, true);
        ASSERT_TRUE(pump(ctx_, [&] { return s.depthFrames.size() == 1; }));
        const auto& d = s.depthFrames[0];
        const unsigned short wall = *std::max_element(d.begin(), d.end());
        EXPECT_NEAR(wall, 1500, 15);
        if (format == FREENECT_DEPTH_MM) {
            EXPECT_EQ(std::count(d.begin(), d.end(), wall), static_cast<long>(kDepthPixels));
        } else {
            EXPECT_EQ(std::count(d.begin(), d.begin() + kWidth, 0), kWidth) << "row 0 has no reading";
            const auto row = [&](int y) { return d.begin() + static_cast<long>(y) * kWidth; };
            const long shift = std::find(row(1), row(2), wall) - row(1);
            EXPECT_GT(shift, 0);
            EXPECT_LT(shift, 20);
            for (int y = 1; y < kHeight; ++y) {
                ASSERT_EQ(std::count(row(y), row(y) + shift, 0), shift) << "row " << y;
                ASSERT_EQ(std::count(row(y) + shift, row(y + 1), wall), kWidth - shift) << "row " << y;
            }
        }
        freenect_stop_depth(s.dev);
        freenect_close_device(s.dev);
    }
    // The endpoint's 1920-byte slots, as on real units; the packets in them stay 1760 bytes.
    EXPECT_EQ(log_.count("[Stream 70] Negotiated packet size 1920"), 2) << log_.text();
    EXPECT_FALSE(log_.contains("data bytes")) << log_.text();
}

// libfreenect's mirror flags write the camera's flip registers (depth 0x17,
// colour 0x47), and the camera flips those images left to right. The flag
// for video writes the colour image's register in infrared mode too, which
// leaves infrared as it is (its own register, 0x48, is the one libfreenect
// clears when it starts infrared).
TEST_F(UsbStream, TheMirrorFlagsFlipDepthAndColourLeftToRight) {
    kinect_sim::addDevice(device("A", Model::Kinect1473));
    std::vector<unsigned short> ramp(kDepthPixels);  // 1000 mm at the left, 1639 mm at the right
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<unsigned short>(1000 + i % kWidth);
    kinect_sim::setDepthFrame(ramp);
    std::vector<unsigned char> halves(kIrBytes);  // dark left half, bright right half
    for (size_t i = 0; i < halves.size(); ++i) halves[i] = i % kWidth < kWidth / 2 ? 40 : 200;
    kinect_sim::setIrFrame(halves);
    init();
    struct Case {
        freenect_video_format video;
        bool mirrored;  // after FREENECT_MIRROR_VIDEO
    };
    for (const Case c : {Case{FREENECT_VIDEO_RGB, true}, Case{FREENECT_VIDEO_IR_8BIT, false}}) {
        SCOPED_TRACE(c.video);
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0, c.video, FREENECT_DEPTH_MM));
        ASSERT_TRUE(s.start());
        const size_t channels = c.video == FREENECT_VIDEO_RGB ? 3 : 1;
        const auto left = [&](size_t f) { return s.videoFrames[f][channels * (100 * kWidth + 10)]; };
        const auto leftDepth = [&](size_t f) { return s.depthFrames[f][100 * kWidth + 10]; };
        const auto rightDepth = [&](size_t f) { return s.depthFrames[f][100 * kWidth + kWidth - 11]; };
        deliver(ctx_);
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 1 && s.depthFrames.size() == 1; }));
        EXPECT_EQ(left(0), 40);
        EXPECT_LT(leftDepth(0), rightDepth(0));
        ASSERT_EQ(freenect_set_flag(s.dev, FREENECT_MIRROR_VIDEO, FREENECT_ON), 0);
        ASSERT_EQ(freenect_set_flag(s.dev, FREENECT_MIRROR_DEPTH, FREENECT_ON), 0);
        deliver(ctx_);
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 2 && s.depthFrames.size() == 2; }));
        EXPECT_EQ(left(1), c.mirrored ? 200 : 40);
        EXPECT_EQ(leftDepth(1), rightDepth(0));
        EXPECT_EQ(rightDepth(1), leftDepth(0));
        freenect_stop_depth(s.dev);
        freenect_stop_video(s.dev);
        freenect_close_device(s.dev);
    }
}

// Near mode is the Kinect for Windows' own: there the camera takes
// libfreenect's registers for it and reads surfaces from 0.4 m instead of
// 0.8 m on; libfreenect refuses it for the other models.
TEST_F(UsbStream, NearModeOnTheKinectForWindowsReadsNearerSurfaces) {
    kinect_sim::addDevice(device("A", Model::KinectForWindows));
    kinect_sim::addDevice(device("B"));
    kinect_sim::setDepthFrame(std::vector<unsigned short>(kDepthPixels, 600));
    init();
    Stream s;
    ASSERT_TRUE(s.open(ctx_, 0, FREENECT_VIDEO_IR_8BIT, FREENECT_DEPTH_MM));
    ASSERT_TRUE(s.start(false, true));
    const auto wall = [&] { return *std::max_element(s.depthFrames.back().begin(), s.depthFrames.back().end()); };
    struct Step {
        freenect_flag_value nearMode;
        bool reads;
    };
    for (const Step step : {Step{FREENECT_OFF, false}, Step{FREENECT_ON, true}, Step{FREENECT_OFF, false}}) {
        SCOPED_TRACE(step.nearMode);
        ASSERT_EQ(freenect_set_flag(s.dev, FREENECT_NEAR_MODE, step.nearMode), 0);
        const size_t before = s.depthFrames.size();
        deliver(ctx_, false, true);
        ASSERT_TRUE(pump(ctx_, [&] { return s.depthFrames.size() == before + 1; }));
        if (step.reads)
            EXPECT_NEAR(wall(), 600, 10);
        else
            EXPECT_EQ(wall(), 0) << "nearer than 0.8 m: no reading";
    }
    freenect_stop_depth(s.dev);
    freenect_close_device(s.dev);
    freenect_device* old = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &old, 1), 0);
    EXPECT_LT(freenect_set_flag(old, FREENECT_NEAR_MODE, FREENECT_ON), 0);
    EXPECT_TRUE(log_.contains("Near mode is only supported by K4W")) << log_.text();
    freenect_close_device(old);
}

TEST_F(UsbStream, ColourIsTheCamerasBayerImageDemosaiced) {
    kinect_sim::addDevice(device("A", Model::Kinect1473));
    std::vector<unsigned char> grey(kIrBytes, 100);
    kinect_sim::setIrFrame(grey);
    init();
    Stream s;
    ASSERT_TRUE(s.open(ctx_, 0, FREENECT_VIDEO_RGB));
    ASSERT_TRUE(s.start(true, false));
    deliver(ctx_, true, false);
    ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 1; }));
    ASSERT_EQ(s.videoFrames[0].size(), static_cast<size_t>(kWidth) * kHeight * 3);
    EXPECT_EQ(std::count(s.videoFrames[0].begin(), s.videoFrames[0].end(), 100),
              static_cast<long>(s.videoFrames[0].size()));
    freenect_stop_video(s.dev);
    freenect_close_device(s.dev);
}

// Frames start on the camera's clock: at 30 Hz every 266 2/3 microframes; a
// rate faster than its packets can go out sends them back to back. (On the
// host's clock no frame is lost however slow the passes, so each step is one
// period.)
TEST_F(UsbStream, FramesStartOnTheCamerasClock) {
    struct Case {
        double hz;
        uint32_t ticks;  // from one frame's start to the next
        uint32_t tolerance;
    };
    const Case cases[] = {
        {30.0, kTicksPerFrameAt30Hz, kTicksPerMicroframe},
        {1000.0, 205 * kTicksPerMicroframe, 0},  // 205 packets for an infrared frame
    };
    kinect_sim::addDevice(device("A"));
    init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        kinect_sim::setTimedDelivery(true, c.hz);
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0));
        ASSERT_TRUE(s.start(true, false));
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() >= 8; }));
        for (size_t i = 1; i < s.videoTimestamps.size(); ++i) {
            const uint32_t step = s.videoTimestamps[i] - s.videoTimestamps[i - 1];
            EXPECT_LE(step > c.ticks ? step - c.ticks : c.ticks - step, c.tolerance)
                << "frame " << i << " step " << step;
        }
        freenect_stop_video(s.dev);
        freenect_close_device(s.dev);
    }
}

// On the host's clock the camera waits for a consumer that stalls: every
// frame arrives, whole and in order, one period after the one before.
TEST_F(UsbStream, OnTheHostsClockAConsumerThatStallsLosesNothing) {
    kinect_sim::addDevice(device("A"));
    kinect_sim::setTimedDelivery(true, 30.0);
    init();
    freenect_set_log_level(ctx_, FREENECT_LOG_INFO);  // where libfreenect tells of lost packets
    Stream s;
    s.afterVideo = [](size_t frames) {
        if (frames % 10 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    ASSERT_TRUE(s.open(ctx_, 0));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() >= 20; }));
    freenect_stop_depth(s.dev);
    freenect_stop_video(s.dev);
    freenect_close_device(s.dev);
    for (size_t i = 0; i < s.videoFrames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(s.videoFrames[i] == irFrame(i + 1)) << "frame " << patternFrame(s.videoFrames[i]);
        if (i > 0) {
            const uint32_t step = s.videoTimestamps[i] - s.videoTimestamps[i - 1];
            EXPECT_LE(step > kTicksPerFrameAt30Hz ? step - kTicksPerFrameAt30Hz : kTicksPerFrameAt30Hz - step,
                      kTicksPerMicroframe);
        }
    }
    EXPECT_FALSE(log_.contains("Lost")) << log_.text();
}

// The capture thread of a real program falls behind now and then: the
// packets of microframes no transfer was queued for are lost, libfreenect
// resynchronises at the next frame start, and the frames keep coming whole.
TEST_F(UsbRealTime, AConsumerThatStallsLosesFramesAndLibfreenectResynchronises) {
    if (kSlowHost) GTEST_SKIP() << "this build's event passes are slower than any host's";
    kinect_sim::addDevice(device("A"));
    kinect_sim::setTimedDelivery(true, 30.0);
    init();
    Stream s;
    s.afterVideo = [](size_t frames) {
        if (frames % 10 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    ASSERT_TRUE(s.open(ctx_, 0));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() >= 40; }));
    freenect_stop_depth(s.dev);
    freenect_stop_video(s.dev);
    freenect_close_device(s.dev);
    int gaps = 0;
    for (size_t i = 1; i < s.videoTimestamps.size(); ++i)
        gaps += s.videoTimestamps[i] - s.videoTimestamps[i - 1] > kTicksPerFrameAt30Hz * 3 / 2;
    EXPECT_GE(gaps, 3) << "each stall of 60 ms loses a frame or two";
    int whole = 0;
    for (const auto& f : s.videoFrames) whole += f == irFrame(patternFrame(f));
    // libfreenect counts packets modulo 256 and may take a long loss for a
    // short one now and then; nearly every frame is whole.
    EXPECT_GE(whole, 36) << whole << " of " << s.videoFrames.size() << " frames whole";
}

TEST_F(UsbStream, AStreamStartedAgainCountsItsFramesAfresh) {
    kinect_sim::addDevice(device("A", Model::KinectForWindows));
    init();
    Stream s;
    ASSERT_TRUE(s.open(ctx_, 0));
    ASSERT_TRUE(s.start(true, false));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        deliver(ctx_, true, false);
        deliver(ctx_, true, false);
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 2; }));
        EXPECT_TRUE(s.videoFrames[0] == irFrame(1));
        EXPECT_TRUE(s.videoFrames[1] == irFrame(2));
        EXPECT_EQ(freenect_stop_video(s.dev), 0);
        s.videoFrames.clear();
        ASSERT_EQ(freenect_start_video(s.dev), 0);
    }
    freenect_stop_video(s.dev);
    freenect_close_device(s.dev);
}

// libfreenect's teardown stops only one of two running streams: closing a
// device that still streams both leaves the other's transfers in flight
// when the camera's handle is closed. The emulator drops them, says so, and
// the context shuts down cleanly.
TEST_F(UsbStream, ClosingWithTransfersInFlightDropsThemAndNothingBreaks) {
    kinect_sim::addDevice(device("A"));
    kinect_sim::setTimedDelivery(true, 30.0);
    init();
    Stream s;
    ASSERT_TRUE(s.open(ctx_, 0));
    {
#if defined(__SANITIZE_ADDRESS__)
        // libfreenect never frees the stream it forgets to stop: its leak, not ours.
        __lsan::ScopedDisabler libfreenectLeaks;
#endif
        ASSERT_TRUE(s.start());
    }
    ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() >= 2; }));
    testing::internal::CaptureStderr();
    EXPECT_EQ(freenect_close_device(s.dev), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("transfers still in flight on the handle; dropped without callbacks"), std::string::npos)
        << said;
    timeval tv{0, 50000};
    EXPECT_EQ(freenect_process_events_timeout(ctx_, &tv), 0);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
}

}  // namespace
}  // namespace usb_test
