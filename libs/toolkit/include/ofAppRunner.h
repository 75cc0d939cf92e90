#pragma once
#include "ofBaseApp.h"

enum ofWindowMode {
    OF_WINDOW = 0,
    OF_FULLSCREEN = 1,
};

// Seeds the random generator, creates the GLFW window (OpenGL 2.1, vsync on,
// resizable, empty title) with its context. When no display or no GL 2.1
// context can be had: one line on stderr and exit status 1.
void ofSetupOpenGL(int width, int height, ofWindowMode mode);
// Takes ownership of app, runs the loop until it ends, deletes the app and
// returns 0; when the display was lost (the X server or compositor gone),
// writes "corvalis: lost the display: <what happened>" on stderr and returns 1.
int ofRunApp(ofBaseApp* app);

void ofSetFrameRate(int fps);
void ofToggleFullscreen();
// The current window's size in pixels (0 when there is none).
int ofGetWidth();
int ofGetHeight();
