#pragma once
// The libfreenect face of the simulated Kinect: what freenect_context and
// freenect_device point at. Guarded by the world's mutex (world.h).
#include <libfreenect.h>

#include <set>

#include "../world.h"

// The libfreenect entry points: C linkage, exported from the drop-in library
// (which is otherwise built with hidden visibility).
#define KINECT_SIM_API extern "C" __attribute__((visibility("default")))

namespace kinect_sim::detail {

struct Context;

// What freenect_device points at.
struct OpenDevice {
    Context* ctx = nullptr;
    std::shared_ptr<BusDevice> bus;
    uint64_t generation = 0;      // the bus device's plug-in it opened
    int id = -1;                  // the index it was opened with
    void* user = nullptr;
    void* videoBuffer = nullptr;  // last set by freenect_set_video_buffer
    void* depthBuffer = nullptr;
    std::vector<uint8_t> ownVideo;   // used while no buffer was handed over
    std::vector<uint16_t> ownDepth;
    freenect_video_cb videoCallback = nullptr;
    freenect_depth_cb depthCallback = nullptr;
    freenect_frame_mode videoMode{};
    freenect_frame_mode depthMode{};
    Clock::time_point nextTick{}; // timed delivery
    uint64_t timing = 0;          // the world's timingChanges nextTick follows
    freenect_raw_tilt_state tilt{};

    // Unplugged (or dropped by reset) while open.
    bool dead() const { return !bus->alive(generation); }
    StreamState& stream(bool video) const { return video ? bus->video : bus->depth; }
};

// What freenect_context points at.
struct Context {
    std::vector<OpenDevice*> devices;   // owned; freed by close or shutdown
    int logLevel = FREENECT_LOG_WARNING;
    int subdevices = FREENECT_DEVICE_MOTOR | FREENECT_DEVICE_CAMERA;
    unsigned fwNuiBytes = 0;
    unsigned fwK4wBytes = 0;
    bool handling = false;  // a thread is in an event pass
};

// Every live context and open device, for validating handles.
struct FreenectFace {
    std::set<Context*> contexts;
    std::set<OpenDevice*> devices;
};
FreenectFace& face();

bool validContext(freenect_context* ctx, const char* function);
bool validDevice(freenect_device* dev, const char* function);

inline Context* asContext(freenect_context* ctx) { return reinterpret_cast<Context*>(ctx); }
inline OpenDevice* asDevice(freenect_device* dev) { return reinterpret_cast<OpenDevice*>(dev); }
inline freenect_device* asHandle(OpenDevice* dev) { return reinterpret_cast<freenect_device*>(dev); }

freenect_frame_mode videoModeFor(freenect_resolution res, freenect_video_format fmt);
freenect_frame_mode depthModeFor(freenect_resolution res, freenect_depth_format fmt);

}  // namespace kinect_sim::detail
