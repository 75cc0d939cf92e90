#include "ofxKinect.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "ofLog.h"
#include "ofUtils.h"
#include "ofxKinectExtras.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define OFXKINECT_HAVE_AVX2_PATH 1
#endif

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
// The device context has no lock. Its consistency rests on ordering: open()
// registers the object before its capture thread starts, the thread
// unregisters it only after its streams are stopped, and close() joins the
// thread before anything else touches the context again.

namespace {

const char* const kModule = "ofxKinect";

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kIrHeight = 488;  // libfreenect's 8-bit infrared frame at medium resolution
constexpr int kMaxDepthMm = 10000;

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

// ---------------------------------------------------------------------------
// Depth conversion
// ---------------------------------------------------------------------------

namespace ofxKinectDetail {

// The grey byte without the table. The table's entry for d in 1..10000 mm is
// ofMap(d, 500, 4000, 255, 0, clamped), truncated; that is the whole part of
// x * 51/700 with x = 4000 - d limited to [0, 3500] (the map's slope is
// 255/3500 = 51/700), and x * the single-precision 51/700, truncated, gives
// exactly those bytes (the tests compare all 65536 inputs with the table).
// x is formed in 16-bit lanes; values above 10000 mm fall on x = 0 (grey 0)
// like the table's last entry; 0 (no reading) is grey 0.
namespace {

constexpr unsigned short kFarMm = 4000;
constexpr unsigned short kRangeMm = 3500;
constexpr float kGrayPerMm = 51.0f / 700.0f;

inline unsigned char grayOf(unsigned short mm) {
    if (mm == 0 || mm >= kFarMm) return 0;
    const int x = std::min<int>(kFarMm - mm, kRangeMm);
    return static_cast<unsigned char>(static_cast<int>(static_cast<float>(x) * kGrayPerMm));
}

}  // namespace

void convertDepthBaseline(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i farMm = _mm_set1_epi16(static_cast<short>(kFarMm));
    const __m128i rangeMm = _mm_set1_epi16(static_cast<short>(kRangeMm));
    const __m128 perMm = _mm_set1_ps(kGrayPerMm);
    // Eight depths to eight x = min(4000 - d saturated at 0, 3500), 0 where d is 0.
    auto span = [&](__m128i d) {
        const __m128i x = _mm_min_epi16(_mm_subs_epu16(farMm, d), rangeMm);  // x <= 4000: signed min is fine
        return _mm_andnot_si128(_mm_cmpeq_epi16(d, zero), x);
    };
    auto grayLanes = [&](__m128i x32) { return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(x32), perMm)); };
    for (; i + 16 <= count; i += 16) {
        const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + i));
        const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + i + 8));
        _mm_storeu_ps(distance + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(d0, zero)));
        _mm_storeu_ps(distance + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(d0, zero)));
        _mm_storeu_ps(distance + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(d1, zero)));
        _mm_storeu_ps(distance + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(d1, zero)));
        const __m128i x0 = span(d0);
        const __m128i x1 = span(d1);
        const __m128i g0 = _mm_packs_epi32(grayLanes(_mm_unpacklo_epi16(x0, zero)), grayLanes(_mm_unpackhi_epi16(x0, zero)));
        const __m128i g1 = _mm_packs_epi32(grayLanes(_mm_unpacklo_epi16(x1, zero)), grayLanes(_mm_unpackhi_epi16(x1, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), _mm_packus_epi16(g0, g1));
    }
#endif
    for (; i < count; ++i) {
        distance[i] = static_cast<float>(depth[i]);
        gray[i] = grayOf(depth[i]);
    }
}

#if defined(OFXKINECT_HAVE_AVX2_PATH)
namespace {

// The baseline path in 32-pixel steps on 256-bit vectors: the conversion is
// bound by arithmetic, not memory, so twice the width is nearly twice the speed.
// Compiled for AVX2 on its own; only called after the processor said it has it.
#define OFXKINECT_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Sixteen depths to sixteen grey values as 16-bit lanes, in order: unpacking
// and packing both work within each 128-bit half, so packs(lo, hi) restores it.
OFXKINECT_AVX2 __m256i grey16Avx2(__m256i d) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i x = _mm256_andnot_si256(
        _mm256_cmpeq_epi16(d, zero),
        _mm256_min_epi16(_mm256_subs_epu16(_mm256_set1_epi16(static_cast<short>(kFarMm)), d),
                         _mm256_set1_epi16(static_cast<short>(kRangeMm))));
    const __m256 perMm = _mm256_set1_ps(kGrayPerMm);
    const __m256i lo = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(x, zero)), perMm));
    const __m256i hi = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(x, zero)), perMm));
    return _mm256_packs_epi32(lo, hi);
}

__attribute__((target("avx2"))) size_t convertDepthAvx2(const unsigned short* depth, float* distance,
                                                         unsigned char* gray, size_t count) {
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        for (size_t q = 0; q < 32; q += 8) {
            const __m128i d8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + i + q));
            _mm256_storeu_ps(distance + i + q, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(d8)));
        }
        const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(depth + i));
        const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(depth + i + 16));
        // The byte pack interleaves the halves of its two inputs; one 64-bit
        // permutation puts the 32 bytes back in pixel order.
        const __m256i bytes = _mm256_packus_epi16(grey16Avx2(d0), grey16Avx2(d1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(gray + i), _mm256_permute4x64_epi64(bytes, 0xD8));
    }
    return i;
}

#undef OFXKINECT_AVX2

bool processorHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace
#endif

void convertDepth(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    size_t done = 0;
#if defined(OFXKINECT_HAVE_AVX2_PATH)
    if (processorHasAvx2()) done = convertDepthAvx2(depth, distance, gray, count);
#endif
    convertDepthBaseline(depth + done, distance + done, gray + done, count - done);
}

}  // namespace ofxKinectDetail

// ---------------------------------------------------------------------------
// ofxKinectContext
// ---------------------------------------------------------------------------

bool sortKinectPairs(const ofxKinectContext::KinectPair& a, const ofxKinectContext::KinectPair& b) {
    const size_t n = std::min(a.serial.size(), b.serial.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a.serial[i]);
        const auto cb = static_cast<unsigned char>(b.serial[i]);
        if (ca != cb) return ca < cb;
    }
    return a.serial.size() < b.serial.size();
}

ofxKinectContext::~ofxKinectContext() {
    closeAll();
    clear();
}

bool ofxKinectContext::init() {
    if (freenect_init(&freenectCtx, nullptr) < 0) {
        ofLogError(kModule) << "init(): freenect_init failed";
        freenectCtx = nullptr;
        contextReady = false;
        return false;
    }
    freenect_set_fw_address_nui(freenectCtx, ofxKinectExtras::getFWData1473(), ofxKinectExtras::getFWSize1473());
    freenect_set_fw_address_k4w(freenectCtx, ofxKinectExtras::getFWDatak4w(), ofxKinectExtras::getFWSizek4w());
    freenect_set_log_level(freenectCtx, FREENECT_LOG_WARNING);
    freenect_select_subdevices(freenectCtx,
                               static_cast<freenect_device_flags>(FREENECT_DEVICE_MOTOR | FREENECT_DEVICE_CAMERA));
    contextReady = true;
    ofLogVerbose(kModule) << "context inited";
    buildDeviceList();
    listDevices(true);
    return true;
}

void ofxKinectContext::clear() {
    if (!contextReady || !openById.empty()) return;
    freenect_shutdown(freenectCtx);
    freenectCtx = nullptr;
    contextReady = false;
    ofLogVerbose(kModule) << "context cleared";
}

void ofxKinectContext::buildDeviceList() {
    devicesBySerial.clear();
    if (freenectCtx == nullptr) return;  // no context: nothing can be listed
    freenect_device_attributes* list = nullptr;
    const int n = freenect_list_device_attributes(freenectCtx, &list);
    int i = 0;
    for (freenect_device_attributes* a = list; a != nullptr && i < n; a = a->next, ++i) {
        devicesBySerial.push_back(KinectPair{a->camera_serial ? a->camera_serial : "", i});
    }
    if (list != nullptr) freenect_free_device_attributes(list);
    std::sort(devicesBySerial.begin(), devicesBySerial.end(), sortKinectPairs);
}

void ofxKinectContext::listDevices(bool verbose) {
    if (!contextReady) init();
    const ofLogLevel level = verbose ? OF_LOG_VERBOSE : OF_LOG_NOTICE;
    const int count = numTotal();
    if (count == 0) {
        ofLog(level, kModule) << "no devices found";
        return;
    }
    if (count == 1) {
        ofLog(level, kModule) << 1 << " device found";
    } else {
        ofLog(level, kModule) << devicesBySerial.size() << " devices found";
    }
    for (const KinectPair& p : devicesBySerial) {
        ofLog(level, kModule) << "    id: " << p.id << " serial: " << p.serial;
    }
}

bool ofxKinectContext::open(ofxKinect& kinect, int id) {
    buildDeviceList();
    const int registered = numConnected();
    if (!contextReady) init();
    if (registered >= numTotal()) {
        ofLogWarning(kModule) << "no available devices found";
        return false;
    }
    if (id < 0) id = nextAvailableId();
    if (isConnected(id)) {
        ofLogWarning(kModule) << "device " << id << " already connected";
        return false;
    }
    if (freenect_open_device(freenectCtx, &kinect.freenectDevice, id) < 0) {
        ofLogError(kModule) << "could not open device " << id;
        return false;
    }
    openById[id] = &kinect;
    kinect.openedId = id;
    kinect.openedSerial.clear();  // the bus changed since the rebuild: no serial known
    for (const KinectPair& p : devicesBySerial) {
        if (p.id == id) {
            kinect.openedSerial = p.serial;
            break;
        }
    }
    return true;
}

void ofxKinectContext::close(ofxKinect& kinect) {
    for (auto it = openById.begin(); it != openById.end(); ++it) {
        if (it->second != &kinect) continue;
        if (it->first == -1) return;
        openById.erase(it);
        freenect_close_device(kinect.freenectDevice);
        return;
    }
}

void ofxKinectContext::closeAll() {
    // Each close() ends a capture thread, which unregisters its object from the
    // real registry on its way out; walk a copy.
    const std::map<int, ofxKinect*> open = openById;
    for (const auto& entry : open) entry.second->close();
}

int ofxKinectContext::numTotal() {
    if (freenectCtx == nullptr) return 0;
    return freenect_num_devices(freenectCtx);
}

int ofxKinectContext::numAvailable() {
    int n = 0;
    for (const KinectPair& p : devicesBySerial) {
        if (!isConnected(p.id)) ++n;
    }
    return n;
}

int ofxKinectContext::nextAvailableId() const {
    for (const KinectPair& p : devicesBySerial) {
        if (!isConnected(p.id)) return p.id;
    }
    return -1;
}

int ofxKinectContext::idAt(int position) const {
    if (position < 0 || position >= static_cast<int>(devicesBySerial.size())) return -1;
    return devicesBySerial[static_cast<size_t>(position)].id;
}

ofxKinect* ofxKinectContext::findKinect(freenect_device* device) const {
    for (const auto& entry : openById) {
        if (entry.second->freenectDevice == device) return entry.second;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// ofxKinect
// ---------------------------------------------------------------------------

ofxKinectContext ofxKinect::kinectContext;

ofxKinect::ofxKinect() {
    ofLogVerbose(kModule) << " creating ofxKinect";
    depthToGray[0] = 0;
    for (int i = 1; i <= kMaxDepthMm; ++i) {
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
