// The libfreenect-level simulator's bus: listing, opening, contexts, the call
// record, bad arguments, frame modes, and devices that fail, go quiet, leave
// or come late.
#include <atomic>
#include <thread>

#include "sim_support.h"

namespace sim_test {
namespace {

// Drives the simulated libfreenect through its C API and checks the return values together with
// the text record of calls. Devices are put on a simulated bus with settings that make them
// unreadable, unpowered, silent or absent, and the fixture's context ctx_ then counts, lists and
// opens them by position. A Stream opens a device, starts both of its streams and collects the
// frames that arrive while pass runs the event loop. A test that shuts ctx_ down itself sets it to
// null afterwards, because the handle is dead from then on.
TEST_F(SimTest, ListsReadableSerialsInBusOrderAndCountsEveryPluggedDevice) {
    struct Case {
        const char* name;
        std::vector<DeviceSetup> bus;
        int count;
        std::vector<std::string> serials;
    };
    DeviceSetup unreadable = device("U");
    unreadable.serialReadable = false;
    DeviceSetup later = device("L");
    later.pluggedIn = false;
    DeviceSetup unpowered = device("P");
    unpowered.noPower = true;
    const std::vector<Case> cases = {
        {"empty bus", {}, 0, {}},
        {"without its power supply: no camera", {unpowered, device("A")}, 1, {"A"}},
        {"one", {device("S1")}, 1, {"S1"}},
        {"kept in bus order, not sorted", {device("B"), device("A")}, 2, {"B", "A"}},
        {"unreadable serial counted, not listed", {device("B"), unreadable, device("A")}, 3, {"B", "A"}},
        {"not plugged in", {later, device("A")}, 1, {"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bus is emptied between cases while ctx_ stays the same, so the context has to read
        // the current bus on each call and not a list taken at init.
        kinect_sim::reset();
        for (const auto& d : c.bus) kinect_sim::addDevice(d);
        // The count and the list may differ: with B, an unreadable device and A on the bus, three
        // are counted but only B and A are listed.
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
    kinect_sim::addDevice(unreadable);  // position 0
    kinect_sim::addDevice(later);       // not on the bus: no position
    kinect_sim::addDevice(device("A"));  // position 1
    kinect_sim::addDevice(broken);      // position 2

    freenect_device* a = nullptr;
    // Device A is opened before the cases run, so that the case for index 1 asks for a device that
    // is already open.
    ASSERT_EQ(freenect_open_device(ctx_, &a, 1), 0);
    kinect_sim::clearCalls();
    struct Case {
        int index;
        bool opens;
    };
    // In turn: below the range, just past the three plugged devices, far past them, a device set
    // to fail, the one already open, and the unreadable one, which opens because a position needs
    // no serial.
    const std::vector<Case> cases = {{-1, false}, {3, false}, {100, false}, {2, false}, {1, false},
                                     {0, true}};
    std::vector<freenect_device*> opened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        freenect_device* d = nullptr;
        EXPECT_EQ(freenect_open_device(ctx_, &d, c.index) == 0, c.opens);
        if (d) opened.push_back(d);
    }
    // A refused open is recorded under a name of its own with the index that was asked for, so a
    // failed attempt can be told from a real one. The first open of A was cleared from the record
    // above.
    EXPECT_EQ(kinect_sim::calls(),
              (std::vector<std::string>{"open_device_failed -1", "open_device_failed 3", "open_device_failed 100",
                                        "open_device_failed 2", "open_device_failed 1", "open_device 0"}));
    // The two are A and the unreadable device; the five refused attempts must not add to the
    // count.
    EXPECT_EQ(kinect_sim::openDeviceCount(), 2);
    // A closed device can be opened again.
    ASSERT_EQ(freenect_close_device(a), 0);
    ASSERT_EQ(freenect_open_device(ctx_, &a, 1), 0);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 2);
}

TEST_F(SimTest, ADeviceOpenInOneContextCannotBeOpenedFromAnother) {
    kinect_sim::addDevice(device("A"));
    freenect_context* other = nullptr;
    ASSERT_EQ(freenect_init(&other, nullptr), 0);
    freenect_device* a = nullptr;
    freenect_device* b = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &a, 0), 0);
    // The open state belongs to the device and not to the context, so the second context is
    // refused while the first holds it.
    EXPECT_LT(freenect_open_device(other, &b, 0), 0);
    freenect_shutdown(ctx_);  // closes a
    // The pointer is dead after the shutdown and is nulled so that nothing uses it again.
    ctx_ = nullptr;
    EXPECT_EQ(freenect_open_device(other, &b, 0), 0);
    freenect_shutdown(other);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
}

TEST_F(SimTest, ACaptureSessionIsRecordedInCallOrder) {
    kinect_sim::addDevice(device("A"));
    // The fixture's own context is shut down and the record cleared, so that the sequence starts
    // with this test's init.
    freenect_shutdown(ctx_);
    kinect_sim::clearCalls();
    ASSERT_EQ(freenect_init(&ctx_, nullptr), 0);
    unsigned char fw[4] = {};
    // Only the sizes of the two images appear in the record, so the content of fw plays no part in
    // the comparison.
    freenect_set_fw_address_nui(ctx_, fw, 474624);
    freenect_set_fw_address_k4w(ctx_, fw, 145920);
    freenect_set_log_level(ctx_, FREENECT_LOG_WARNING);
    // Motor is 1 and camera is 2, which gives the 3 in the record. The cast is needed because
    // combining two enum values with | yields an int in C++.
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
    // The entries from open_device to start_video all come from Stream::start, which sets both
    // modes before it starts depth and then video. Video mode 2 is 8-bit infrared and depth mode 5
    // is millimetres; LED values 1 and 2 are green and red.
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
    // The shutdown entry must be the last one, after whatever closing the two devices recorded.
    EXPECT_EQ(kinect_sim::calls().back(), "shutdown");
    // The old handles are gone: refused, not used.
    EXPECT_LT(freenect_num_devices(ctx_), 0);
    // ctx_, a and b keep their old values on purpose: the simulator has to recognise that a handle
    // is no longer live before it uses it.
    EXPECT_LT(pass(ctx_), 0);
    EXPECT_LT(freenect_close_device(a), 0);
    EXPECT_LT(freenect_start_video(b), 0);
    ctx_ = nullptr;
}

TEST_F(SimTest, BadArgumentsGiveNegativeResultsNeverACrash) {
    kinect_sim::addDevice(device("A"));
    freenect_device* dev = nullptr;
    freenect_device_attributes* list = nullptr;
    // Both bogus handles point at a real local variable. They are neither null nor wild, but the
    // simulator never gave them out, so a null check alone would not catch them.
    auto* bogusCtx = reinterpret_cast<freenect_context*>(&list);
    auto* bogusDev = reinterpret_cast<freenect_device*>(&list);
    freenect_frame_mode invalid{};
    EXPECT_LT(freenect_init(nullptr, nullptr), 0);
    EXPECT_LT(freenect_shutdown(nullptr), 0);
    EXPECT_LT(freenect_shutdown(bogusCtx), 0);
    EXPECT_LT(freenect_num_devices(nullptr), 0);
    EXPECT_LT(freenect_list_device_attributes(ctx_, nullptr), 0);
    EXPECT_LT(freenect_list_device_attributes(bogusCtx, &list), 0);
    // A refused listing must leave the caller's pointer untouched, so there is nothing to free.
    EXPECT_EQ(list, nullptr);
    // This call and the other void ones below have no result to check; the test is that they
    // return.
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
    // The getters cannot report a negative code, so they answer a bad handle with null or zero.
    EXPECT_EQ(freenect_get_tilt_state(nullptr), nullptr);
    EXPECT_EQ(freenect_get_tilt_degs(nullptr), 0.0);
    freenect_get_mks_accel(nullptr, nullptr, nullptr, nullptr);
    freenect_set_user(nullptr, nullptr);
    EXPECT_EQ(freenect_get_user(bogusDev), nullptr);

    // The checks from here on need a live device, so that a refusal comes from the argument or the
    // stream's state and not from the handle.
    ASSERT_EQ(freenect_open_device_by_camera_serial(ctx_, &dev, "A"), 0);
    EXPECT_LT(freenect_set_video_mode(dev, invalid), 0);
    EXPECT_LT(freenect_set_depth_mode(dev, freenect_find_depth_mode(FREENECT_RESOLUTION_MEDIUM,
                                                                    FREENECT_DEPTH_11BIT)), 0);
    timeval negative{-1, 0};
    EXPECT_LT(freenect_process_events_timeout(ctx_, &negative), 0);
    // Video must be running first, since the next two refusals depend on it.
    ASSERT_EQ(freenect_start_video(dev), 0);
    EXPECT_LT(freenect_start_video(dev), 0) << "already running";
    // This mode is valid in itself, as the frame mode test shows, so only the running stream can
    // be the cause of the refusal.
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
    // The sizes follow from the formats: infrared is 640 x 488 x 1 = 312320 bytes, RGB is 640 x
    // 480 x 3 = 921600 and depth is 640 x 480 x 2 = 614400. Infrared is the one with 488 rows.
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
        // dummy shares a union with the video and depth formats, so it can be compared for both
        // kinds of mode.
        EXPECT_EQ(m.dummy, c.format);
        EXPECT_EQ(m.bytes, c.bytes);
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.data_bits_per_pixel, c.bits);
        // Ties the fields together whatever the table says. For infrared, 312320 x 8 equals 640 x
        // 488 x 8; padding bits count towards the storage of a pixel.
        EXPECT_EQ(m.bytes * 8, m.width * m.height * (m.data_bits_per_pixel + m.padding_bits_per_pixel));
        EXPECT_EQ(m.framerate, 30);
    }
    // Each of these three changes the resolution or the format to one the simulator does not
    // offer, and the answer is a mode marked invalid.
    EXPECT_FALSE(freenect_find_video_mode(FREENECT_RESOLUTION_HIGH, FREENECT_VIDEO_IR_8BIT).is_valid);
    EXPECT_FALSE(freenect_find_video_mode(FREENECT_RESOLUTION_MEDIUM, FREENECT_VIDEO_BAYER).is_valid);
    EXPECT_FALSE(freenect_find_depth_mode(FREENECT_RESOLUTION_LOW, FREENECT_DEPTH_MM).is_valid);
}

TEST_F(SimTest, ASilentDeviceOpensAndStreamsButNeverDelivers) {
    DeviceSetup silent = device("S");
    silent.silent = true;
    kinect_sim::addDevice(silent);
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    kinect_sim::deliver();
    // Both ways of producing frames are tried. At 1000 Hz the 20 ms pass below would have time for
    // about twenty frames, so an empty result is not a matter of timing.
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
    // Five deliveries are asked for but the device leaves after its third, so the last two have no
    // receiver.
    for (int i = 0; i < 5; ++i) kinect_sim::deliver();
    // The frames sent before the unplug still arrive and this pass succeeds; the loss is reported
    // by the following one.
    EXPECT_EQ(pass(ctx_), 0);
    EXPECT_EQ(s.videoFrames.size(), 3u);  // the rest never came
    EXPECT_LT(pass(ctx_), 0);
    EXPECT_LT(pass(ctx_), 0) << "stays failed while the dead device is open";
    EXPECT_EQ(freenect_num_devices(ctx_), 0);
    EXPECT_LT(freenect_update_tilt_state(s.dev), 0);
    // Its streams were stopped: nothing more is queued for it.
    kinect_sim::deliver();
    // The usual closing calls are made on the dead device without checking their results. Only the
    // close has to succeed, since it is what lets later passes return 0 again.
    freenect_stop_depth(s.dev);
    freenect_stop_video(s.dev);
    freenect_set_led(s.dev, LED_RED);
    EXPECT_EQ(freenect_close_device(s.dev), 0);
    EXPECT_EQ(pass(ctx_), 0);
    EXPECT_EQ(s.videoFrames.size(), 3u);
    // Plugged in again, it is a new device that counts afresh.
    kinect_sim::plugIn(0);
    // A second Stream starts with empty frame lists, so its count of 3 covers the replugged device
    // alone.
    Stream again;
    ASSERT_TRUE(again.start(ctx_, 0));
    for (int i = 0; i < 3; ++i) kinect_sim::deliver();
    EXPECT_EQ(pass(ctx_), 0);
    EXPECT_EQ(again.videoFrames.size(), 3u);
    // The pass fails after exactly three more frames, which shows that the count started again at
    // zero and that the unplug setting still applies.
    EXPECT_LT(pass(ctx_), 0);
}

TEST_F(SimTest, UnpluggingWakesAPassWaitingOnAnotherThread) {
    kinect_sim::addDevice(device("A"));
    Stream s;
    ASSERT_TRUE(s.start(ctx_, 0));
    // Starts at 1, which is neither success nor a negative error, so a result that was never
    // written cannot pass the check.
    std::atomic<int> result{1};
    std::thread capture([&] { result = pass(ctx_, 30 * 1000000L); });
    // The unplug may come before or during the pass. Either way the pass must fail, and if the
    // wake-up were lost it would run its 30 seconds and return 0.
    kinect_sim::unplug(0);
    capture.join();
    EXPECT_LT(result.load(), 0);
}

TEST_F(SimTest, ADevicePluggedInLaterAppearsAndOpens) {
    DeviceSetup d = device("A");
    d.pluggedIn = false;
    // The returned number names the device for plugIn even while it has no position on the bus.
    const int at = kinect_sim::addDevice(d);
    freenect_device* dev = nullptr;
    EXPECT_EQ(freenect_num_devices(ctx_), 0);
    EXPECT_LT(freenect_open_device(ctx_, &dev, 0), 0);
    kinect_sim::plugIn(at);
    // The same context sees the newcomer without being created again.
    EXPECT_EQ(freenect_num_devices(ctx_), 1);
    EXPECT_EQ(listed(), std::vector<std::string>{"A"});
    EXPECT_EQ(freenect_open_device(ctx_, &dev, 0), 0);
}

}  // namespace
}  // namespace sim_test
