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

#include "frame_stream.h"
#include "kinect_sim.h"

namespace usb_test {

// ThreadSanitizer makes every memory copy several times dearer: an event pass
// then takes longer than a real host's, and the real-time tests (UsbRealTime:
// what a host of a given speed loses on the bus) mean nothing there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowHost = true;
#else
constexpr bool kSlowHost = false;
#endif

constexpr int kWidth = kinect_sim::kWidth;
constexpr int kHeight = kinect_sim::kHeight;
constexpr int kIrHeight = kinect_sim::kIrHeight;
using kinect_test::kDepthPixels;
using kinect_test::kIrBytes;

// The fake audio firmware a test hands libfreenect: a header the emulated
// bootloader accepts (its magic, the image's size), then filler. Sized as
// the program's firmware reader expects the file for that model.
std::vector<unsigned char> firmwareImage(kinect_sim::Model model);

using kinect_test::device;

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

// A FrameStream that catches up after starting (catchUp): the first stream's
// transfers ran out while the other's registers were written.
struct Stream : kinect_test::FrameStream {
    bool start(bool withVideo = true, bool withDepth = true);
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
// fails (false; *result gets its value). The default limit only ends a test
// that hangs.
bool pump(freenect_context* ctx, const std::function<bool()>& done,
          double timeoutSeconds = kinect_sim::kWaitLimitSeconds, int* result = nullptr);

// Polls the tilt state (as the capture layer does after every event pass)
// until `done` holds for it (true) or the time is up (false).
bool waitForTilt(freenect_device* dev, const std::function<bool(freenect_raw_tilt_state*)>& done,
                 double timeoutSeconds = 10.0);

// The infrared frame k of the generated pattern with the pen disc, all 488 rows.
std::vector<unsigned char> irFrame(uint64_t k, int penX = -1000, int penY = -1000, int radius = 0);
// Whether `f` is a whole frame of the pattern (with that pen disc), for the k
// its first pixel tells (irValue(k, 0, 0) = 7k mod 251); cheap enough to ask
// within event passes.
bool isPatternFrame(const std::vector<unsigned char>& f, int penX = -1000, int penY = -1000, int radius = 0);

// The emulated bus with the camera on the host's clock (UsbClock::Host): no
// packet is lost to a host that falls behind, however slow this build or this
// machine is. Tests of real-time behaviour put it back on the wall clock.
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
