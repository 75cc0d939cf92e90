#include "ofApp.h"

#include "penScan.h"

namespace {

// Key codes the application handles; everything else is ignored.
constexpr int kKeySpace = 32;
constexpr int kKeyPalette1 = 49;
constexpr int kKeyPalette5 = 53;
constexpr int kKeyBottomRight = 'c';
constexpr int kKeyTopRight = 'e';
constexpr int kKeyFullscreen = 'f';
constexpr int kKeyTopLeft = 'q';
constexpr int kKeyBottomLeft = 'z';

constexpr int kIdleLineWidth = 2;
constexpr int kDrawingLineWidth = 5;

// Read-outs are anchored to the bottom edge: y is the window height minus an offset.
float fromBottom(int offset) { return static_cast<float>(ofGetHeight() - offset); }

}  // namespace

void ofApp::setup() {
    ofSetBackgroundColor(200, 200, 200, 255);
    ofSetLogLevel(OF_LOG_VERBOSE);

    kinect.setRegistration(true);
    kinect.init(true, true, true);
    kinect.open(-1);

    threshold = 254;
    // Fresh storage is zero: no spot until the first frame arrives.
    grayImage.allocate(640, 480);
    ofSetFrameRate(60);

    cursorX = 0;
    cursorY = 0;
    drawing = false;
    penX = 0;
    penY = 0;
    spotX = 0;
    spotY = 0;
    cursorLineWidth = kIdleLineWidth;

    // Fifteen draws in order: entry 0's red, green, blue first.
    for (ofColor& entry : palette) {
        const float r = ofRandom(50, 255);
        const float g = ofRandom(50, 255);
        const float b = ofRandom(50, 255);
        entry = ofColor(r, g, b, ofColor::limit());
    }
}

void ofApp::update() {
    // The capture object's own update runs at the start of draw, so this copies
    // the frame the previous draw made current.
    if (kinect.isFrameNew()) {
        grayImage.setFromPixels(kinect.getPixels());
    }
}

void ofApp::draw() {
    // 1. Make the newest captured frame current (scanned in the next frame).
    kinect.update();

    // 2. Pen spot: the first saturated pixel, kept when none is seen.
    const int w = static_cast<int>(grayImage.getWidth());
    const int h = static_cast<int>(grayImage.getHeight());
    const PenSpot spot = scanPenSpot(grayImage.getPixels().getData(), w, h, threshold);
    if (spot.found) {
        spotX = spot.x;
        spotY = spot.y;
    }
    penX = static_cast<int>(ofMap(static_cast<float>(spotX), 0.0f, static_cast<float>(w), 0.0f,
                                  static_cast<float>(ofGetWidth()), false));
    penY = static_cast<int>(ofMap(static_cast<float>(spotY), 0.0f, static_cast<float>(h), 0.0f,
                                  static_cast<float>(ofGetHeight()), false));

    // 3. Cursor ring at last frame's calibrated position.
    ofNoFill();
    ofSetColor(255, 255, 255);
    ofSetLineWidth(static_cast<float>(cursorLineWidth));
    ofSetCircleResolution(60);
    ofDrawEllipse(static_cast<float>(cursorX), static_cast<float>(cursorY), 30, 30);

    // 4. Every stroke in the one stroke colour (what is already drawn is kept off screen).
    ofSetColor(strokeColor);
    ofSetLineWidth(2);
    strokeLayer.draw(strokes);

    // 5. Record after drawing: a point shows from the next frame on.
    if (drawing) {
        strokes.back().addVertex(static_cast<float>(cursorX), static_cast<float>(cursorY), 0.0f);
    }

    // 6. Calibration bounds: each side the average of its two corners.
    const int left = (topLeft.x + bottomLeft.x) / 2;
    const int top = (topLeft.y + topRight.y) / 2;
    const int right = (topRight.x + bottomRight.x) / 2;
    const int bottom = (bottomRight.y + bottomLeft.y) / 2;

    // 7. Bounds read-outs.
    ofSetColor(255);
    ofDrawBitmapString(ofToString(left), 100, fromBottom(10), 0);
    ofDrawBitmapString(ofToString(right), 100, fromBottom(25), 0);
    ofDrawBitmapString(ofToString(top), 100, fromBottom(40), 0);
    ofDrawBitmapString(ofToString(bottom), 100, fromBottom(55), 0);

    // 8. Calibrated position, used by the cursor and the stroke of the next frame.
    cursorX = static_cast<int>(ofMap(static_cast<float>(penX), static_cast<float>(left), static_cast<float>(right),
                                     0.0f, static_cast<float>(ofGetWidth()), false));
    cursorY = static_cast<int>(ofMap(static_cast<float>(penY), static_cast<float>(top), static_cast<float>(bottom),
                                     0.0f, static_cast<float>(ofGetHeight()), false));

    // 9. Corner read-outs: one row per corner, x then y.
    ofDrawBitmapString(ofToString(topLeft.x), 10, fromBottom(10), 0);
    ofDrawBitmapString(ofToString(topLeft.y), 50, fromBottom(10), 0);
    ofDrawBitmapString(ofToString(topRight.x), 10, fromBottom(25), 0);
    ofDrawBitmapString(ofToString(topRight.y), 50, fromBottom(25), 0);
    ofDrawBitmapString(ofToString(bottomRight.x), 10, fromBottom(40), 0);
    ofDrawBitmapString(ofToString(bottomRight.y), 50, fromBottom(40), 0);
    ofDrawBitmapString(ofToString(bottomLeft.x), 10, fromBottom(55), 0);
    ofDrawBitmapString(ofToString(bottomLeft.y), 50, fromBottom(55), 0);

    // 10. Palette read-outs, each in its own colour.
    for (int i = 0; i < 5; ++i) {
        ofSetColor(palette[i]);
        ofDrawBitmapString(ofToString(palette[i]), static_cast<float>(300 + 200 * i), fromBottom(20), 0);
    }
}

void ofApp::keyPressed(int key) {
    if (key == kKeySpace) {
        if (drawing) {
            drawing = false;
            cursorLineWidth = kIdleLineWidth;
            strokes.back().close();
        } else {
            drawing = true;
            cursorLineWidth = kDrawingLineWidth;
            strokes.emplace_back();
        }
    } else if (key >= kKeyPalette1 && key <= kKeyPalette5) {
        strokeColor = palette[key - kKeyPalette1];
    } else if (key == kKeyBottomRight) {
        bottomRight = {penX, penY};
    } else if (key == kKeyTopRight) {
        topRight = {penX, penY};
    } else if (key == kKeyFullscreen) {
        ofToggleFullscreen();
    } else if (key == kKeyTopLeft) {
        topLeft = {penX, penY};
    } else if (key == kKeyBottomLeft) {
        bottomLeft = {penX, penY};
    }
    // Escape and every other code: not ours (the toolkit ends the loop on Escape).
}

void ofApp::windowResized(int /*w*/, int /*h*/) {}
void ofApp::keyReleased(int /*key*/) {}
void ofApp::mouseMoved(int /*x*/, int /*y*/) {}
void ofApp::mouseDragged(int /*x*/, int /*y*/, int /*button*/) {}
void ofApp::mousePressed(int /*x*/, int /*y*/, int /*button*/) {}
void ofApp::mouseReleased(int /*x*/, int /*y*/, int /*button*/) {}
void ofApp::mouseEntered(int /*x*/, int /*y*/) {}
void ofApp::mouseExited(int /*x*/, int /*y*/) {}
void ofApp::dragEvent(ofDragInfo /*dragInfo*/) {}
void ofApp::gotMessage(ofMessage /*msg*/) {}
