#pragma once
// Writes small usbmon captures (pcap, link type 220) for the tests of the
// capture reader, of replay and of the recorder's --facts: a Kinect's
// descriptors, camera commands and their replies, isochronous transfers,
// and raw records for damaged files. Written with libpcap, as a real
// capture is.
#include <cstdint>
#include <string>
#include <vector>

#include "usbmon_record.h"

namespace capture_test {

// Where a synthetic Kinect's devices are (any bus and addresses: replay
// remaps them).
constexpr uint16_t kBus = 3;
constexpr uint8_t kHub = 5;
constexpr uint8_t kCamera = 7;
constexpr uint8_t kMotor = 6;
constexpr uint8_t kAudio = 8;

class CaptureBuilder {
public:
    double now = 1000.0;  // seconds: the next record's time

    // One record as it is: header (its capturedLength and ndesc as given),
    // descriptors and data.
    void raw(const usbmon::UsbmonHeader& h, const std::vector<usbmon::UsbmonIsoDescriptor>& desc,
             const std::vector<uint8_t>& data);
    // One record of any bytes (a damaged one).
    void rawBytes(const std::vector<uint8_t>& bytes) { records_.push_back({now, bytes}); }
    // A control transfer (250 microseconds on the bus, the motor's 1 ms): submission (with `out`), completion (with `in`).
    void control(uint8_t device, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length, const std::vector<uint8_t>& out, const std::vector<uint8_t>& in, int status = 0);
    void deviceDescriptor(uint8_t device, uint16_t vendor, uint16_t product, uint16_t bcd, uint8_t deviceClass = 0,
                          uint8_t manufacturer = 0, uint8_t productString = 0, uint8_t serial = 0);
    void stringDescriptor(uint8_t device, uint8_t index, const std::string& text);
    // A configuration with its interfaces and the camera's two isochronous
    // endpoints (when wMaxPacketSize is not 0).
    void configDescriptor(uint8_t device, uint8_t interfaces, uint16_t isoMaxPacket);
    // A camera command ('GM') and its reply ('RB' with the same command and tag).
    void cameraCommand(uint16_t cmd, uint16_t tag, const std::vector<uint16_t>& payload,
                       const std::vector<uint8_t>& reply);
    // A motor state query's reply (10 bytes: accelerometer, tilt, status).
    void motorState(int16_t x, int16_t y, int16_t z, int8_t tiltHalfDegrees, uint8_t status);
    // One isochronous IN transfer of `packets` (slots of 1920 bytes) from
    // `endpoint`: submitted now, completed `packets` microframes later.
    void iso(uint8_t endpoint, const std::vector<std::vector<uint8_t>>& packets, int slot = 1920);
    // The records so far as a pcap file.
    void write(const std::string& path) const;

    // A whole Kinect as libfreenect sees it: descriptors, the camera's
    // commands as the emulated one answers them, and `frames` infrared
    // frames (frame k's pixel (x, y): (2x + 5y + 13k) mod 256, unlike the
    // emulator's own pattern; 10-bit packed, at 30 Hz) and as many depth
    // frames. `model`: 1414, 1473 or 0 (k4w).
    void kinect(int model, const std::string& serial, int frames);

private:
    struct Record {
        double at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Record> records_;
    uint64_t nextId_ = 0xffff8880'00000000ull;
    usbmon::UsbmonHeader header(char type, uint8_t transferType, uint8_t endpoint, uint8_t device,
                                        uint64_t id) const;
};

// The n-th frame's infrared pixels (640 x 488) of CaptureBuilder::kinect, and
// the packets that carry them (10-bit samples, the frame's 12-byte headers).
std::vector<uint8_t> irPixels(int k);
std::vector<std::vector<uint8_t>> irPackets(int k, uint8_t& seq);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace capture_test
