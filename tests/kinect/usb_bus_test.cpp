// The real libfreenect on the emulated bus: listing each model's serial,
// opening and closing, what cannot be opened, devices plugged in later,
// unplugged mid-stream and plugged in again, four at once.
#include <libusb.h>

#include <cstdio>
#include <thread>

#include "usb_support.h"

namespace usb_test {
namespace {

using kinect_sim::Model;

// Loops over these models empty the bus and make a new libfreenect context in each pass. They shut
// it down at the end and set ctx_ to null, so that no stale pointer is left behind.
const Model kModels[] = {Model::Kinect1414, Model::Kinect1473, Model::KinectForWindows};

// Two views of the same bus meet in these tests: direct libusb calls, which show what is plugged
// in, and libfreenect through ctx_, whose messages collect in log_. Frames and unplugging reach
// libfreenect while its events are processed, so a test that streams delivers first and then pumps
// the context until its condition holds or a pass fails.
class UsbBus : public UsbTest {};

// What lsusb shows of each: vendor:product, and the release.
struct UsbDevice {
    uint16_t vendor, product, bcd;
    // Compares all three numbers, so comparing two lists also checks the order of the devices on
    // the bus.
    bool operator==(const UsbDevice&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UsbDevice. Without it a failed comparison prints raw bytes.
void PrintTo(const UsbDevice& d, std::ostream* os) {
    char text[32];
    // The release is split into its two bytes: 0x010b prints as 1.0b. The longest text has 15
    // characters and fits.
    std::snprintf(text, sizeof text, "%04x:%04x %x.%02x", d.vendor, d.product, d.bcd >> 8, d.bcd & 0xff);
    *os << text;
}

// The devices on the bus, in its order, through a libusb context of the
// test's own; held until it goes.
struct BusList {
    explicit BusList(libusb_context* ctx) {
        // A failure gives a negative count: the loop does not run, and both vectors stay empty.
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor desc;
            // A skipped device is left out of both vectors, so ids[i] and devices[i] describe the
            // same device.
            if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
            ids.push_back({desc.idVendor, desc.idProduct, desc.bcdDevice});
            devices.push_back(list[i]);
        }
    }
    // The 1 also drops the list's reference to each device. The pointers in devices are therefore
    // good for the life of this object, or longer for a device that has been opened, since its
    // handle holds a reference of its own.
    ~BusList() { libusb_free_device_list(list, 1); }
    // A copy would free the same list a second time.
    BusList(const BusList&) = delete;
    BusList& operator=(const BusList&) = delete;

    libusb_device** list = nullptr;
    std::vector<UsbDevice> ids;
    std::vector<libusb_device*> devices;
};

// The ids and releases of real units (lsusb): the 1414's NEC hub and its
// motor, the newer models' own hub; the 1414 camera's release 1.0b, the only
// one libfreenect tells the 1414 by. The newer cameras' release and the audio
// devices' are the emulator's own (anything but 1.0b).
TEST_F(UsbBus, EachModelShowsTheDevicesOfARealUnit) {
    struct Case {
        Model model;
        std::vector<UsbDevice> devices;
    };
    // The order matters: the hub comes first and the camera last, which is how the checks below
    // find the camera. The 1414 has one entry more than the others, its motor at index 1.
    const Case cases[] = {
        {Model::Kinect1414,
         {{0x0409, 0x005a, 0x0100}, {0x045e, 0x02b0, 0x0105}, {0x045e, 0x02ad, 0x0100}, {0x045e, 0x02ae, 0x010b}}},
        {Model::Kinect1473, {{0x045e, 0x02c2, 0x0100}, {0x045e, 0x02ad, 0x0100}, {0x045e, 0x02ae, 0x010f}}},
        {Model::KinectForWindows, {{0x045e, 0x02c2, 0x0100}, {0x045e, 0x02be, 0x0100}, {0x045e, 0x02bf, 0x010f}}},
    };
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(kinect_sim::modelName(c.model));
        kinect_sim::reset();
        kinect_sim::addDevice(device("A00362A04934047A", c.model));
        // Made anew in each pass and gone at its end, so its references are dropped before the
        // next reset and before libusb_exit().
        const BusList bus(ctx);
        EXPECT_EQ(bus.ids, c.devices);
        ASSERT_EQ(bus.devices.size(), c.devices.size());
        libusb_device* camera = bus.devices.back();
        libusb_device_descriptor desc;
        ASSERT_EQ(libusb_get_device_descriptor(camera, &desc), 0);
        // The camera's strings: iManufacturer 2, iProduct 1, iSerial 3.
        EXPECT_EQ(desc.iManufacturer, 2);
        EXPECT_EQ(desc.iProduct, 1);
        EXPECT_EQ(desc.iSerialNumber, 3);
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(libusb_open(camera, &h), 0);
        unsigned char text[64];
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, 1, text, sizeof text), 0);
        EXPECT_STREQ(reinterpret_cast<char*>(text), "Xbox NUI Camera");
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, 2, text, sizeof text), 0);
        EXPECT_STREQ(reinterpret_cast<char*>(text), "Microsoft");
        EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 0, text, sizeof text), LIBUSB_ERROR_INVALID_PARAM)
            << "the language table, as libusb answers";
        libusb_close(h);
        // Both isochronous endpoints: wMaxPacketSize 0x0bc0, two transactions of 960.
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(camera, &config), 0);
        ASSERT_EQ(config->bNumInterfaces, 1);
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        ASSERT_EQ(alt.bNumEndpoints, 2);
        for (int e = 0; e < 2; ++e) {
            // The top bit marks an endpoint that sends to the host, so these are inputs 1 and 2.
            EXPECT_EQ(alt.endpoint[e].bEndpointAddress, 0x81 + e);
            EXPECT_EQ(alt.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
            EXPECT_EQ(alt.endpoint[e].wMaxPacketSize, 0x0bc0);
            // The low 11 bits of 0x0bc0 are 0x3c0, or 960 bytes, and the next two bits hold 1
            // additional transaction: 2 * 960 = 1920 for each packet.
            EXPECT_EQ(libusb_get_max_iso_packet_size(camera, alt.endpoint[e].bEndpointAddress), 1920);
        }
        libusb_free_config_descriptor(config);
        if (c.model == Model::Kinect1414) {
            ASSERT_EQ(libusb_get_device_descriptor(bus.devices[1], &desc), 0);
            EXPECT_EQ(desc.iSerialNumber, 0) << "the motor has no serial";
        }
    }
    libusb_exit(ctx);
}

// The kernel's gspca_kinect driver has the camera when it is plugged in:
// libfreenect takes it off on open, and gives it back on close.
TEST_F(UsbBus, TheKernelsDriverLetsGoOfTheCameraWhileLibfreenectHasItOpen) {
    kinect_sim::addDevice(device("A"));
    libusb_context* usb = nullptr;
    ASSERT_EQ(libusb_init(&usb), 0);
    libusb_device_handle* camera = nullptr;
    {
        // The list may go at the end of this block, because the open handle keeps the camera
        // alive.
        const BusList bus(usb);
        ASSERT_EQ(libusb_open(bus.devices.back(), &camera), 0);
    }
    // Opening the camera does not detach the driver, so the test's own handle can watch without
    // changing what it measures.
    EXPECT_EQ(libusb_kernel_driver_active(camera, 0), 1);
    init();
    freenect_device* dev = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &dev, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(camera, 0), 0);
    // With the driver gone, a claim can fail here just because libfreenect has claimed the
    // interface itself.
    EXPECT_EQ(libusb_claim_interface(camera, 0), LIBUSB_ERROR_BUSY) << "libfreenect has it";
    EXPECT_EQ(freenect_close_device(dev), 0);
    EXPECT_EQ(libusb_kernel_driver_active(camera, 0), 1);
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
    libusb_close(camera);
    libusb_exit(usb);
}

TEST_F(UsbBus, ListsEachModelsSerialAndCountsEveryCamera) {
    struct Case {
        const char* name;
        std::vector<kinect_sim::DeviceSetup> bus;
        int count;
        std::vector<std::string> serials;
    };
    // Its camera is still found, so it adds to freenect_num_devices() but not to the serials. The
    // count is then 2 with one serial listed, which means a position in that list need not be an
    // index on the bus.
    kinect_sim::DeviceSetup unreadable = device("U", Model::Kinect1473);
    unreadable.serialReadable = false;
    kinect_sim::DeviceSetup later = device("L");
    later.pluggedIn = false;
    const std::vector<Case> cases = {
        {"empty bus", {}, 0, {}},
        {"1414: the camera's serial", {device("A00362A04934047A")}, 1, {"A00362A04934047A"}},
        {"1473: the audio device's serial", {device("B00367707227042B", Model::Kinect1473)}, 1, {"B00367707227042B"}},
        {"Kinect for Windows: the same", {device("C00", Model::KinectForWindows)}, 1, {"C00"}},
        {"mixed, in bus order",
         {device("Z", Model::Kinect1473), device("Y"), device("X", Model::KinectForWindows)},
         3,
         {"Z", "Y", "X"}},
        {"unreadable counted, not listed", {device("A"), unreadable}, 2, {"A"}},
        {"not plugged in", {later, device("A", Model::Kinect1473)}, 1, {"A"}},
    };
    // One context serves all the cases. The bus changes underneath it, so both the count and the
    // list have to be read afresh on each call.
    init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinect_sim::reset();
        for (const auto& d : c.bus) kinect_sim::addDevice(d);
        EXPECT_EQ(freenect_num_devices(ctx_), c.count);
        EXPECT_EQ(listed(), c.serials);
    }
}

TEST_F(UsbBus, EachModelOpensStreamsAndClosesInTheCallOrderOfTheOtherFace) {
    for (Model model : kModels) {
        SCOPED_TRACE(kinect_sim::modelName(model));
        kinect_sim::reset();
        kinect_sim::addDevice(device("A", model));
        init();
        const auto fw = firmwareImage(model);
        // The interface takes a pointer that is not const, hence the cast. libfreenect keeps the
        // pointer and does not copy the data, so fw has to outlive the open below. Both addresses
        // are set whatever the model, so the loop needs no case for each.
        freenect_set_fw_address_nui(ctx_, const_cast<unsigned char*>(fw.data()), static_cast<unsigned>(fw.size()));
        freenect_set_fw_address_k4w(ctx_, const_cast<unsigned char*>(fw.data()), static_cast<unsigned>(fw.size()));
        // Cleared after init(), so that the record starts with the open.
        kinect_sim::clearCalls();
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0));
        freenect_set_led(s.dev, LED_GREEN);
        ASSERT_TRUE(s.start());
        freenect_stop_depth(s.dev);
        freenect_stop_video(s.dev);
        freenect_set_led(s.dev, LED_RED);
        EXPECT_EQ(freenect_close_device(s.dev), 0);
        freenect_shutdown(ctx_);
        ctx_ = nullptr;
        // Read after the shutdown, so that its call is part of the order too.
        std::vector<std::string> calls = kinect_sim::calls();
        // The newer models' open lights the LED through the audio device's
        // bootloader, which ignores it.
        EXPECT_EQ(calls, (std::vector<std::string>{"open_device 0", "set_led 0 1", "start_depth 0", "start_video 0",
                                                   "stop_depth 0", "stop_video 0", "set_led 0 2", "close_device 0",
                                                   "shutdown"}))
            << log_.text();
        EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
    }
}

TEST_F(UsbBus, ADeviceThatFailsToOpenIsRefusedWithLibfreenectsMessage) {
    kinect_sim::DeviceSetup broken = device("F", Model::Kinect1473);
    broken.failOpen = true;
    kinect_sim::addDevice(device("A"));
    kinect_sim::addDevice(broken);
    init();
    // The serial can be read without claiming the camera, so a device that will fail to open is
    // listed all the same.
    EXPECT_EQ(listed(), (std::vector<std::string>{"A", "F"}));
    freenect_device* dev = nullptr;
    EXPECT_LT(freenect_open_device(ctx_, &dev, 1), 0);
    EXPECT_TRUE(log_.contains("Failed to claim camera interface: LIBUSB_ERROR_BUSY")) << log_.text();
    // The limit of 0 seconds asks whether the call is already on record.
    EXPECT_TRUE(kinect_sim::waitForCall("open_device_failed 1", 0.0));
    EXPECT_LT(freenect_open_device(ctx_, &dev, 2), 0) << "no third camera";
    // Two refused opens must leave the context able to open a good device.
    EXPECT_EQ(freenect_open_device(ctx_, &dev, 0), 0);
    EXPECT_EQ(freenect_close_device(dev), 0);
}

TEST_F(UsbBus, ADeviceOpenInOneContextIsBusyForAnother) {
    kinect_sim::addDevice(device("A"));
    init();
    freenect_context* other = nullptr;
    ASSERT_EQ(freenect_init(&other, nullptr), 0);
    freenect_set_log_callback(other, &FreenectLog::callback);
    freenect_device* a = nullptr;
    freenect_device* b = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &a, 0), 0);
    EXPECT_LT(freenect_open_device(other, &b, 0), 0);
    // The refused open must not be counted as a second one.
    EXPECT_EQ(kinect_sim::openDeviceCount(), 1);
    freenect_close_device(a);
    EXPECT_EQ(freenect_open_device(other, &b, 0), 0);
    // b is not closed first: the shutdown closes the devices still open in its context, and the
    // count below proves it.
    freenect_shutdown(other);
    EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
}

TEST_F(UsbBus, ADevicePluggedInLaterAppearsAndOpens) {
    kinect_sim::DeviceSetup d = device("A", Model::KinectForWindows);
    d.pluggedIn = false;
    const int at = kinect_sim::addDevice(d);
    init();
    EXPECT_EQ(freenect_num_devices(ctx_), 0);
    // The context already exists and is not made again; the next count has to notice the device.
    kinect_sim::plugIn(at);
    EXPECT_EQ(freenect_num_devices(ctx_), 1);
    EXPECT_EQ(listed(), std::vector<std::string>{"A"});
    freenect_device* dev = nullptr;
    EXPECT_EQ(freenect_open_device(ctx_, &dev, 0), 0);
    EXPECT_EQ(freenect_close_device(dev), 0);
}

// Unplugged while streaming, libfreenect finds the camera dead on its next
// pass and stops the streams; plugged in again, it is a new device that opens
// and streams, any number of times.
TEST_F(UsbBus, UnplugMidStreamAndReplugTheSameDeviceAgainAndAgain) {
    for (Model model : kModels) {
        SCOPED_TRACE(kinect_sim::modelName(model));
        kinect_sim::reset();
        // The count of messages at the end is for one model, so the log starts empty for each.
        log_.clear();
        kinect_sim::addDevice(device("A", model));
        init();
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE(cycle);
            // A new Stream in each cycle starts with no frames, so the wait below cannot be met by
            // those of the cycle before.
            Stream s;
            ASSERT_TRUE(s.open(ctx_, 0));
            ASSERT_TRUE(s.start());
            deliver(ctx_);
            ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() >= 1 && s.depthFrames.size() >= 1; }));
            kinect_sim::unplug(0);
            int result = 0;
            // The condition is never true, so the pump ends on an error or at the time limit. The
            // negative result below tells the two apart.
            EXPECT_FALSE(pump(ctx_, [] { return false; }, kinect_sim::kWaitLimitSeconds, &result));
            EXPECT_LT(result, 0);
            EXPECT_EQ(freenect_num_devices(ctx_), 0);
            // The capture layer's way out: stop (refused now), LED, close.
            EXPECT_LT(freenect_stop_depth(s.dev), 0);
            EXPECT_LT(freenect_stop_video(s.dev), 0);
            freenect_set_led(s.dev, LED_RED);
            EXPECT_EQ(freenect_close_device(s.dev), 0);
            timeval tv{0, 1000};
            // While the dead device was open, passes failed. Closing it must be enough to make the
            // same context work again.
            EXPECT_EQ(freenect_process_events_timeout(ctx_, &tv), 0) << "the dead device is closed";
            // Puts the device back for the next cycle, which opens it at index 0 again.
            kinect_sim::plugIn(0);
        }
        // One message for each of the three cycles: a device found dead is reported once, not on
        // every pass.
        EXPECT_EQ(log_.count("USB camera marked dead, stopping streams"), 3) << log_.text();
        freenect_shutdown(ctx_);
        ctx_ = nullptr;
    }
}

TEST_F(UsbBus, AnUnplugWakesAPassWaitingOnAnotherThread) {
    kinect_sim::addDevice(device("A"));
    init();
    Stream s;
    ASSERT_TRUE(s.open(ctx_, 0));
    ASSERT_TRUE(s.start());
    // Written by the capture thread and read here after the join.
    std::atomic<int> result{0};
    std::thread capture([&] {
        pump(ctx_, [] { return false; }, kinect_sim::kWaitLimitSeconds, nullptr);
        // A pass that does not wait. The device is dead but not closed yet, so this one must
        // report the error as well.
        timeval tv{0, 0};
        result = freenect_process_events_timeout(ctx_, &tv);
    });
    // Gives the other thread time to get into its wait, which is the state the unplugging has to
    // interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kinect_sim::unplug(0);
    // Joined before the device is closed, so the two threads do not use the context at the same
    // time.
    capture.join();
    EXPECT_LT(result.load(), 0);
    freenect_close_device(s.dev);
}

TEST_F(UsbBus, FourKinectsOfEveryModelStreamAtOnce) {
    const Model models[] = {Model::Kinect1414, Model::Kinect1473, Model::KinectForWindows, Model::Kinect1414};
    const char* serials[] = {"K0", "K1", "K2", "K3"};
    for (int i = 0; i < 4; ++i) kinect_sim::addDevice(device(serials[i], models[i]));
    init();
    EXPECT_EQ(freenect_num_devices(ctx_), 4);
    EXPECT_EQ(listed(), (std::vector<std::string>{"K0", "K1", "K2", "K3"}));
    Stream s[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(s[i].open(ctx_, i)) << i;
        ASSERT_TRUE(s[i].start()) << i;
    }
    // Set before the deliveries, because the expected image below is built with the same three
    // numbers.
    kinect_sim::setPen(100, 200, 4);
    for (int f = 0; f < 2; ++f) deliver(ctx_);
    // One context processes the events of all four cameras, so a single pump has to bring each of
    // them two frames of either kind.
    ASSERT_TRUE(pump(ctx_, [&] {
        for (auto& st : s)
            if (st.videoFrames.size() < 2 || st.depthFrames.size() < 2) return false;
        return true;
    })) << log_.text();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Index 1 holds the second frame delivered, hence number 2. Comparing inside EXPECT_TRUE
        // keeps whole frames out of the failure message.
        EXPECT_TRUE(s[i].videoFrames[1] == irFrame(2, 100, 200, 4));
    }
    for (auto& st : s) {
        freenect_stop_depth(st.dev);
        freenect_stop_video(st.dev);
        EXPECT_EQ(freenect_close_device(st.dev), 0);
    }
}

// What libfreenect never does, the emulator still survives: stale and bogus
// pointers, a transfer freed or a handle closed while in flight, events of a
// context that is gone. Errors and a line on standard error, no crash.
TEST_F(UsbBus, BadArgumentsGiveErrorsNeverACrash) {
    kinect_sim::addDevice(device("A"));
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_GT(libusb_get_device_list(ctx, &list), 0);
    libusb_device* camera = nullptr;
    for (libusb_device** d = list; *d; ++d) {
        libusb_device_descriptor desc;
        ASSERT_EQ(libusb_get_device_descriptor(*d, &desc), 0);
        // 0x02ae is the camera's product number in the table of the first test; the hub, the motor
        // and the audio device have others.
        if (desc.idProduct == 0x02ae) camera = *d;
    }
    ASSERT_NE(camera, nullptr);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(camera, &h), 0);
    // Every pointer in the list loses its reference here; the camera lives on through h.
    libusb_free_device_list(list, 1);

    testing::internal::CaptureStderr();
    // All the bogus pointers lead to this one int. It is too small to be any of these structures,
    // so the emulator has to refuse them by address, without reading what they point to.
    int bogus = 0;
    auto* bogusDevice = reinterpret_cast<libusb_device*>(&bogus);
    auto* bogusHandle = reinterpret_cast<libusb_device_handle*>(&bogus);
    auto* bogusTransfer = reinterpret_cast<libusb_transfer*>(&bogus);
    auto* bogusContext = reinterpret_cast<libusb_context*>(&bogus);
    libusb_device_descriptor desc;
    EXPECT_LT(libusb_get_device_descriptor(bogusDevice, &desc), 0);
    EXPECT_EQ(libusb_get_parent(bogusDevice), nullptr);
    EXPECT_LT(libusb_claim_interface(bogusHandle, 0), 0);
    EXPECT_LT(libusb_control_transfer(bogusHandle, 0x40, 0, 0, 0, nullptr, 0, 0), 0);
    EXPECT_LT(libusb_submit_transfer(bogusTransfer), 0);
    EXPECT_LT(libusb_cancel_transfer(bogusTransfer), 0);
    libusb_free_transfer(bogusTransfer);
    libusb_close(bogusHandle);
    timeval tv{0, 1000};
    EXPECT_LT(libusb_handle_events_timeout(bogusContext, &tv), 0);
    EXPECT_LT(libusb_claim_interface(h, 3), 0) << "no such interface";
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0, 0, 0, nullptr, 0x200, 0), LIBUSB_ERROR_PIPE)
        << "a reply with no command before it";

    // Transfers in flight, freed and closed away: no callback ever runs.
    ASSERT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY) << "the kernel's driver is bound";
    // The order is fixed: the claim above fails while the driver is bound, and succeeds once it is
    // detached.
    ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    // Static, because the callback has to convert to a plain function pointer and so cannot
    // capture a local variable.
    static int callbacks = 0;
    // Sixteen packets of 1920 bytes each, 30720 in all. Both transfers may share the buffer, since
    // neither is meant to complete.
    std::vector<unsigned char> buffer(16 * 1920);
    libusb_transfer* t[2];
    for (auto*& x : t) {
        x = libusb_alloc_transfer(16);
        libusb_fill_iso_transfer(x, h, 0x81, buffer.data(), static_cast<int>(buffer.size()), 16,
                                 [](libusb_transfer*) { ++callbacks; }, nullptr, 0);
        libusb_set_iso_packet_lengths(x, 1920);
        ASSERT_EQ(libusb_submit_transfer(x), 0);
    }
    EXPECT_EQ(libusb_submit_transfer(t[0]), LIBUSB_ERROR_BUSY) << "already in flight";
    // Freed while in flight, this transfer no longer counts when the handle is closed. That is why
    // the message checked below speaks of 1 transfer and not 2.
    libusb_free_transfer(t[0]);
    libusb_close(h);
    EXPECT_EQ(libusb_submit_transfer(t[1]), LIBUSB_ERROR_NO_DEVICE) << "its handle is closed";
    // This pass would run any callback still due. It succeeds with nothing to do, and the count
    // stays 0.
    EXPECT_EQ(libusb_handle_events_timeout(ctx, &tv), 0);
    EXPECT_EQ(callbacks, 0);
    libusb_free_transfer(t[1]);
    libusb_exit(ctx);
    // The pointer is stale now, and unlike the bogus one above it did belong to a live context
    // once. It has to be refused as well.
    EXPECT_LT(libusb_handle_events_timeout(ctx, &tv), 0) << "the context is gone";
    // Ends the capture begun before the first bad call, so the three messages below are searched
    // for in everything printed since.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("libusb_free_transfer: the transfer is still in flight"), std::string::npos) << said;
    EXPECT_NE(said.find("libusb_close: 1 transfers still in flight"), std::string::npos) << said;
    EXPECT_NE(said.find("libusb_handle_events: not a live libusb context"), std::string::npos) << said;
}

}  // namespace
}  // namespace usb_test
