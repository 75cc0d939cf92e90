/*
 * Keeps one shared style and background colour. The draw calls pass the style to the current
 * renderer, so a setting affects later draws until it is changed or reset. With no current
 * renderer a draw does nothing.
 */
#include "ofGraphics.h"

#include <algorithm>

namespace {

// The drawing state; main thread only.
struct GraphicsState {
    ofStyle style;
    ofColor background = ofColor::fromBytes(60, 60, 60, 255);
};

GraphicsState& gs() {
    static GraphicsState s;
    return s;
}

// Clamps before narrowing: 300 becomes 255, where the cast alone would wrap it to 44.
unsigned char channel(int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); }

}  // namespace

void ofSetColor(int r, int g, int b) { ofSetColor(r, g, b, 255); }
void ofSetColor(int r, int g, int b, int a) {
    gs().style.color = ofColor::fromBytes(channel(r), channel(g), channel(b), channel(a));
}
void ofSetColor(int gray) { ofSetColor(gray, gray, gray, 255); }
void ofSetColor(const ofColor& color) { gs().style.color = color; }

void ofFill() { gs().style.fill = true; }
void ofNoFill() { gs().style.fill = false; }
void ofSetLineWidth(float width) { gs().style.lineWidth = width; }
void ofSetCircleResolution(int resolution) { gs().style.circleResolution = resolution; }

void ofDrawEllipse(float x, float y, float width, float height) {
    if (of::Renderer* r = of::currentRenderer()) r->drawEllipse(x, y, width, height, gs().style);
}

void ofDrawBitmapString(const std::string& text, float x, float y, float z) {
    if (text.empty()) return;
    if (of::Renderer* r = of::currentRenderer()) r->drawBitmapString(text, x, y, z, gs().style);
}

void ofSetBackgroundColor(int r, int g, int b, int a) {
    gs().background = ofColor::fromBytes(channel(r), channel(g), channel(b), channel(a));
}
void ofSetBackgroundColor(const ofColor& color) { gs().background = color; }
ofColor ofGetBackgroundColor() { return gs().background; }

// The reference is to the live state, so later setters show through it; copy it to keep a style.
const ofStyle& ofGetStyle() { return gs().style; }

// Puts back the defaults, the 60, 60, 60 background included.
void ofResetGraphicsState() { gs() = GraphicsState{}; }
