#pragma once
// Every value the emulated Kinect answers with that is still not known from a
// real device, in one place, so that a capture from real hardware can replace
// them. Each is plausible and works with libfreenect 0.5.3; none was seen on a
// unit. What is known is in published.h, with where it comes from; everything
// else follows libfreenect's source (what it sends, what it checks, what it
// accepts).
#include <cstdint>

namespace kinect_sim::usb::guess {

// --- registration and depth (camera commands 0x04 and 0x16) ---------------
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
// The newer models' camera bcdDevice (libfreenect only needs it not to be
// the 1414's).
constexpr uint16_t kCameraBcdDeviceNewer = 0x010f;
// The audio devices' and the hubs' bcdDevice.
constexpr uint16_t kOtherBcdDevice = 0x0100;
// String indices of the motor and the audio device (manufacturer, product,
// serial; the audio device's serial is what libfreenect reads for the newer
// models), and the hubs' (none).
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kAudioSerialIndex = 3;
// The audio device's product id on the Kinect for Windows (02be, or one of
// its alternatives 02bb, 02c3).
constexpr uint16_t kK4wAudioProductId = 0x02be;
// Without its power supply, the newer models show their hub alone.
// The Kinect for Windows camera's interface: one alternate setting with both
// endpoints (libfreenect selects setting 1, which the emulator accepts).

// --- the isochronous streams -----------------------------------------------------
// Between frames the endpoints send packets of 0 bytes.
constexpr int kIdlePacketBytes = 0;
// The two bits libfreenect drops from each 10-bit infrared sample.
constexpr unsigned kIrLowBits = 0b10;
// A misaligned depth packet is one whose first 960-byte transaction the host
// missed: the slot holds the packet from its byte 960 on.

// --- camera registers ---------------------------------------------------------------
// Mirroring follows the firmware parameters OpenNI names for it: 0x17 flips
// the depth image, 0x47 the colour image, 0x48 the infrared image (the one
// libfreenect clears when it starts infrared; its FREENECT_MIRROR_VIDEO writes
// 0x47 whatever the mode, which then leaves infrared as it is).
// Register 0x15 (infrared brightness, written by near mode too) leaves the
// image as it is. Only the Kinect for Windows takes register 0x2EF (0: near
// mode); the other models' cameras ignore it. Far readings are the same in
// both ranges.

// --- control and bulk transfers ------------------------------------------------------
// How long a control transfer takes on the bus: the camera is a high-speed
// device, the 1414's motor a full-speed one (1 ms frames).
constexpr int kCameraControlMicroseconds = 250;
constexpr int kMotorControlMicroseconds = 1000;
constexpr int kAudioBulkMicroseconds = 250;

// --- motor, LED and accelerometer ------------------------------------------------------
// A level Kinect at rest: gravity along +y, 819 counts per g (libfreenect's
// FREENECT_COUNTS_PER_G, from the accelerometer's data sheet), on both the
// 1414's motor and the newer models' audio device. Tilted up by a, the
// reading is (0, 819 cos a, 819 sin a).
constexpr int16_t kCountsPerG = 819;
// The motor's speed: a move of 20 to 30 degrees takes 1 to 1.5 s. The
// commands and the state query answer at once while it moves, as the capture
// layer's poll after every event pass needs.
constexpr int kMotorHalfDegreesPerSecond = 2 * 20;
// During a move the 1414's angle byte reads the angle reached so far.
// The newer models' state reply (command 0x8032, 104 bytes asked): a 16-byte
// header of zeros, then int32 x, y, z and tilt (degrees), then zeros.
constexpr int kStateReplyBytes = 104;

// --- the audio device's bootloader and firmware ------------------------------------
// The bootloader answers every command, LED commands included, with the
// status in published.h and does nothing for an LED command. It starts an
// image only if the image's header (its first 24 bytes, sent in the first
// page) has the published magic and the declared size arrived.
// After starting the firmware the audio device leaves the bus and is back,
// as a new device with two interfaces, this much later.
constexpr double kReenumerationSeconds = 0.5;
// libusb_reset_device keeps a loaded firmware running (a scenario's
// audio-reset-drops makes a unit that loses it).
constexpr bool kResetKeepsFirmware = true;
// The camera's kernel driver (gspca_kinect) is bound when a Kinect is
// plugged in; libfreenect detaches it before claiming the camera.
constexpr bool kKernelDriverBound = true;

}  // namespace kinect_sim::usb::guess
