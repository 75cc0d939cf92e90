/*
 * Turns the first saturated pixel of the Kinect image into a calibrated cursor that draws strokes.
 * update copies in a new frame; draw scans it, maps spot to pen to cursor, and the next draw uses
 * that cursor. Keys set corners and toggle strokes.
 */
#pragma once
#include <vector>

#include "ofMain.h"
#include "ofxCvGrayscaleImage.h"
#include "ofxKinect.h"

struct ofPointInt {
    int x = 0;
    int y = 0;
};

class ofApp : public ofBaseApp {
public:
    void setup() override;
    void update() override;
    void draw() override;
    void windowResized(int w, int h) override;
    void keyPressed(int key) override;
    void keyReleased(int key) override;
    void mouseMoved(int x, int y) override;
    void mouseDragged(int x, int y, int button) override;
    void mousePressed(int x, int y, int button) override;
    void mouseReleased(int x, int y, int button) override;
    void mouseEntered(int x, int y) override;
    void mouseExited(int x, int y) override;
    void dragEvent(ofDragInfo dragInfo) override;
    void gotMessage(ofMessage msg) override;

    // Declaration order decides destruction order: the capture object goes last.
    ofxKinect kinect;
    // Thresholded in place by draw; without a new frame the mask is rescanned, and 255 > 254 finds
    // the same spot.
    ofxCvGrayscaleImage grayImage;
    int spotX, spotY;
    int penX, penY;
    int threshold;
    std::vector<ofPolyline> strokes;
    ofPolylineLayer strokeLayer;  // the strokes' pixels, kept between frames
    ofColor strokeColor;
    ofColor palette[5];
    ofPointInt topLeft, topRight, bottomRight, bottomLeft;
    int cursorX, cursorY;
    // While true, strokes.back() is the open stroke, so strokes must not be emptied.
    bool drawing;
    int cursorLineWidth;
};
