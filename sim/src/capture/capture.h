#pragma once
// A usbmon capture of a Kinect read into memory: its transfers with their
// submissions and completions paired, and the devices they went to, each
// told by its descriptor or, in a capture begun after enumeration, by its
// traffic. Read with libpcap; anything that is not such a capture is refused
// with one line saying what is wrong, never a crash.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kinect_capture {

enum class Role { Other, Hub, Camera, Motor, Audio };

struct Packet {
    int status = 0;
    std::vector<uint8_t> data;  // what the device sent (its actual length)
};

struct Transfer {
    uint8_t type = 0;         // usbmon::kIsochronous, kInterrupt, kControl or kBulk
    uint8_t endpoint = 0;     // with 0x80 for IN
    uint16_t bus = 0;
    uint8_t device = 0;
    bool submitted = false;   // its submission is in the capture
    bool completed = false;   // its completion is
    double submittedAt = 0.0;  // seconds, the capture's clock
    double completedAt = 0.0;
    bool hasSetup = false;
    uint8_t setup[8] = {};
    int status = 0;           // the completion's
    std::vector<uint8_t> out;  // data the host sent (with the submission)
    std::vector<uint8_t> in;   // data the device sent (with the completion)
    std::vector<Packet> packets;  // isochronous: each packet of the completion

    uint8_t requestType() const { return setup[0]; }
    uint8_t request() const { return setup[1]; }
    uint16_t value() const { return static_cast<uint16_t>(setup[2] | setup[3] << 8); }
    uint16_t index() const { return static_cast<uint16_t>(setup[4] | setup[5] << 8); }
    uint16_t wLength() const { return static_cast<uint16_t>(setup[6] | setup[7] << 8); }
};

struct DeviceDescriptor {
    uint8_t deviceClass = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcdDevice = 0;
    uint8_t manufacturer = 0;
    uint8_t productString = 0;
    uint8_t serial = 0;
};

struct Device {
    uint16_t bus = 0;
    uint8_t address = 0;
    Role role = Role::Other;
    bool hasDescriptor = false;
    DeviceDescriptor descriptor;
    std::map<uint8_t, std::string> strings;  // string descriptors read, by index (ASCII)
    std::map<uint8_t, uint16_t> maxPacket;   // wMaxPacketSize by endpoint, from its configuration
    int interfaces = -1;                     // bNumInterfaces of its configuration (-1: not read)
};

struct Capture {
    std::vector<Transfer> transfers;  // in the order they were submitted (or completed)
    std::vector<Device> devices;      // every device the capture shows, by first appearance

    // The first device with that role, or null.
    const Device* first(Role role) const;
    bool isOn(const Transfer& t, const Device* d) const {
        return d && t.bus == d->bus && t.device == d->address;
    }
};

// Reads a capture. On failure returns false and sets `error` to what is wrong
// (without the file's name, which the caller puts in front).
bool readCapture(const std::string& path, Capture& out, std::string& error);

// One camera command ('GM' {words, command, tag} + payload) and the reply
// libfreenect read for it: the first 'RB' reply after it with its command and
// tag (it asks again while the camera has none ready), or none.
struct CameraExchange {
    const Transfer* command;
    const Transfer* reply;  // null: never answered
    uint16_t cmd;
    uint16_t tag;
    std::vector<uint8_t> payload;
};
// The camera commands of a capture, in order, on any camera device.
std::vector<CameraExchange> cameraExchanges(const Capture& capture);

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The newer models' audio device's commands and replies start with these.
constexpr uint32_t kAudioCommandMagic = 0x06022009;
constexpr uint32_t kAudioReplyMagic = 0x0a6fe000;

// The Kinect's product ids.
constexpr uint16_t kMicrosoft = 0x045e;
constexpr uint16_t kCameraProduct = 0x02ae;
constexpr uint16_t kK4wCameraProduct = 0x02bf;
constexpr uint16_t kMotorProduct = 0x02b0;
bool isAudioProduct(uint16_t product);  // 02ad, 02be, 02bb, 02c3

}  // namespace kinect_capture
