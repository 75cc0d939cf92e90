// The libfreenect-level simulator's frames and event passes: content,
// buffers, fixed frames, waits, timed delivery, timestamps, and passes from
// two threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sim_support.h"

namespace sim_test {
namespace {

// Checks what the simulator's frames contain and how event passes hand them over. deliver queues
// frames and pass then runs the callbacks of a Stream, which keeps a copy of each frame and the
// address it was written to. Expected pixels are worked out again with irValue and depthValue from
// the frame number, which counts from 1 for each stream. The later tests look at waiting: a pass
// returns at its timeout or when a frame arrives, including one from another thread or from timed
// delivery.
TEST_F(SimTest, InfraredFramesHave480PatternRowsEightTailRowsAndThePenDisc) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    struct Case {
        int x, y, radius;
    };
    // Inside, on the edges and corners (clipped), in the tail rows' way, off the image.
    const std::vector<Case> pens = {{320, 240, 3}, {0, 0, 5},   {639, 479, 4}, {100, 478, 6},
                                    {700, 100, 80}, {50, 60, 0}, {-20, -20, 3}};
    // Has to go up once per delivered video frame, because the pattern depends on the frame
    // number.
    uint64_t k = 0;
    for (const Case& pen : pens) {
        SCOPED_TRACE(::testing::Message() << "pen " << pen.x << "," << pen.y << " r " << pen.radius);
        kinect_sim::setPen(pen.x, pen.y, pen.radius);
        kinect_sim::deliver(true, false);
        ASSERT_EQ(pass(ctx_), 0);
        ++k;
        ASSERT_EQ(s.videoFrames.size(), k);
        const auto& f = s.videoFrames.back();
        // Wrong pixels are counted and checked once per frame, so a broken frame gives one failure
        // and not up to 312320.
        int wrong = 0;
        for (int y = 0; y < kIrHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const int dx = x - pen.x, dy = y - pen.y;
                // The tail rows are tested before the disc, so the pen never shows there: the pen
                // at row 478 with radius 6 would reach row 484 but is cut after row 479. A radius
                // of 0 still lights the centre pixel, and the pen at x 700 with radius 80 shows
                // from column 620.
                unsigned char want = y >= kHeight ? kinect_sim::irTailValue
                                     : dx * dx + dy * dy <= pen.radius * pen.radius ? 255
                                                                                     : kinect_sim::irValue(k, x, y);
                if (f[static_cast<size_t>(y) * kWidth + x] != want) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    kinect_sim::penOff();
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx_), 0);
    const auto& quiet = s.videoFrames.back();
    // Only the first 480 rows are searched. The pattern stays below 255, so a single 255 there
    // would be a leftover of the pen.
    EXPECT_EQ(std::count(quiet.begin(), quiet.begin() + kWidth * kHeight, 255), 0);
}

TEST_F(SimTest, ThePatternNeverSaturatesAndChangesEveryRowFromFrameToFrame) {
    int rowsEqual = 0;
    for (uint64_t k = 1; k <= 300; ++k) {
        for (int y = 0; y < kHeight; ++y) {
            bool same = true;
            for (int x = 0; x < kWidth; ++x) {
                // The value 255 is kept for the pen, which is how a pen pixel can be told from the
                // background.
                ASSERT_LT(kinect_sim::irValue(k, x, y), 255);
                same = same && kinect_sim::irValue(k, x, y) == kinect_sim::irValue(k + 1, x, y);
            }
            // Adds 1 for a row that did not change at all. Over 300 frame pairs of 480 rows, that
            // is 144000 comparisons, none may be equal.
            rowsEqual += same;
        }
    }
    EXPECT_EQ(rowsEqual, 0);
    unsigned short lo = 65535, hi = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            lo = std::min(lo, kinect_sim::depthValue(1, x, y));
            hi = std::max(hi, kinect_sim::depthValue(1, x, y));
        }
    // Frame 1 alone must reach both ends of the depth range, so exact values are expected and not
    // just bounds.
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 10000);
}

TEST_F(SimTest, DepthAndColourFramesFollowTheirModes) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0, FREENECT_VIDEO_RGB));
    ASSERT_EQ(s.videoBytes, kRgbBytes);
    kinect_sim::setPen(10, 10, 2);
    kinect_sim::deliver();
    kinect_sim::deliver();
    // One pass hands over everything that is queued, here two frames of each stream.
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.depthFrames.size(), 2u);
    ASSERT_EQ(s.videoFrames.size(), 2u);
    EXPECT_EQ(kinect_sim::videoFramesDelivered(), 2u);
    EXPECT_EQ(kinect_sim::depthFramesDelivered(), 2u);
    for (uint64_t k = 1; k <= 2; ++k) {
        const auto& d = s.depthFrames[k - 1];
        const auto& v = s.videoFrames[k - 1];
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const size_t i = static_cast<size_t>(y) * kWidth + x;
                wrong += d[i] != kinect_sim::depthValue(k, x, y);
                const int dx = x - 10, dy = y - 10;
                // The pen set above has radius 2, so the limit for the squared distance is 4.
                const unsigned char want = dx * dx + dy * dy <= 4 ? 255 : kinect_sim::irValue(k, x, y);
                // The colour frame is grey: the three bytes of a pixel carry the same value as the
                // infrared pattern, and the pen is white.
                wrong += v[3 * i] != want || v[3 * i + 1] != want || v[3 * i + 2] != want;
            }
        EXPECT_EQ(wrong, 0) << "frame " << k;
    }
}

TEST_F(SimTest, EachFrameIsWrittenIntoTheBufferLastHandedOver) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    for (int i = 0; i < 4; ++i) kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.videoData.size(), 4u);
    // The Stream swaps between two buffers, so frames 1 to 4 must land in buffers 0, 1, 0, 1.
    // Writing to an earlier buffer would overwrite a frame the receiver may still be reading.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.videoData[i], s.video[i % 2].data()) << "frame " << i + 1;
    // Own buffer when none was handed over.
    freenect_set_video_buffer(s.dev, nullptr);
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.videoData.size(), 5u);
    EXPECT_NE(s.videoData[4], s.video[0].data());
    EXPECT_NE(s.videoData[4], s.video[1].data());
    // The frame number runs on across the change of buffer, so this is frame 5.
    EXPECT_EQ(s.videoFrames[4][0], kinect_sim::irValue(5, 0, 0));
}

TEST_F(SimTest, FixedFramesAreDeliveredByteForByte) {
    kinect_sim::addDevice(device("A"));
    std::vector<unsigned char> ir(kIrBytes);
    std::vector<unsigned short> depth(kDepthPixels);
    // The row term matters: 7 x 640 is 4480, which leaves 128 modulo 256, so without it rows two
    // apart would be identical and a shift by two rows would go unnoticed.
    for (size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<unsigned char>(i * 7 + i / 640);
    // Runs up to 11999, beyond the pattern's highest depth of 10000, so a clamped value would
    // show.
    for (size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<unsigned short>(i % 12000);
    kinect_sim::setIrFrame(ir);
    kinect_sim::setDepthFrame(depth);
    kinect_sim::setIrFrame(std::vector<unsigned char>(100));  // wrong size: refused, old one kept
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    kinect_sim::deliver();
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.videoFrames.size(), 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print the large vectors on a
    // failure.
    EXPECT_TRUE(s.videoFrames[0] == ir);
    EXPECT_TRUE(s.depthFrames[0] == depth);
    // An empty vector brings the pattern back. The fixed frame counted as frame 1, so the pattern
    // resumes with frame 2.
    kinect_sim::setIrFrame({});
    kinect_sim::deliver();
    ASSERT_EQ(pass(ctx_), 0);
    EXPECT_EQ(s.videoFrames[1][kWidth * 3 + 5], kinect_sim::irValue(2, 5, 3));
}

TEST_F(SimTest, APassWithNothingToDeliverSleepsUntilItsTimeout) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    // The counter runs on through the whole process, so only differences from this value are
    // meaningful.
    const uint64_t before = kinect_sim::eventWaits();
    EXPECT_EQ(pass(ctx_, 150000), 0);
    // One sleep (a spurious wake-up or two aside), not a spin.
    EXPECT_GE(kinect_sim::eventWaits() - before, 1u);
    EXPECT_LE(kinect_sim::eventWaits() - before, 3u);
    EXPECT_TRUE(s.videoFrames.empty());
    // A zero timeout handles what is pending and never sleeps.
    kinect_sim::deliver();
    EXPECT_EQ(pass(ctx_, 0), 0);
    EXPECT_EQ(s.videoFrames.size(), 1u);
    const uint64_t after = kinect_sim::eventWaits();
    EXPECT_EQ(pass(ctx_, 0), 0);
    EXPECT_EQ(kinect_sim::eventWaits(), after);
}

TEST_F(SimTest, AFrameDeliveredFromAnotherThreadEndsAWaitingPass) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    std::atomic<int> result{1};
    // A 30-second pass: it can only return with the frame if the delivery wakes it.
    std::thread capture([&] { result = pass(ctx_, 30 * 1000000L); });
    kinect_sim::deliver(true, false);
    ASSERT_TRUE(kinect_sim::waitForVideoFrames(1));
    // The join must come before videoFrames is read: the capture thread fills that vector without
    // a lock.
    capture.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(s.videoFrames.size(), 1u);
}

TEST_F(SimTest, TimedDeliveryStreamsBothStreamsUntilStopped) {
    kinect_sim::addDevice(device("A"));
    kinect_sim::setTimedDelivery(true, 200.0);
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    std::atomic<bool> run{true};
    std::thread capture([&] {
        while (run) pass(ctx_, 50000);
    });
    EXPECT_TRUE(kinect_sim::waitForVideoFrames(10));
    run = false;
    capture.join();
    ASSERT_GE(s.videoFrames.size(), 10u);
    // Frame i must carry pattern number i + 1, so a lost, repeated or reordered frame breaks the
    // match from that point on.
    for (size_t i = 0; i < s.videoFrames.size(); ++i)
        ASSERT_EQ(s.videoFrames[i][0], kinect_sim::irValue(i + 1, 0, 0)) << i;
    EXPECT_EQ(s.depthFrames.size(), s.videoFrames.size()) << "both streams tick together";
    freenect_stop_video(s.dev);
    freenect_stop_depth(s.dev);
    const size_t n = s.videoFrames.size();
    // At 200 Hz a frame is due every 5 ms, so this 20 ms pass would bring about four if the
    // streams still ran.
    EXPECT_EQ(pass(ctx_, 20000), 0);
    EXPECT_EQ(s.videoFrames.size(), n);
}

// A rate whose period the clock cannot represent overflowed the frame period
// in the event pass and then delivered frames as fast as the pass looped.
TEST_F(SimTest, ATimedRateTheClockCannotStepByIsRefused) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    // 1e-10 Hz means a period of 1e10 seconds, or 1e19 nanoseconds, more than a signed 64-bit
    // count can hold. 5000 Hz lies above the upper limit of 1000.
    for (double hz : {1e-10, 0.0, -30.0, 5000.0}) {
        SCOPED_TRACE(hz);
        testing::internal::CaptureStderr();
        kinect_sim::setTimedDelivery(true, hz);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kinect_sim: setTimedDelivery: rate must be from 0.001 to 1000 Hz\n");
        // A refused rate leaves timed delivery off, so the pass just waits out its 20 ms.
        EXPECT_EQ(pass(ctx_, 20000), 0);
        EXPECT_TRUE(s.videoFrames.empty()) << s.videoFrames.size() << " frames in a 20 ms pass";
    }
    kinect_sim::setTimedDelivery(true, 0.001);  // the slowest: a frame in 1000 s
    EXPECT_EQ(pass(ctx_, 20000), 0);
    EXPECT_TRUE(s.videoFrames.empty());
}

// Frames are stamped on the camera's 60 MHz clock, a period of the world's
// rate apart: on demand at the default 30 Hz, and timed at any rate.
TEST_F(SimTest, TimestampsStepByAFramePeriodOfTheRate) {
    kinect_sim::addDevice(device("A"));
    struct Case {
        bool timed;
        double hz;
        uint32_t ticksPerFrame;
    };
    const Case cases[] = {{false, 30.0, 2000000}, {true, 200.0, 300000}, {true, 25.0, 2400000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.timed ? "timed " : "on demand ") << c.hz << " Hz");
        if (c.timed) kinect_sim::setTimedDelivery(true, c.hz);
        Stream s;
        ASSERT_TRUE(s.start(ctx_, 0));
        while (s.videoTimestamps.size() < 3) {
            if (!c.timed) kinect_sim::deliver(true, false);
            ASSERT_EQ(pass(ctx_, 1000000), 0);
        }
        for (size_t i = 1; i < s.videoTimestamps.size(); ++i)
            EXPECT_EQ(s.videoTimestamps[i] - s.videoTimestamps[i - 1], c.ticksPerFrame) << i;
        freenect_stop_video(s.dev);
        freenect_stop_depth(s.dev);
        freenect_close_device(s.dev);
        kinect_sim::setTimedDelivery(false);
    }
}

// What the callbacks of the two-thread test below see: how many run at once.
struct Turns {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    std::function<void(int call)> during;  // runs inside each callback
};
Turns* turns = nullptr;

void countTurn(freenect_device*, void*, uint32_t) {
    if (turns->inside.fetch_add(1) != 0) ++turns->overlaps;
    const int call = ++turns->calls;
    if (turns->during) turns->during(call);
    turns->inside.fetch_sub(1);
}

class SimTurns : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        turns = &turns_;
    }
    void TearDown() override {
        turns = nullptr;
        SimTest::TearDown();
    }
    Turns turns_;
};

// As libusb lets one thread handle events and the others wait (under the real
// libfreenect), a pass started while another runs its callbacks waits for it
// to end, then returns, leaving what came meanwhile to the next pass: no
// callback ever runs beside another.
TEST_F(SimTurns, APassStartedDuringAnotherWaitsForItsEnd) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    freenect_set_video_callback(s.dev, countTurn);
    std::thread other;
    std::atomic<int> otherResult{1};
    bool otherWaited = false;
    turns_.during = [&](int call) {
        if (call != 1) return;
        // A frame for the other thread's pass, which it would take at once
        // if nothing held it back.
        const uint64_t waits = kinect_sim::eventWaits();
        kinect_sim::deliver(true, false);
        other = std::thread([&] { otherResult = pass(ctx_, 30 * 1000000L); });
        const auto limit = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(kinect_sim::kWaitLimitSeconds);
        while (!(otherWaited = kinect_sim::eventWaits() > waits) && turns_.overlaps == 0 &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx_, 0), 0);
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_TRUE(otherWaited);
    EXPECT_EQ(turns_.overlaps.load(), 0);
    EXPECT_EQ(otherResult.load(), 0);
    EXPECT_EQ(turns_.calls.load(), 1) << "the waiting pass ran no callback";
    ASSERT_EQ(pass(ctx_, 0), 0);
    EXPECT_EQ(turns_.calls.load(), 2) << "the frame waited for the next pass";
}

TEST_F(SimTest, WaitsForCallsAndFramesEndOnTheirTimeout) {
    // Nothing is streaming and no device is opened here, so these two waits can only end by their
    // timeout and must then report false.
    EXPECT_FALSE(kinect_sim::waitForVideoFrames(1, 0.01));
    EXPECT_FALSE(kinect_sim::waitForCall("open_device 0", 0.01));
    EXPECT_TRUE(kinect_sim::waitForCall("init", 0.01)) << "already recorded";
}

}  // namespace
}  // namespace sim_test
