#pragma once
// The Kinect capture object.
//
// Threads: every public operation runs on the application thread. Each open
// capture object has one capture thread (threadedFunction) that runs
// libfreenect's event passes; the frame callbacks run on it.
//
// One capture object streams at a time: the device context's registry has no
// lock, and its order of steps (register before the capture thread starts,
// unregister at its end, join before the next open) keeps it consistent for a
// single capture object only. Several may be set up, and opened one after
// the other.
#include <libfreenect.h>

#include <array>
#include <atomic>
#include <string>

#include "depth_conversion.h"
#include "ofPixels.h"
#include "ofTexture.h"
#include "ofThread.h"
#include "ofxBase3DVideo.h"
#include "ofxKinectContext.h"

class ofxKinect : public ofxBase3DVideo, protected ofThread {
public:
    ofxKinect();
    ~ofxKinect() override;  // close(), clear()

    void update() override;
    bool isFrameNew() const override;
    void close() override;
    bool isInitialized() const override;
    // Changes nothing and only answers whether the format is accepted: grey in either mode, RGB
    // only without infrared.
    bool setPixelFormat(ofPixelFormat pixelFormat) override;
    ofPixelFormat getPixelFormat() const override;
    ofPixels& getDepthPixels() override;
    const ofPixels& getDepthPixels() const override;
    ofFloatPixels& getDistancePixels() override;
    const ofFloatPixels& getDistancePixels() const override;
    ofTexture& getDepthTexture() override;
    const ofTexture& getDepthTexture() const override;
    ofPixels& getPixels() override;
    const ofPixels& getPixels() const override;

    // The capture thread reads this setting once as it starts, so a change made while a device is
    // open waits for the next open().
    void setRegistration(bool bUseRegistration = false);
    bool init(bool infrared = false, bool video = true, bool texture = true);
    bool open(int index = -1);
    void clear();

    bool isConnected() const { return isThreadRunning(); }
    int getDeviceId() const { return openedId; }
    const std::string& getSerial() const { return openedSerial; }
    ofTexture& getTexture() { return videoTexture; }
    const std::array<unsigned char, ofxKinectDetail::kMaxDepthMm + 1>& getDepthToGrayTable() const { return depthToGray; }

    static ofxKinectContext kinectContext;

    // libfreenect frame callbacks (capture thread).
    static void grabDepthFrame(freenect_device* dev, void* depth, uint32_t timestamp);
    static void grabVideoFrame(freenect_device* dev, void* video, uint32_t timestamp);

protected:
    void threadedFunction() override;

private:
    friend class ofxKinectContext;

    int openedId = -1;
    std::string openedSerial;

    bool texturesOn = true;
    ofTexture depthTexture;
    ofTexture videoTexture;
    bool initDone = false;

    ofPixels videoFront;
    ofPixels depthGray;
    ofShortPixels depthFront;
    ofFloatPixels distanceMm;

    float accelRaw[3] = {0, 0, 0};
    float accelMetric[3] = {0, 0, 0};
    float tiltNow = 0;
    bool motorControl = false;

    float openTime = 0;
    int lastOpenedId = -1;
    // Cleared by open() and set when update() takes the first frame; the stall test applies only
    // until then.
    bool dataSeen = false;
    // Goes back to 0 only when a frame arrives, not in open(), so reopening a silent device cannot
    // restart the count.
    int retryCount = 0;

    freenect_device* freenectDevice = nullptr;

    ofShortPixels depthMiddle;
    // In infrared mode the middle and back video buffers have 488 rows and the front has 480, so
    // update() copies 640 * 480 = 307200 bytes instead of swapping.
    ofPixels videoMiddle;
    ofShortPixels depthBack;
    ofPixels videoBack;

    std::array<unsigned char, ofxKinectDetail::kMaxDepthMm + 1> depthToGray{};

    bool videoIsNew = false;
    bool depthIsNew = false;
    std::atomic<bool> videoReady{false};
    std::atomic<bool> depthReady{false};

    bool videoOn = true;
    bool registrationOn = false;
    float nearMm = ofxKinectDetail::kGrayNearMm;
    float farMm = ofxKinectDetail::kGrayFarMm;
    bool infraredOn = false;
    int videoChannels = 3;
};
