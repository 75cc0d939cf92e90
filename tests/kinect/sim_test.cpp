// The simulated Kinect on its own: the bus and its faults, frame content and
// buffer hand-over, event passes and their waits, the call record, scenario
// files and the report, and the drop-in library.
#include <elf.h>
#include <fcntl.h>
#include <libfreenect.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kinect_sim.h"
#include "kinect_sim_scenario.h"

// Drives a simulated Kinect through libfreenect's C calls and checks the results. A typical test
// puts devices on the simulated bus, opens one through a Stream, queues frames with deliver, and
// runs a pass, whose callbacks copy the frames into the Stream for comparison with the expected
// pattern. The bus, frame counters and call record are shared by the whole process, so SimTest
// resets them around each of its tests. Scenario tests parse text into devices and a pen path,
// first alone and then applied to the bus. The last group starts a separate probe process with the
// drop-in library on its path and judges it by exit status, output and report file.
extern char** environ;

namespace {

using kinect_sim::DeviceSetup;
using kinect_sim::kHeight;
using kinect_sim::kIrHeight;
using kinect_sim::kWidth;

// The infrared image has 488 rows instead of 480, so a frame is 640 * 488 = 312320 bytes at one
// byte per pixel.
constexpr size_t kIrBytes = static_cast<size_t>(kWidth) * kIrHeight;
constexpr size_t kRgbBytes = static_cast<size_t>(kWidth) * kHeight * 3;
// Counts pixels, not bytes: 640 * 480 = 307200 values of 16 bits, which makes a 614400-byte depth
// frame.
constexpr size_t kDepthPixels = static_cast<size_t>(kWidth) * kHeight;

// Gives a device with a serial and otherwise default settings; tests that need a fault change the
// returned copy before adding it to the bus.
DeviceSetup device(const std::string& serial) {
    DeviceSetup d;
    d.serial = serial;
    return d;
}

// One pass with the given timeout.
int pass(freenect_context* ctx, long microseconds = 0) {
    // timeval needs whole seconds and the remainder apart: 150000 becomes {0, 150000} and 30 *
    // 1000000 becomes {30, 0}. The default of 0 handles what is pending and returns at once.
    timeval tv{microseconds / 1000000, microseconds % 1000000};
    return freenect_process_events_timeout(ctx, &tv);
}

// An opened device whose callbacks keep a copy of every frame and, like the
// capture layer, hand libfreenect the other of two buffers after each frame.
struct Stream {
    // Stays null until start opens the device. Stream has no destructor that closes it, so a test
    // closes it itself or leaves that to freenect_shutdown.
    freenect_device* dev = nullptr;
    // onVideo copies this many bytes from the data pointer, so it must match the video mode in
    // use; start sets it from the mode before a callback can run.
    size_t videoBytes = kIrBytes;
    std::vector<unsigned char> video[2];
    std::vector<unsigned short> depth[2];
    // Index of the buffer libfreenect currently holds for writing. It starts at 0 because start
    // hands over video[0], and it flips between 0 and 1 after each frame.
    int videoBack = 0;
    int depthBack = 0;
    std::vector<std::vector<unsigned char>> videoFrames;
    std::vector<std::vector<unsigned short>> depthFrames;
    std::vector<const void*> videoData;  // the data pointer of each video callback

    static void onVideo(freenect_device* d, void* data, uint32_t) {
        // The callback is a static function without an object of its own, so it finds its Stream
        // through the user pointer that start stored. The Stream must therefore stay at its
        // address while passes run.
        auto* s = static_cast<Stream*>(freenect_get_user(d));
        s->videoData.push_back(data);
        auto* p = static_cast<unsigned char*>(data);
        // The copy is taken before the buffers are swapped. After later frames have reused this
        // buffer, the test still has the frame as it was delivered.
        s->videoFrames.emplace_back(p, p + s->videoBytes);
        // Frame 1 arrives in video[0] and hands over video[1]; frame 2 arrives in video[1] and
        // hands back video[0]. The switch must apply to the next frame even within the same pass.
        s->videoBack ^= 1;
        freenect_set_video_buffer(d, s->video[s->videoBack].data());
    }
    static void onDepth(freenect_device* d, void* data, uint32_t) {
        auto* s = static_cast<Stream*>(freenect_get_user(d));
        auto* p = static_cast<unsigned short*>(data);
        // Here the pointer is to 16-bit values, so the end is counted in pixels, not bytes.
        s->depthFrames.emplace_back(p, p + kDepthPixels);
        s->depthBack ^= 1;
        freenect_set_depth_buffer(d, s->depth[s->depthBack].data());
    }

    // Opens device `index` and starts both streams.
    bool start(freenect_context* ctx, int index, freenect_video_format fmt = FREENECT_VIDEO_IR_8BIT) {
        // A false result can mean that the open failed or that a stream refused to start. In the
        // second case the device stays open and dev is set.
        if (freenect_open_device(ctx, &dev, index) < 0) return false;
        const freenect_frame_mode vm = freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM, fmt);
        videoBytes = static_cast<size_t>(vm.bytes);
        // The buffers get their full size before their addresses are handed over. Resizing them
        // later could move the memory and leave libfreenect writing to an old address.
        for (auto& b : video) b.assign(videoBytes, 0);
        for (auto& b : depth) b.assign(kDepthPixels, 0);
        freenect_set_user(dev, this);
        // Modes are set while both streams are stopped, because a mode change on a running stream
        // is refused.
        freenect_set_video_mode(dev, vm);
        freenect_set_depth_mode(dev, freenect_find_depth_mode(FREENECT_RESOLUTION_MEDIUM, FREENECT_DEPTH_MM));
        freenect_set_video_buffer(dev, video[0].data());
        freenect_set_depth_buffer(dev, depth[0].data());
        freenect_set_video_callback(dev, onVideo);
        freenect_set_depth_callback(dev, onDepth);
        // Depth starts first, and video is not started if depth fails. The call record and report
        // expectations rely on this order.
        return freenect_start_depth(dev) == 0 && freenect_start_video(dev) == 0;
    }
};

// Gives each test an initialised context on an empty bus. A test that shuts the context down
// itself must set ctx_ to null, or TearDown would shut it down a second time.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before freenect_init, so the call record of a new test begins with
        // "init".
        kinect_sim::reset();
        ASSERT_EQ(freenect_init(&ctx_, nullptr), 0);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        // Shutdown closes devices the test left open. By now the Streams in the test body are
        // destroyed, so no further pass may run on those devices.
        if (ctx_) freenect_shutdown(ctx_);
        kinect_sim::setReportFile("");
        kinect_sim::reset();
    }
    // Walks the linked list that libfreenect allocates and copies the serials out before freeing
    // it. The returned count must equal the number of nodes, which can be lower than
    // freenect_num_devices when a serial is unreadable.
    std::vector<std::string> listed() {
        freenect_device_attributes* list = nullptr;
        const int n = freenect_list_device_attributes(ctx_, &list);
        std::vector<std::string> serials;
        for (auto* a = list; a; a = a->next) serials.push_back(a->camera_serial);
        freenect_free_device_attributes(list);
        EXPECT_EQ(n, static_cast<int>(serials.size()));
        return serials;
    }

    freenect_context* ctx_ = nullptr;
};

// --- the bus ----------------------------------------------------------------

TEST_F(SimTest, ListsReadableSerialsInBusOrderAndCountsEveryPluggedDevice) {
    struct Case {
        const char* name;
        std::vector<DeviceSetup> bus;
        int count;
        std::vector<std::string> serials;
    };
    // The two counts differ on purpose: with B, an unreadable U and A on the bus,
    // freenect_num_devices gives 3 while the list holds B and A. A device that is not plugged in
    // is missing from both.
    DeviceSetup unreadable = device("U");
    unreadable.serialReadable = false;
    DeviceSetup later = device("L");
    later.pluggedIn = false;
    const std::vector<Case> cases = {
        {"empty bus", {}, 0, {}},
        {"one", {device("S1")}, 1, {"S1"}},
        {"kept in bus order, not sorted", {device("B"), device("A")}, 2, {"B", "A"}},
        {"unreadable serial counted, not listed", {device("B"), unreadable, device("A")}, 3, {"B", "A"}},
        {"not plugged in", {later, device("A")}, 1, {"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One context serves all the cases, so emptying the bus must leave ctx_ usable.
        kinect_sim::reset();
        for (const auto& d : c.bus) kinect_sim::addDevice(d);
        EXPECT_EQ(freenect_num_devices(ctx_), c.count);
        EXPECT_EQ(listed(), c.serials);
    }
}

TEST_F(SimTest, OpenTakesThePositionAmongPluggedDevicesAndRefusesWhatItCannotOpen) {
    DeviceSetup unreadable = device("U");
    unreadable.serialReadable = false;
    DeviceSetup broken = device("F");
    broken.failOpen = true;
    DeviceSetup later = device("L");
    later.pluggedIn = false;
    // An index passed to freenect_open_device is a position among the plugged devices. L takes no
    // place, so A is at 1 although it was added third.
    kinect_sim::addDevice(unreadable);  // position 0
    kinect_sim::addDevice(later);       // not on the bus: no position
    kinect_sim::addDevice(device("A"));  // position 1
    kinect_sim::addDevice(broken);      // position 2

    freenect_device* a = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &a, 1), 0);
    // Drops the records of init and the first open, so the comparison below sees just the attempts
    // in the table.
    kinect_sim::clearCalls();
    struct Case {
        int index;
        bool opens;
    };
    // In turn: below the range, one past the last position 2, far past it, the device that fails
    // to open, the one already open, and the one with the unreadable serial. The last opens,
    // because opening by position does not need the serial.
    const std::vector<Case> cases = {{-1, false}, {3, false}, {100, false}, {2, false}, {1, false},
                                     {0, true}};
    std::vector<freenect_device*> opened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        freenect_device* d = nullptr;
        EXPECT_EQ(freenect_open_device(ctx_, &d, c.index) == 0, c.opens);
        if (d) opened.push_back(d);
    }
    EXPECT_EQ(kinect_sim::calls(),
              (std::vector<std::string>{"open_device_failed -1", "open_device_failed 3", "open_device_failed 100",
                                        "open_device_failed 2", "open_device_failed 1", "open_device 0"}));
    // A and U are open; the five refused attempts must not have raised the count.
    EXPECT_EQ(kinect_sim::openDeviceCount(), 2);
    // A closed device can be opened again.
    ASSERT_EQ(freenect_close_device(a), 0);
    ASSERT_EQ(freenect_open_device(ctx_, &a, 1), 0);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 2);
}

// An open device belongs to one context at a time across the whole process. Shutting down the
// first context releases it, after which the same position opens in the second.
TEST_F(SimTest, ADeviceOpenInOneContextCannotBeOpenedFromAnother) {
    kinect_sim::addDevice(device("A"));
    freenect_context* other = nullptr;
    ASSERT_EQ(freenect_init(&other, nullptr), 0);
    freenect_device* a = nullptr;
    freenect_device* b = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &a, 0), 0);
    EXPECT_LT(freenect_open_device(other, &b, 0), 0);
    freenect_shutdown(ctx_);  // closes a
    ctx_ = nullptr;
    EXPECT_EQ(freenect_open_device(other, &b, 0), 0);
    freenect_shutdown(other);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
}

TEST_F(SimTest, ACaptureSessionIsRecordedInCallOrder) {
    kinect_sim::addDevice(device("A"));
    // The fixture's context is closed and the record cleared, so that the expected list can begin
    // with this test's own init.
    freenect_shutdown(ctx_);
    kinect_sim::clearCalls();
    ASSERT_EQ(freenect_init(&ctx_, nullptr), 0);
    // The array holds four bytes while the lengths passed are far larger. The simulator must
    // record the length without reading the firmware data.
    unsigned char fw[4] = {};
    freenect_set_fw_address_nui(ctx_, fw, 474624);
    freenect_set_fw_address_k4w(ctx_, fw, 145920);
    freenect_set_log_level(ctx_, FREENECT_LOG_WARNING);
    freenect_select_subdevices(ctx_, freenect_device_flags(FREENECT_DEVICE_MOTOR | FREENECT_DEVICE_CAMERA));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    freenect_set_led(s.dev, LED_GREEN);
    freenect_stop_depth(s.dev);
    freenect_stop_video(s.dev);
    freenect_set_led(s.dev, LED_RED);
    freenect_close_device(s.dev);
    freenect_shutdown(ctx_);
    ctx_ = nullptr;
    // Enum values appear as numbers: warning level 2, motor 1 plus camera 2 as 3, 8-bit infrared
    // 2, millimetre depth 5, green 1 and red 2. Setting the user pointer, buffers and callbacks
    // leaves no entry, so a change to what is recorded shows up here.
    EXPECT_EQ(kinect_sim::calls(),
              (std::vector<std::string>{"init", "set_fw_nui 474624", "set_fw_k4w 145920", "set_log_level 2",
                                        "select_subdevices 3", "open_device 0", "set_video_mode 0 2",
                                        "set_depth_mode 0 5", "start_depth 0", "start_video 0", "set_led 0 1",
                                        "stop_depth 0", "stop_video 0", "set_led 0 2", "close_device 0",
                                        "shutdown"}));
}

TEST_F(SimTest, ShutdownClosesWhatIsOpenAndForgetsTheContext) {
    kinect_sim::addDevice(device("A"));
    kinect_sim::addDevice(device("B"));
    freenect_device* a = nullptr;
    freenect_device* b = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &a, 0), 0);
    ASSERT_EQ(freenect_open_device(ctx_, &b, 1), 0);
    ASSERT_EQ(freenect_shutdown(ctx_), 0);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
    // Shutdown is recorded last, after the devices it had to close.
    EXPECT_EQ(kinect_sim::calls().back(), "shutdown");
    // The old handles are gone: refused, not used.
    EXPECT_LT(freenect_num_devices(ctx_), 0);
    EXPECT_LT(pass(ctx_), 0);
    EXPECT_LT(freenect_close_device(a), 0);
    EXPECT_LT(freenect_start_video(b), 0);
    ctx_ = nullptr;
}

TEST_F(SimTest, BadArgumentsGiveNegativeResultsNeverACrash) {
    kinect_sim::addDevice(device("A"));
    freenect_device* dev = nullptr;
    freenect_device_attributes* list = nullptr;
    // The handles point at real memory but were not given out by the library. A null check alone
    // would let them through; the simulator has to recognise its own handles.
    auto* bogusCtx = reinterpret_cast<freenect_context*>(&list);
    auto* bogusDev = reinterpret_cast<freenect_device*>(&list);
    // Zero-initialised, so is_valid is 0 and setting it as a mode must be refused.
    freenect_frame_mode invalid{};
    EXPECT_LT(freenect_init(nullptr, nullptr), 0);
    EXPECT_LT(freenect_shutdown(nullptr), 0);
    EXPECT_LT(freenect_shutdown(bogusCtx), 0);
    EXPECT_LT(freenect_num_devices(nullptr), 0);
    EXPECT_LT(freenect_list_device_attributes(ctx_, nullptr), 0);
    EXPECT_LT(freenect_list_device_attributes(bogusCtx, &list), 0);
    // A failed listing must leave the caller's pointer as it was, so that it is not freed by
    // mistake.
    EXPECT_EQ(list, nullptr);
    freenect_free_device_attributes(nullptr);
    EXPECT_LT(freenect_open_device(ctx_, nullptr, 0), 0);
    EXPECT_LT(freenect_open_device(nullptr, &dev, 0), 0);
    EXPECT_LT(freenect_open_device_by_camera_serial(ctx_, &dev, nullptr), 0);
    EXPECT_LT(freenect_open_device_by_camera_serial(ctx_, &dev, "nope"), 0);
    EXPECT_LT(freenect_close_device(nullptr), 0);
    EXPECT_LT(freenect_close_device(bogusDev), 0);
    EXPECT_LT(freenect_process_events(nullptr), 0);
    EXPECT_LT(freenect_set_led(nullptr, LED_RED), 0);
    EXPECT_LT(freenect_start_depth(bogusDev), 0);
    EXPECT_LT(freenect_set_video_buffer(nullptr, nullptr), 0);
    EXPECT_EQ(freenect_get_tilt_state(nullptr), nullptr);
    EXPECT_EQ(freenect_get_tilt_degs(nullptr), 0.0);
    freenect_get_mks_accel(nullptr, nullptr, nullptr, nullptr);
    freenect_set_user(nullptr, nullptr);
    EXPECT_EQ(freenect_get_user(bogusDev), nullptr);

    // The remaining checks need an open device, so that the refusal comes from the argument and
    // not from the handle.
    ASSERT_EQ(freenect_open_device_by_camera_serial(ctx_, &dev, "A"), 0);
    EXPECT_LT(freenect_set_video_mode(dev, invalid), 0);
    EXPECT_LT(freenect_set_depth_mode(dev, freenect_find_depth_mode(FREENECT_RESOLUTION_MEDIUM,
                                                                    FREENECT_DEPTH_11BIT)), 0);
    // A negative timeout is an error and not a request to wait without limit.
    timeval negative{-1, 0};
    EXPECT_LT(freenect_process_events_timeout(ctx_, &negative), 0);
    ASSERT_EQ(freenect_start_video(dev), 0);
    EXPECT_LT(freenect_start_video(dev), 0) << "already running";
    EXPECT_LT(freenect_set_video_mode(dev, freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM,
                                                                    FREENECT_VIDEO_IR_8BIT)), 0)
        << "mode change while streaming";
}

TEST_F(SimTest, FrameModesDescribeTheMediumResolutionFormats) {
    struct Case {
        bool video;
        int format;
        int bytes, width, height, bits;
    };
    // The 8-bit infrared mode is the one with 488 rows: 640 * 488 * 1 = 312320 bytes. The others
    // have 480 rows, with 3 bytes per pixel for RGB and 2 for depth.
    const std::vector<Case> valid = {
        {true, FREENECT_VIDEO_IR_8BIT, 312320, 640, 488, 8},
        {true, FREENECT_VIDEO_RGB, 921600, 640, 480, 24},
        {false, FREENECT_DEPTH_MM, 614400, 640, 480, 16},
        {false, FREENECT_DEPTH_REGISTERED, 614400, 640, 480, 16},
    };
    for (const Case& c : valid) {
        SCOPED_TRACE(c.format);
        const freenect_frame_mode m =
            c.video ? freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM, freenect_video_format(c.format))
                    : freenect_find_depth_mode(FREENECT_RESOLUTION_MEDIUM, freenect_depth_format(c.format));
        EXPECT_TRUE(m.is_valid);
        EXPECT_EQ(m.resolution, FREENECT_RESOLUTION_MEDIUM);
        // dummy shares a union with the video and depth format fields, so one comparison serves
        // both kinds of mode.
        EXPECT_EQ(m.dummy, c.format);
        EXPECT_EQ(m.bytes, c.bytes);
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.data_bits_per_pixel, c.bits);
        // Ties the fields together, counting padding as well as data bits: for infrared, 312320 *
        // 8 = 640 * 488 * 8 = 2498560.
        EXPECT_EQ(m.bytes * 8, m.width * m.height * (m.data_bits_per_pixel + m.padding_bits_per_pixel));
        EXPECT_EQ(m.framerate, 30);
    }
    // An unsupported resolution or format comes back with is_valid unset instead of as an error
    // code.
    EXPECT_FALSE(freenect_find_video_mode(FREENECT_RESOLUTION_HIGH, FREENECT_VIDEO_IR_8BIT).is_valid);
    EXPECT_FALSE(freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM, FREENECT_VIDEO_BAYER).is_valid);
    EXPECT_FALSE(freenect_find_depth_mode(FREENECT_RESOLUTION_LOW, FREENECT_DEPTH_MM).is_valid);
}

// --- frame content ------------------------------------------------------------

TEST_F(SimTest, InfraredFramesHave480PatternRowsEightTailRowsAndThePenDisc) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    struct Case {
        int x, y, radius;
    };
    // Inside, on the edges and corners (clipped), in the tail rows' way, off the image.
    const std::vector<Case> pens = {{320, 240, 3}, {0, 0, 5},   {639, 479, 4}, {100, 478, 6},
                                    {700, 100, 80}, {50, 60, 0}, {-20, -20, 3}};
    // Number of the frame being checked. Frames count from 1 after the stream starts, and the
    // pattern depends on that number.
    uint64_t k = 0;
    for (const Case& pen : pens) {
        SCOPED_TRACE(::testing::Message() << "pen " << pen.x << "," << pen.y << " r " << pen.radius);
        kinect_sim::setPen(pen.x, pen.y, pen.radius);
        kinect_sim::deliver(true, false);
        ASSERT_EQ(pass(ctx_), 0);
        ++k;
        ASSERT_EQ(s.videoFrames.size(), k);
        const auto& f = s.videoFrames.back();
        // Mismatches are counted and checked once, so a broken frame gives one failure instead of
        // up to 312320.
        int wrong = 0;
        for (int y = 0; y < kIrHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const int dx = x - pen.x, dy = y - pen.y;
                // The tail test comes first because the pen must not draw there. Within the first
                // 480 rows a pixel is 255 if its squared distance from the centre is at most the
                // squared radius, and pattern otherwise.
                unsigned char want = y >= kHeight ? kinect_sim::irTailValue
                                     : dx * dx + dy * dy <= pen.radius * pen.radius ? 255
                                                                                     : kinect_sim::irValue(k, x, y);
                if (f[static_cast<size_t>(y) * kWidth + x] != want) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    kinect_sim::penOff();
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx_), 0);
    const auto& quiet = s.videoFrames.back();
    // Looks at the 480 pattern rows alone. Since the pattern stays below 255, a 255 here could
    // come from nothing but the pen.
    EXPECT_EQ(std::count(quiet.begin(), quiet.begin() + kWidth * kHeight, 255), 0);
}

// Other tests find the pen by looking for 255, so the pattern may not reach that value. A row that
// stayed the same from one frame to the next would also hide a row that was not rewritten.
TEST_F(SimTest, ThePatternNeverSaturatesAndChangesEveryRowFromFrameToFrame) {
    int rowsEqual = 0;
    for (uint64_t k = 1; k <= 300; ++k) {
        for (int y = 0; y < kHeight; ++y) {
            bool same = true;
            for (int x = 0; x < kWidth; ++x) {
                ASSERT_LT(kinect_sim::irValue(k, x, y), 255);
                same = same && kinect_sim::irValue(k, x, y) == kinect_sim::irValue(k + 1, x, y);
            }
            // Adds 1 for a row in which all 640 pixels match the following frame.
            rowsEqual += same;
        }
    }
    EXPECT_EQ(rowsEqual, 0);
    unsigned short lo = 65535, hi = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            lo = std::min(lo, kinect_sim::depthValue(1, x, y));
            hi = std::max(hi, kinect_sim::depthValue(1, x, y));
        }
    // In libfreenect's millimetre format 0 stands for no reading and 10000 is the largest
    // distance. The depth pattern must reach both ends, so code under test meets them.
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 10000);
}

TEST_F(SimTest, DepthAndColourFramesFollowTheirModes) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0, FREENECT_VIDEO_RGB));
    ASSERT_EQ(s.videoBytes, kRgbBytes);
    kinect_sim::setPen(10, 10, 2);
    // Two deliveries are queued before the single pass, which has to hand over both frames of both
    // streams in order.
    kinect_sim::deliver();
    kinect_sim::deliver();
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.depthFrames.size(), 2u);
    ASSERT_EQ(s.videoFrames.size(), 2u);
    EXPECT_EQ(kinect_sim::videoFramesDelivered(), 2u);
    EXPECT_EQ(kinect_sim::depthFramesDelivered(), 2u);
    for (uint64_t k = 1; k <= 2; ++k) {
        const auto& d = s.depthFrames[k - 1];
        const auto& v = s.videoFrames[k - 1];
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const size_t i = static_cast<size_t>(y) * kWidth + x;
                // Depth ignores the pen set above: its values are compared with the bare depth
                // pattern even inside the disc.
                wrong += d[i] != kinect_sim::depthValue(k, x, y);
                const int dx = x - 10, dy = y - 10;
                // Radius 2 gives the squared limit 4. In RGB mode the infrared value is repeated
                // in the three colour bytes, so the image is grey with a white disc.
                const unsigned char want = dx * dx + dy * dy <= 4 ? 255 : kinect_sim::irValue(k, x, y);
                wrong += v[3 * i] != want || v[3 * i + 1] != want || v[3 * i + 2] != want;
            }
        EXPECT_EQ(wrong, 0) << "frame " << k;
    }
}

TEST_F(SimTest, EachFrameIsWrittenIntoTheBufferLastHandedOver) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    // All four frames wait in the queue before the pass starts. Using the buffer known at delivery
    // time would put them all in video[0]; the expected order is 0, 1, 0, 1.
    for (int i = 0; i < 4; ++i) kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.videoData.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.videoData[i], s.video[i % 2].data()) << "frame " << i + 1;
    // Own buffer when none was handed over.
    freenect_set_video_buffer(s.dev, nullptr);
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.videoData.size(), 5u);
    EXPECT_NE(s.videoData[4], s.video[0].data());
    EXPECT_NE(s.videoData[4], s.video[1].data());
    // Frame numbering goes on across passes and buffer changes, so this is frame 5.
    EXPECT_EQ(s.videoFrames[4][0], kinect_sim::irValue(5, 0, 0));
}

TEST_F(SimTest, FixedFramesAreDeliveredByteForByte) {
    kinect_sim::addDevice(device("A"));
    std::vector<unsigned char> ir(kIrBytes);
    std::vector<unsigned short> depth(kDepthPixels);
    // The row number added to the column term makes neighbouring rows differ, so a frame shifted
    // by whole rows is noticed. The fixed frame covers the tail rows too.
    for (size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<unsigned char>(i * 7 + i / 640);
    // Values run up to 11999, beyond the millimetre maximum of 10000, so clamping in the simulator
    // would make the comparison fail.
    for (size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<unsigned short>(i % 12000);
    kinect_sim::setIrFrame(ir);
    kinect_sim::setDepthFrame(depth);
    kinect_sim::setIrFrame(std::vector<unsigned char>(100));  // wrong size: refused, old one kept
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    kinect_sim::deliver();
    ASSERT_EQ(pass(ctx_), 0);
    ASSERT_EQ(s.videoFrames.size(), 1u);
    EXPECT_TRUE(s.videoFrames[0] == ir);
    EXPECT_TRUE(s.depthFrames[0] == depth);
    // An empty frame brings the pattern back. Fixed frames still count, so the next one is frame
    // 2, and index 640 * 3 + 5 is the pixel at x = 5, y = 3.
    kinect_sim::setIrFrame({});
    kinect_sim::deliver();
    ASSERT_EQ(pass(ctx_), 0);
    EXPECT_EQ(s.videoFrames[1][kWidth * 3 + 5], kinect_sim::irValue(2, 5, 3));
}

// --- faults -------------------------------------------------------------------

TEST_F(SimTest, ASilentDeviceOpensAndStreamsButNeverDelivers) {
    DeviceSetup silent = device("S");
    silent.silent = true;
    kinect_sim::addDevice(silent);
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    kinect_sim::deliver();
    // At 1000 Hz, a 20 ms pass would otherwise see about 20 ticks. Both ways of producing frames
    // have to skip a silent device.
    kinect_sim::setTimedDelivery(true, 1000);
    EXPECT_EQ(pass(ctx_, 20000), 0);
    EXPECT_TRUE(s.videoFrames.empty());
    EXPECT_TRUE(s.depthFrames.empty());
    EXPECT_FALSE(kinect_sim::waitForVideoFrames(1, 0.01));
}

TEST_F(SimTest, ADeviceUnpluggedAfterNFramesEndsTheNextPassAndLeavesTheBus) {
    DeviceSetup d = device("A");
    d.unplugAfterFrames = 3;
    kinect_sim::addDevice(d);
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    for (int i = 0; i < 5; ++i) kinect_sim::deliver();
    // The pass that reaches the limit still succeeds, because it delivered frames. The error comes
    // with the next pass and stays until the dead device is closed.
    EXPECT_EQ(pass(ctx_), 0);
    EXPECT_EQ(s.videoFrames.size(), 3u);  // the rest never came
    EXPECT_LT(pass(ctx_), 0);
    EXPECT_LT(pass(ctx_), 0) << "stays failed while the dead device is open";
    EXPECT_EQ(freenect_num_devices(ctx_), 0);
    EXPECT_LT(freenect_update_tilt_state(s.dev), 0);
    // Its streams were stopped: nothing more is queued for it.
    kinect_sim::deliver();
    // A capture program cleans up without knowing that the device is gone. Of these calls, closing
    // has to succeed, since that is what lets passes on the context succeed again.
    freenect_stop_depth(s.dev);
    freenect_stop_video(s.dev);
    freenect_set_led(s.dev, LED_RED);
    EXPECT_EQ(freenect_close_device(s.dev), 0);
    EXPECT_EQ(pass(ctx_), 0);
    EXPECT_EQ(s.videoFrames.size(), 3u);
    // Plugged in again, it is a new device that counts afresh.
    kinect_sim::plugIn(0);
    Stream again;
    ASSERT_TRUE(again.start(ctx_, 0));
    for (int i = 0; i < 3; ++i) kinect_sim::deliver();
    EXPECT_EQ(pass(ctx_), 0);
    EXPECT_EQ(again.videoFrames.size(), 3u);
    EXPECT_LT(pass(ctx_), 0);
}

TEST_F(SimTest, UnpluggingWakesAPassWaitingOnAnotherThread) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    // Starts at 1, which is neither the success value 0 nor a negative error, so the check cannot
    // pass on a result that was not written.
    std::atomic<int> result{1};
    std::thread capture([&] { result = pass(ctx_, 30 * 1000000L); });
    // The unplug may happen before the other thread has begun to wait. Both orders must end in an
    // error, because a pass also fails when it starts with a dead device open.
    kinect_sim::unplug(0);
    capture.join();
    EXPECT_LT(result.load(), 0);
}

TEST_F(SimTest, ADevicePluggedInLaterAppearsAndOpens) {
    DeviceSetup d = device("A");
    d.pluggedIn = false;
    // The returned number names the device for plugIn and unplug even while it is off the bus and
    // has no position to open.
    const int at = kinect_sim::addDevice(d);
    freenect_device* dev = nullptr;
    EXPECT_EQ(freenect_num_devices(ctx_), 0);
    EXPECT_LT(freenect_open_device(ctx_, &dev, 0), 0);
    kinect_sim::plugIn(at);
    EXPECT_EQ(freenect_num_devices(ctx_), 1);
    EXPECT_EQ(listed(), std::vector<std::string>{"A"});
    EXPECT_EQ(freenect_open_device(ctx_, &dev, 0), 0);
}

// --- event passes ---------------------------------------------------------------

TEST_F(SimTest, APassWithNothingToDeliverSleepsUntilItsTimeout) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    // The wait counter is cumulative, so the test compares differences. A pass that polled during
    // the 150 ms would add far more than three waits.
    const uint64_t before = kinect_sim::eventWaits();
    EXPECT_EQ(pass(ctx_, 150000), 0);
    // One sleep (a spurious wake-up or two aside), not a spin.
    EXPECT_GE(kinect_sim::eventWaits() - before, 1u);
    EXPECT_LE(kinect_sim::eventWaits() - before, 3u);
    EXPECT_TRUE(s.videoFrames.empty());
    // A zero timeout handles what is pending and never sleeps.
    kinect_sim::deliver();
    EXPECT_EQ(pass(ctx_, 0), 0);
    EXPECT_EQ(s.videoFrames.size(), 1u);
    const uint64_t after = kinect_sim::eventWaits();
    EXPECT_EQ(pass(ctx_, 0), 0);
    EXPECT_EQ(kinect_sim::eventWaits(), after);
}

TEST_F(SimTest, AFrameDeliveredFromAnotherThreadEndsAWaitingPass) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    std::atomic<int> result{1};
    // A 30-second pass: it can only return with the frame if the delivery wakes it.
    std::thread capture([&] { result = pass(ctx_, 30 * 1000000L); });
    kinect_sim::deliver(true, false);
    // Waiting on the simulator's counter avoids touching the Stream's vectors, which belong to the
    // capture thread until join.
    ASSERT_TRUE(kinect_sim::waitForVideoFrames(1, 30.0));
    capture.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(s.videoFrames.size(), 1u);
}

TEST_F(SimTest, TimedDeliveryStreamsBothStreamsUntilStopped) {
    kinect_sim::addDevice(device("A"));
    kinect_sim::setTimedDelivery(true, 200.0);
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    std::atomic<bool> run{true};
    // The short 50 ms timeout bounds how long a pass can sleep after run is cleared, so the join
    // does not hang.
    std::thread capture([&] {
        while (run) pass(ctx_, 50000);
    });
    EXPECT_TRUE(kinect_sim::waitForVideoFrames(10, 10.0));
    run = false;
    capture.join();
    // At least ten, not exactly ten: more frames can arrive between the wait and the join.
    ASSERT_GE(s.videoFrames.size(), 10u);
    // Checks the first pixel of frames 1, 2, 3 and so on against their own number, which shows
    // that none was dropped, repeated or swapped.
    for (size_t i = 0; i < s.videoFrames.size(); ++i)
        ASSERT_EQ(s.videoFrames[i][0], kinect_sim::irValue(i + 1, 0, 0)) << i;
    EXPECT_EQ(s.depthFrames.size(), s.videoFrames.size()) << "both streams tick together";
    freenect_stop_video(s.dev);
    freenect_stop_depth(s.dev);
    // Timed delivery is still on at this point, so an unchanged count shows that stopping the
    // streams is enough to end the frames.
    const size_t n = s.videoFrames.size();
    EXPECT_EQ(pass(ctx_, 20000), 0);
    EXPECT_EQ(s.videoFrames.size(), n);
}

TEST_F(SimTest, WaitsForCallsAndFramesEndOnTheirTimeout) {
    EXPECT_FALSE(kinect_sim::waitForVideoFrames(1, 0.01));
    EXPECT_FALSE(kinect_sim::waitForCall("open_device 0", 0.01));
    EXPECT_TRUE(kinect_sim::waitForCall("init", 0.01)) << "already recorded";
}

// --- scenarios -------------------------------------------------------------------

TEST(SimScenario, AGoodFileDescribesDevicesRateAndPenPath) {
    const std::string text =
        "# two cameras\n"
        "device A00362A04934047A\n"
        "device B0 unreadable fail-open silent unplug-after 45 plug-at 1.5   # all faults\n"
        "\n"
        "rate 15\n"
        "pen 100 200 radius 5\n"
        "hold 1\n"
        "move 200 100 2\n"
        "off 0.5\n"
        "end loop\n";
    kinect_sim::Scenario s;
    std::string error;
    ASSERT_TRUE(kinect_sim::parseScenario(text, "demo.txt", s, error)) << error;
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].setup.serial, "A00362A04934047A");
    EXPECT_TRUE(s.devices[0].setup.serialReadable);
    // A negative time marks a device with no plug-at, as distinct from plug-at 0, which is a valid
    // time.
    EXPECT_LT(s.devices[0].plugAtSeconds, 0.0);
    const auto& b = s.devices[1];
    EXPECT_EQ(b.setup.serial, "B0");
    EXPECT_FALSE(b.setup.serialReadable);
    EXPECT_TRUE(b.setup.failOpen);
    EXPECT_TRUE(b.setup.silent);
    EXPECT_EQ(b.setup.unplugAfterFrames, 45);
    EXPECT_EQ(b.plugAtSeconds, 1.5);
    EXPECT_EQ(s.hz, 15.0);
    EXPECT_EQ(s.pen.steps.size(), 4u);
    // The pen line is one of the four steps but takes no time: hold 1 + move 2 + off 0.5 = 3.5
    // seconds.
    EXPECT_EQ(s.pen.duration(), 3.5);
    EXPECT_EQ(s.pen.end, kinect_sim::PenScript::End::Loop);
}

TEST(SimScenario, ThePenPathIsSampledOverTime) {
    kinect_sim::Scenario s;
    std::string error;
    // The steps cover 0 to 1 off, 1 to 2 hold, 2 to 4 move, 4 to 4.5 off, 4.5 to 5 hold, and 5 to
    // 6 move. A hold keeps the pen on or off as it was, and a move puts it down again.
    ASSERT_TRUE(kinect_sim::parseScenario("off 1\npen 100 200 radius 5\nhold 1\nmove 200 100 2\n"
                                          "off 0.5\nhold 0.5\nmove 300 300 1\n",
                                          "path", s, error))
        << error;
    struct Case {
        double t;
        bool on;
        int x, y, radius;
    };
    // A moment on a boundary belongs to the step that begins there, so 1.0 is already on and 4.0
    // already off. A move is linear: at 3.5 it is three quarters from (100, 200) to (200, 100),
    // giving (175, 125). With no end line the last point is held, even at 1e9.
    const std::vector<Case> cases = {
        {-1.0, false, 0, 0, 3}, {0.0, false, 0, 0, 3},    {0.99, false, 0, 0, 3},
        {1.0, true, 100, 200, 5}, {1.99, true, 100, 200, 5}, {2.0, true, 100, 200, 5},
        {3.0, true, 150, 150, 5}, {3.5, true, 175, 125, 5}, {4.0, false, 200, 100, 5},
        {4.7, false, 200, 100, 5}, {5.5, true, 250, 200, 5}, {6.0, true, 300, 300, 5},
        {1e9, true, 300, 300, 5},
    };
    auto check = [&](const kinect_sim::PenScript& script, const std::vector<Case>& table) {
        for (const Case& c : table) {
            SCOPED_TRACE(c.t);
            const auto p = script.at(c.t);
            EXPECT_EQ(p.on, c.on);
            EXPECT_EQ(p.x, c.x);
            EXPECT_EQ(p.y, c.y);
            EXPECT_EQ(p.radius, c.radius);
        }
    };
    check(s.pen, cases);
    // With this ending the pen lifts exactly when the path runs out at 6.0, but keeps its last
    // position and radius.
    s.pen.end = kinect_sim::PenScript::End::Off;
    check(s.pen, {{6.0, false, 300, 300, 5}});
    s.pen.end = kinect_sim::PenScript::End::Loop;
    // Time wraps by the 6-second length: 6.5 reads as 0.5, 7.0 as 1.0 and 9.5 as 3.5. A new round
    // starts from the initial state, so the position and radius of the last round are gone at 6.5.
    check(s.pen, {{6.5, false, 0, 0, 3}, {7.0, true, 100, 200, 5}, {9.5, true, 175, 125, 5}});
    // A script without steps has length zero and must give a pen that is off, whatever the time.
    check(kinect_sim::PenScript{}, {{0.0, false, 0, 0, 3}, {5.0, false, 0, 0, 3}});
}

TEST(SimScenario, AMalformedFileNamesTheFileAndLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"device A\nwobble 3\n", "f.txt:2: unknown word 'wobble'"},
        {"device\n", "f.txt:1: 'device' needs a serial"},
        {"device A sleepy\n", "f.txt:1: unknown device option 'sleepy'"},
        {"device A unplug-after\n", "f.txt:1: 'unplug-after' needs a frame count"},
        {"device A plug-at\n", "f.txt:1: 'plug-at' needs seconds"},
        {"device A unplug-after 3x\n", "f.txt:1: bad number '3x' for a frame count (a whole number)"},
        {"device A unplug-after 0\n", "f.txt:1: a frame count 0 out of range 1 to 1000000000"},
        {"device A plug-at soon\n", "f.txt:1: bad number 'soon' for seconds"},
        {"device A plug-at -1\n", "f.txt:1: seconds -1 out of range"},
        {"rate\n", "f.txt:1: 'rate' needs a rate in Hz"},
        {"rate 0\n", "f.txt:1: rate must be from 0.001 to 1000 Hz"},
        {"rate 5000\n", "f.txt:1: rate must be from 0.001 to 1000 Hz"},
        {"rate nan\n", "f.txt:1: bad number 'nan' for a rate in Hz"},
        {"rate 30 fast\n", "f.txt:1: unexpected 'fast' after 'rate'"},
        {"\n\n  pen 10\n", "f.txt:3: 'pen' needs <y>"},
        {"pen 1.5 2\n", "f.txt:1: bad number '1.5' for <x> (a whole number)"},
        {"pen 99999999999 2\n", "f.txt:1: bad number '99999999999' for <x> (a whole number)"},
        {"pen 1 2 radius\n", "f.txt:1: 'pen' needs <radius>"},
        {"pen 1 2 radius -3\n", "f.txt:1: <radius> -3 out of range 0 to 1000"},
        {"pen 1 2 size 3\n", "f.txt:1: unexpected 'size' after 'pen'"},
        {"hold\n", "f.txt:1: 'hold' needs <seconds>"},
        {"hold -2\n", "f.txt:1: <seconds> -2 out of range"},
        {"hold 1e999\n", "f.txt:1: bad number '1e999' for <seconds>"},
        {"hold inf\n", "f.txt:1: bad number 'inf' for <seconds>"},
        {"move 1 2\n", "f.txt:1: 'move' needs <seconds>"},
        {"off 0x10\n", "f.txt:1: bad number '0x10' for <seconds>"},
        {"end\n", "f.txt:1: 'end' needs hold, off or loop"},
        {"end never\n", "f.txt:1: 'end' needs hold, off or loop, not 'never'"},
        {"loop again\n", "f.txt:1: unexpected 'again' after 'loop'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kinect_sim::Scenario s;
        // A value no case sets. Finding it unchanged shows that the parser writes its output after
        // the whole text has been accepted.
        s.hz = 99;
        std::string error;
        EXPECT_FALSE(kinect_sim::parseScenario(c.text, "f.txt", s, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(s.hz, 99) << "a failed parse leaves the output alone";
    }
}

// Gives each test a directory of its own. The process id and the test name in its path keep test
// processes running side by side apart.
class SimFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("sim_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can be used again, so files left by an interrupted earlier run are removed
        // first.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto p = (dir_ / name).string();
        // Binary mode writes the text unchanged, including zero bytes. The stream is a temporary
        // that closes at the end of this statement, so the file is complete when the path is
        // returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Returns the lines without their newlines. A file that cannot be opened gives an empty list,
    // so a missing report shows up as a failed comparison.
    static std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir_;
};

TEST_F(SimFiles, UnreadableScenarioFilesAreErrorsNamingTheFile) {
    const std::string missing = (dir_ / "missing.txt").string();
    // The explicit length of 10 keeps the zero byte and the byte after it: "rate 30" with its
    // newline is 8 characters, and without the length the string would end there.
    const std::string binary = write("binary.txt", std::string("rate 30\n\0\x01", 10));
    struct Case {
        std::string path;
        std::string error;
    };
    // A directory can be opened for reading on Linux, but reading it fails, so that case checks
    // that errors after a successful open are reported too.
    const std::vector<Case> cases = {
        {missing, missing + ": cannot read scenario file: No such file or directory"},
        {dir_.string(), dir_.string() + ": cannot read scenario file: Is a directory"},
        {binary, binary + ": not a text file"},
    };
    for (const Case& c : cases) {
        kinect_sim::Scenario s;
        std::string error;
        EXPECT_FALSE(kinect_sim::loadScenarioFile(c.path, s, error));
        EXPECT_EQ(error, c.error);
    }
    kinect_sim::Scenario s;
    std::string error;
    EXPECT_TRUE(kinect_sim::loadScenarioFile(write("ok.txt", "device A\n"), s, error)) << error;
}

TEST_F(SimFiles, AScenarioDrivesTheBusAndThePenAndTheReportFollows) {
    const std::string report = (dir_ / "report.txt").string();
    // Set before the scenario and init, because the report is expected to start with "init".
    ASSERT_TRUE(kinect_sim::setReportFile(report));
    kinect_sim::Scenario s;
    std::string error;
    ASSERT_TRUE(kinect_sim::parseScenario("device A\ndevice B plug-at 0\ndevice C plug-at 3600\n"
                                          "pen 30 40 radius 2\nhold 3600\n",
                                          "s", s, error))
        << error;
    kinect_sim::applyScenario(s);
    kinect_sim::setTimedDelivery(false);  // frames on demand from here, for a fixed count
    freenect_context* ctx = nullptr;
    ASSERT_EQ(freenect_init(&ctx, nullptr), 0);
    // Device C shows that a plug-at time in the future keeps a device off the bus, with no
    // position and no line in the report.
    EXPECT_EQ(freenect_num_devices(ctx), 2) << "B is due at once, C in an hour";
    Stream st;
    ASSERT_TRUE(st.start(ctx, 0));
    freenect_set_led(st.dev, LED_GREEN);
    kinect_sim::deliver(true, false);
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx), 0);
    ASSERT_EQ(st.videoFrames.size(), 2u);
    EXPECT_EQ(st.videoFrames[0][40 * kWidth + 30], 255);
    // The rows of the disc hold 1 + 3 + 5 + 3 + 1 = 13 pixels. The count runs over the tail rows
    // as well, so they may not contain 255 either.
    EXPECT_EQ(std::count(st.videoFrames[0].begin(), st.videoFrames[0].end(), 255), 13);  // r = 2 disc
    // The scenario would hold the pen down for an hour. Pen calls made by hand take over from it,
    // so frame 3 is reported with the pen off.
    kinect_sim::setPen(5, 6);
    kinect_sim::penOff();
    kinect_sim::deliver(true, false);
    ASSERT_EQ(pass(ctx), 0);
    freenect_stop_video(st.dev);
    freenect_set_led(st.dev, LED_RED);
    freenect_close_device(st.dev);
    freenect_device* broken = nullptr;
    EXPECT_LT(freenect_open_device(ctx, &broken, 7), 0);
    // B is plugged in but not open, so its removal goes into the report without disturbing
    // anything else.
    kinect_sim::unplug(1);
    freenect_shutdown(ctx);
    // The report is shorter than the call record: modes are left out, while frames with their pen
    // position and bus changes are included. A was present from the start and so has no plug line,
    // unlike B.
    EXPECT_EQ(lines(report),
              (std::vector<std::string>{"init", "plug B", "open 0", "start_depth 0", "start_video 0", "led 0 1",
                                        "frame 1 pen 30 40", "frame 2 pen 30 40", "frame 3 pen off",
                                        "stop_video 0", "led 0 2", "close 0", "open_failed 7", "unplug B",
                                        "shutdown"}));
}

// --- the drop-in ------------------------------------------------------------------

std::string sonameOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (elf.size() < sizeof(Elf64_Ehdr) || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) return "";
    Elf64_Ehdr eh;
    // The structures are copied out with memcpy because a file offset in a char buffer need not
    // have the alignment they require.
    std::memcpy(&eh, elf.data(), sizeof eh);
    // Section header i lies at e_shoff + i * e_shentsize. The entry size is taken from the file's
    // own header.
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr dyn = section(i);
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        // For a dynamic section, sh_link is the index of the string table its entries refer to.
        // The DT_SONAME value is an offset into that table, not the text itself.
        const Elf64_Shdr strtab = section(dyn.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dyn.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, elf.data() + dyn.sh_offset + off, sizeof d);
            if (d.d_tag == DT_SONAME) return std::string(elf.data() + strtab.sh_offset + d.d_un.d_val);
        }
    }
    return "";
}

// The dynamic linker looks for a dependency under its SONAME. The drop-in therefore needs both the
// same name inside and a file of that name in its directory to take the real library's place.
TEST(SimDropIn, HasLibfreenectsSoname) {
    EXPECT_EQ(sonameOf(SIM_DROPIN_DIR "/libfreenect.so.0.5.3"), "libfreenect.so.0.5");
    EXPECT_TRUE(std::filesystem::exists(SIM_DROPIN_DIR "/libfreenect.so.0.5"));
    // The real library, for comparison.
    EXPECT_EQ(sonameOf(REAL_FREENECT_LIBRARY), "libfreenect.so.0.5");
}

// Tests the library as a separate program would meet it. The child process has its own simulator
// state, so it is configured through environment variables and observed through its files and exit
// status.
class SimDropInRun : public SimFiles {
protected:
    // Runs the probe with the drop-in first on the library path; returns its exit status.
    int run(const std::vector<std::string>& env, int frames) {
        std::vector<std::string> vars = {"LD_LIBRARY_PATH=" SIM_DROPIN_DIR};
        // Inherited settings for the library path and the simulator are left out, so the tester's
        // shell cannot change the result. rfind with position 0 tests whether the entry starts
        // with the given text.
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("LD_LIBRARY_PATH=", 0) != 0 && v.rfind("KINECT_SIM_", 0) != 0) vars.push_back(v);
        }
        vars.insert(vars.end(), env.begin(), env.end());
        // The pointers refer to the strings in vars, so vars must not change after this point.
        // posix_spawn expects a null pointer at the end.
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string probe = SIM_PROBE, lib = "libfreenect.so.0.5", count = std::to_string(frames);
        char* argv[] = {probe.data(), lib.data(), count.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        // Output goes to files instead of pipes, so the child cannot block on a full pipe while
        // this process is waiting for it.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // -1 stands for a probe that could not be started or that was ended by a signal. Neither
        // can be mistaken for an exit status, which is 0 to 255.
        if (rc != 0) return -1;
        int status = 0;
        // The files are read after the child has ended, when its output is complete.
        waitpid(pid, &status, 0);
        stdout_ = slurp(out);
        stderr_ = slurp(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string stdout_, stderr_;
};

// With no scenario set, the library supplies one device with the pen off, so a program can stream
// from it without any setup. Status 0 means the probe received the frames it asked for.
TEST_F(SimDropInRun, WithoutAScenarioOneQuietDeviceStreams) {
    const std::string report = (dir_ / "report").string();
    ASSERT_EQ(run({"KINECT_SIM_REPORT=" + report}, 3), 0) << stderr_;
    EXPECT_EQ(stdout_, "devices 1\nframes 3\n");
    EXPECT_EQ(lines(report), (std::vector<std::string>{"init", "open 0", "start_video 0", "frame 1 pen off",
                                                       "frame 2 pen off", "frame 3 pen off", "stop_video 0",
                                                       "led 0 2", "close 0", "shutdown"}));
}

TEST_F(SimDropInRun, FollowsTheScenarioFile) {
    const std::string scenario = write("s.txt", "device A unplug-after 2\nrate 100\npen 7 8\nhold 600\n");
    const std::string report = (dir_ / "report").string();
    // The probe asks for 5 frames but the device leaves after 2, so it stops early with status 4.
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + scenario, "KINECT_SIM_REPORT=" + report}, 5), 4) << stderr_;
    EXPECT_EQ(stdout_, "devices 1\nframes 2\n");
    const auto l = lines(report);
    ASSERT_GE(l.size(), 5u);
    // The lines for init, open and start_video take indexes 0 to 2, so the first frame is at 3.
    EXPECT_EQ(l[3], "frame 1 pen 7 8");
    EXPECT_EQ(l[4], "frame 2 pen 7 8");
    EXPECT_EQ(l[5], "unplug A");
}

TEST_F(SimDropInRun, AMalformedScenarioMakesInitFailWithAClearMessage) {
    const std::string scenario = write("bad.txt", "device A\nrate fast\n");
    // Status 2 is the probe's result when init fails. The exact comparison below also shows that
    // the message is printed once with nothing around it.
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + scenario}, 1), 2);
    EXPECT_EQ(stderr_, "kinect_sim: " + scenario + ":2: bad number 'fast' for a rate in Hz\n");
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + (dir_ / "nope").string()}, 1), 2);
    EXPECT_NE(stderr_.find("nope: cannot read scenario file"), std::string::npos) << stderr_;
}

TEST_F(SimDropInRun, AScenarioWithoutDevicesHasAnEmptyBus) {
    // A scenario file replaces the default device even when it names none, so the bus is empty and
    // the probe ends with status 3.
    EXPECT_EQ(run({"KINECT_SIM_SCENARIO=" + write("none.txt", "# nothing plugged in\n")}, 1), 3);
    EXPECT_EQ(stdout_, "devices 0\n");
}

}  // namespace
