/*
 * Keeps the libfreenect context, a device list sorted by serial, and a map from device id to open
 * capture object. init() starts the library and builds the list; open() rebuilds it, settles on an
 * id, opens that device and registers the object, which the frame callbacks then find by device
 * handle. At its end the capture thread calls close() here to undo this, and clear() shuts the
 * library down only once the map is empty.
 */
#include "ofxKinectContext.h"

#include <algorithm>

#include "ofLog.h"
#include "ofxKinect.h"
#include "ofxKinectExtras.h"

// Ordering convention
// -------------------
// The context has no lock. Its consistency rests on ordering: open()
// registers the object before its capture thread starts, the thread
// unregisters it only after its streams are stopped, and the capture object's
// close() joins the thread before anything else touches the context again.

namespace {

const char* const kModule = "ofxKinect";

}  // namespace


// Compares bytes as unsigned values, and a serial that is a prefix of another comes first: "A2"
// precedes "A23", but "A10" precedes "A9". Equal serials have no order between them, so std::sort
// may leave those devices either way round.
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
    // Must precede clear(), which returns without shutting libfreenect down while an object is
    // still registered.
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
    // Set before listDevices() is called below, because that function calls init() again while the
    // flag is false.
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
        // The id is the device's place in libfreenect's own enumeration, taken before sorting, so
        // it can differ from the place in the list: serials "B", "A" get ids 0 and 1, and after
        // sorting position 0 holds id 1.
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
    // This also catches a failed init(): numTotal() is then 0, so even a registered count of 0
    // meets the test and the null context never reaches freenect_open_device().
    if (registered >= numTotal()) {
        ofLogWarning(kModule) << "no available devices found";
        return false;
    }
    // A negative id asks for the first unregistered device in serial order, which need not be the
    // one with the lowest id.
    if (id < 0) id = nextAvailableId();
    if (isConnected(id)) {
        ofLogWarning(kModule) << "device " << id << " already connected";
        return false;
    }
    if (freenect_open_device(freenectCtx, &kinect.freenectDevice, id) < 0) {
        ofLogError(kModule) << "could not open device " << id;
        return false;
    }
    // Registered only after the device has opened, so a failed open leaves the map unchanged.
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

// Finds the object by its address, so one that is not registered is left alone. The entry is
// erased before the handle is closed, so the map does not lead findKinect() to a closed device.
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

// Counts from the list as last built, whereas numTotal() asks libfreenect at each call, so the two
// can disagree until buildDeviceList() runs again.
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

// Translates a position in the sorted list into a libfreenect id. A position outside the list
// gives -1, which open() takes as a request for the first free device.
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

