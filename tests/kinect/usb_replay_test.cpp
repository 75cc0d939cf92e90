// A recorded Kinect replayed on the emulated bus under the real libfreenect:
// the recorded frames reach the callbacks byte for byte, and the camera
// answers each command with the reply recorded for it, carrying the tag
// libfreenect sends now.
#include <libusb.h>

#include <filesystem>

#include "capture_builder.h"
#include "kinect_sim_scenario.h"
#include "usb_support.h"

namespace usb_test {
namespace {

using capture_test::CaptureBuilder;

// Each test gets its own directory for the capture and the scenario file, and replay() turns them
// into devices on the bus. It has to run before init() or a Camera, which look for devices there.
class UsbReplay : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        // The process id and the test's name keep runs side by side from writing over each other's
        // files.
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("replay_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        UsbTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // The capture on the bus, through a scenario file beside it.
    void replay(const CaptureBuilder& b) {
        b.write((dir_ / "k.pcap").string());
        const std::string scenario = (dir_ / "s.txt").string();
        // The scenario names the capture without a directory, so both files have to sit in dir_.
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // loadScenarioFile reads it.
        std::ofstream(scenario) << "replay k.pcap\nclock host\n";
        kinect_sim::Scenario s;
        std::string error;
        ASSERT_TRUE(kinect_sim::loadScenarioFile(scenario, s, error)) << error;
        kinect_sim::applyScenario(s);
    }
    std::filesystem::path dir_;
};

TEST_F(UsbReplay, TheRecordedFramesReachTheCallbacksByteForByteOnEveryModel) {
    constexpr int kFrames = 3;
    for (int model : {1414, 1473, 0}) {
        SCOPED_TRACE(model);
        // Takes the previous model's device off the bus; listed() below expects exactly one
        // serial.
        kinect_sim::reset();
        CaptureBuilder b;
        b.kinect(model, "A00362A04934047A", kFrames);
        replay(b);
        init();
        EXPECT_EQ(listed(), std::vector<std::string>{"A00362A04934047A"});
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0));
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == kFrames && s.depthCount == kFrames; }))
            << s.videoFrames.size() << " video and " << s.depthCount << " depth frames";
        // The builder numbers frames from 1, the vector from 0. Comparing inside EXPECT_TRUE keeps
        // a mismatch from printing the whole image.
        for (int k = 1; k <= kFrames; ++k) EXPECT_TRUE(s.videoFrames[k - 1] == capture_test::irPixels(k)) << k;
        // At 60 MHz a thirtieth of a second is 2000000 ticks, so frame k carries k * 2000000.
        EXPECT_EQ(s.videoTimestamps, (std::vector<uint32_t>{2000000, 4000000, 6000000}));
        // The recording is over: nothing more comes.
        for (int i = 0; i < 20; ++i) catchUp(ctx_);
        EXPECT_EQ(s.videoFrames.size(), static_cast<size_t>(kFrames));
        EXPECT_FALSE(log_.contains("Invalid magic")) << log_.text();
        freenect_stop_depth(s.dev);
        freenect_stop_video(s.dev);
        freenect_close_device(s.dev);
        freenect_shutdown(ctx_);
        // The context is already shut down here, so the pointer must not outlive it into the next
        // round or TearDown.
        ctx_ = nullptr;
    }
}

// The camera command protocol straight through libusb, as libfreenect uses it.
struct Camera {
    // Both are released by the destructor; handle stays null when no camera was found, which the
    // test checks before it calls ask().
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    Camera() {
        libusb_init(&ctx);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n && !handle; ++i) {
            libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idProduct == 0x02ae) libusb_open(list[i], &handle);
        }
        // The 1 drops the list's references to the devices; an open handle keeps its own.
        libusb_free_device_list(list, 1);
    }
    // The handle belongs to the context, so it is closed first.
    ~Camera() {
        if (handle) libusb_close(handle);
        libusb_exit(ctx);
    }
    // The reply to a command: its whole 'RB' message.
    std::vector<uint8_t> ask(uint16_t cmd, uint16_t tag, const std::vector<uint16_t>& payload) {
        // An 8-byte header, low bytes first: magic, payload length in 16-bit words, command, tag.
        // Command 0x16 with tag 0x0101 and five words starts 'G' 'M' 05 00 16 00 01 01 and is 18
        // bytes long in all.
        std::vector<uint8_t> out = {'G', 'M', static_cast<uint8_t>(payload.size()), 0, static_cast<uint8_t>(cmd),
                                    static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(tag),
                                    static_cast<uint8_t>(tag >> 8)};
        for (uint16_t w : payload) out.insert(out.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
        // Vendor request out, then one in to fetch the answer; the timeout of 0 means no limit.
        EXPECT_EQ(libusb_control_transfer(handle, 0x40, 0, 0, 0, out.data(), static_cast<uint16_t>(out.size()), 0),
                  static_cast<int>(out.size()));
        std::vector<uint8_t> in(0x200);
        const int n = libusb_control_transfer(handle, 0xc0, 0, 0, 0, in.data(), 0x200, 0);
        // A failed transfer returns a negative count; it becomes an empty reply, which matches no
        // expected one.
        in.resize(static_cast<size_t>(std::max(n, 0)));
        return in;
    }
};

// Builds the message ask() should return. The payload is in bytes here, so its size is halved for
// the header: four bytes give a length of 2.
std::vector<uint8_t> reply(uint16_t cmd, uint16_t tag, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> r = {'R', 'B', static_cast<uint8_t>(payload.size() / 2), 0, static_cast<uint8_t>(cmd),
                              static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

TEST_F(UsbReplay, TheCameraAnswersEachCommandWithItsRecordedReplyAndTheTagSentNow) {
    CaptureBuilder b;
    b.deviceDescriptor(capture_test::kCamera, 0x045e, 0x02ae, 0x010b, 0, 2, 1, 3);
    b.stringDescriptor(capture_test::kCamera, 3, "A00362A04934047A");
    // The same command and payload recorded with two different replies, to show that they are
    // played back in order.
    b.cameraCommand(0x16, 7, {0x00, 0, 1, 30, 0}, {0, 0, 0x34, 0x12});  // const shift, twice
    b.cameraCommand(0x16, 8, {0x00, 0, 1, 30, 0}, {0, 0, 0x78, 0x56});
    b.cameraCommand(0x02, 9, {0x1234}, {0x34, 0x12, 0xcd, 0xab});      // a register read
    replay(b);
    Camera camera;
    ASSERT_NE(camera.handle, nullptr);
    struct Case {
        uint16_t cmd, tag;
        std::vector<uint16_t> payload;
        std::vector<uint8_t> expected;
    };
    // The order matters, as the first three cases use up the two recorded replies in turn. The
    // tags differ from the recorded 7, 8 and 9, so a reply passed on unchanged would fail.
    const std::vector<Case> cases = {
        {0x16, 0x0101, {0x00, 0, 1, 30, 0}, reply(0x16, 0x0101, {0, 0, 0x34, 0x12})},
        {0x16, 0x0102, {0x00, 0, 1, 30, 0}, reply(0x16, 0x0102, {0, 0, 0x78, 0x56})},
        {0x16, 0x0103, {0x00, 0, 1, 30, 0}, reply(0x16, 0x0103, {0, 0, 0x78, 0x56})},  // the last again
        {0x02, 0x0104, {0x1234}, reply(0x02, 0x0104, {0x34, 0x12, 0xcd, 0xab})},
        // Not recorded with this payload, or at all: the emulated camera's own answer.
        {0x02, 0x0105, {0x1235}, reply(0x02, 0x0105, {0x35, 0x12, 0, 0})},
        {0x16, 0x0106, {0x41, 0, 1, 30, 0}, reply(0x16, 0x0106, std::vector<uint8_t>(8, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(camera.ask(c.cmd, c.tag, c.payload), c.expected);
    }
}

}  // namespace
}  // namespace usb_test
