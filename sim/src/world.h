#pragma once
// The simulated Kinect's world, shared by its two faces: the bus of Kinects
// (set-up, plug state, streams), the pen, the frame content, the call record
// and the report. The libfreenect face (freenect/) and the libusb face (usb/)
// each translate their library's calls into it and keep only their own
// handles.
//
// Locking convention: one mutex, World::mutex, guards everything here and all
// of both faces' state (contexts, open devices, handles, transfers). Calls
// into the program (frame callbacks, transfer callbacks) are always made with
// it released, because they call back into the library and tests call the
// control interface from other threads meanwhile. World::changed is notified
// on every change a waiter may be waiting for: a queued or delivered frame, a
// submitted or cancelled transfer, a stream start or stop, a plug or unplug, a
// recorded call.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kinect_sim.h"
#include "kinect_sim_scenario.h"

namespace kinect_sim::detail {

using Clock = std::chrono::steady_clock;
using PenSample = PenScript::Sample;

bool validRate(double hz);      // kMinHz..kMaxHz
Clock::duration periodOf(double hz);  // expects a valid rate
Clock::duration secondsToDuration(double seconds);  // clamped to [0, one year]

struct StreamState {
    bool on = false;
    uint64_t k = 0;        // frames delivered since the stream started
    uint64_t pending = 0;  // frames queued by deliver()
    Clock::time_point queuedAt{};  // when the first of them was
};

// A Kinect on the simulated bus. Shared with the faces' handles, so that a
// handle outlives reset() without dangling.
struct BusDevice {
    DeviceSetup setup;
    int position = 0;              // its place on the bus when added (seeds its faults)
    bool plugged = true;
    bool removed = false;          // dropped from the bus by reset()
    bool plugScheduled = false;    // plugged in once plugAt has passed
    Clock::time_point plugAt{};
    std::vector<Clock::time_point> unplugTimes;  // scheduled unplugs, earliest first
    uint64_t generation = 0;       // one more per plug-in: a replugged Kinect is a new device
    int replugsScheduled = 0;
    uint64_t videoFramesSincePlug = 0;  // counts towards unplugAfterFrames
    StreamState video, depth;
    const void* openBy = nullptr;  // the face's handle holding it open, if any
    int openId = -1;               // the index it was last opened with

    // Still the device a handle opened in `generationAtOpen`?
    bool alive(uint64_t generationAtOpen) const {
        return plugged && !removed && generation == generationAtOpen;
    }
    bool unplugDue() const {
        return setup.unplugAfterFrames >= 0 &&
               videoFramesSincePlug >= static_cast<uint64_t>(setup.unplugAfterFrames);
    }
};

// The events both faces report, in one vocabulary: each is one call-record
// line and one report line (see kinect_sim.h).
enum class Event { Init, InitFailed, Shutdown, Open, OpenFailed, StartDepth, StartVideo, StopDepth,
                   StopVideo, Led, Close };

struct World {
    std::mutex mutex;
    std::condition_variable changed;

    std::vector<std::shared_ptr<BusDevice>> bus;   // in listing order

    PenSample pen;
    bool scripted = false;       // the pen follows `script` instead of `pen`
    PenScript script;
    bool scriptStarted = false;  // time base: the first stream start
    Clock::time_point scriptStart{};
    std::string gateFolder;            // where the script's gates are (its scenario file's folder)
    std::vector<double> gatesOpenedAt;  // script time at which each gate passed so far was found open
    // Whether the pen has passed every gate of its script (true without one).
    bool allGatesPassed() const { return !scripted || script.gateAfter(gatesOpenedAt.size()).empty(); }

    bool timed = false;
    double hz = 30.0;
    uint64_t timingChanges = 0;     // one more per setTimedDelivery: faces restart their clocks
    Clock::time_point timingSince{};  // ... from this moment
    uint64_t seed = 1;
    UsbClock usbClock = UsbClock::Wall;  // kept by reset()

    bool initFails = false;

    std::vector<unsigned char> fixedIr;
    std::vector<unsigned short> fixedDepth;

    std::vector<std::string> calls;
    uint64_t videoDelivered = 0;
    uint64_t depthDelivered = 0;
    uint64_t eventWaits = 0;

    std::FILE* report = nullptr;

    bool plugWatch = false;      // a thread plugs scheduled devices in on time

    // Drop-ins only: the scenario is read by the first initialisation.
    bool configured = false;
    bool configFailed = false;

    // All of the following expect `mutex` to be held.
    void record(const std::string& line);
    void reportLine(const std::string& line);
    void event(Event e, int id = -1, int value = 0);
    // Plugs in and unplugs what is scheduled for `now` or earlier.
    void applyScheduledPlugs(Clock::time_point now);
    // Makes sure scheduled plug-ins and unplugs happen (and are reported) on
    // time even when nothing calls the library meanwhile.
    void watchScheduledPlugs();
    void plug(BusDevice& d);          // onto the bus as a new device
    // Unplugs it at `at` (now, or when it was scheduled); schedules its replug
    // from then if it has one.
    void killDevice(BusDevice& d, Clock::time_point at = Clock::now());
    // The Kinects on the bus whose camera is there (a Kinect without power has none).
    std::vector<std::shared_ptr<BusDevice>> pluggedDevices() const;
    // The pen at `now` on the face's clock; passes the script's gates that are
    // open by then.
    PenSample penAt(Clock::time_point now);
    void streamStarted(BusDevice& d, bool video, Clock::time_point now);
    void streamStopped(BusDevice& d, bool video);
    // A video frame showing `pen` reached the program: counted, reported, and
    // the device unplugged if that was its last frame.
    void videoFrameDelivered(BusDevice& d, const PenSample& pen);
    void depthFrameDelivered();
    void resetLocked();
    // Drop-ins: reads KINECT_SIM_SCENARIO and KINECT_SIM_REPORT once per
    // process; false (and a message on standard error) when either fails.
    bool configureFromEnvironment();
};

World& world();

// scenario.cpp; expects the mutex held.
void applyScenarioLocked(World& w, const Scenario& scenario);
// Whether the gate's file is there: `name` in `folder` (the current folder when empty).
bool gateOpen(const std::string& folder, const std::string& name);

// Defined by each face: how many devices its handles hold open. Expects the
// mutex held.
int openDevicesLocked(World& w);

// Whether this build reads its configuration from the environment (the
// drop-in libraries) or is driven through kinect_sim.h (the static libraries
// tests link). Defined by dropin_config.cpp or embedded_config.cpp.
extern const bool kReadsEnvironment;

// Frame content (frames.cpp). `buffer` holds at least the frame's bytes:
// 640 x 488 (infrared) or 640 x 480 x 3 (colour) bytes, 640 x 480 depths.
void writeIrFrame(const World& w, uint64_t k, const PenSample& pen, unsigned char* buffer);
void writeRgbFrame(const World& w, uint64_t k, const PenSample& pen, unsigned char* buffer);
void writeDepthFrame(const World& w, uint64_t k, unsigned short* buffer);

// Prints one line "kinect_sim: <message>" to standard error.
void complain(const std::string& message);

}  // namespace kinect_sim::detail
