#pragma once
// Control interface of the simulated Kinect. The simulator implements the
// libfreenect C functions the capture layer calls (libfreenect.h); this header
// is how tests set up the "USB bus" and watch what the program did.
//
// World state (devices on the bus, pen, frame source, call record) lives until
// reset(); per-context state (open devices, running streams) is dropped by
// freenect_shutdown. All functions are thread-safe.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kinect_sim {

constexpr int kWidth = 640;
constexpr int kIrHeight = 488;   // libfreenect's 8-bit IR frame
constexpr int kHeight = 480;

// The Kinect models. The libfreenect-level face treats them alike; on the USB
// face they differ as the hardware does: the 1414 has its own motor device and
// reports its serial on the camera; the 1473 and the Kinect for Windows report
// sixteen zeros there, the real serial on their audio device, and reach motor,
// LED and accelerometer through that audio device once its firmware is loaded.
enum class Model { Kinect1414, Kinect1473, KinectForWindows };
// "1414", "1473", "k4w": the scenario files' names.
const char* modelName(Model model);

// What taking a Kinect's USB devices runs into (ClaimFailure): the user may
// not open their device nodes (Access: no udev rule; Linux's libusb refuses
// libusb_open then, not the claim), or the camera's interface is claimed by
// another program (Busy) or missing from its configuration (NotFound).
enum class ClaimFailure { None, Access, Busy, NotFound };

// Faults only the USB face can show; the libfreenect-level face ignores them.
// Percentages are per data packet (or per transfer, for the control faults) and
// drawn from a generator seeded per device, so a run is repeatable.
struct UsbFaults {
    double lostPercent = 0.0;         // data packets that never reach the host
    double badMagicPercent = 0.0;     // packets that start a burst of invalid magic
    int badMagicBurst = 1;            // packets per such burst
    double badFlagPercent = 0.0;      // middle packets flagged as a frame's end
    double shortPercent = 0.0;        // packets with half their data
    int failedSubmits = 0;            // isochronous submits refused (LIBUSB_ERROR_IO), per plug-in
    int cancelAfterFrames = -1;       // after this many video frames the device cancels
                                      // its transfers (once per plug-in)
    double controlFailPercent = 0.0;  // motor, LED and accelerometer transfers that fail
    int controlDelayMs = 0;           // every control transfer answers this much later
    ClaimFailure claimFailure = ClaimFailure::None;
    double audioResetDropSeconds = -1.0;  // >= 0: a reset drops the newer models' audio device
                                          // off the bus; back this long after, without firmware
    double misalignedDepthPercent = 0.0;  // depth packets that arrive without their first 960 bytes
    double oversizeDepthPercent = 0.0;    // depth packets with 1908 data bytes instead of 1748
    bool packetFaultsAfterGates = false;  // the packet faults above only once the pen has passed
                                          // every gate of the scenario (its calibration done)
};

// How one simulated Kinect is set up on the bus: its serial and its faults.
struct Recording;  // a captured Kinect (sim/src/recording.h)

struct DeviceSetup {
    std::string serial = "A00000000000000A";
    bool serialReadable = true;   // false: counted by freenect_num_devices, not listed
    bool failOpen = false;        // freenect_open_device returns < 0
    bool silent = false;          // opens and starts streams, never delivers a frame
    int unplugAfterFrames = -1;   // after this many video frames since it was plugged in
                                  // the device dies: the next event pass returns < 0 and
                                  // its streams stop
    bool pluggedIn = true;        // false: not on the bus until plugIn()
    double replugAfterSeconds = -1.0;  // >= 0: back on the bus this long after each unplug
    int maxReplugs = -1;          // how many times it comes back (-1: every time)
    Model model = Model::Kinect1414;
    bool noPower = false;         // its power supply unplugged: no camera on the bus (USB face:
                                  // only its hub and, on the 1414, its motor)
    UsbFaults usb;
    // A scenario's `replay`: the recorded Kinect's answers and packets on the
    // USB face (the libfreenect-level face takes only its model and serial).
    std::shared_ptr<const Recording> replay;
};

// Empties the bus and the record, pen off, on-demand delivery, default frame
// content. The USB clock (setUsbClock) and the report file stay as they are.
void reset();
// While on, freenect_init fails (returns < 0 and records "init_failed"), as
// when libusb cannot start. Off after reset().
void setInitFails(bool fails);
// Appends a device (listing order = order added). Returns its index on the bus.
int addDevice(const DeviceSetup& setup);
void plugIn(int busIndex);   // a device plugged in again is a new one (counts, firmware)
void unplug(int busIndex);  // the device dies now (as unplugAfterFrames)

// Delivery. On demand (default): each deliver() call queues one video and/or
// one depth frame for every streaming device; the next event pass runs their
// callbacks (on the USB face: the packets go into the next transfers queued,
// however late the host queues them; none is lost for want of a transfer). Timed: frames at `hz` per second of real time, both streams;
// `hz` from kMinHz to kMaxHz (other rates are refused with a message). On the
// USB face a frame takes its packets' time on the bus (at most about 33 Hz)
// and the camera sends on its own clock: packets in microframes the host has
// no transfer queued for are lost, as on a real bus.
constexpr double kMinHz = 0.001;   // one frame in 1000 s
constexpr double kMaxHz = 1000.0;
void setTimedDelivery(bool on, double hz = 30.0);

// The camera's clock on the USB face. Wall (the default, a real camera's):
// it sends a packet every microframe whether or not the host has queued a
// transfer for it, so a host that falls behind loses packets. Host: it waits
// for the host: a packet is due only once a transfer is queued for it, so the
// camera's clock (its frame starts, its timestamps, and the pen's script
// time) stands still while none is, and no packet is lost to a slow host.
// For tests of anything but real-time behaviour. The libfreenect-level face
// has no packets to lose and ignores it. Kept by reset(), like the report.
enum class UsbClock { Wall, Host };
void setUsbClock(UsbClock clock);
void deliver(bool video = true, bool depth = true);
// Blocks until `count` frames (video frames, summed over devices) have been
// delivered in total since reset(), or timeoutSeconds passed. Returns success.
// The default limit only ends a test that hangs: it is long enough for a
// sanitizer build on a loaded machine.
constexpr double kWaitLimitSeconds = 60.0;
bool waitForVideoFrames(uint64_t count, double timeoutSeconds = kWaitLimitSeconds);
uint64_t videoFramesDelivered();
uint64_t depthFramesDelivered();

// Frame content. Frame k (k = 1 for the first delivered frame of a device's stream):
//  IR pixel (x, y), y < 480: irValue(k, x, y), never 255; rows 480..487 hold
//  irTailValue (distinct content that must never reach the application);
//  the pen, when on, is a saturated (255) disc of radius penRadius at the pen position.
//  Depth pixel (x, y): depthValue(k, x, y) in millimetres.
unsigned char irValue(uint64_t k, int x, int y);
constexpr unsigned char irTailValue = 0xEE;
unsigned short depthValue(uint64_t k, int x, int y);
// Replace the generated content (for every later frame) with fixed frames;
// an empty vector restores the generated content. Sizes: 640*488 and 640*480.
void setIrFrame(const std::vector<unsigned char>& frame);
void setDepthFrame(const std::vector<unsigned short>& frame);

// The pen spot in camera pixels; off by default.
void setPen(int x, int y, int radius = 3);
void penOff();

// The call record: one line per libfreenect call of interest, in call order:
//  "init", "init_failed", "shutdown", "open_device <id>", "open_device_failed <id>",
//  "close_device <id>", "set_led <id> <led>", "set_video_mode <id> <format>",
//  "set_depth_mode <id> <format>", "start_depth <id>", "start_video <id>",
//  "stop_depth <id>", "stop_video <id>", "set_fw_nui <bytes>", "set_fw_k4w <bytes>",
//  "select_subdevices <mask>", "set_log_level <level>"
// (<id> is the index the device was opened with). The USB face records what
// reaches the emulated devices in the same words: init, init_failed, shutdown,
// open_device, open_device_failed, close_device, set_led, start_*, stop_*.
std::vector<std::string> calls();
void clearCalls();
// Number of devices currently open through any context.
int openDeviceCount();

// Blocks until the call record holds `entry` (an exact line), or
// timeoutSeconds passed. Returns success.
bool waitForCall(const std::string& entry, double timeoutSeconds = kWaitLimitSeconds);

// How many times an event pass has gone to sleep waiting for a frame, since
// reset(). A pass that waits out its timeout sleeps once (spurious wake-ups
// aside); a pass that spun would count thousands.
uint64_t eventWaits();

// Appends one line per event to the file (created if missing), flushed per
// line: "frame <n> pen <x> <y>" or "frame <n> pen off" for each delivered
// video frame (n counts video frames since reset, over all devices), and
// "init", "open <id>", "open_failed <id>", "start_video <id>",
// "start_depth <id>", "stop_video <id>", "stop_depth <id>", "led <id> <value>",
// "close <id>", "plug <serial>", "unplug <serial>", "shutdown".
// An empty path closes the report. Returns false when the file cannot be opened.
// The report survives reset().
bool setReportFile(const std::string& path);

}  // namespace kinect_sim
