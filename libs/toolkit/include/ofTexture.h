#pragma once
// A GPU texture. Without a GL context (headless tests, benchmarks) it is a
// no-op store: allocate() records the geometry, loadData() does nothing but
// count the upload.
#include <cstddef>
#include "ofPixels.h"

class ofTexture {
public:
    ofTexture() = default;
    ~ofTexture();
    ofTexture(const ofTexture&) = delete;
    ofTexture& operator=(const ofTexture&) = delete;

    void allocate(const ofPixels& pixels);
    void allocate(const ofShortPixels& pixels);
    void allocate(const ofFloatPixels& pixels);
    void loadData(const ofPixels& pixels);
    void loadData(const ofShortPixels& pixels);
    void loadData(const ofFloatPixels& pixels);
    void clear();

    bool isAllocated() const { return allocated_; }
    float getWidth() const { return static_cast<float>(width_); }
    float getHeight() const { return static_cast<float>(height_); }
    size_t getUploadCount() const { return uploads_; }

private:
    void allocateRaw(size_t w, size_t h, size_t channels, int elementBytes);
    void uploadRaw(const void* data, size_t w, size_t h, size_t channels, int elementBytes);

    bool allocated_ = false;
    size_t width_ = 0, height_ = 0, channels_ = 0;
    int elementBytes_ = 1;
    unsigned id_ = 0;  // renderer's texture name; 0 in the no-op store
    size_t uploads_ = 0;
};
