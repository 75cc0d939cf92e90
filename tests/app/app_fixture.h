#pragma once
// The application object driven frame by frame: a headless 1600 x 900 window
// on the recording renderer, the simulated Kinect behind the capture object,
// and a clock that stands still (so the capture object never sees a stall).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "ofApp.h"
#include "ofClock.h"
#include "ofHeadlessWindow.h"
#include "ofMainLoop.h"
#include "ofRecordingRenderer.h"

namespace app_test {

using of::RecordedCall;
using Frame = std::vector<RecordedCall>;

struct TextAt {
    std::string text;
    float x, y;
    ofColor color;
};

// The calls of one kind in a recorded frame, in call order.
std::vector<RecordedCall> callsOf(const Frame& frame, RecordedCall::Kind kind);
std::vector<TextAt> textsOf(const Frame& frame);
// The text drawn at exactly (x, y); "" when none.
std::string textAt(const Frame& frame, float x, float y);

class AppTest : public ::testing::Test {
protected:
    // Set before SetUp runs (in the derived constructor) to start without a device.
    bool withDevice = true;
    unsigned seed = 12345;

    void SetUp() override;
    void TearDown() override;

    // One pass of the loop: pending keys, then update and draw.
    void step(int frames = 1);
    // The capture thread hands over one new frame; the next step makes it current.
    void handOver();
    // Pen at camera pixel (x, y) as a single saturated pixel, in the next handed-over frame.
    void penAt(int x, int y) { kinect_sim::setPen(x, y, 0); }
    // Hands over a frame and runs the two frames after which it has been
    // scanned: the first makes it current, the second copies it in and scans it.
    void frameScanned();

    // Bypasses the camera: a zero working image of the window's size with one
    // saturated pixel at the camera position that maps to window pixel
    // (penX, penY). Stays put while no device delivers frames.
    void placePen(int penX, int penY);

    void press(int key) { window.pressKey(key); }
    Frame lastFrame() const { return renderer.lastFrame(); }
    RecordedCall ring() const;
    std::vector<RecordedCall> strokesDrawn() const { return callsOf(lastFrame(), RecordedCall::Polyline); }

    of::ManualClock clock{0.0};
    std::ostringstream log;
    of::RecordingRenderer renderer;
    of::HeadlessWindow window{renderer, 1600, 900, 1920, 1080};
    of::MainLoop loop{window};
    ofApp* app = nullptr;  // owned by the loop
};

class NoDeviceAppTest : public AppTest {
protected:
    NoDeviceAppTest() { withDevice = false; }
};

}  // namespace app_test
