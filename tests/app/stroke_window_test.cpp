// The application's strokes in the real window, read back: a stroke switched
// off after one frame of drawing (one point) puts no pixel on screen, and one
// of two points does (so the comparison can see a stroke at all).
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "ofApp.h"
#include "ofClock.h"
#include "ofGlfwWindow.h"
#include "ofLog.h"
#include "ofMainLoop.h"

namespace {

// The window's pixels as the last frame showed them, read after the frame
// ended (the renderer may hold back some of a frame's drawing until then).
// The software renderer's swap copies the back buffer out and keeps it.
std::vector<unsigned char> shownPixels() {
    std::vector<unsigned char> pixels(static_cast<size_t>(ofGetWidth()) * ofGetHeight() * 4, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, ofGetWidth(), ofGetHeight(), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

size_t pixelsDiffering(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size()) return a.size() + b.size();
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2] || a[i + 3] != b[i + 3];
    }
    return n;
}

class StrokeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "DISPLAY is not set: no display to open a window on";
        std::string error;
        window_ = of::GlfwWindow::create(1600, 900, false, &error);
        ASSERT_TRUE(window_) << error;
        of::setClock(&clock_);
        ofSetLogStreams(&log_, &log_);
        kinect_sim::reset();  // no device: the pen stays where it is put
        loop_ = std::make_unique<of::MainLoop>(*window_);
        app_ = new ofApp;
        loop_->setup(app_);
        // Corners spanning the window, and the spot that maps to its centre.
        app_->topRight = {1600, 0};
        app_->bottomRight = {1600, 900};
        app_->bottomLeft = {0, 900};
        app_->spotX = 320;
        app_->spotY = 240;
        step(2);
        ASSERT_EQ(app_->cursorX, 800);
        ASSERT_EQ(app_->cursorY, 450);
    }
    void TearDown() override {
        if (!loop_) return;
        loop_->finish();
        loop_.reset();
        ofxKinect::kinectContext.closeAll();
        ofxKinect::kinectContext.clear();
        ofSetLogStreams(nullptr, nullptr);
        ofSetLogLevel(OF_LOG_NOTICE);
        of::setClock(nullptr);
    }
    void step(int frames = 1) {
        for (int i = 0; i < frames; ++i) ASSERT_TRUE(loop_->step());
    }
    void press(int key) { loop_->onKey(key); }

    of::ManualClock clock_{0.0};
    std::ostringstream log_;
    std::unique_ptr<of::GlfwWindow> window_;
    std::unique_ptr<of::MainLoop> loop_;
    ofApp* app_ = nullptr;  // owned by the loop
};

TEST_F(StrokeWindow, OnePointStrokeDrawsNothingTwoPointsDo) {
    press(' ');
    step();  // the one point
    press(' ');
    step(2);
    ASSERT_EQ(app_->strokes.size(), 1u);
    ASSERT_EQ(app_->strokes[0].size(), 1u);
    ASSERT_TRUE(app_->strokes[0].isClosed());
    const std::vector<unsigned char> withStroke = shownPixels();

    app_->strokes.clear();
    step();
    EXPECT_EQ(pixelsDiffering(withStroke, shownPixels()), 0u)
        << "every pixel is the one of the same frame without the stroke";

    // A stroke with a second point, 40 pixels to the right of the first.
    press(' ');
    app_->spotX = 336;
    step(2);
    press(' ');
    step();
    ASSERT_EQ(app_->strokes.back().size(), 2u);
    const std::vector<unsigned char> twoPoints = shownPixels();
    app_->strokes.clear();
    step();
    EXPECT_GT(pixelsDiffering(twoPoints, shownPixels()), 40u) << "a stroke of two points shows";
}

}  // namespace
