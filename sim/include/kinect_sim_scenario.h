#pragma once
// Scenario files of the simulated Kinect: the devices on the bus, their
// models and faults, the frame rate, the depth scene and a scripted pen path.
// Both drop-in libraries (libfreenect's and libusb's face) read the file named
// by KINECT_SIM_SCENARIO at their first initialisation; the format is
// described in sim/README.md.
#include <cstdint>
#include <string>
#include <vector>

#include "kinect_sim.h"

namespace kinect_sim {

// The pen path: a sequence of timed segments starting at time 0 (the first
// stream start), evaluated per delivered frame.
// A Wait step keeps the pen as it is until its gate opens, which a test does
// by creating the gate's file; the steps after it start from that moment.
struct PenScript {
    enum class Kind { Jump, Hold, Move, Off, Wait };
    struct Step {
        Kind kind = Kind::Hold;
        int x = 0;             // Jump, Move: target position
        int y = 0;
        int radius = -1;       // Jump: new radius, -1 keeps the current one
        double seconds = 0.0;  // Hold, Move, Off
        std::string gate;      // Wait: the gate's name
    };
    enum class End { Hold, Off, Loop };

    std::vector<Step> steps;
    End end = End::Hold;

    struct Sample {
        bool on = false;
        int x = 0;
        int y = 0;
        int radius = 3;
    };
    // The pen at `seconds` since the script started (negative counts as 0).
    // gatesOpenedAt[i] is the script time at which the i-th Wait step's gate
    // was found open; at a gate not in it the pen waits, and `waiting` (when
    // given) tells so.
    Sample at(double seconds, const std::vector<double>& gatesOpenedAt = {}, bool* waiting = nullptr) const;
    // The seconds of its timed steps (a gate takes none of its own).
    double duration() const;
    // The name of the i-th Wait step's gate ("" when there are fewer).
    std::string gateAfter(size_t i) const;
};

struct ScenarioDevice {
    DeviceSetup setup;
    double plugAtSeconds = -1.0;  // >= 0: not on the bus until this long after start-up
    std::vector<double> unplugAtSeconds;  // unplugged at these times after start-up (if on the bus)
};

struct Scenario {
    std::vector<ScenarioDevice> devices;
    double hz = 30.0;
    UsbClock usbClock = UsbClock::Wall;
    int depthMm = -1;        // >= 0: every depth pixel at this distance; -1: the pattern
    uint64_t seed = 1;       // of the USB faults' random draws
    PenScript pen;
    std::string folder;      // where the pen's gates are; loadScenarioFile: the file's folder
};

// Parses scenario text. On failure returns false and sets `error` to one line
// naming the file and line ("<fileName>:<line>: <what>"); words from the text
// are quoted in it shortened and with control bytes escaped (quoteWord).
bool parseScenario(const std::string& text, const std::string& fileName, Scenario& out,
                   std::string& error);
// Reads and parses a file; a missing or unreadable file is an error as well.
bool loadScenarioFile(const std::string& path, Scenario& out, std::string& error);

// A word from outside quoted for a message: in single quotes, at most
// kQuotedBytes of it (then "..." and its length), bytes outside printable
// ASCII as \xNN.
constexpr size_t kQuotedBytes = 32;
std::string quoteWord(const std::string& word);

// Replaces the world with the scenario: reset(), its devices, timed delivery
// at its rate on its USB clock, the depth scene, and the pen following its
// script (time 0 = the first stream start; plug-at times count from this call).
void applyScenario(const Scenario& scenario);

}  // namespace kinect_sim
