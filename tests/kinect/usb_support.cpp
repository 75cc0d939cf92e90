/*
 * Runs the installed libfreenect against the emulated bus and gives tests the helpers to drive it.
 * A test's fixture resets the simulator, init opens a context whose warnings go to the shared
 * FreenectLog, and deliver and pump then ask for frames and run the event passes that bring them
 * in. irFrame builds the infrared picture expected of a frame, while isPatternFrame checks a
 * received one without building it. The log and the simulator outlive a single test, so SetUp
 * clears both.
 */
#include "usb_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace usb_test {

namespace {

// The filler goes in first and the header then overwrites its first 24 bytes. put32 writes the low
// byte first whatever the host's byte order: 0x00010002 at offset 4 becomes 02 00 01 00, which
// reads as minor 2, major 1 in 16-bit fields.
std::vector<unsigned char> image(kinect_sim::Model model, uint32_t magic) {
    // The sizes the program's firmware reader takes for each model's audios.bin.
    const size_t size = model == kinect_sim::Model::KinectForWindows ? 145920 : 474624;
    std::vector<unsigned char> fw(size);
    for (size_t i = 0; i < size; ++i) fw[i] = static_cast<unsigned char>(i * 7 + 3);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) fw[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    // firmware_header {magic, ver minor, major, release, patch, base_addr, size, entry}
    put32(0, magic);
    put32(4, 0x00010002);
    put32(8, 0x00030004);
    put32(12, 0x00080000);
    put32(16, static_cast<uint32_t>(size));
    put32(20, 0x00080100);
    return fw;
}

}  // namespace

std::vector<unsigned char> firmwareImage(kinect_sim::Model model) { return image(model, 0xCA77F00D); }

FreenectLog& FreenectLog::instance() {
    static FreenectLog log;
    return log;
}

// libfreenect passes no user pointer to its log callback, so the lines can only reach a shared
// instance. Trailing newlines are cut, and a null message is kept as an empty line.
void FreenectLog::callback(freenect_context*, freenect_loglevel, const char* message) {
    FreenectLog& log = instance();
    std::lock_guard lk(log.mutex_);
    std::string m = message ? message : "";
    while (!m.empty() && m.back() == '\n') m.pop_back();
    log.lines_.push_back(m);
}

std::vector<std::string> FreenectLog::lines() const {
    std::lock_guard lk(mutex_);
    return lines_;
}

int FreenectLog::count(const std::string& text) const {
    std::lock_guard lk(mutex_);
    int n = 0;
    // Adds 0 or 1 per line: a line holding the text twice counts once, and an empty text matches
    // every line.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

void FreenectLog::clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
}

std::string FreenectLog::text() const {
    std::string t;
    // lines() locks and returns a copy. Holding the mutex here as well would deadlock, as it is
    // not recursive.
    for (const auto& l : lines()) t += l + "\n";
    return t;
}

bool Stream::start(bool withVideo, bool withDepth) {
    const bool started = startStreams(withVideo, withDepth);
    catchUp(ctx);
    return started;
}

void catchUp(freenect_context* ctx) {
    timeval tv{0, 0};
    freenect_process_events_timeout(ctx, &tv);
}

void deliver(freenect_context* ctx, bool video, bool depth) {
    catchUp(ctx);
    kinect_sim::deliver(video, depth);
}

// `done` is asked before each pass, so if it holds at once no pass runs and *result stays as it
// was. The deadline is looked at only between passes of up to 100 ms each, so the call can overrun
// it by about one pass. A negative *result tells a failed pass from a timeout.
bool pump(freenect_context* ctx, const std::function<bool()>& done, double timeoutSeconds, int* result) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        timeval tv{0, 100000};
        const int r = freenect_process_events_timeout(ctx, &tv);
        if (result) *result = r;
        if (r < 0) return false;
    }
    return true;
}

bool waitForTilt(freenect_device* dev, const std::function<bool(freenect_raw_tilt_state*)>& done,
                 double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        // A failed update is tried again until the deadline, unlike a failed pass in pump. The
        // state is polled at least once, even with a timeout of zero.
        if (freenect_update_tilt_state(dev) >= 0 && done(freenect_get_tilt_state(dev))) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<unsigned char> irFrame(uint64_t k, int penX, int penY, int radius) {
    std::vector<unsigned char> f(kIrBytes);
    for (int y = 0; y < kIrHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int dx = x - penX, dy = y - penY;
            // The tail rows are tested first, so the disc never reaches into them. With the
            // default pen position and radius 0 no pixel is inside the disc.
            f[static_cast<size_t>(y) * kWidth + x] = y >= kHeight ? kinect_sim::irTailValue
                                                     : dx * dx + dy * dy <= radius * radius
                                                         ? 255
                                                         : kinect_sim::irValue(k, x, y);
        }
    return f;
}

bool isPatternFrame(const std::vector<unsigned char>& f, int penX, int penY, int radius) {
    if (f.size() != kIrBytes) return false;
    // Undoes the factor 7, since 36 * 7 = 252 = 1 mod 251. For k = 100 the first pixel is 700 mod
    // 251 = 198, and 36 * 198 mod 251 gives 100 again. The disc must leave pixel (0, 0) free for
    // this.
    const uint64_t k = (36u * f[0]) % 251u;
    // Each row is a window into 0, 1, ..., 250, 0, 1, ...
    static const std::vector<unsigned char> sequence = [] {
        // A row starts at 250 at the latest, so 251 + kWidth values hold every window.
        std::vector<unsigned char> v(251 + kWidth);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i % 251);
        return v;
    }();
    for (int y = 0; y < kIrHeight; ++y) {
        const unsigned char* row = f.data() + static_cast<size_t>(y) * kWidth;
        const int dy = y - penY;
        if (y >= kHeight) {
            // Only rows the disc can touch are compared pixel by pixel; the others take one count
            // or one memcmp.
            if (std::count(row, row + kWidth, kinect_sim::irTailValue) != kWidth) return false;
        } else if (dy * dy <= radius * radius) {
            for (int x = 0; x < kWidth; ++x) {
                const int dx = x - penX;
                if (row[x] != (dx * dx + dy * dy <= radius * radius ? 255 : kinect_sim::irValue(k, x, y)))
                    return false;
            }
        } else if (std::memcmp(row, sequence.data() + kinect_sim::irValue(k, 0, y), kWidth) != 0) {
            return false;
        }
    }
    return true;
}

void UsbTest::SetUp() {
    kinect_sim::reset();
    kinect_sim::setUsbClock(kinect_sim::UsbClock::Host);
    log_.clear();
}

// A failed ASSERT leaves only this function, not the test that called it. The callback is set
// after freenect_init, which needs to create the context first.
void UsbTest::init() {
    ASSERT_EQ(freenect_init(&ctx_, nullptr), 0);
    freenect_set_log_callback(ctx_, &FreenectLog::callback);
    freenect_set_log_level(ctx_, FREENECT_LOG_WARNING);
    freenect_select_subdevices(ctx_, freenect_device_flags(FREENECT_DEVICE_MOTOR | FREENECT_DEVICE_CAMERA));
}

void UsbTest::TearDown() {
    // The context is shut down while the simulated bus still has its state, and before the reset.
    // ctx_ is null in a test that never called init.
    if (ctx_) freenect_shutdown(ctx_);
    ctx_ = nullptr;
    kinect_sim::reset();
    kinect_sim::setUsbClock(kinect_sim::UsbClock::Wall);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
}

std::vector<std::string> UsbTest::listed() {
    int n = 0;
    std::vector<std::string> serials = kinect_test::listedSerials(ctx_, &n);
    EXPECT_EQ(n, static_cast<int>(serials.size()));
    return serials;
}

}  // namespace usb_test
