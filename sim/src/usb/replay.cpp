// A recorded Kinect on the emulated bus (a scenario's `replay`): the devices
// take the descriptors the capture shows, the camera answers each command
// with the reply recorded for it, and its streams send the recorded packets
// on the microframes they came in. What the capture does not show (a command
// never recorded, the motor, the audio device) the emulator answers itself.
// Expects the world's mutex held, as the rest of the face.
#include <cstring>

#include "../recording.h"
#include "face.h"
#include "guesses.h"

namespace kinect_sim::usb {

namespace {

kinect_capture::Role roleOf(Function f) {
    switch (f) {
        case Function::Hub: return kinect_capture::Role::Hub;
        case Function::Camera: return kinect_capture::Role::Camera;
        case Function::Motor: return kinect_capture::Role::Motor;
        case Function::Audio: return kinect_capture::Role::Audio;
    }
    return kinect_capture::Role::Other;
}

}  // namespace

void useRecordedDescriptor(const Kinect& k, libusb_device& d) {
    const Recording* r = k.bus->setup.replay.get();
    if (!r) return;
    const auto it = r->devices.find(roleOf(d.function));
    if (it == r->devices.end()) return;
    const kinect_capture::DeviceDescriptor& rec = it->second.descriptor;
    d.descriptor.bDeviceClass = rec.deviceClass;
    d.descriptor.idVendor = rec.vendor;
    d.descriptor.idProduct = rec.product;
    d.descriptor.bcdDevice = rec.bcdDevice;
    d.descriptor.iManufacturer = rec.manufacturer;
    d.descriptor.iProduct = rec.productString;
    d.descriptor.iSerialNumber = rec.serial;
    if (d.function == Function::Camera) {
        const auto ep = it->second.maxPacket.find(kVideoEndpoint);
        if (ep != it->second.maxPacket.end()) d.isoMaxPacket = ep->second;
    }
}

void answerFromRecording(Kinect& k, uint16_t cmd, uint16_t tag, const uint8_t* payload, size_t bytes) {
    const Recording* r = k.bus->setup.replay.get();
    if (!r) return;
    const Recording::Command command{cmd, std::string(payload, payload + bytes)};
    const std::vector<uint8_t>* reply = r->answer(command, k.replayAsks[command]++);
    if (!reply || reply->size() < 8) return;
    k.reply = *reply;
    // libfreenect checks the tag it sends now, not the recorded one.
    k.reply[6] = static_cast<uint8_t>(tag);
    k.reply[7] = static_cast<uint8_t>(tag >> 8);
}

int replayPacket(const Kinect& k, IsoStream& s, uint64_t m, uint8_t* out, int cap, bool& ended) {
    ended = false;
    // Microframes before the stream started (transfers libfreenect queued
    // before writing its start register) carry nothing.
    const bool on = s.kind != IsoStream::Kind::Off && s.starts > 0 && m >= s.onSince;
    const Recording::Packet* p =
        on ? k.bus->setup.replay->packet(s.video ? kVideoEndpoint : kDepthEndpoint, s.starts - 1, m - s.onSince)
           : nullptr;
    if (!p) return guess::kIdlePacketBytes;
    if (p->lost) return -1;
    const int n = std::min(cap, static_cast<int>(p->data.size()));
    std::memcpy(out, p->data.data(), static_cast<size_t>(n));
    // The end-of-frame flag of a stream's packets: 0x85 video, 0x75 depth.
    ended = n >= 12 && out[0] == 'R' && out[1] == 'B' && out[3] == (s.flagBase | 5);
    return n;
}

}  // namespace kinect_sim::usb
