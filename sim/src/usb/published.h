#pragma once
// What the emulated Kinect answers with that real units are known to answer,
// each value with where it was seen: lsusb dumps and logs of real devices
// posted to libfreenect's issue tracker and the OpenKinect wiki, and
// Microsoft's published data. What is still unknown is in
// guesses.h; what libfreenect itself sends, checks and accepts follows its
// source.
#include <cstdint>

namespace kinect_sim::usb::published {

// --- USB identities -------------------------------------------------------------
// The 1414 camera's bcdDevice: "bcdDevice 1.0b" in lsusb -v of real 1414s;
// libfreenect takes anything else for a newer model.
constexpr uint16_t kCameraBcdDevice1414 = 0x010b;  // 267
// The camera's string indices (lsusb -v of a 1414: iManufacturer 2
// "Microsoft", iProduct 1 "Xbox NUI Camera", iSerial 3).
constexpr uint8_t kCameraManufacturerIndex = 2;
constexpr uint8_t kCameraProductIndex = 1;
constexpr uint8_t kCameraSerialIndex = 3;
// The 1414's motor: "bcdDevice 1.05", "iSerial 0" (lsusb -v of real 1414s).
constexpr uint16_t kMotorBcdDevice = 0x0105;
// The 1414's internal hub is an NEC one, "ID 0409:005a NEC Corp. HighSpeed
// Hub" in lsusb of real 1414s; the 1473's and the Kinect for Windows' is
// Microsoft's 045e:02c2 (lsusb of real units).
constexpr uint16_t kNecVendorId = 0x0409;
constexpr uint16_t kNecHubProductId = 0x005a;
constexpr uint16_t kNewerHubProductId = 0x02c2;
// Without its power supply a 1414 shows its motor alone of its three devices
// (behind its hub), and libfreenect finds no camera (libfreenect issue 608).
// The camera of a 1473 or Kinect for Windows reports sixteen zeros as its
// serial (real logs); libfreenect then asks the audio device on the same hub.
constexpr const char* kNewerCameraSerial = "0000000000000000";

// --- the isochronous streams -------------------------------------------------------
// Both camera endpoints: "wMaxPacketSize 0x0bc0 2x 960 bytes" in lsusb -v of
// real cameras, so libfreenect logs "[Stream 70] Negotiated packet size 1920"
// on real units. The packets on the wire stay 1920 (video) and 1760 (depth).
constexpr uint16_t kIsoWMaxPacketSize = 0x0bc0;
// What some hosts hand over in those 1920-byte slots instead of a depth
// packet's 1748 data bytes (libfreenect issues 29, 175 and 430: "[Stream 70]
// Expected max 1748 data bytes, but got 1908. Dropping...").
constexpr int kOversizeDepthDataBytes = 1908;
// Depth packets misaligned by this much, one of a high-bandwidth microframe's
// two transactions (the 2 x 960 above), have been seen on real hosts.
constexpr int kTransactionBytes = 960;
// The timestamp in each packet header counts a 60 MHz clock (real logs).
constexpr uint64_t kTimestampHz = 60'000'000;

// --- registration (camera command 0x04) ---------------------------------------------
// The fixed parameters' floats at byte 94 of the reply, as real units report
// them (libfreenect logs them at its SPEW level; real logs); libfreenect then
// forces dcmos_rcmos_dist to 2.4.
constexpr float kDcmosEmitterDist = 7.5f;
constexpr float kDcmosRcmosDist = 2.3f;
constexpr float kReferenceDistance = 120.0f;
constexpr float kReferencePixelSize = 0.1042f;

// --- motor --------------------------------------------------------------------------
// Real units take about 1 to 1.5 s for a move, report MOVING (4) meanwhile,
// then STOPPED (0), or LIMIT (1) when driven against an end stop (real logs;
// the codes are libfreenect's freenect_tilt_status_code).
constexpr uint8_t kTiltStopped = 0;
constexpr uint8_t kTiltLimit = 1;
constexpr uint8_t kTiltMoving = 4;
// The end stops: Microsoft's published sensor data gives a tilt range
// of +-27 degrees (libfreenect lets commands up to +-31 through).
constexpr int kEndStopHalfDegrees = 2 * 27;

// --- the audio device's bootloader and firmware --------------------------------------
// The magic of Microsoft's audios.bin images (real logs of the upload), which
// the bootloader checks.
constexpr uint32_t kFirmwareMagic = 0xCA77F00D;
// The status word of the bootloader's replies (real logs of the upload).
constexpr uint32_t kBootloaderStatus = 0;
// On some real 1473s and Kinects for Windows the reset libfreenect issues
// drops the audio device off the bus; it comes back about 10 s later without
// its firmware, and its serial then reads as sixteen zeros (libfreenect issues
// 406, 431, 543, 557 and 580). How long it stays away is the scenario's.
constexpr const char* kDroppedAudioSerial = "0000000000000000";

// --- near mode (Kinect for Windows) ----------------------------------------------------
// Microsoft's Kinect for Windows documentation: depth from 0.8 m in the
// default range, from 0.4 m in near mode. Nearer surfaces give no reading.
constexpr unsigned kDefaultNearestMm = 800;
constexpr unsigned kNearModeNearestMm = 400;

}  // namespace kinect_sim::usb::published
