// What the real libfreenect makes of the bus's faults: lost packets, bursts
// of invalid magic, inconsistent flags, short, misaligned and oversize
// packets, failed submits,
// transfers the device cancels, motor transfers that fail or answer late.
#include <libusb.h>

#include <thread>

#include "usb_support.h"

namespace usb_test {
namespace {

using kinect_sim::Model;

class UsbFault : public UsbTest {
protected:
    // A 1414 with the faults, streaming infrared and depth at 30 Hz, with
    // libfreenect logging down to INFO (the stream messages below WARNING
    // are what real users report when they raise it).
    void startWith(const kinect_sim::UsbFaults& faults, Model model = Model::Kinect1414) {
        kinect_sim::DeviceSetup d = device("A", model);
        d.usb = faults;
        kinect_sim::addDevice(d);
        kinect_sim::setTimedDelivery(true, 30.0);
        init();
        freenect_set_log_level(ctx_, FREENECT_LOG_INFO);
        ASSERT_TRUE(s_.open(ctx_, 0));
        ASSERT_TRUE(s_.start());
    }
    void stopAndClose() {
        freenect_stop_depth(s_.dev);
        freenect_stop_video(s_.dev);
        EXPECT_EQ(freenect_close_device(s_.dev), 0);
    }
    Stream s_;
};

// Faults whose effect depends on how fast the host is: the camera on the wall clock.
class UsbFaultRealTime : public UsbFault {
protected:
    void SetUp() override {
        UsbFault::SetUp();
        kinect_sim::setUsbClock(kinect_sim::UsbClock::Wall);
    }
};

struct PacketFault {
    const char* name;
    kinect_sim::UsbFaults faults;
    const char* message;  // what libfreenect says about it
};

void PrintTo(const PacketFault& f, std::ostream* os) { *os << f.name; }

kinect_sim::UsbFaults faults(double lost, double badMagic, int burst, double badFlag, double shortPackets) {
    kinect_sim::UsbFaults f;
    f.lostPercent = lost;
    f.badMagicPercent = badMagic;
    f.badMagicBurst = burst;
    f.badFlagPercent = badFlag;
    f.shortPercent = shortPackets;
    return f;
}

// Depth packets some hosts hand over: misaligned by one of the microframe's
// two 960-byte transactions, or 1908 data bytes in the endpoint's 1920-byte slot.
kinect_sim::UsbFaults depthFaults(double misaligned, double oversize) {
    kinect_sim::UsbFaults f;
    f.misalignedDepthPercent = misaligned;
    f.oversizeDepthPercent = oversize;
    return f;
}

class UsbPacketFault : public UsbFault, public ::testing::WithParamInterface<PacketFault> {};

// Frames keep coming at the camera's rate through every packet fault; the
// ones a fault broke are dropped or arrive with stale bytes, as libfreenect does.
TEST_P(UsbPacketFault, FramesKeepComingAndLibfreenectSaysWhatItSaw) {
    s_.keep = false;
    startWith(GetParam().faults);
    ASSERT_TRUE(pump(ctx_, [&] { return s_.videoCount >= 20 && s_.depthCount >= 20; }))
        << s_.videoCount << " video, " << s_.depthCount << " depth frames\n" << log_.text();
    stopAndClose();
    EXPECT_TRUE(log_.contains(GetParam().message)) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsbPacketFault,
    ::testing::Values(PacketFault{"Lost", faults(5, 0, 1, 0, 0), "[Stream 80] Lost 1 packets"},
                      PacketFault{"BadMagic", faults(0, 0.2, 8, 0, 0), "[Stream 80] Invalid magic 0000"},
                      PacketFault{"BadMagicResync", faults(0, 0.2, 8, 0, 0),
                                  "[Stream 70] Lost too many packets, resyncing..."},
                      PacketFault{"BadFlag", faults(0, 0, 1, 0.2, 0), "[Stream 80] Inconsistent flag 85 with "},
                      PacketFault{"Short", faults(0, 0, 1, 0, 0.5),
                                  "[Stream 80] Expected 1908 data bytes, but got 954"},
                      PacketFault{"MisalignedDepth", depthFaults(5, 0), "[Stream 70] Invalid magic "},
                      PacketFault{"OversizeDepth", depthFaults(0, 5),
                                  "[Stream 70] Expected max 1748 data bytes, but got 1908. Dropping..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbFault, FailedSubmitsLeaveFewerTransfersAndTheStreamRuns) {
    kinect_sim::UsbFaults f;
    f.failedSubmits = 3;
    startWith(f);
    // The depth stream starts first and takes the three failures.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(log_.contains("Failed to submit isochronous transfer " + std::to_string(i) + ": -1"))
            << log_.text();
    ASSERT_TRUE(pump(ctx_, [&] { return s_.videoFrames.size() >= 5 && s_.depthFrames.size() >= 5; }));
    stopAndClose();  // stopping counts the failed transfers as done: no hang
}

TEST_F(UsbFault, TransfersTheDeviceCancelsMarkTheCameraDead) {
    kinect_sim::UsbFaults f;
    f.cancelAfterFrames = 3;
    startWith(f);
    int result = 0;
    EXPECT_FALSE(pump(ctx_, [] { return false; }, kinect_sim::kWaitLimitSeconds, &result));
    EXPECT_LT(result, 0);
    EXPECT_EQ(kinect_sim::videoFramesDelivered(), 3u);
    EXPECT_EQ(s_.videoCount, 3u);
    EXPECT_TRUE(log_.contains("Got cancelled transfer, but we didn't request it - device disconnected?"))
        << log_.text();
    EXPECT_TRUE(log_.contains("USB camera marked dead, stopping streams"));
    EXPECT_EQ(freenect_num_devices(ctx_), 1) << "the device itself is still there";
    stopAndClose();
    // Opened again, it streams.
    Stream again;
    ASSERT_TRUE(again.open(ctx_, 0));
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(pump(ctx_, [&] { return again.videoFrames.size() >= 3; }));
    freenect_stop_depth(again.dev);
    freenect_stop_video(again.dev);
    freenect_close_device(again.dev);
}

// The capture layer polls the tilt state after every event pass and sets the
// LED; with those transfers failing, libfreenect reports it and the frames
// are untouched.
TEST_F(UsbFault, FailingMotorTransfersReportErrorsAndFramesStillFlow) {
    for (Model model : {Model::Kinect1414, Model::Kinect1473}) {
        SCOPED_TRACE(kinect_sim::modelName(model));
        kinect_sim::reset();
        log_.clear();
        kinect_sim::UsbFaults f;
        f.controlFailPercent = 100;
        kinect_sim::DeviceSetup d = device("A", model);
        d.usb = f;
        kinect_sim::addDevice(d);
        kinect_sim::setTimedDelivery(true, 30.0);
        init();
        const auto fw = firmwareImage(model);
        freenect_set_fw_address_nui(ctx_, const_cast<unsigned char*>(fw.data()), static_cast<unsigned>(fw.size()));
        Stream s;
        ASSERT_TRUE(s.open(ctx_, 0));
        ASSERT_TRUE(s.start());
        EXPECT_LT(freenect_set_led(s.dev, LED_GREEN), 0);
        int failures = 0;
        ASSERT_TRUE(pump(ctx_, [&] {
            failures += freenect_update_tilt_state(s.dev) < 0;
            return s.videoFrames.size() >= 5;
        }));
        EXPECT_GT(failures, 0);
        if (model == Model::Kinect1414)
            EXPECT_TRUE(log_.contains("Error in accelerometer reading, libusb_control_transfer returned -1"))
                << log_.text();
        else
            EXPECT_TRUE(log_.contains("fnusb_set_led_alt(): libusb_bulk_transfer failed: -1")) << log_.text();
        freenect_stop_depth(s.dev);
        freenect_stop_video(s.dev);
        freenect_close_device(s.dev);
        freenect_shutdown(ctx_);
        ctx_ = nullptr;
    }
}

// A host that handles the transfers late, all in one pass: those the device
// cancelled after its frame come back cancelled all the same, and nothing
// after that frame reaches the host (before, the late pass completed them, and
// libfreenect, resubmitting them, got a frame after the cancel).
TEST_F(UsbFault, WhatTheDeviceCancelsComesBackCancelledHoweverLateTheHostHandlesIt) {
    kinect_sim::DeviceSetup d = device("A");
    d.usb.cancelAfterFrames = 1;
    kinect_sim::addDevice(d);
    libusb_context* usb = nullptr;
    ASSERT_EQ(libusb_init(&usb), 0);
    libusb_device** list = nullptr;
    ASSERT_GT(libusb_get_device_list(usb, &list), 0);
    libusb_device_handle* camera = nullptr;
    for (libusb_device** dev = list; *dev && !camera; ++dev) {
        libusb_device_descriptor desc;
        ASSERT_EQ(libusb_get_device_descriptor(*dev, &desc), 0);
        if (desc.idProduct == 0x02ae) {
            ASSERT_EQ(libusb_open(*dev, &camera), 0);
        }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(camera, nullptr);
    // Infrared, as libfreenect asks for it: registers 0x1a = 1, then 0x05 = 3.
    for (const auto& [reg, value] : {std::pair<uint8_t, uint8_t>{0x1a, 1}, {0x05, 3}}) {
        unsigned char command[12] = {'G', 'M', 2, 0, 3, 0, 0, 0, reg, 0, value, 0};
        ASSERT_EQ(libusb_control_transfer(camera, 0x40, 0, 0, 0, command, sizeof command, 0), 12);
    }
    // One frame on demand: it starts with the first transfer and ends in the
    // 13th (205 packets), three transfers before the last.
    kinect_sim::deliver(true, false);
    static std::vector<int> statuses;
    statuses.clear();
    std::vector<unsigned char> buffer(16 * 16 * 1920);
    libusb_transfer* transfers[16];
    for (int i = 0; i < 16; ++i) {
        transfers[i] = libusb_alloc_transfer(16);
        libusb_fill_iso_transfer(transfers[i], camera, 0x81, buffer.data() + i * 16 * 1920, 16 * 1920, 16,
                                 [](libusb_transfer* t) { statuses.push_back(t->status); }, nullptr, 0);
        libusb_set_iso_packet_lengths(transfers[i], 1920);
        ASSERT_EQ(libusb_submit_transfer(transfers[i]), 0);
    }
    // The host comes late: every transfer's microframes have passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    timeval now{0, 0};
    ASSERT_EQ(libusb_handle_events_timeout(usb, &now), 0);
    std::vector<int> expected(13, LIBUSB_TRANSFER_COMPLETED);
    expected.resize(16, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(kinect_sim::videoFramesDelivered(), 1u);
    for (libusb_transfer* t : transfers) libusb_free_transfer(t);
    libusb_close(camera);
    libusb_exit(usb);
}

// The capture layer polls the tilt state after every event pass, so a slow
// motor slows the passes. At 10 ms a poll the queued transfers (32 ms of
// packets) bridge the wait and frames flow; at 40 ms they run out before
// every pass, and libfreenect, finding each gap, resynchronises and drops the
// packet that showed it, a frame start as often as not: hardly a frame gets
// through (and libfreenect, having counted fewer than two, says so only at
// its SPEW level).
TEST_F(UsbFaultRealTime, SlowMotorTransfersSlowThePassesUntilPacketsAreLostBetweenThem) {
    struct Case {
        int delayMs;
        bool framesFlow;
    };
    for (const Case c : {Case{10, true}, Case{40, false}}) {
        SCOPED_TRACE(c.delayMs);
        if (c.framesFlow && kSlowHost) continue;  // this build's passes alone take longer than 32 ms
        kinect_sim::reset();
        log_.clear();
        kinect_sim::UsbFaults f;
        f.controlDelayMs = c.delayMs;
        s_.keep = false;
        startWith(f);
        freenect_set_log_level(ctx_, FREENECT_LOG_SPEW);
        const auto pollAfterEveryPass = [&] {
            EXPECT_EQ(freenect_update_tilt_state(s_.dev), 10);
            return c.framesFlow ? s_.videoCount >= 10 : log_.contains("Lost too many packets, resyncing...");
        };
        EXPECT_TRUE(pump(ctx_, pollAfterEveryPass)) << s_.videoCount << " frames";
        EXPECT_EQ(freenect_get_tilt_state(s_.dev)->accelerometer_y, 819);
        stopAndClose();
        freenect_shutdown(ctx_);
        ctx_ = nullptr;
        s_ = Stream{};
    }
}

}  // namespace
}  // namespace usb_test
