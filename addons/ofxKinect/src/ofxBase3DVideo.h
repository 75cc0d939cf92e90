/*
 * Extends the base video interface with pure virtual accessors for a grey depth image, a distance
 * image and a depth texture, all handed out by reference.
 */
#pragma once
#include "ofBaseTypes.h"
#include "ofPixels.h"
#include "ofTexture.h"

// A camera that delivers depth as well as video.
class ofxBase3DVideo : public ofBaseVideo {
public:
    ~ofxBase3DVideo() override = default;
    virtual ofPixels& getDepthPixels() = 0;
    virtual const ofPixels& getDepthPixels() const = 0;
    virtual ofFloatPixels& getDistancePixels() = 0;
    virtual const ofFloatPixels& getDistancePixels() const = 0;
    virtual ofTexture& getDepthTexture() = 0;
    virtual const ofTexture& getDepthTexture() const = 0;
};
