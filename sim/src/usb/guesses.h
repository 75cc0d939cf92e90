#pragma once
// Every value the emulated Kinect answers with that is not known from a real
// device, in one place, so that a capture from real hardware can replace
// them. Each is plausible and works with libfreenect 0.5.3; none was
// measured. Everything else the emulator does follows libfreenect's source
// (what it sends, what it checks, what it accepts).
#include <cstdint>

namespace kinect_sim::usb::guess {

// --- registration and depth (camera commands 0x04 and 0x16) ---------------
// Fixed parameters (0x04), the floats at byte 94 of the reply; libfreenect
// forces dcmos_rcmos_dist to 2.4 whatever the camera says.
constexpr float kDcmosEmitterDist = 7.5f;
constexpr float kDcmosRcmosDist = 2.3f;
constexpr float kReferenceDistance = 120.0f;
constexpr float kReferencePixelSize = 0.1042f;
// Algorithm parameter 0x00: the constant shift of the raw disparity.
constexpr uint16_t kConstShift = 200;
// Algorithm parameter 0x41 (pad info). start_lines must stay 0: libfreenect
// writes the registered image start_lines * 480 pixels before its buffer.
constexpr uint16_t kPadStartLines = 0;
constexpr uint16_t kPadEndLines = 0;
constexpr uint16_t kPadCroppingLines = 0;
// Algorithm parameter 0x40 (registration table): all zero, which makes the
// registered image the depth image moved one row down and one column right,
// plus the depth-dependent horizontal shift.

// --- USB identities ----------------------------------------------------------
// The camera's bcdDevice: libfreenect takes anything but 267 for a model
// newer than the 1414 (and then drops the motor device and uses the audio
// device for motor and LED).
constexpr uint16_t kCameraBcdDevice1414 = 267;  // libfreenect's test for the 1414
constexpr uint16_t kCameraBcdDeviceNewer = 0x010f;
constexpr uint16_t kOtherBcdDevice = 0x0100;     // motor, audio, hub
// The Kinect's own hub, parent of its camera, motor and audio device.
constexpr uint16_t kHubProductId = 0x02c2;
// The audio device's product id on the Kinect for Windows (02be, or one of
// its alternatives 02bb, 02c3).
constexpr uint16_t kK4wAudioProductId = 0x02be;
// The serial the camera of a 1473 or Kinect for Windows reports (libfreenect
// then asks the audio device on the same hub for the real one).
constexpr const char* kNewerCameraSerial = "0000000000000000";

// --- the isochronous streams -----------------------------------------------------
// The timestamp in each packet header counts this clock (libfreenect only
// passes it on to the frame callbacks).
constexpr uint64_t kTimestampHz = 60'000'000;
// Between frames the endpoints send packets of 0 bytes.
constexpr int kIdlePacketBytes = 0;
// The two bits libfreenect drops from each 10-bit infrared sample.
constexpr unsigned kIrLowBits = 0b10;

// --- control and bulk transfers ------------------------------------------------------
// How long a control transfer takes on the bus: the camera is a high-speed
// device, the 1414's motor a full-speed one (1 ms frames).
constexpr int kCameraControlMicroseconds = 250;
constexpr int kMotorControlMicroseconds = 1000;
constexpr int kAudioBulkMicroseconds = 250;

// --- motor, LED and accelerometer ------------------------------------------------------
// A level Kinect at rest: gravity along +y, 819 counts per g (libfreenect's
// FREENECT_COUNTS_PER_G), on both the 1414's motor and the newer models'
// audio device.
constexpr int16_t kAccelX = 0;
constexpr int16_t kAccelY = 819;
constexpr int16_t kAccelZ = 0;
// The motor moves at once (status 0, stopped).
// The newer models' state reply (command 0x8032, 104 bytes asked): a 16-byte
// header of zeros, then int32 x, y, z and tilt (degrees), then zeros.
constexpr int kStateReplyBytes = 104;

// --- the audio device's bootloader and firmware ------------------------------------
// The bootloader answers every command, LED commands included, with a status
// of 0 and does nothing for an LED command.
constexpr uint32_t kBootloaderStatus = 0;
// It starts an image only if the image's header (its first 24 bytes, sent in
// the first page) has this magic and the declared size arrived.
constexpr uint32_t kFirmwareMagic = 0xCA77F00D;
// After starting the firmware the audio device leaves the bus and is back,
// as a new device with two interfaces, this much later.
constexpr double kReenumerationSeconds = 0.5;
// libusb_reset_device keeps a loaded firmware running.
constexpr bool kResetKeepsFirmware = true;
// The camera's kernel driver (gspca_kinect) is bound when a Kinect is
// plugged in; libfreenect detaches it before claiming the camera.
constexpr bool kKernelDriverBound = true;

}  // namespace kinect_sim::usb::guess
