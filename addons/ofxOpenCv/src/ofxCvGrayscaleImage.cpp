/*
 * Fills a one-channel image from pixel data; both setFromPixels overloads reuse the storage while
 * size and channel count match, so same-sized frames cause no reallocation here.
 */
#include "ofxCvGrayscaleImage.h"

#include <cstring>

void ofxCvGrayscaleImage::allocate(int width, int height) {
    // One negative side zeroes both; cast to size_t, -1 would become a huge size.
    if (width < 0 || height < 0) width = height = 0;
    pixels_.allocate(static_cast<size_t>(width), static_cast<size_t>(height), size_t{1});
}

void ofxCvGrayscaleImage::setFromPixels(const ofPixels& pixels) {
    const size_t w = pixels.getWidth(), h = pixels.getHeight(), ch = pixels.getNumChannels();
    if (pixels_.getWidth() != w || pixels_.getHeight() != h || pixels_.getNumChannels() != 1) {
        pixels_.allocate(w, h, size_t{1});
    }
    // Tested after the resize, so an empty source still passes on its dimensions.
    if (w == 0 || h == 0 || !pixels.isAllocated()) return;
    if (ch == 1) {
        std::memcpy(pixels_.getData(), pixels.getData(), w * h);
        return;
    }
    const unsigned char* src = pixels.getData();
    unsigned char* dst = pixels_.getData();
    // With ch = 3, pixel 2 comes from byte 6.
    for (size_t i = 0; i < w * h; ++i) dst[i] = src[i * ch];
}

void ofxCvGrayscaleImage::setFromPixels(const unsigned char* data, int width, int height) {
    // Unlike allocate, a negative size leaves the image unchanged.
    if (width < 0 || height < 0) return;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    if (pixels_.getWidth() != w || pixels_.getHeight() != h || pixels_.getNumChannels() != 1) {
        pixels_.allocate(w, h, size_t{1});
    }
    // Null data still resizes, but copies nothing.
    if (data && w && h) std::memcpy(pixels_.getData(), data, w * h);
}
