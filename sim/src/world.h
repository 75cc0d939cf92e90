#pragma once
// Internal state of the simulated Kinect.
//
// Locking convention: one mutex, World::mutex, guards everything below (the
// bus, the pen, the record, every context and every open device). Frame
// callbacks are always called with it released, because they call back into
// libfreenect (freenect_set_video_buffer) and tests call the control
// interface from other threads meanwhile. World::changed is notified on every
// change a waiter may be waiting for: a queued or delivered frame, a stream
// start or stop, a plug or unplug, a recorded call.
#include <libfreenect.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "kinect_sim_scenario.h"

// The libfreenect entry points: C linkage, exported from the drop-in library
// (which is otherwise built with hidden visibility).
#define KINECT_SIM_API extern "C" __attribute__((visibility("default")))

namespace kinect_sim::detail {

using Clock = std::chrono::steady_clock;

struct OpenDevice;

// A Kinect on the simulated USB bus. Shared with the open handle, so that a
// handle outlives reset() without dangling.
struct BusDevice {
    DeviceSetup setup;
    bool plugged = true;
    bool plugScheduled = false;          // plugged in once plugAt has passed
    Clock::time_point plugAt{};
    uint64_t videoFramesSincePlug = 0;   // counts towards unplugAfterFrames
    OpenDevice* openBy = nullptr;        // the live handle, if any
};

struct Context;

// What freenect_device points at.
struct OpenDevice {
    Context* ctx = nullptr;
    std::shared_ptr<BusDevice> bus;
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
    bool videoOn = false;
    bool depthOn = false;
    bool dead = false;            // unplugged while open
    uint64_t videoK = 0;          // frames delivered since the stream started
    uint64_t depthK = 0;
    uint64_t pendingVideo = 0;    // queued by deliver()
    uint64_t pendingDepth = 0;
    Clock::time_point nextTick{}; // timed delivery
    freenect_raw_tilt_state tilt{};
};

// What freenect_context points at.
struct Context {
    std::vector<OpenDevice*> devices;   // owned; freed by close or shutdown
    int logLevel = FREENECT_LOG_WARNING;
    int subdevices = FREENECT_DEVICE_MOTOR | FREENECT_DEVICE_CAMERA;
    unsigned fwNuiBytes = 0;
    unsigned fwK4wBytes = 0;
};

using PenSample = PenScript::Sample;

struct World {
    std::mutex mutex;
    std::condition_variable changed;

    std::vector<std::shared_ptr<BusDevice>> bus;   // in listing order
    std::set<Context*> contexts;
    std::set<OpenDevice*> devices;

    PenSample pen;
    bool scripted = false;       // the pen follows `script` instead of `pen`
    PenScript script;
    bool scriptStarted = false;  // time base: the first stream start
    Clock::time_point scriptStart{};

    bool timed = false;
    double hz = 30.0;

    bool initFails = false;

    std::vector<unsigned char> fixedIr;
    std::vector<unsigned short> fixedDepth;

    std::vector<std::string> calls;
    uint64_t videoDelivered = 0;
    uint64_t depthDelivered = 0;
    uint64_t eventWaits = 0;

    std::FILE* report = nullptr;

    // Drop-in only: the scenario is read by the first freenect_init.
    bool configured = false;
    bool configFailed = false;

    // All of the following expect `mutex` to be held.
    void record(const std::string& line);
    void reportLine(const std::string& line);
    void applyScheduledPlugs(Clock::time_point now);
    void killDevice(BusDevice& dev);  // unplugs it; its open handle dies
    std::vector<std::shared_ptr<BusDevice>> pluggedDevices() const;
    PenSample penAt(Clock::time_point now) const;
    void resetLocked();
};

World& world();

// scenario.cpp; expects the mutex held.
void applyScenarioLocked(World& w, const Scenario& scenario);

bool validContext(World& w, freenect_context* ctx, const char* function);
bool validDevice(World& w, freenect_device* dev, const char* function);

inline Context* asContext(freenect_context* ctx) { return reinterpret_cast<Context*>(ctx); }
inline OpenDevice* asDevice(freenect_device* dev) { return reinterpret_cast<OpenDevice*>(dev); }
inline freenect_device* asHandle(OpenDevice* dev) { return reinterpret_cast<freenect_device*>(dev); }

// Frame content (frames.cpp). `buffer` holds at least mode.bytes bytes.
void writeVideoFrame(const World& w, const freenect_frame_mode& mode, uint64_t k,
                     const PenSample& pen, void* buffer);
void writeDepthFrame(const World& w, uint64_t k, void* buffer);

freenect_frame_mode videoModeFor(freenect_resolution res, freenect_video_format fmt);
freenect_frame_mode depthModeFor(freenect_resolution res, freenect_depth_format fmt);

// Prints one line "kinect_sim: <message>" to standard error.
void complain(const std::string& message);

}  // namespace kinect_sim::detail
