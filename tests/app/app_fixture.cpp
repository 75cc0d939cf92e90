/*
 * Runs the application against simulated hardware and turns what it drew into values a test can
 * compare. Set-up installs the clock, the log streams, the simulator and the random seed before
 * the application exists, then hands the application to the loop, which deletes it at tear-down. A
 * test moves the pen in the simulator or in the working image, steps the loop and reads the last
 * recorded frame through the query functions. Camera frames cross a capture thread, so one is
 * delivered and waited for before the loop steps.
 */
#include "app_fixture.h"

#include <chrono>

#include "ofLog.h"
#include "ofUtils.h"

namespace app_test {

std::vector<RecordedCall> callsOf(const Frame& frame, RecordedCall::Kind kind) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : frame)
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::vector<TextAt> textsOf(const Frame& frame) {
    std::vector<TextAt> out;
    for (const RecordedCall& c : callsOf(frame, RecordedCall::Text)) out.push_back({c.text, c.x, c.y, c.style.color});
    return out;
}

std::string textAt(const Frame& frame, float x, float y) {
    for (const TextAt& t : textsOf(frame))
        if (t.x == x && t.y == y) return t.text;
    return "";
}

void AppTest::SetUp() {
    of::setClock(&clock);
    ofSetLogStreams(&log, &log);
    kinect_sim::reset();
    if (withDevice) kinect_sim::addDevice({});
    ofSeedRandom(seed);
    app = new ofApp();
    loop.setup(app);
    if (withDevice) {
        // The capture thread starts the streams; frames are queued only for streaming devices.
        const auto streaming = [] {
            for (const std::string& c : kinect_sim::calls())
                if (c == "start_video 0") return true;
            return false;
        };
        // Real time is used because the application's clock stands still and could not end this
        // wait.
        const auto limit = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(kinect_sim::kWaitLimitSeconds);
        while (!streaming() && std::chrono::steady_clock::now() < limit) ofSleepMillis(1);
        ASSERT_TRUE(streaming()) << "the capture thread never started the video stream";
    }
}

void AppTest::TearDown() {
    loop.finish();  // deletes the app: the capture object closes its device last
    ofxKinect::kinectContext.closeAll();
    ofxKinect::kinectContext.clear();
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
    // The streams and the clock are fixture members, so the global pointers to them are cleared
    // before the fixture is destroyed.
    ofSetLogStreams(nullptr, nullptr);
    ofSetLogLevel(OF_LOG_NOTICE);
    of::setClock(nullptr);
    kinect_sim::reset();
}

void AppTest::step(int frames) {
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(loop.step());
}

void AppTest::handOver() {
    // Read before delivering: a later count could already include this frame, and the wait would
    // then ask for one more.
    const uint64_t before = kinect_sim::videoFramesDelivered();
    kinect_sim::deliver(true, false);
    ASSERT_TRUE(kinect_sim::waitForVideoFrames(before + 1)) << "the capture thread took no frame";
}

void AppTest::frameScanned() {
    handOver();
    step(2);
}

void AppTest::placePen(int penX, int penY) {
    // An image size and a pixel in it whose mapping is the wanted window pixel
    // (not every window pixel is the image of a pixel of a same-size image).
    struct Source {
        int size = -1, at = -1;
    };
    // Tries image sizes from the window's own upwards, and in each the integer estimate and its
    // two neighbours, because single-precision mapping with truncation can land one off. Target
    // 800 of 1600 matches at once: size 1600, pixel 800.
    const auto source = [](int target, int windowSize) {
        for (int size = windowSize; size < 4 * windowSize; ++size) {
            const int guess = static_cast<int>(static_cast<long long>(target) * size / windowSize);
            for (int s = guess - 1; s <= guess + 1; ++s)
                if (s >= 0 && s < size &&
                    static_cast<int>(ofMap(float(s), 0, float(size), 0, float(windowSize))) == target)
                    return Source{size, s};
        }
        return Source{};
    };
    const Source x = source(penX, ofGetWidth()), y = source(penY, ofGetHeight());
    ASSERT_GE(x.at, 0) << "no image column maps to " << penX;
    ASSERT_GE(y.at, 0) << "no image row maps to " << penY;
    app->grayImage.allocate(x.size, y.size);
    app->grayImage.getPixels().set(0);
    app->grayImage.getPixels()[static_cast<size_t>(y.at) * x.size + x.at] = 255;
}

RecordedCall AppTest::ring() const {
    // Expects rather than asserts, since a fatal assertion cannot be used in a function that
    // returns a value.
    const std::vector<RecordedCall> e = callsOf(lastFrame(), RecordedCall::Ellipse);
    EXPECT_EQ(e.size(), 1u);
    return e.empty() ? RecordedCall{} : e.front();
}

}  // namespace app_test
