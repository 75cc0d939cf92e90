#pragma once
#include <string>
#include "ofColor.h"
#include "ofRenderer.h"

// Colour for everything drawn after it. (r, g, b) and gray give alpha 255.
void ofSetColor(int r, int g, int b);
void ofSetColor(int r, int g, int b, int a);
void ofSetColor(int gray);
void ofSetColor(const ofColor& color);
void ofFill();
void ofNoFill();
void ofSetLineWidth(float width);
void ofSetCircleResolution(int resolution);
void ofDrawEllipse(float x, float y, float width, float height);
void ofDrawBitmapString(const std::string& text, float x, float y, float z = 0.0f);

// The window is cleared to this colour before every draw.
void ofSetBackgroundColor(int r, int g, int b, int a = 255);
void ofSetBackgroundColor(const ofColor& color);
ofColor ofGetBackgroundColor();

// The drawing state the calls above change (persists across frames).
const ofStyle& ofGetStyle();
// Resets style and background to their defaults (test helper; the loop does it at start).
void ofResetGraphicsState();
