// The capture stream: modes, frame hand-over, the depth images, and the
// operations refused while the capture thread runs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_support.h"

namespace capture_test {
namespace {

using kinect_sim::kHeight;
using kinect_sim::kIrHeight;
using kinect_sim::kWidth;

// The tests here work on one simulated camera. A test delivers a frame, the capture thread hands
// it over, and update() takes it into the images the getters return. Expected images are computed
// from the frame's number, which counts from 1 for each stream separately, so a match proves which
// frame arrived as well as that it arrived whole.
class Stream : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        addDevices({device("A00000000000000A")});
    }

    // The infrared image frame k of the simulated device shows (top 480 rows).
    static std::vector<unsigned char> irImage(uint64_t k) {
        std::vector<unsigned char> img(static_cast<size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) img[static_cast<size_t>(y) * kWidth + x] = kinect_sim::irValue(k, x, y);
        }
        return img;
    }
    // Values are in the same row-by-row order as the distance image, so the two can be compared
    // index by index.
    static std::vector<unsigned short> depthImage(uint64_t k) {
        std::vector<unsigned short> img(static_cast<size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) img[static_cast<size_t>(y) * kWidth + x] = kinect_sim::depthValue(k, x, y);
        }
        return img;
    }
    // Copies the pixels, so an image saved before a later update() can still be compared after it.
    static std::vector<unsigned char> pixels(const ofPixels& p) {
        return std::vector<unsigned char>(p.getData(), p.getData() + p.size());
    }
    // Delivers one frame of the chosen streams and waits until the capture
    // thread has handed each over.
    static void deliverAndWait(bool video, bool depth) {
        // Both counts are read before the delivery. Read afterwards, they could already include
        // the new frame, and the wait would then be for one more that never comes.
        const uint64_t videoBefore = kinect_sim::videoFramesDelivered();
        const uint64_t depthBefore = kinect_sim::depthFramesDelivered();
        kinect_sim::deliver(video, depth);
        // A stream that was not asked for adds 0 to its target, so its half of the condition holds
        // at once. A failed ASSERT here leaves this helper alone; the calling test runs on and
        // fails at its own checks.
        ASSERT_TRUE(waitUntil([&] {
            return kinect_sim::videoFramesDelivered() >= videoBefore + (video ? 1 : 0) &&
                   kinect_sim::depthFramesDelivered() >= depthBefore + (depth ? 1 : 0);
        }));
    }
};

TEST_F(Stream, ConstructionLogsItsLine) {
    ofxKinect kinect;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{verbose(" creating ofxKinect")}));
}

// One open with given settings and the simulator calls it must cause, in order. Without video the
// list ends at start_depth, though the video mode is still set.
struct ModeCase {
    bool infrared, registration, video;
    std::vector<std::string> threadCalls;  // from the LED on to the streams started
};

TEST_F(Stream, TheCaptureThreadSetsItsModesThenStartsTheStreams) {
    // The last number of set_video_mode is 2 for infrared and 0 for colour; that of set_depth_mode
    // is 4 with registration and 5 without. The third case has infrared without registration,
    // which shows that the two are chosen independently.
    const ModeCase cases[] = {
        {true, true, true, {"set_led 0 1", "set_video_mode 0 2", "set_depth_mode 0 4", "start_depth 0", "start_video 0"}},
        {false, false, true, {"set_led 0 1", "set_video_mode 0 0", "set_depth_mode 0 5", "start_depth 0", "start_video 0"}},
        {true, false, false, {"set_led 0 1", "set_video_mode 0 2", "set_depth_mode 0 5", "start_depth 0"}},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(std::string(c.infrared ? "infrared" : "colour") + (c.registration ? " registered" : "") +
                     (c.video ? "" : " depth only"));
        kinect_sim::clearCalls();
        log.clear();
        {
            // The object lives in this inner block because its destructor has to run before the
            // checks below it: the stop calls and the closing log line come from there.
            ofxKinect kinect;
            kinect.setRegistration(c.registration);
            ASSERT_TRUE(kinect.init(c.infrared, c.video, true));
            EXPECT_EQ(kinect.getPixelFormat(), c.infrared ? OF_PIXELS_GRAY : OF_PIXELS_RGB);
            ASSERT_TRUE(openStreaming(kinect, -1, c.video));
            std::vector<std::string> calls = callsFrom("set_led 0 1");
            // Cuts off calls made after the expected ones. The min keeps a list that is too short
            // as it is, where a plain resize would pad it with empty strings and blur the failure
            // message.
            calls.resize(std::min(calls.size(), c.threadCalls.size()));
            EXPECT_EQ(calls, c.threadCalls);
            EXPECT_TRUE(log.contains(verbose("device 0 A00000000000000A connection opened")));
        }
        // Leaving: both streams stopped (video also when never started), LED red, device closed.
        std::vector<std::string> tail = callsFrom("stop_depth 0");
        // The whole remainder is compared, so a further call after close_device would fail too.
        EXPECT_EQ(tail, (std::vector<std::string>{"stop_depth 0", "stop_video 0", "set_led 0 2", "close_device 0"}));
        EXPECT_TRUE(log.contains(verbose("device 0 connection closed")));
    }
}

// Grey is accepted in both modes, RGB in colour mode alone. The refused request at the end must
// leave the format grey.
TEST_F(Stream, PixelFormatQueriesFollowTheMode) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(false, true, false));
    EXPECT_TRUE(kinect.setPixelFormat(OF_PIXELS_GRAY));
    EXPECT_TRUE(kinect.setPixelFormat(OF_PIXELS_RGB));
    EXPECT_FALSE(kinect.setPixelFormat(OF_PIXELS_UNKNOWN));
    ASSERT_TRUE(kinect.init(true, true, false));
    EXPECT_TRUE(kinect.setPixelFormat(OF_PIXELS_GRAY));
    EXPECT_FALSE(kinect.setPixelFormat(OF_PIXELS_RGB));
    EXPECT_EQ(kinect.getPixelFormat(), OF_PIXELS_GRAY);
}

// Colour first, then infrared: infrared geometry, and the context started once.
TEST_F(Stream, InitTwiceEndsInInfraredAndStartsTheContextOnce) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(false, true, true));
    // Three channels now and one after the second init() show that the images were really
    // allocated anew.
    EXPECT_EQ(kinect.getPixels().getNumChannels(), 3u);
    ASSERT_TRUE(kinect.init(true, true, true));
    // The log and the calls are not cleared between the two inits, so a count of 1 covers both.
    EXPECT_EQ(log.count("context inited"), 1);
    EXPECT_EQ(log.count("1 device found"), 1);
    EXPECT_EQ(callCount("init"), 1);
    const ofPixels& video = kinect.getPixels();
    EXPECT_EQ(video.getWidth(), 640u);
    EXPECT_EQ(video.getHeight(), 480u);
    EXPECT_EQ(video.getNumChannels(), 1u);
    EXPECT_EQ(kinect.getDepthPixels().size(), 640u * 480u);
    EXPECT_EQ(kinect.getDistancePixels().size(), 640u * 480u);
    EXPECT_EQ(kinect.getDepthTexture().getWidth(), 640.0f);
    EXPECT_TRUE(kinect.getTexture().isAllocated());

    // The next frame fits the new geometry.
    ASSERT_TRUE(openStreaming(kinect));
    deliverAndWait(true, true);
    ASSERT_TRUE(updateUntilNew(kinect));
    EXPECT_EQ(pixels(kinect.getPixels()), irImage(1));
}

TEST_F(Stream, InfraredReachesTheApplicationAsItsTop480RowsByteForByte) {
    // A frame whose bottom 8 rows are a value absent from the top rows.
    std::vector<unsigned char> frame(static_cast<size_t>(kWidth) * kIrHeight, kinect_sim::irTailValue);
    std::vector<unsigned char> top(static_cast<size_t>(kWidth) * kHeight);
    // Values stay below 200, and each row starts 81 further on than the one above, modulo 200:
    // pixel 0 is 0, pixel 640 is (4480 + 1) % 200 = 81. An image shifted by a row or a pixel would
    // therefore not match.
    for (size_t i = 0; i < top.size(); ++i) top[i] = frame[i] = static_cast<unsigned char>((i * 7 + i / 640) % 200);
    kinect_sim::setIrFrame(frame);

    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    deliverAndWait(true, false);
    ASSERT_TRUE(updateUntilNew(kinect));
    EXPECT_EQ(pixels(kinect.getPixels()), top);
    EXPECT_EQ(kinect.getPixels().getHeight(), 480u);
    // One frame taken means one upload; updates that found nothing must not add to it.
    EXPECT_EQ(kinect.getTexture().getUploadCount(), 1u);
}

TEST_F(Stream, ColourFramesAreHandedOverWhole) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(false, true, false));
    ASSERT_TRUE(openStreaming(kinect));
    deliverAndWait(true, false);
    ASSERT_TRUE(updateUntilNew(kinect));
    const ofPixels& video = kinect.getPixels();
    EXPECT_EQ(video.getNumChannels(), 3u);
    EXPECT_EQ(video.getHeight(), 480u);
    EXPECT_EQ(video.size(), 640u * 480u * 3u);
}

TEST_F(Stream, FrameFlagsFollowWhatEachUpdateTook) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));

    deliverAndWait(true, true);
    ASSERT_TRUE(updateUntilNew(kinect));
    const std::vector<unsigned char> firstVideo = pixels(kinect.getPixels());
    EXPECT_EQ(firstVideo, irImage(1));

    // A second update with nothing new.
    kinect.update();
    EXPECT_FALSE(kinect.isFrameNew());

    // Depth only: a new frame, the video image as before.
    deliverAndWait(false, true);
    // One plain update() is enough here, because deliverAndWait() has already seen the hand-over.
    kinect.update();
    EXPECT_TRUE(kinect.isFrameNew());
    EXPECT_EQ(pixels(kinect.getPixels()), firstVideo);
    const ofFloatPixels& distance = kinect.getDistancePixels();
    // Depth has been delivered twice and video once, so the depth image is number 2 while the
    // video image is still number 1.
    const std::vector<unsigned short> depth = depthImage(2);
    bool same = true;
    // Stops at the first difference and reports once, not once for each of 307200 pixels.
    for (size_t i = 0; i < depth.size() && same; ++i) same = distance[i] == static_cast<float>(depth[i]);
    EXPECT_TRUE(same) << "distance image is not depth frame 2";
    kinect.update();
    EXPECT_FALSE(kinect.isFrameNew());
}

// Two frames completed before one update: the second is taken, whole.
TEST_F(Stream, TheNewestOfTwoFramesIsTakenUntorn) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, false));
    ASSERT_TRUE(openStreaming(kinect));
    deliverAndWait(true, false);
    deliverAndWait(true, false);
    kinect.update();
    ASSERT_TRUE(kinect.isFrameNew());
    // Frame 1 is passed over. The second update() below shows that it was not queued for later
    // either.
    EXPECT_EQ(pixels(kinect.getPixels()), irImage(2));
    kinect.update();
    EXPECT_FALSE(kinect.isFrameNew());
}

// Under a steady stream every image taken is exactly one frame, and no older
// than the image before (the same one when only a depth frame was new).
TEST_F(Stream, ImagesTakenWhileFramesFlowAreNeverMixed) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, false));
    ASSERT_TRUE(openStreaming(kinect));
    // From here the simulator delivers by itself, so hand-overs race with the update() calls
    // below.
    kinect_sim::setTimedDelivery(true, 500.0);
    std::map<uint64_t, std::vector<unsigned char>> frames;
    // Expected images are costly to build and are kept by number. Adding to a std::map leaves
    // references to its other entries valid, so returning one is sound.
    auto frame = [&](uint64_t k) -> const std::vector<unsigned char>& {
        auto it = frames.find(k);
        if (it == frames.end()) it = frames.emplace(k, irImage(k)).first;
        return it->second;
    };
    uint64_t lastSeen = 0;
    int taken = 0;
    const bool enough = waitUntil(
        [&] {
        kinect.update();
        if (!kinect.isFrameNew()) return false;
        // Read after update(), so that the count cannot lag far behind the image just taken.
        const uint64_t newest = kinect_sim::videoFramesDelivered();
        const std::vector<unsigned char> got = pixels(kinect.getPixels());
        // A few probe pixels rule most candidates out before a full comparison.
        auto probesMatch = [&](uint64_t j) {
            // The sixteen points are spread over the image by wrapping: p = 6 gives x = 1038 % 640
            // = 398 and y = 534 % 480 = 54.
            for (int p = 0; p < 16; ++p) {
                const int x = (p * 173) % kWidth, y = (p * 89) % kHeight;
                if (got[static_cast<size_t>(y) * kWidth + x] != kinect_sim::irValue(j, x, y)) return false;
            }
            return true;
        };
        uint64_t match = 0;
        // At least 1, for two reasons: frames count from 1, which leaves 0 free to mean no match,
        // and the unsigned j below then stops at 0 instead of wrapping round. With 5 seen last and
        // a count of 7, the candidates are 8, 7, 6 and 5; an older image matches none of them and
        // fails.
        const uint64_t oldest = lastSeen > 0 ? lastSeen : 1;
        // The simulator counts a frame once its callback has returned, so the
        // frame it is counting now may already be in hand.
        for (uint64_t j = newest + 1; j >= oldest && match == 0; --j) {
            if (probesMatch(j) && got == frame(j)) match = j;
        }
        EXPECT_NE(match, 0u) << "image taken after frame " << newest << " is no single frame since " << lastSeen;
        // Returning true ends the wait at once after a failure, rather than repeating it until the
        // time limit.
        if (match == 0) return true;
        if (match == lastSeen) return false;  // only depth was new
        lastSeen = match;
        return ++taken >= 30;
        },
        30.0);
    kinect_sim::setTimedDelivery(false);
    EXPECT_TRUE(enough);
    // The early end after a mismatch also makes the wait succeed, so the count is checked as well.
    EXPECT_EQ(taken, 30);
}

TEST_F(Stream, DepthBecomesDistanceAndGreyForEverySixteenBitValue) {
    // Every 16-bit value once, then the listed edge values again.
    std::vector<unsigned short> frame(static_cast<size_t>(kWidth) * kHeight, 0);
    // Index and value are equal for the first 65536 pixels, so gray[e.mm] below is the pixel whose
    // depth is e.mm. The other 241664 pixels stay 0.
    for (size_t i = 0; i < 65536; ++i) frame[i] = static_cast<unsigned short>(i);
    kinect_sim::setDepthFrame(frame);

    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    kinect_sim::deliver(false, true);
    ASSERT_TRUE(updateUntilNew(kinect));

    const auto& table = kinect.getDepthToGrayTable();
    const ofPixels& gray = kinect.getDepthPixels();
    const ofFloatPixels& distance = kinect.getDistancePixels();
    for (size_t i = 0; i < frame.size(); ++i) {
        const unsigned v = frame[i];
        // The grey table is read at 10000 at most, so depth 65535 uses the entry for 10000. The
        // distance has no such limit and stays 65535.
        ASSERT_EQ(gray[i], table[v > 10000 ? 10000 : v]) << "depth " << v;
        ASSERT_EQ(distance[i], static_cast<float>(v)) << "depth " << v;
    }
    struct Edge {
        unsigned mm;
        unsigned char gray;
    };
    // Between 500 and 3987 the listed greys fit 255 * (4000 - mm) / 3500 with the fraction cut
    // off: 1000 gives 218.57 and so 218, 3986 gives 1.02 and so 1, 3987 gives 0.95 and so 0.
    // Nearer depths are full white, except 0, which is black.
    for (const Edge e : {Edge{0, 0}, Edge{1, 255}, Edge{500, 255}, Edge{501, 254}, Edge{1000, 218}, Edge{2250, 127},
                         Edge{3986, 1}, Edge{3987, 0}, Edge{10000, 0}, Edge{10001, 0}, Edge{65535, 0}}) {
        EXPECT_EQ(gray[e.mm], e.gray) << "depth " << e.mm;
        EXPECT_EQ(distance[e.mm], static_cast<float>(e.mm));
    }
    EXPECT_EQ(kinect.getDepthTexture().getUploadCount(), 1u);
}

TEST_F(Stream, OperationsRefusedWhileStreamingChangeNothing) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, true));
    ASSERT_TRUE(openStreaming(kinect));
    deliverAndWait(true, true);
    ASSERT_TRUE(updateUntilNew(kinect));
    const std::vector<unsigned char> before = pixels(kinect.getPixels());

    log.clear();
    // Asks for colour while infrared runs, so an init() that took effect would show in the pixel
    // format and the image checked below.
    EXPECT_FALSE(kinect.init(false, true, true));
    kinect.clear();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning("init(): do not call init while ofxKinect is running!"),
                                                     warning("clear(): do not call clear while ofxKinect is running!")}));
    EXPECT_TRUE(kinect.isConnected());
    EXPECT_EQ(kinect.getPixelFormat(), OF_PIXELS_GRAY);
    EXPECT_EQ(pixels(kinect.getPixels()), before);
    EXPECT_TRUE(kinect.getDepthTexture().isAllocated());

    // Still streaming afterwards.
    deliverAndWait(true, true);
    EXPECT_TRUE(updateUntilNew(kinect));
}

TEST_F(Stream, OpenWithoutASuccessfulInitIsRefused) {
    ofxKinect kinect;
    log.clear();
    EXPECT_FALSE(kinect.open());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning("open(): cannot open, init not called")}));
    // The refusal comes before the context is started, so the simulator has seen no init call.
    EXPECT_EQ(callCount("init"), 0);
    kinect.update();  // does nothing before init
    EXPECT_FALSE(kinect.isFrameNew());
}

TEST_F(Stream, ClearReleasesTheImagesAndAMissingTextureIsReported) {
    ofxKinect kinect;
    ASSERT_TRUE(kinect.init(true, true, false));
    log.clear();
    // The call is made for its warning alone. The last argument of init() was false, so no texture
    // exists, and the id is -1 because no device is open.
    kinect.getDepthTexture();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning("getDepthTexture(): device -1 depth texture not allocated")}));

    kinect.clear();
    EXPECT_FALSE(kinect.getPixels().isAllocated());
    EXPECT_FALSE(kinect.getDepthPixels().isAllocated());
    EXPECT_FALSE(kinect.getDistancePixels().isAllocated());
    EXPECT_FALSE(kinect.getTexture().isAllocated());
    log.clear();
    // Clearing also undoes init(): another one is needed before the next open.
    EXPECT_FALSE(kinect.open());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning("open(): cannot open, init not called")}));
}

TEST_F(Stream, MotorControlFollowsTheSerial) {
    // Removes the camera added by SetUp(), which would otherwise shift the positions used below.
    kinect_sim::reset();
    addDevices({device("0000000000000000"), device("B00000000000000B")});
    ofxKinect first, second;
    ASSERT_TRUE(first.init(true, true, false));
    ASSERT_TRUE(second.init(true, true, false));
    log.clear();
    ASSERT_TRUE(first.open(0));
    EXPECT_EQ(log.count(verbose("open(): device 0 does not have motor control")), 1);
    ASSERT_TRUE(second.open(1));
    // The log still holds the first open's line, so a total of 1 means the second open added none.
    EXPECT_EQ(log.count("does not have motor control"), 1);
}

}  // namespace
}  // namespace capture_test
