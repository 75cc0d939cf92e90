#include "ofxKinect.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "ofLog.h"
#include "ofUtils.h"

// Locking convention
// ------------------
// One mutex per capture object: the one of its ofThread base, taken in
// blocking mode. It guards only
//   - the exchange of a back buffer with its middle buffer and the raising of
//     that stream's ready flag (capture thread, in the frame callbacks), and
//   - the exchange or copy of a middle buffer into its front image and the
//     lowering of the ready flag (application thread, in update()).
// The ready flags are atomics so update() can test them without the lock.
// Back buffers belong to libfreenect between hand-overs; the front images,
// depthGray, distanceMm and the textures belong to the application thread.
//
// The device context has no lock; see ofxKinectContext.cpp for the order of
// steps that keeps it consistent.

namespace {

const char* const kModule = "ofxKinect";

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kIrHeight = 488;  // libfreenect's 8-bit infrared frame at medium resolution

// An event pass never waits longer than this, so close() returns promptly
// even when the device has gone quiet.
constexpr suseconds_t kEventPassTimeoutUs = 100 * 1000;

// A device that delivers nothing this long after an open is reopened, up to
// kMaxRetries times in a row.
constexpr float kStallSeconds = 2.0f;
constexpr int kMaxRetries = 5;

// The serial libfreenect reports for a model 1473 / Kinect for Windows camera.
const char* const kNoSerial = "0000000000000000";

}  // namespace

ofxKinectContext ofxKinect::kinectContext;

ofxKinect::ofxKinect() {
    ofLogVerbose(kModule) << " creating ofxKinect";
    depthToGray[0] = 0;
    for (int i = 1; i <= ofxKinectDetail::kMaxDepthMm; ++i) {
        const float v = ofMap(static_cast<float>(i), nearMm, farMm, 255.0f, 0.0f, true);
        depthToGray[static_cast<size_t>(i)] = static_cast<unsigned char>(static_cast<int>(v));
    }
}

ofxKinect::~ofxKinect() {
    close();
    clear();
}

void ofxKinect::setRegistration(bool bUseRegistration) { registrationOn = bUseRegistration; }

bool ofxKinect::init(bool infrared, bool video, bool texture) {
    if (isThreadRunning()) {
        ofLogWarning(kModule) << "init(): do not call init while ofxKinect is running!";
        return false;
    }
    clear();

    infraredOn = infrared;
    videoOn = video;
    videoChannels = infrared ? 1 : 3;
    texturesOn = texture;

    const size_t channels = static_cast<size_t>(videoChannels);
    const size_t videoRows = infrared ? kIrHeight : kHeight;
    depthFront.allocate(kWidth, kHeight, 1);
    depthBack.allocate(kWidth, kHeight, 1);
    depthMiddle.allocate(kWidth, kHeight, 1);
    videoFront.allocate(kWidth, kHeight, channels);
    videoBack.allocate(kWidth, videoRows, channels);
    videoMiddle.allocate(kWidth, videoRows, channels);
    depthGray.allocate(kWidth, kHeight, 1);
    distanceMm.allocate(kWidth, kHeight, 1);

    depthFront.set(0);
    depthBack.set(0);
    videoFront.set(0);
    videoBack.set(0);
    depthGray.set(0);
    distanceMm.set(0.0f);

    if (texturesOn) {
        depthTexture.allocate(depthGray);
        videoTexture.allocate(videoFront);
    }

    if (!kinectContext.isReady() && !kinectContext.init()) return false;
    initDone = true;
    return true;
}

bool ofxKinect::open(int index) {
    if (!initDone) {
        ofLogWarning(kModule) << "open(): cannot open, init not called";
        return false;
    }
    const int id = index < 0 ? -1 : kinectContext.idAt(index);
    if (!kinectContext.open(*this, id)) return false;

    // libfreenect keeps its "motor through the audio subdevice" indication in
    // its private device record; without it, a sixteen-zero serial means no
    // motor control.
    motorControl = openedSerial != kNoSerial;
    if (!motorControl) {
        ofLogVerbose(kModule) << "open(): device " << openedId << " does not have motor control";
    }

    lastOpenedId = openedId;
    openTime = ofGetElapsedTimef();
    dataSeen = false;

    freenect_set_user(freenectDevice, this);
    freenect_set_depth_buffer(freenectDevice, depthBack.getData());
    freenect_set_video_buffer(freenectDevice, videoBack.getData());
    freenect_set_depth_callback(freenectDevice, &ofxKinect::grabDepthFrame);
    freenect_set_video_callback(freenectDevice, &ofxKinect::grabVideoFrame);

    startThread(true);
    return true;
}

void ofxKinect::update() {
    if (!initDone) return;

    if (!videoReady.load() && !depthReady.load() && !dataSeen && retryCount < kMaxRetries &&
        ofGetElapsedTimef() - openTime > kStallSeconds) {
        close();
        ofLogWarning(kModule) << "update(): device " << lastOpenedId
                              << " isn't delivering data, reconnecting tries: " << retryCount + 1;
        kinectContext.buildDeviceList();
        open(lastOpenedId);
        ++retryCount;
        openTime = ofGetElapsedTimef();
        return;
    }

    if (videoReady.load()) {
        videoIsNew = true;
        dataSeen = true;
        retryCount = 0;
        lock();
        if (videoFront.getHeight() == videoMiddle.getHeight()) {
            videoFront.swap(videoMiddle);
        } else {
            // Infrared: the front image is the frame's top 480 rows.
            std::memcpy(videoFront.getData(), videoMiddle.getData(), std::min(videoFront.size(), videoMiddle.size()));
        }
        videoReady.store(false);
        unlock();
        if (texturesOn) videoTexture.loadData(videoFront);
    } else {
        videoIsNew = false;
    }

    if (depthReady.load()) {
        depthIsNew = true;
        dataSeen = true;
        retryCount = 0;
        lock();
        depthFront.swap(depthMiddle);
        depthReady.store(false);
        unlock();
        ofxKinectDetail::convertDepth(depthFront.getData(), distanceMm.getData(), depthGray.getData(),
                                      std::min({depthFront.size(), distanceMm.size(), depthGray.size()}));
        if (texturesOn) depthTexture.loadData(depthGray);
    } else {
        depthIsNew = false;
    }
}

bool ofxKinect::isFrameNew() const { return videoIsNew || depthIsNew; }

void ofxKinect::close() {
    if (isThreadRunning()) {
        stopThread();
        ofSleepMillis(10);
    }
    // Also reaps a thread that ended by itself (device unplugged).
    waitForThread(false);
    openedId = -1;
    openedSerial.clear();
    videoIsNew = false;
    depthIsNew = false;
    videoReady.store(false);
    depthReady.store(false);
}

void ofxKinect::clear() {
    if (isThreadRunning()) {
        ofLogWarning(kModule) << "clear(): do not call clear while ofxKinect is running!";
        return;
    }
    depthFront.clear();
    depthBack.clear();
    videoFront.clear();
    videoBack.clear();
    depthGray.clear();
    distanceMm.clear();
    depthTexture.clear();
    videoTexture.clear();
    initDone = false;
}

bool ofxKinect::isInitialized() const { return kinectContext.isReady(); }

bool ofxKinect::setPixelFormat(ofPixelFormat pixelFormat) {
    return pixelFormat == OF_PIXELS_GRAY || (pixelFormat == OF_PIXELS_RGB && !infraredOn);
}

ofPixelFormat ofxKinect::getPixelFormat() const { return infraredOn ? OF_PIXELS_GRAY : OF_PIXELS_RGB; }

ofPixels& ofxKinect::getDepthPixels() { return depthGray; }
const ofPixels& ofxKinect::getDepthPixels() const { return depthGray; }
ofFloatPixels& ofxKinect::getDistancePixels() { return distanceMm; }
const ofFloatPixels& ofxKinect::getDistancePixels() const { return distanceMm; }
ofPixels& ofxKinect::getPixels() { return videoFront; }
const ofPixels& ofxKinect::getPixels() const { return videoFront; }

ofTexture& ofxKinect::getDepthTexture() {
    if (!depthTexture.isAllocated()) {
        ofLogWarning(kModule) << "getDepthTexture(): device " << openedId << " depth texture not allocated";
    }
    return depthTexture;
}

const ofTexture& ofxKinect::getDepthTexture() const {
    if (!depthTexture.isAllocated()) {
        ofLogWarning(kModule) << "getDepthTexture(): device " << openedId << " depth texture not allocated";
    }
    return depthTexture;
}

// Capture thread. Every LED and tilt call stays here: libfreenect sends those
// commands without a lock of its own.
void ofxKinect::threadedFunction() {
    freenect_set_led(freenectDevice, LED_GREEN);
    freenect_set_video_mode(freenectDevice,
                            freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM,
                                                     infraredOn ? FREENECT_VIDEO_IR_8BIT : FREENECT_VIDEO_RGB));
    freenect_set_depth_mode(freenectDevice,
                            freenect_find_depth_mode(FREENECT_RESOLUTION_MEDIUM,
                                                     registrationOn ? FREENECT_DEPTH_REGISTERED : FREENECT_DEPTH_MM));
    ofLogVerbose(kModule) << "device " << openedId << " " << openedSerial << " connection opened";

    freenect_start_depth(freenectDevice);
    if (videoOn) freenect_start_video(freenectDevice);

    while (isThreadRunning()) {
        timeval timeout{0, kEventPassTimeoutUs};
        // A negative result is a USB error or a camera libfreenect marked dead
        // (it has stopped the streams itself then).
        if (freenect_process_events_timeout(kinectContext.getFreenectContext(), &timeout) < 0) break;

        freenect_update_tilt_state(freenectDevice);
        if (freenect_raw_tilt_state* state = freenect_get_tilt_state(freenectDevice)) {
            tiltNow = static_cast<float>(freenect_get_tilt_degs(state));
            accelRaw[0] = static_cast<float>(state->accelerometer_x);
            accelRaw[1] = static_cast<float>(state->accelerometer_y);
            accelRaw[2] = static_cast<float>(state->accelerometer_z);
            double x = 0, y = 0, z = 0;
            freenect_get_mks_accel(state, &x, &y, &z);
            accelMetric[0] = static_cast<float>(x);
            accelMetric[1] = static_cast<float>(y);
            accelMetric[2] = static_cast<float>(z);
        }
    }

    freenect_stop_depth(freenectDevice);
    freenect_stop_video(freenectDevice);
    freenect_set_led(freenectDevice, LED_RED);
    kinectContext.close(*this);
    ofLogVerbose(kModule) << "device " << openedId << " connection closed";
}

// Frame callbacks: capture thread, inside an event pass, after libfreenect has
// completed a frame in the buffer last handed to it. The lock is held only for
// the exchange and the flag.
void ofxKinect::grabDepthFrame(freenect_device* dev, void* /*depth*/, uint32_t /*timestamp*/) {
    ofxKinect* kinect = kinectContext.findKinect(dev);
    if (kinect == nullptr) return;
    kinect->lock();
    kinect->depthBack.swap(kinect->depthMiddle);
    kinect->depthReady.store(true);
    kinect->unlock();
    freenect_set_depth_buffer(dev, kinect->depthBack.getData());
}

void ofxKinect::grabVideoFrame(freenect_device* dev, void* /*video*/, uint32_t /*timestamp*/) {
    ofxKinect* kinect = kinectContext.findKinect(dev);
    if (kinect == nullptr) return;
    kinect->lock();
    kinect->videoBack.swap(kinect->videoMiddle);
    kinect->videoReady.store(true);
    kinect->unlock();
    freenect_set_video_buffer(dev, kinect->videoBack.getData());
}
