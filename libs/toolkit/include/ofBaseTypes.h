/*
 * Pure interfaces that let callers drive a video source and reach its pixels by reference without
 * knowing the concrete class.
 */
#pragma once
#include "ofPixels.h"

class ofBaseUpdates {
public:
    virtual ~ofBaseUpdates() = default;
    virtual void update() = 0;
};

// ofBaseVideo inherits this virtually, so a class reaching it by several virtual paths holds a
// single pixel interface.
template <class T>
class ofBaseHasPixels_ {
public:
    virtual ~ofBaseHasPixels_() = default;
    virtual ofPixels_<T>& getPixels() = 0;
    virtual const ofPixels_<T>& getPixels() const = 0;
};
using ofBaseHasPixels = ofBaseHasPixels_<unsigned char>;

// A video source.
class ofBaseVideo : virtual public ofBaseHasPixels, public ofBaseUpdates {
public:
    ~ofBaseVideo() override = default;
    virtual bool isFrameNew() const = 0;
    virtual void close() = 0;
    virtual bool isInitialized() const = 0;
    virtual bool setPixelFormat(ofPixelFormat pixelFormat) = 0;
    virtual ofPixelFormat getPixelFormat() const = 0;
};
