// What the real libfreenect says and does for the failures users meet before
// a frame flows: a Kinect without its power supply, device nodes the user may
// not open, a camera another program has claimed or whose interface is
// missing, and the newer models' audio device that a reset drops off the bus.
#include <libusb.h>

#include <chrono>
#include <thread>

#include "usb_support.h"

namespace usb_test {
namespace {

using kinect_sim::ClaimFailure;
using kinect_sim::Model;

class UsbFailure : public UsbTest {
protected:
    // Until an audio device (045e:02ad or 02be) is on the bus again.
    static bool waitForAudioDevice(double timeoutSeconds) {
        libusb_context* usb = nullptr;
        if (libusb_init(&usb) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            libusb_device** list = nullptr;
            const ssize_t n = libusb_get_device_list(usb, &list);
            for (ssize_t i = 0; i < n; ++i) {
                libusb_device_descriptor desc;
                found = found || (libusb_get_device_descriptor(list[i], &desc) == 0 &&
                                  (desc.idProduct == 0x02ad || desc.idProduct == 0x02be));
            }
            libusb_free_device_list(list, 1);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        libusb_exit(usb);
        return found;
    }
};

// libfreenect's way out of an open that found no camera (its messages have
// no line feed, so on a terminal they run together into one line).
const std::vector<std::string> kNoCamera = {"Failed to open camera subdevice or it is not disabled.",
                                            "Failed to open motor subddevice or it is not disabled.",
                                            "Failed to open audio subdevice or it is not disabled."};

std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Without the power supply only what the USB cable feeds is on the bus: no
// camera, so libfreenect counts and lists nothing. The 1414's motor is there
// (libfreenect issue 608); libfreenect, asked to open device 0 all the same,
// takes the motor and lets go of it again.
TEST_F(UsbFailure, WithoutItsPowerSupplyNoCameraIsOnTheBus) {
    struct Case {
        Model model;
        std::vector<uint16_t> products;  // on the bus, in its order
        std::vector<std::string> says;   // when asked to open device 0
    };
    const Case cases[] = {
        {Model::Kinect1414, {0x005a, 0x02b0}, {kNoCamera[0], kNoCamera[2]}},
        {Model::Kinect1473, {0x02c2}, kNoCamera},
        {Model::KinectForWindows, {0x02c2}, kNoCamera},
    };
    init();
    libusb_context* usb = nullptr;
    ASSERT_EQ(libusb_init(&usb), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(kinect_sim::modelName(c.model));
        kinect_sim::reset();
        log_.clear();
        kinect_sim::DeviceSetup d = device("A00362A04934047A", c.model);
        d.noPower = true;
        kinect_sim::addDevice(d);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb, &list);
        std::vector<uint16_t> products;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor desc;
            ASSERT_EQ(libusb_get_device_descriptor(list[i], &desc), 0);
            products.push_back(desc.idProduct);
        }
        libusb_free_device_list(list, 1);
        EXPECT_EQ(products, c.products);
        EXPECT_EQ(freenect_num_devices(ctx_), 0);
        EXPECT_TRUE(listed().empty());
        freenect_device* dev = nullptr;
        EXPECT_LT(freenect_open_device(ctx_, &dev, 0), 0);
        EXPECT_EQ(log_.lines(), c.says);
        EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
    }
    libusb_exit(usb);
}

// Taking the camera fails three ways. Without write access to the device
// nodes (no udev rule) Linux's libusb refuses every open: the camera is
// counted (its descriptor is readable) but never listed. Claimed by another
// program, or without the interface, the camera is listed and refused at
// the claim.
TEST_F(UsbFailure, ACameraThatCannotBeTakenIsRefusedWithLibfreenectsMessages) {
    struct Case {
        const char* name;
        Model model;
        ClaimFailure failure;
        std::vector<std::string> listed;
        std::vector<std::string> says;  // when asked to open device 0
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"access", Model::Kinect1414, ClaimFailure::Access, {}, with({"Could not open camera: -3"}, kNoCamera), {}},
        {"access, Kinect for Windows", Model::KinectForWindows, ClaimFailure::Access, {},
         with({"Could not open camera: -3"}, kNoCamera), {}},
        {"busy", Model::Kinect1414, ClaimFailure::Busy, {"A"},
         with({"Failed to claim camera interface: LIBUSB_ERROR_BUSY"}, kNoCamera), {"open_device_failed 0"}},
        // The newer models light their LED through the audio device before
        // the camera is claimed; its bootloader ignores it.
        {"busy, 1473", Model::Kinect1473, ClaimFailure::Busy, {"A"},
         with({"Failed to claim camera interface: LIBUSB_ERROR_BUSY"}, kNoCamera), {"open_device_failed 0"}},
        {"not found", Model::Kinect1414, ClaimFailure::NotFound, {"A"},
         with({"Failed to claim camera interface: LIBUSB_ERROR_NOT_FOUND"}, kNoCamera), {"open_device_failed 0"}},
    };
    init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinect_sim::reset();
        log_.clear();
        kinect_sim::DeviceSetup d = device("A", c.model);
        d.usb.claimFailure = c.failure;
        kinect_sim::addDevice(d);
        EXPECT_EQ(freenect_num_devices(ctx_), 1);
        EXPECT_EQ(listed(), c.listed);
        freenect_device* dev = nullptr;
        EXPECT_LT(freenect_open_device(ctx_, &dev, 0), 0);
        EXPECT_EQ(log_.lines(), c.says);
        EXPECT_EQ(kinect_sim::calls(), c.calls);
        EXPECT_EQ(kinect_sim::openDeviceCount(), 0);
    }
}

// On some 1473s and Kinects for Windows the reset libfreenect gives the audio
// device at every open drops it off the bus: the camera opens and streams,
// but LED and motor stay out of reach. It comes back later without its
// firmware and with a serial of zeros, which libfreenect then lists.
TEST_F(UsbFailure, AnAudioDeviceTheResetDropsLeavesTheCameraWithoutLedAndMotor) {
    for (Model model : {Model::Kinect1473, Model::KinectForWindows}) {
        SCOPED_TRACE(kinect_sim::modelName(model));
        kinect_sim::reset();
        log_.clear();
        kinect_sim::DeviceSetup d = device("A00362A04934047A", model);
        d.usb.audioResetDropSeconds = 0.3;
        kinect_sim::addDevice(d);
        init();
        const auto fw = firmwareImage(model);
        freenect_set_fw_address_nui(ctx_, const_cast<unsigned char*>(fw.data()), static_cast<unsigned>(fw.size()));
        freenect_set_fw_address_k4w(ctx_, const_cast<unsigned char*>(fw.data()), static_cast<unsigned>(fw.size()));
        EXPECT_EQ(listed(), std::vector<std::string>{"A00362A04934047A"});
        kinect_sim::clearCalls();
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0)) << log_.text();
        EXPECT_EQ(log_.lines(), std::vector<std::string>{"Could not open audio: -4"});
        EXPECT_EQ(freenect_set_led(s.dev, LED_GREEN), 0) << "libfreenect has no device to send it to";
        EXPECT_EQ(freenect_update_tilt_state(s.dev), 0);
        ASSERT_TRUE(s.start());
        deliver(ctx_);
        ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 1 && s.depthFrames.size() == 1; }));
        EXPECT_EQ(kinect_sim::calls(), (std::vector<std::string>{"open_device 0", "start_depth 0", "start_video 0"}));
        freenect_stop_depth(s.dev);
        freenect_stop_video(s.dev);
        EXPECT_EQ(freenect_close_device(s.dev), 0);
        // Back on the bus, its serial of zeros is the one libfreenect lists
        // (as for a Kinect whose audio device is missing).
        EXPECT_TRUE(waitForAudioDevice(5.0));
        EXPECT_EQ(listed(), std::vector<std::string>{"0000000000000000"});
        // Opened again, the reset drops it again: no firmware reaches it.
        log_.clear();
        freenect_set_log_level(ctx_, FREENECT_LOG_SPEW);
        freenect_device* dev = nullptr;
        ASSERT_EQ(freenect_open_device(ctx_, &dev, 0), 0);
        EXPECT_TRUE(log_.contains("Could not open audio: -4")) << log_.text();
        EXPECT_FALSE(log_.contains("Uploading firmware")) << log_.text();
        EXPECT_EQ(freenect_close_device(dev), 0);
        freenect_shutdown(ctx_);
        ctx_ = nullptr;
    }
}

}  // namespace
}  // namespace usb_test
