// The newer models' audio device: libfreenect uploads its firmware (from
// memory or from audios.bin), the device comes back with two interfaces, and
// LED, tilt and accelerometer go through it; the 1414 has its own motor.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "usb_support.h"

namespace usb_test {
namespace {

using kinect_sim::Model;

class UsbFirmware : public UsbTest {
protected:
    void TearDown() override {
        unsetenv("LIBFREENECT_FIRMWARE_PATH");
        UsbTest::TearDown();
    }
    // Opens device 0, sets the LED and the tilt, and reads the state back
    // until the motor is there.
    void openAndMove(freenect_device*& dev) {
        kinect_sim::clearCalls();
        ASSERT_EQ(freenect_open_device(ctx_, &dev, 0), 0) << log_.text();
        EXPECT_EQ(freenect_set_led(dev, LED_RED), 0);
        EXPECT_EQ(freenect_set_tilt_degs(dev, 4), 0);
        EXPECT_TRUE(waitForTilt(dev, [](freenect_raw_tilt_state* s) { return freenect_get_tilt_degs(s) == 4.0; }));
    }
};

TEST_F(UsbFirmware, TheNewerModelsGetTheirFirmwareFromMemoryAndMoveThroughTheAudioDevice) {
    for (Model model : {Model::Kinect1473, Model::KinectForWindows}) {
        SCOPED_TRACE(kinect_sim::modelName(model));
        kinect_sim::reset();
        log_.clear();
        kinect_sim::addDevice(device("A", model));
        init();
        freenect_set_log_level(ctx_, FREENECT_LOG_SPEW);
        const auto fw = firmwareImage(model);
        auto* image = const_cast<unsigned char*>(fw.data());
        if (model == Model::Kinect1473)
            freenect_set_fw_address_nui(ctx_, image, static_cast<unsigned>(fw.size()));
        else
            freenect_set_fw_address_k4w(ctx_, image, static_cast<unsigned>(fw.size()));
        freenect_device* dev = nullptr;
        openAndMove(dev);
        EXPECT_EQ(log_.count("loading firmware from memory"), 1) << log_.text();
        EXPECT_TRUE(log_.contains("Firmware successfully uploaded and launched"));
        EXPECT_EQ(freenect_enabled_subdevices(ctx_), FREENECT_DEVICE_CAMERA | FREENECT_DEVICE_AUDIO);
        // The LED at open went to the bootloader (ignored); this one to the firmware.
        EXPECT_EQ(kinect_sim::calls(), (std::vector<std::string>{"open_device 0", "set_led 0 2"}));
        // Tilted up by 4 degrees: gravity's 819 counts a g split between y and z.
        freenect_raw_tilt_state* state = freenect_get_tilt_state(dev);
        EXPECT_EQ(freenect_get_tilt_degs(state), 4.0);
        EXPECT_EQ(state->accelerometer_x, 0);
        EXPECT_EQ(state->accelerometer_y, 817);
        EXPECT_EQ(state->accelerometer_z, 57);
        freenect_close_device(dev);
        // Opened again the firmware is still running: no second upload.
        log_.clear();
        openAndMove(dev);
        EXPECT_FALSE(log_.contains("Uploading firmware")) << log_.text();
        // The open's LED now reaches the firmware, before the camera is claimed.
        EXPECT_EQ(kinect_sim::calls(), (std::vector<std::string>{"set_led 0 1", "open_device 0", "set_led 0 2"}));
        freenect_close_device(dev);
        // Plugged in again it has lost it.
        kinect_sim::unplug(0);
        kinect_sim::plugIn(0);
        log_.clear();
        openAndMove(dev);
        EXPECT_TRUE(log_.contains("Uploading firmware")) << log_.text();
        freenect_close_device(dev);
        freenect_shutdown(ctx_);
        ctx_ = nullptr;
    }
}

TEST_F(UsbFirmware, LibfreenectFindsAudiosBinOnItsSearchPath) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("fw_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto fw = firmwareImage(Model::Kinect1473);
    std::ofstream(dir / "audios.bin", std::ios::binary).write(reinterpret_cast<const char*>(fw.data()),
                                                              static_cast<std::streamsize>(fw.size()));
    setenv("LIBFREENECT_FIRMWARE_PATH", dir.c_str(), 1);
    kinect_sim::addDevice(device("A", Model::Kinect1473));
    init();
    freenect_device* dev = nullptr;
    openAndMove(dev);
    EXPECT_EQ(kinect_sim::calls(), (std::vector<std::string>{"open_device 0", "set_led 0 2"})) << log_.text();
    freenect_close_device(dev);
    std::filesystem::remove_all(dir);
}

// Without firmware the camera works all the same; the LED and the motor are
// out of reach, and libfreenect's calls for them quietly do nothing.
TEST_F(UsbFirmware, WithoutFirmwareTheCameraStreamsAndTheLedAndMotorDoNothing) {
    setenv("LIBFREENECT_FIRMWARE_PATH", "/nonexistent", 1);
    kinect_sim::addDevice(device("A", Model::KinectForWindows));
    init();
    kinect_sim::clearCalls();
    Stream s;
    ASSERT_TRUE(s.open(ctx_, 0));
    EXPECT_TRUE(log_.contains("upload_firmware failed: -2")) << log_.text();
    EXPECT_EQ(freenect_set_led(s.dev, LED_GREEN), 0);
    EXPECT_EQ(freenect_update_tilt_state(s.dev), 0);
    ASSERT_TRUE(s.start());
    deliver(ctx_);
    ASSERT_TRUE(pump(ctx_, [&] { return s.videoFrames.size() == 1 && s.depthFrames.size() == 1; }));
    EXPECT_EQ(kinect_sim::calls(), (std::vector<std::string>{"open_device 0", "start_depth 0", "start_video 0"}));
    freenect_stop_depth(s.dev);
    freenect_stop_video(s.dev);
    freenect_close_device(s.dev);
}

// The 1414's motor moves at a real unit's pace (20 degrees take about
// a second): MOVING on the way, the accelerometer following the angle,
// STOPPED at the target; driven past an end stop (+-27 degrees), it stops
// there with LIMIT. The commands and the state answer at once meanwhile.
TEST_F(UsbFirmware, TheOldModelsMotorMovesAtARealUnitsPaceAndStopsAtItsEndStops) {
    kinect_sim::addDevice(device("A"));
    init();
    freenect_device* dev = nullptr;
    ASSERT_EQ(freenect_open_device(ctx_, &dev, 0), 0);
    struct Move {
        double asked;
        double reached;
        freenect_tilt_status_code status;
        int16_t y, z;  // 819 counts a g: cos and sin of the angle
    };
    for (const Move m : {Move{10, 10, TILT_STATUS_STOPPED, 807, 142}, Move{90, 27, TILT_STATUS_LIMIT, 730, 372}}) {
        SCOPED_TRACE(m.asked);
        const double from = freenect_get_tilt_degs(freenect_get_tilt_state(dev));
        EXPECT_EQ(freenect_set_tilt_degs(dev, m.asked), 0);
        EXPECT_EQ(freenect_update_tilt_state(dev), 10);
        freenect_raw_tilt_state* state = freenect_get_tilt_state(dev);
        EXPECT_EQ(freenect_get_tilt_status(state), TILT_STATUS_MOVING);
        EXPECT_LT(std::abs(freenect_get_tilt_degs(state) - from), std::abs(m.reached - from));
        ASSERT_TRUE(waitForTilt(dev, [](freenect_raw_tilt_state* s) {
            return freenect_get_tilt_status(s) != TILT_STATUS_MOVING;
        }));
        EXPECT_EQ(freenect_get_tilt_status(state), m.status);
        EXPECT_EQ(freenect_get_tilt_degs(state), m.reached);
        EXPECT_EQ(state->accelerometer_x, 0);
        EXPECT_EQ(state->accelerometer_y, m.y);
        EXPECT_EQ(state->accelerometer_z, m.z);
    }
    double x = 0, y = 0, z = 0;
    freenect_get_mks_accel(freenect_get_tilt_state(dev), &x, &y, &z);
    EXPECT_NEAR(std::hypot(y, z), 9.80665, 0.02) << "one g, whatever the angle";
    EXPECT_EQ(freenect_close_device(dev), 0);
}

}  // namespace
}  // namespace usb_test
