#pragma once
// The Kinect capture object and the process-wide device context.
//
// Threads: every public operation runs on the application thread. Each open
// capture object has one capture thread (threadedFunction) that runs
// libfreenect's event passes; the frame callbacks run on it.
#include <libfreenect.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ofPixels.h"
#include "ofTexture.h"
#include "ofThread.h"
#include "ofxBase3DVideo.h"

class ofxKinect;

namespace ofxKinectDetail {
// One depth frame to float millimetres and grey bytes: distance[i] = depth[i];
// gray[i] = the depthToGray entry of depth[i], values above 10000 taken as 10000.
// Any thread; the three arrays must not overlap.
// Uses the widest vector unit the processor offers (chosen once, at run time).
void convertDepth(const unsigned short* depth, float* distance, unsigned char* gray, size_t count);
// The same with the target's baseline instructions only (tests compare both).
void convertDepthBaseline(const unsigned short* depth, float* distance, unsigned char* gray, size_t count);
}  // namespace ofxKinectDetail

// Owner of the libfreenect context, the sorted device list and the registry of
// open capture objects. No lock: see the ordering rules in ofxKinect.cpp.
class ofxKinectContext {
public:
    struct KinectPair {
        std::string serial;
        int id = -1;
    };

    ofxKinectContext() = default;
    ~ofxKinectContext();  // closeAll(), clear()
    ofxKinectContext(const ofxKinectContext&) = delete;
    ofxKinectContext& operator=(const ofxKinectContext&) = delete;

    bool init();
    void clear();
    bool isReady() const { return contextReady; }

    void buildDeviceList();
    void listDevices(bool verbose = false);

    bool open(ofxKinect& kinect, int id = -1);
    void close(ofxKinect& kinect);
    void closeAll();

    int numTotal();       // freenect_num_devices
    int numAvailable();   // listed devices not registered
    int numConnected() const { return static_cast<int>(openById.size()); }
    bool isConnected(int id) const { return openById.count(id) > 0; }
    int nextAvailableId() const;
    int idAt(int position) const;
    ofxKinect* findKinect(freenect_device* device) const;
    freenect_context* getFreenectContext() const { return freenectCtx; }
    const std::vector<KinectPair>& getDeviceList() const { return devicesBySerial; }

private:
    bool contextReady = false;
    freenect_context* freenectCtx = nullptr;
    std::vector<KinectPair> devicesBySerial;
    std::map<int, ofxKinect*> openById;
};

// Unsigned byte-wise comparison of the serials, shorter first on a common prefix.
bool sortKinectPairs(const ofxKinectContext::KinectPair& a, const ofxKinectContext::KinectPair& b);

class ofxKinect : public ofxBase3DVideo, protected ofThread {
public:
    ofxKinect();
    ~ofxKinect() override;  // close(), clear()

    void update() override;
    bool isFrameNew() const override;
    void close() override;
    bool isInitialized() const override;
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

    void setRegistration(bool bUseRegistration = false);
    bool init(bool infrared = false, bool video = true, bool texture = true);
    bool open(int index = -1);
    void clear();

    bool isConnected() const { return isThreadRunning(); }
    int getDeviceId() const { return openedId; }
    const std::string& getSerial() const { return openedSerial; }
    ofTexture& getTexture() { return videoTexture; }
    const std::array<unsigned char, 10001>& getDepthToGrayTable() const { return depthToGray; }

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
    bool dataSeen = false;
    int retryCount = 0;

    freenect_device* freenectDevice = nullptr;

    ofShortPixels depthMiddle;
    ofPixels videoMiddle;
    ofShortPixels depthBack;
    ofPixels videoBack;

    std::array<unsigned char, 10001> depthToGray{};

    bool videoIsNew = false;
    bool depthIsNew = false;
    std::atomic<bool> videoReady{false};
    std::atomic<bool> depthReady{false};

    bool videoOn = true;
    bool registrationOn = false;
    float nearMm = 500.0f;
    float farMm = 4000.0f;
    bool infraredOn = false;
    int videoChannels = 3;
};
