#pragma once
// The working image: one 8-bit channel, row-major, rows back to back.
#include "ofPixels.h"

class ofxCvGrayscaleImage {
public:
    // Fresh storage is zero-filled, so a scan before the first frame finds no spot.
    void allocate(int width, int height);
    // Copies pixels in, reallocating first when the size differs. Only the
    // first channel of a multi-channel image is taken.
    void setFromPixels(const ofPixels& pixels);
    void setFromPixels(const unsigned char* data, int width, int height);
    // The image's own store: writing through it changes the image.
    ofPixels& getPixels() { return pixels_; }
    const ofPixels& getPixels() const { return pixels_; }
    float getWidth() const { return static_cast<float>(pixels_.getWidth()); }
    float getHeight() const { return static_cast<float>(pixels_.getHeight()); }
    bool isAllocated() const { return pixels_.isAllocated(); }

private:
    ofPixels pixels_;
};
