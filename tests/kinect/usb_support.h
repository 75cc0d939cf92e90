#pragma once
// The real libfreenect on the emulated USB bus. These tests link the
// simulator's libusb face statically and export its libusb_* functions, so
// the system's libfreenect.so.0.5 binds to them; the bus is set up through
// kinect_sim.h as for the libfreenect-level simulator.
#include <gtest/gtest.h>
#include <libfreenect.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kinect_sim.h"

namespace usb_test {

// ThreadSanitizer makes every memory copy several times dearer: an event pass
// then takes longer than a real host's, and tests of what a host of a given
// speed loses on the bus mean nothing there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowHost = true;
#else
constexpr bool kSlowHost = false;
#endif

constexpr int kWidth = kinect_sim::kWidth;
constexpr int kHeight = kinect_sim::kHeight;
constexpr int kIrHeight = kinect_sim::kIrHeight;
constexpr size_t kIrBytes = static_cast<size_t>(kWidth) * kIrHeight;
constexpr size_t kDepthPixels = static_cast<size_t>(kWidth) * kHeight;

// The fake audio firmware a test hands libfreenect: a header the emulated
// bootloader accepts (its magic, the image's size), then filler. Sized as
// the program's firmware reader expects the file for that model.
std::vector<unsigned char> firmwareImage(kinect_sim::Model model);
// The same with a wrong magic.
std::vector<unsigned char> badFirmwareImage(kinect_sim::Model model);

kinect_sim::DeviceSetup device(const std::string& serial, kinect_sim::Model model = kinect_sim::Model::Kinect1414);

// libfreenect's log lines, from any thread.
class FreenectLog {
public:
    static FreenectLog& instance();
    static void callback(freenect_context* ctx, freenect_loglevel level, const char* message);
    std::vector<std::string> lines() const;
    int count(const std::string& text) const;  // lines containing text
    bool contains(const std::string& text) const { return count(text) > 0; }
    void clear();
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An opened device whose callbacks keep a copy of every frame (and its
// timestamp) and, like the capture layer, hand libfreenect the other of two
// buffers after each.
struct Stream {
    freenect_context* ctx = nullptr;
    freenect_device* dev = nullptr;
    size_t videoBytes = kIrBytes;
    std::vector<unsigned char> video[2];
    std::vector<unsigned short> depth[2];
    int videoBack = 0;
    int depthBack = 0;
    // Copies of the frames, unless `keep` is off (copying them is most of a
    // pass's time in an instrumented build); counts of them in any case.
    bool keep = true;
    std::vector<std::vector<unsigned char>> videoFrames;
    std::vector<std::vector<unsigned short>> depthFrames;
    size_t videoCount = 0;
    size_t depthCount = 0;
    std::vector<uint32_t> videoTimestamps;
    // Called after each video frame was stored (a test's slow consumer).
    std::function<void(size_t frames)> afterVideo;

    static void onVideo(freenect_device* d, void* data, uint32_t timestamp);
    static void onDepth(freenect_device* d, void* data, uint32_t timestamp);

    // Opens device `index` and sets the modes.
    bool open(freenect_context* ctx, int index, freenect_video_format video = FREENECT_VIDEO_IR_8BIT,
              freenect_depth_format depth = FREENECT_DEPTH_REGISTERED);
    // Starts depth then video, as the capture layer does, and catches up
    // (catchUp): the stream's first transfers ran out while the other's
    // registers were written.
    bool start(bool video = true, bool depth = true);
};

// One event pass that handles what is due now and waits for nothing: after a
// while without passes, it takes back the transfers that ran out and queues
// them again. A frame asked for while none is queued would find no transfer
// for its first packets, as on a real bus.
void catchUp(freenect_context* ctx);

// Asks for frames (kinect_sim::deliver) after catching up, so that the
// frames find transfers queued for them however long the test took since its
// last pass.
void deliver(freenect_context* ctx, bool video = true, bool depth = true);

// Event passes until `done` holds (true) or the time is up (false), or a pass
// fails (false; *result gets its value).
bool pump(freenect_context* ctx, const std::function<bool()>& done, double timeoutSeconds = 5.0,
          int* result = nullptr);

// The infrared frame k of the generated pattern with the pen disc, all 488 rows.
std::vector<unsigned char> irFrame(uint64_t k, int penX = -1000, int penY = -1000, int radius = 0);
// Whether `f` is a whole frame of the pattern (with that pen disc), for the k
// its first pixel tells (irValue(k, 0, 0) = 7k mod 251); cheap enough to ask
// within event passes.
bool isPatternFrame(const std::vector<unsigned char>& f, int penX = -1000, int penY = -1000, int radius = 0);

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts libfreenect as the capture layer does: motor and camera.
    void init();
    std::vector<std::string> listed();

    freenect_context* ctx_ = nullptr;
    FreenectLog& log_ = FreenectLog::instance();
};

}  // namespace usb_test
