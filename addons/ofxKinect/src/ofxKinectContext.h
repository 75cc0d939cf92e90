#pragma once
// The process-wide device context (ofxKinect::kinectContext).
//
// Threads: the application thread calls everything; a capture thread calls
// getFreenectContext and findKinect in its loop and close(kinect) at its end.
#include <libfreenect.h>

#include <map>
#include <string>
#include <vector>

class ofxKinect;

// Owner of the libfreenect context, the sorted device list and the registry of
// open capture objects. No lock: see the ordering rules in ofxKinectContext.cpp.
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
