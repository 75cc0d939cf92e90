#include "ofApp.h"
#include "ofMain.h"

int main() {
    ofSetupOpenGL(1600, 900, OF_WINDOW);
    // Value-initialised: the members setup leaves alone (the corners) start at zero.
    return ofRunApp(new ofApp());
}
