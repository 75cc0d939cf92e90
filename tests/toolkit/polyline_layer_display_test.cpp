// ofPolylineLayer in the real window: every pixel read back must be the one
// that drawing every polyline anew gives, over randomised scenes that grow the
// way strokes do, change colour, leave the window and switch to full screen.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ofGlfwWindow.h"
#include "ofGraphics.h"
#include "ofLog.h"
#include "ofPolylineLayer.h"

namespace {

const ofColor kGrey = ofColor::fromBytes(200, 200, 200);

// The window's pixels, bottom row first: blue, green, red, alpha (read as the
// window keeps them, which is fast).
struct Shot {
    int width = 0, height = 0;
    std::vector<unsigned char> bgra;
};

// Where two shots differ: how many pixels and the first (window coordinates, y down).
std::string difference(const Shot& got, const Shot& want) {
    if (got.width != want.width || got.height != want.height) {
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " against " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    }
    if (got.bgra == want.bgra) return "";
    size_t count = 0, first = 0;
    for (size_t i = 0; i < got.bgra.size(); i += 4) {
        if (got.bgra[i] != want.bgra[i] || got.bgra[i + 1] != want.bgra[i + 1] || got.bgra[i + 2] != want.bgra[i + 2] ||
            got.bgra[i + 3] != want.bgra[i + 3]) {
            if (count++ == 0) first = i / 4;
        }
    }
    if (count == 0) return "";
    std::ostringstream os;
    const size_t x = first % static_cast<size_t>(got.width), y = static_cast<size_t>(got.height) - 1 - first / got.width;
    const auto rgb = [first, &os](const Shot& s) -> std::ostream& {
        const unsigned char* p = &s.bgra[first * 4];
        return os << "(" << int(p[2]) << ", " << int(p[1]) << ", " << int(p[0]) << ")";
    };
    os << count << " pixels differ, the first at (" << x << ", " << y << "): ";
    rgb(got) << " against ";
    rgb(want);
    return os.str();
}

// What the application draws, in its order: the ring, the strokes over it, text over them.
struct Scene {
    ofColor background = kGrey;
    float ringX = 0, ringY = 0, ringWidth = 2;
    ofColor strokeColor;
    float lineWidth = 2;
    std::vector<ofPolyline> strokes;
};

class PolylineLayerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "DISPLAY is not set: no display to open a window on";
        std::string error;
        window_ = of::GlfwWindow::create(1600, 900, false, &error);
        ASSERT_TRUE(window_) << error;
        window_->show();
        ofResetGraphicsState();
        of::setCurrentRenderer(&window_->renderer());
        ASSERT_TRUE(window_->renderer().hasLayers()) << "llvmpipe's OpenGL 2.1 context has framebuffer objects";
    }
    void TearDown() override {
        layer_.reset();  // its layer goes while the renderer is current
        of::setCurrentRenderer(nullptr);
        ofResetGraphicsState();
    }

    // One frame of the scene, its strokes through the layer or each drawn
    // anew; read back and shown unless told not to.
    Shot frame(const Scene& s, bool throughLayer, bool read = true) {
        of::Renderer& r = window_->renderer();
        r.beginFrame(s.background, window_->getWidth(), window_->getHeight());
        ofNoFill();
        ofSetColor(255, 255, 255);
        ofSetLineWidth(s.ringWidth);
        ofSetCircleResolution(60);
        ofDrawEllipse(s.ringX, s.ringY, 30, 30);
        ofSetColor(s.strokeColor);
        ofSetLineWidth(s.lineWidth);
        if (throughLayer) {
            layer_->draw(s.strokes);
        } else {
            for (const ofPolyline& stroke : s.strokes) stroke.draw();
        }
        ofSetColor(255);
        ofDrawBitmapString("1600, 900", 10, static_cast<float>(window_->getHeight() - 10));
        r.endFrame();
        Shot shot{window_->getWidth(), window_->getHeight(), {}};
        if (read) {
            shot.bgra.resize(static_cast<size_t>(shot.width) * shot.height * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, shot.width, shot.height, GL_BGRA, GL_UNSIGNED_BYTE, shot.bgra.data());
            window_->swapBuffers();
            window_->pollEvents();
        }
        return shot;
    }

    // Draws the scene both ways and returns where they differ ("" when nowhere).
    std::string compare(const Scene& s) {
        const Shot cached = frame(s, true);
        const Shot anew = frame(s, false);
        return difference(cached, anew);
    }

    void toggleFullscreen() {
        window_->toggleFullscreen();
        window_->pollEvents();
    }

    std::unique_ptr<of::GlfwWindow> window_;
    std::unique_ptr<ofPolylineLayer> layer_ = std::make_unique<ofPolylineLayer>();
};

// A pen's path: mostly small steps (whole pixels, as the application records
// them, or fractions), some standing still, some jumps, some far outside the
// window.
class PenPath {
public:
    explicit PenPath(unsigned seed) : rng_(seed) {}
    ofVec3f next(int width, int height) {
        const int kind = pick(0, 99);
        if (kind < 10) {
        } else if (kind < 80) {
            x_ += static_cast<float>(pick(-6, 6));
            y_ += static_cast<float>(pick(-6, 6));
        } else if (kind < 95) {
            x_ = static_cast<float>(pick(-60, width + 60));
            y_ = static_cast<float>(pick(-60, height + 60));
        } else {
            x_ = static_cast<float>(pick(-4000, 4000));
            y_ = static_cast<float>(pick(-4000, 4000));
        }
        if (fractional_) return ofVec3f(x_ + frac(), y_ + frac(), 0);
        return ofVec3f(x_, y_, 0);
    }
    void newStroke(int width, int height) {
        x_ = static_cast<float>(pick(0, width));
        y_ = static_cast<float>(pick(0, height));
        fractional_ = pick(0, 3) == 0;
    }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    float frac() { return static_cast<float>(pick(0, 15)) / 16.0f; }
    std::mt19937 rng_;
    float x_ = 0, y_ = 0;
    bool fractional_ = false;
};

// Frame by frame as the application goes: one point per frame into the stroke
// being recorded, strokes closed and started (some empty, some of one point),
// several points at once, colours changed (one translucent), the background
// changed, the ring moved
// under a stroke, the line width changed, strokes removed, and a switch to
// full screen and back.
TEST_F(PolylineLayerWindow, RandomisedScenesGiveThePixelsOfDrawingEverythingAnew) {
    const ofColor palette[] = {ofColor::fromBytes(120, 80, 200), ofColor::fromBytes(254, 50, 51),
                               ofColor::fromBytes(50, 254, 99), ofColor::fromBytes(0, 0, 0)};
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        layer_ = std::make_unique<ofPolylineLayer>();
        PenPath pen(seed);
        Scene s;
        bool recording = false;
        size_t strokePixels = 0;
        for (int f = 0; f < 60; ++f) {
            const int w = window_->getWidth(), h = window_->getHeight();
            const int event = pen.pick(0, 99);
            std::string what = "grow";
            if (f == 25 || f == 40) {
                toggleFullscreen();
                what = "full screen";
            } else if (event < 8) {
                // The space bar: close the stroke, or start one.
                if (recording) {
                    s.strokes.back().close();
                    what = "close";
                } else {
                    s.strokes.emplace_back();
                    pen.newStroke(w, h);
                    what = "start";
                }
                recording = !recording;
            } else if (event < 11) {
                s.strokes.emplace_back();
                s.strokes.back().close();
                what = "empty closed stroke";
            } else if (event < 14) {
                s.strokes.emplace_back();
                pen.newStroke(w, h);
                s.strokes.back().addVertex(pen.next(w, h));
                if (pen.pick(0, 1)) s.strokes.back().close();
                what = "one-point stroke";
            } else if (event < 18) {
                s.strokeColor = palette[pen.pick(0, 3)];
                what = "colour";
            } else if (event < 20) {
                s.strokeColor = ofColor::fromBytes(200, 40, 40, 128);
                what = "translucent colour";
            } else if (event < 23 && !s.strokes.empty() && s.strokes.back().size() > 0) {
                const ofVec3f p = s.strokes.back().getVertices().back();
                s.ringX = p.x + static_cast<float>(pen.pick(-15, 15));
                s.ringY = p.y + static_cast<float>(pen.pick(-15, 15));
                s.ringWidth = recording ? 5.0f : 2.0f;
                what = "ring under a stroke";
            } else if (event < 25) {
                s.lineWidth = s.lineWidth == 2 ? 3.0f : 2.0f;
                what = "line width";
            } else if (event < 27 && !s.strokes.empty()) {
                s.strokes.erase(s.strokes.begin() + pen.pick(0, static_cast<int>(s.strokes.size()) - 1));
                recording = false;
                what = "stroke removed";
            } else if (event < 32 && recording) {
                for (int k = pen.pick(2, 300); k > 0; --k) s.strokes.back().addVertex(pen.next(w, h));
                what = "many points";
            } else if (event >= 97) {
                s.background = s.background == kGrey ? ofColor::fromBytes(10, 20, 30) : kGrey;
                what = "background";
            }
            if (s.strokeColor.a != 255 && what != "translucent colour") s.strokeColor = palette[0];
            if (recording && !s.strokes.empty()) s.strokes.back().addVertex(pen.next(w, h));
            // A long stroke already drawn when the scene starts.
            if (f == 0) {
                ofPolyline first;
                pen.newStroke(w, h);
                for (int k = 0; k < 5000; ++k) first.addVertex(pen.next(w, h));
                first.close();
                s.strokes.insert(s.strokes.begin(), std::move(first));
            }
            const Shot cached = frame(s, true);
            const Shot anew = frame(s, false);
            ASSERT_EQ(difference(cached, anew), "") << "frame " << f << " (" << what << ")";
            if (f % 10 != 9) continue;
            for (size_t i = 0; i < anew.bgra.size(); i += 4) {
                strokePixels += anew.bgra[i + 2] == s.strokeColor.r && anew.bgra[i + 1] == s.strokeColor.g &&
                                anew.bgra[i] == s.strokeColor.b;
            }
        }
        EXPECT_GT(strokePixels, 10000u) << "the scenes drew strokes";
    }
}

// A stroke that grows by one point per frame for many frames, closed at the end.
TEST_F(PolylineLayerWindow, StrokeGrowingOverManyFramesThenClosed) {
    PenPath pen(99);
    Scene s;
    s.strokeColor = ofColor::fromBytes(120, 80, 200);
    s.strokes.emplace_back();
    pen.newStroke(1600, 900);
    // Longer than the renderer holds a stroke's new points back (64 at the
    // start of a frame, 512 at its end) before it draws them into the layer.
    for (int f = 0; f < 700; ++f) {
        s.strokes.back().addVertex(pen.next(1600, 900));
        // The ring follows the pen, under the stroke.
        s.ringX = s.strokes.back().getVertices().back().x;
        s.ringY = s.strokes.back().getVertices().back().y;
        s.ringWidth = 5;
        if (f % 50 == 0 || (f >= 60 && f <= 70) || (f >= 505 && f <= 520)) {
            ASSERT_EQ(compare(s), "") << "frame " << f;
        } else {
            frame(s, true, false);
        }
    }
    s.strokes.back().close();
    s.ringWidth = 2;
    ASSERT_EQ(compare(s), "") << "closed";
}

// A new window has a new context, where the old layer is gone: the strokes
// are drawn into a new one.
TEST_F(PolylineLayerWindow, ANewContextGetsEveryStrokeAgain) {
    PenPath pen(7);
    Scene s;
    s.strokeColor = ofColor::fromBytes(120, 80, 200);
    s.strokes.emplace_back();
    pen.newStroke(1600, 900);
    for (int k = 0; k < 500; ++k) s.strokes.back().addVertex(pen.next(1600, 900));
    ASSERT_EQ(compare(s), "");
    window_.reset();
    of::setCurrentRenderer(nullptr);  // its renderer went with it (as the main loop does)
    std::string error;
    window_ = of::GlfwWindow::create(1600, 900, false, &error);
    ASSERT_TRUE(window_) << error;
    window_->show();
    of::setCurrentRenderer(&window_->renderer());
    s.strokes.back().addVertex(pen.next(1600, 900));
    ASSERT_EQ(compare(s), "");
}

// One-point and empty strokes, open or closed, draw nothing: every pixel is
// the scene's without them, through the layer and drawn anew.
TEST_F(PolylineLayerWindow, OnePointAndEmptyStrokesPutNoPixelOnScreen) {
    Scene bare;
    bare.ringX = 800;
    bare.ringY = 450;
    bare.strokeColor = ofColor::fromBytes(0, 0, 0);
    const Shot want = frame(bare, false);

    Scene s = bare;
    for (const ofVec3f p : {ofVec3f(800, 450, 0), ofVec3f(100.5f, 100.5f, 0), ofVec3f(0, 0, 0), ofVec3f(1599, 899, 0),
                            ofVec3f(300.25f, 700.75f, 0)}) {
        for (bool closed : {false, true}) {
            ofPolyline one;
            one.addVertex(p);
            if (closed) one.close();
            s.strokes.push_back(one);
        }
    }
    ofPolyline emptyOpen, emptyClosed;
    emptyClosed.close();
    s.strokes.push_back(emptyOpen);
    s.strokes.push_back(emptyClosed);
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(difference(frame(s, true), want), "") << "through the layer, frame " << f;
        EXPECT_EQ(difference(frame(s, false), want), "") << "drawn anew, frame " << f;
    }
}

}  // namespace
