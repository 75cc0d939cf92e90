#pragma once
#include <string>
#include "ofColor.h"

// Single-precision linear map: outputMin when |inputMin - inputMax| < FLT_EPSILON;
// else (value - inputMin) / (inputMax - inputMin) * (outputMax - outputMin) + outputMin,
// each step rounded to float, in that order; clamped to the output range when clamp.
float ofMap(float value, float inputMin, float inputMax, float outputMin, float outputMax, bool clamp = false);

// Uniform in [min, max) from the C library generator (rand). Never returns max.
float ofRandom(float min, float max);
// Seeds the C generator from the time of day and the process id (done by ofSetupOpenGL
// and the test main loop at start-up).
void ofSeedRandom();
void ofSeedRandom(unsigned seed);

std::string ofToString(int value);
// "r, g, b, a"
std::string ofToString(const ofColor& color);

// Seconds since the toolkit started (see ofClock.h).
float ofGetElapsedTimef();
void ofSleepMillis(int millis);
