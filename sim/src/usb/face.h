#pragma once
// The libusb face of the simulated Kinect: a virtual USB bus on which each
// Kinect of the world is a hub with a camera, an audio device and (model
// 1414) a motor device, under the real libfreenect. This header holds what
// libusb's opaque types point at and the Kinect's USB side: its descriptors,
// the camera's command protocol and registers, its two isochronous streams,
// the motor, and the audio device's bootloader and firmware.
//
// All of it is guarded by the world's mutex (world.h). Transfer callbacks run
// with it released, on the thread handling events; only one thread handles a
// context's events at a time, as with libusb's event lock.
#include <libusb.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../world.h"
#include "models.h"
#include "packing.h"
#include "published.h"

// The libusb entry points: C linkage, exported from the drop-in library
// (which is otherwise built with hidden visibility).
#define KINECT_SIM_USB_API extern "C" __attribute__((visibility("default")))

namespace kinect_sim::usb {

using detail::BusDevice;
using detail::Clock;
using detail::PenSample;
using detail::World;

enum class Function { Hub, Camera, Motor, Audio };

// USB high speed: 8000 microframes a second; one isochronous packet each.
constexpr int kMicroframesPerSecond = 8000;
constexpr uint8_t kVideoEndpoint = 0x81;
constexpr uint8_t kDepthEndpoint = 0x82;

// A high-speed isochronous endpoint's bytes a microframe, as libusb reads its
// wMaxPacketSize: the size times the transactions.
constexpr int isoPacketBytes(uint16_t wMaxPacketSize) {
    return (wMaxPacketSize & 0x7ff) * (1 + ((wMaxPacketSize >> 11) & 3));
}
// The camera's packets as libfreenect takes them (its source): a 12-byte
// header (magic, flag, sequence, timestamp), then the data; 1920 bytes a
// packet on the video endpoint, 1760 on the depth one.
constexpr int kPacketHeaderBytes = 12;
constexpr int kVideoPacketBytes = 1920;
constexpr int kDepthPacketBytes = 1760;
static_assert(kVideoPacketBytes == isoPacketBytes(published::kIsoWMaxPacketSize),
              "a video packet fills the endpoint's microframe");

struct Kinect;

// One frame whose last packet a completed transfer carried: reported (and
// counted towards the device's unplug) once its callback has run.
struct SentFrame {
    bool video;
    PenSample pen;
};

// One of the camera's isochronous endpoints. The camera produces one packet
// per microframe on its own clock, whether or not a transfer is there to take
// it: packets in microframes no transfer covers are lost, as on a real bus
// when the host falls behind. On the host's clock (UsbClock::Host) it waits
// instead: while no transfer is queued its clock stands still, and it runs
// `lag` microframes behind the bus from then on.
struct IsoStream {
    enum class Kind { Off, Ir10, Bayer, Depth11, Depth10 };

    explicit IsoStream(bool isVideo);

    const bool video;
    const uint8_t flagBase;  // 0x80 video, 0x70 depth
    const int maxPacket;     // the endpoint's: isoPacketBytes of its wMaxPacketSize
    const int dataBytes;     // per packet on the wire, after the header

    Kind kind = Kind::Off;
    size_t frameBytes = 0;
    int packets = 0;
    uint64_t next = 0;           // the next microframe to produce
    uint64_t lag = 0;            // microframes the camera's clock waited for the host
    uint64_t queuedEnd = 0;      // the microframe after the last transfer queued (0: none yet)
    uint64_t onSince = 0;        // the microframe the stream was started in
    double nextFrameAt = 0.0;    // timed delivery: the next frame starts no earlier
    uint64_t timing = 0;         // the world's timingChanges nextFrameAt follows
    bool inFrame = false;
    size_t starts = 0;           // how often it was started (a replay's run is starts - 1)
    int packet = 0;              // the next packet of the frame in progress
    bool contentReady = false;
    uint64_t frameK = 0;
    uint64_t frameStart = 0;
    PenSample pen;
    uint8_t seq = 0;
    int badMagicLeft = 0;
    std::vector<uint8_t> raw;      // the frame as it goes on the wire
    std::vector<uint8_t> ir;       // scratch: 8-bit infrared
    std::vector<uint16_t> mm;      // scratch: depth in millimetres

    // The camera's microframe at time t: the bus's, less what it waited.
    uint64_t microframeAt(Clock::time_point t) const;
    // Where a transfer of `count` packets submitted at `now` starts, after
    // the ones still queued (ending at `queued`, 0: none), and when it is
    // due; on the host's clock a queue that ran dry makes the camera wait.
    void queue(World& w, Clock::time_point now, uint64_t queued, int count, uint64_t& first,
               Clock::time_point& due);
    void start(Kind k, uint64_t now);
    void stop();
    // Fills a transfer covering microframes [first, first + packets) and
    // appends the frames it completes.
    void fill(Kinect& kinect, World& w, libusb_transfer* t, uint64_t first, std::vector<SentFrame>& sent);
    // Produces (and loses) every packet before `target`.
    void skipTo(Kinect& kinect, World& w, uint64_t target);

private:
    static constexpr uint64_t kNever = ~uint64_t{0};
    // The first microframe from `from` on in which a frame may start.
    uint64_t nextStart(Kinect& kinect, World& w, uint64_t from);
    void beginFrame(Kinect& kinect, World& w, uint64_t m);
    void makeContent(Kinect& kinect, World& w);
    // One data or idle packet into `out` (capacity `cap`); its length, or -1
    // when lost on the bus. Sets `ended` when it was a frame's last packet.
    int produce(Kinect& kinect, World& w, uint64_t m, uint8_t* out, int cap, bool& ended);
};

// The audio device's bootloader receiving a firmware image.
struct FirmwareUpload {
    uint32_t pageBytesLeft = 0;  // data still due for the page in progress
    uint32_t pageTag = 0;
    uint64_t received = 0;
    std::vector<uint8_t> header;  // the image's first 24 bytes
};

// One plug-in of a world's Kinect: its USB devices and their state. Replaced
// by a new one when the Kinect is plugged in again.
struct Kinect {
    Kinect(std::shared_ptr<BusDevice> busDevice, uint64_t seed);

    std::shared_ptr<BusDevice> bus;
    const uint64_t generation;
    const ModelTraits& traits;  // its model's row of models.h

    // The devices it has on the bus now (null: none, or gone).
    libusb_device* hub = nullptr;
    libusb_device* camera = nullptr;
    libusb_device* motor = nullptr;
    libusb_device* audio = nullptr;

    bool alive() const { return bus->alive(generation); }

    // Camera: the reply to the last command, registers, streams.
    std::vector<uint8_t> reply;
    std::map<uint16_t, uint16_t> registers;
    std::map<uint16_t, uint16_t> cmos;
    IsoStream video{true};
    IsoStream depth{false};
    int openId = -1;  // the index libfreenect opened it with
    bool kernelDriver = false;

    // Motor (1414 device, or the audio device's firmware), in half degrees:
    // moving since tiltSince from tiltFrom towards tiltTarget, at the motor's
    // speed, and stopping at an end stop on the way.
    int tiltFrom = 0;
    int tiltTarget = 0;
    Clock::time_point tiltSince{};
    int tiltAt(Clock::time_point now) const;
    uint8_t tiltStatus(Clock::time_point now) const;  // freenect_tilt_status_code
    void tiltTo(int halfDegrees, Clock::time_point now);

    // Audio device.
    bool firmware = false;      // running: two interfaces, motor and LED through it
    FirmwareUpload upload;
    struct AudioReply {
        std::vector<uint8_t> bytes;
        bool startsFirmware = false;  // read, it sends the device into its new firmware
    };
    std::deque<AudioReply> audioReplies;  // for bulk reads on 0x81
    bool reenumerating = false;  // left the bus (firmware started, or a reset dropped it)
    Clock::time_point backAt{};
    bool audioSerialLost = false;  // back after a reset dropped it: its serial reads as zeros

    // Faults.
    std::mt19937_64 rng;
    int failedSubmitsLeft = 0;
    uint64_t videoFramesSent = 0;
    uint64_t cancelOrder = 0;  // > 0: transfers submitted up to this one come back cancelled,
    Clock::time_point cancelAt{};  // ... those not done on the bus by then

    bool chance(double percent);

    // Replay: how often each command (with its payload) was asked so far.
    std::map<std::pair<uint16_t, std::string>, size_t> replayAsks;
};

// What a libusb_transfer carries besides its public part (libusb.cpp
// allocates the two together).
struct TransferState {
    int allocatedPackets = 0;
    bool inFlight = false;
    bool cancelRequested = false;
    libusb_context* ctx = nullptr;           // while in flight
    libusb_device_handle* handle = nullptr;  // while in flight
    uint64_t first = 0;                      // its first microframe, on the camera's clock
    Clock::time_point due{};                 // when its last microframe has passed
    uint64_t order = 0;                      // submission number
};
TransferState& stateOf(libusb_transfer* t);

// Every libusb object of the face, for validating what callers pass in.
struct UsbFace {
    std::set<libusb_context*> contexts;
    libusb_context* defaultContext = nullptr;
    std::set<libusb_device*> devices;      // not yet freed
    std::set<libusb_device_handle*> handles;
    std::set<libusb_transfer*> transfers;  // allocated, not yet freed
    std::map<const BusDevice*, std::shared_ptr<Kinect>> kinects;  // the current plug-in of each
    uint64_t submissions = 0;
    int nextAddress = 1;
    const Clock::time_point epoch = Clock::now();

    uint64_t microframeAt(Clock::time_point t) const;
    Clock::time_point timeOf(uint64_t microframe) const;
};
UsbFace& face();

// Drops one hold on a device; frees it (and then its hold on its hub) when it
// was the last.
void releaseDevice(UsbFace& f, libusb_device* d);

// Brings the face's devices up to date with the world's bus: new Kinects for
// devices plugged in (again), gone ones detached, re-enumerations finished.
// Expects the mutex held.
void syncBus(World& w, UsbFace& f);
// The Kinects on the bus now, in bus order.
std::vector<std::shared_ptr<Kinect>> kinectsOnBus(World& w, UsbFace& f);

// Control and bulk transfers to a Kinect's device; libusb's results. May
// release the lock to let the transfer take its time. Expect the lock held.
int controlTransfer(World& w, std::unique_lock<std::mutex>& lk, libusb_device* dev, uint8_t requestType,
                    uint8_t request, uint16_t value, uint16_t index, unsigned char* data, uint16_t length);
int bulkTransfer(World& w, std::unique_lock<std::mutex>& lk, libusb_device* dev, unsigned char endpoint,
                 unsigned char* data, int length, int* transferred, unsigned timeoutMs);

// A scenario's `replay` (replay.cpp): the recorded Kinect's descriptors, its
// camera's recorded reply in place of the emulated one (k.reply, with the tag
// libfreenect sent now), and the recorded packet of a stream's microframe m
// (as IsoStream::produce). Each does nothing for a Kinect not replayed.
void useRecordedDescriptor(const Kinect& k, libusb_device& d);
void answerFromRecording(Kinect& k, uint16_t cmd, uint16_t tag, const uint8_t* payload, size_t bytes);
int replayPacket(const Kinect& k, IsoStream& s, uint64_t m, uint8_t* out, int cap, bool& ended);

}  // namespace kinect_sim::usb

// What libusb's opaque types are.
struct libusb_device {
    int refs = 0;
    std::shared_ptr<kinect_sim::usb::Kinect> kinect;
    kinect_sim::usb::Function function = kinect_sim::usb::Function::Hub;
    libusb_device* parent = nullptr;  // the Kinect's hub (held); null for the hub
    uint8_t bus = 1;
    uint8_t address = 0;
    libusb_device_descriptor descriptor{};
    uint8_t interfaces = 1;
    uint16_t isoMaxPacket = 0;  // the camera's endpoints' wMaxPacketSize (0: none)
    bool attached = true;  // false once it left the bus
    libusb_device_handle* claimedBy[2] = {nullptr, nullptr};
    libusb_context* listedBy = nullptr;  // the context whose list last held it
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;  // held
    libusb_context* ctx = nullptr;
    unsigned claimed = 0;          // interface bits
};

struct libusb_context {
    std::vector<libusb_transfer*> inFlight;  // in submission order
    bool handling = false;                   // a thread is handling its events
};
