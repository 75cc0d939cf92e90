// Reading a usbmon capture (pcap, link type 220) with libpcap: every record's
// lengths checked against what it holds before anything is taken from it.
#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "capture.h"
#include "usbmon_record.h"

namespace kinect_capture {

namespace {

using usbmon::kBulk;
using usbmon::kControl;
using usbmon::kIsochronous;
using usbmon::UsbmonHeader;
using usbmon::UsbmonIsoDescriptor;

constexpr uint8_t kIn = 0x80;

void fail(std::string& error, const std::string& what) { error = what; }

std::string recordText(uint64_t n) { return "record " + std::to_string(n) + ": "; }

// A transfer in flight: bus, device, endpoint and the URB's tag.
using Key = std::tuple<uint16_t, uint8_t, uint8_t, uint64_t>;

// Checks one record and adds it to `out`; false with `error` set when its
// lengths cannot be.
bool addRecord(uint64_t n, const uint8_t* bytes, uint32_t caplen, Capture& out, std::map<Key, size_t>& open,
               std::string& error) {
    constexpr uint32_t kHeader = sizeof(UsbmonHeader);
    if (caplen < kHeader) {
        fail(error, recordText(n) + std::to_string(caplen) + " bytes, less than a usbmon header (64)");
        return false;
    }
    UsbmonHeader h;
    std::memcpy(&h, bytes, kHeader);
    if (h.type != 'S' && h.type != 'C' && h.type != 'E') {
        fail(error, recordText(n) + "unknown event type " + std::to_string(h.type));
        return false;
    }
    if (h.transferType > kBulk) {
        fail(error, recordText(n) + "unknown transfer type " + std::to_string(h.transferType));
        return false;
    }
    // What follows the header: the isochronous descriptors, then the data
    // (usbmon counts both in its captured length).
    const uint64_t room = caplen - kHeader;
    if (h.capturedLength != room) {
        fail(error, recordText(n) + "its header declares " + std::to_string(h.capturedLength) +
                        " bytes after it, the record holds " + std::to_string(room));
        return false;
    }
    const uint64_t descriptors = h.transferType == kIsochronous ? h.ndesc : 0;
    if (descriptors * sizeof(UsbmonIsoDescriptor) > room) {
        fail(error, recordText(n) + std::to_string(h.ndesc) +
                        " isochronous packet descriptors, beyond the record's " + std::to_string(caplen) + " bytes");
        return false;
    }
    const uint64_t dataBytes = room - descriptors * sizeof(UsbmonIsoDescriptor);
    if (h.transferType != kIsochronous && dataBytes > h.length) {
        fail(error, recordText(n) + std::to_string(dataBytes) + " data bytes captured of a transfer of " +
                        std::to_string(h.length));
        return false;
    }
    const uint8_t* desc = bytes + kHeader;
    const uint8_t* data = desc + descriptors * sizeof(UsbmonIsoDescriptor);
    const bool hasData = h.flagData == 0 && dataBytes > 0;
    const bool in = (h.endpoint & kIn) != 0;

    std::vector<Packet> packets;
    if (h.transferType == kIsochronous && h.type != 'S') {
        packets.resize(descriptors);
        for (uint64_t i = 0; i < descriptors; ++i) {
            UsbmonIsoDescriptor d;
            std::memcpy(&d, desc + i * sizeof d, sizeof d);
            packets[i].status = d.status;
            if (!in || d.length == 0) continue;
            if (!hasData || uint64_t{d.offset} + d.length > dataBytes) {
                fail(error, recordText(n) + "isochronous packet " + std::to_string(i) + " (" +
                                std::to_string(d.length) + " bytes at " + std::to_string(d.offset) +
                                ") lies beyond the record's " + std::to_string(dataBytes) + " data bytes");
                return false;
            }
            packets[i].data.assign(data + d.offset, data + d.offset + d.length);
        }
    }

    const Key key{h.bus, h.device, h.endpoint, h.id};
    const double at = static_cast<double>(h.tsSec) + h.tsUsec / 1e6;
    if (h.type == 'S') {
        Transfer t;
        t.type = h.transferType;
        t.endpoint = h.endpoint;
        t.bus = h.bus;
        t.device = h.device;
        t.submitted = true;
        t.submittedAt = at;
        if (h.transferType == kControl && h.flagSetup == 0) {
            t.hasSetup = true;
            std::memcpy(t.setup, h.s.setup, sizeof t.setup);
        }
        if (!in && hasData) t.out.assign(data, data + dataBytes);
        open[key] = out.transfers.size();
        out.transfers.push_back(std::move(t));
        return true;
    }
    // A completion (or an error) of a submission before it, or of one the
    // capture began too late for.
    size_t index;
    const auto it = open.find(key);
    if (it != open.end()) {
        index = it->second;
        open.erase(it);
    } else {
        Transfer t;
        t.type = h.transferType;
        t.endpoint = h.endpoint;
        t.bus = h.bus;
        t.device = h.device;
        index = out.transfers.size();
        out.transfers.push_back(std::move(t));
    }
    Transfer& t = out.transfers[index];
    t.completed = true;
    t.completedAt = at;
    t.status = h.status;
    if (in && hasData && h.transferType != kIsochronous) t.in.assign(data, data + dataBytes);
    t.packets = std::move(packets);
    return true;
}

Device& deviceAt(Capture& c, uint16_t bus, uint8_t address) {
    for (Device& d : c.devices)
        if (d.bus == bus && d.address == address) return d;
    Device d;
    d.bus = bus;
    d.address = address;
    c.devices.push_back(d);
    return c.devices.back();
}

// What GET_DESCRIPTOR answers tell of a device.
void readDescriptors(const Transfer& t, Device& d) {
    if (!t.hasSetup || t.requestType() != 0x80 || t.request() != 6 || t.status != 0) return;
    const std::vector<uint8_t>& b = t.in;
    switch (t.value() >> 8) {
        case 1:  // device
            if (b.size() < 18 || b[1] != 1) return;
            d.hasDescriptor = true;
            d.descriptor.deviceClass = b[4];
            d.descriptor.vendor = le16(&b[8]);
            d.descriptor.product = le16(&b[10]);
            d.descriptor.bcdDevice = le16(&b[12]);
            d.descriptor.manufacturer = b[14];
            d.descriptor.productString = b[15];
            d.descriptor.serial = b[16];
            return;
        case 2: {  // configuration, with its interfaces and endpoints
            if (b.size() < 9 || b[1] != 2) return;
            d.interfaces = b[4];
            for (size_t at = 0; at + 2 <= b.size() && b[at] >= 2;) {
                if (b[at + 1] == 5 && b[at] >= 7 && at + 7 <= b.size()) d.maxPacket[b[at + 2]] = le16(&b[at + 4]);
                at += b[at];
            }
            return;
        }
        case 3: {  // string (index 0 is the language list)
            const uint8_t index = static_cast<uint8_t>(t.value() & 0xff);
            if (index == 0 || b.size() < 2 || b[1] != 3) return;
            std::string s;
            const size_t end = std::min<size_t>(b[0], b.size());
            for (size_t i = 2; i + 1 < end; i += 2) {
                const uint16_t c = le16(&b[i]);
                s += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
            }
            d.strings[index] = s;
            return;
        }
        default: return;
    }
}

Role roleByDescriptor(const DeviceDescriptor& d) {
    if (d.deviceClass == 9) return d.vendor == kMicrosoft || d.vendor == 0x0409 ? Role::Hub : Role::Other;
    if (d.vendor != kMicrosoft) return Role::Other;
    if (d.product == kCameraProduct || d.product == kK4wCameraProduct) return Role::Camera;
    if (d.product == kMotorProduct) return Role::Motor;
    if (isAudioProduct(d.product)) return Role::Audio;
    return Role::Other;
}

// A device whose enumeration the capture missed, told by what it was asked.
Role roleByTraffic(const Transfer& t) {
    if (t.type == kIsochronous && (t.endpoint == 0x81 || t.endpoint == 0x82)) return Role::Camera;
    if (t.type == kControl && t.hasSetup) {
        if (t.requestType() == 0x40 && t.request() == 0 && t.out.size() >= 2 && t.out[0] == 'G' && t.out[1] == 'M')
            return Role::Camera;
        if ((t.requestType() == 0x40 && (t.request() == 0x06 || t.request() == 0x31)) ||
            (t.requestType() == 0xc0 && t.request() == 0x32))
            return Role::Motor;
    }
    if (t.type == kBulk && t.endpoint == 0x01 && t.out.size() >= 4 && le32(t.out.data()) == kAudioCommandMagic)
        return Role::Audio;
    return Role::Other;
}

}  // namespace

bool isAudioProduct(uint16_t product) {
    return product == 0x02ad || product == 0x02be || product == 0x02bb || product == 0x02c3;
}

std::vector<CameraExchange> cameraExchanges(const Capture& c) {
    const auto isCommand = [](const Transfer& t) {
        return t.type == kControl && t.hasSetup && t.requestType() == 0x40 && t.request() == 0 && t.out.size() >= 8 &&
               t.out[0] == 'G' && t.out[1] == 'M';
    };
    std::map<std::pair<uint16_t, uint8_t>, Role> roles;
    for (const Device& d : c.devices) roles[{d.bus, d.address}] = d.role;
    std::vector<CameraExchange> out;
    const auto& ts = c.transfers;
    for (size_t i = 0; i < ts.size(); ++i) {
        const Transfer& t = ts[i];
        if (roles[{t.bus, t.device}] != Role::Camera || !isCommand(t)) continue;
        CameraExchange e{&t, nullptr, le16(&t.out[4]), le16(&t.out[6]), {t.out.begin() + 8, t.out.end()}};
        for (size_t j = i + 1; j < ts.size() && !e.reply; ++j) {
            const Transfer& r = ts[j];
            if (r.bus != t.bus || r.device != t.device) continue;
            if (isCommand(r)) break;  // never answered
            if (r.type == kControl && r.hasSetup && r.requestType() == 0xc0 && r.request() == 0 && r.completed &&
                r.status == 0 && r.in.size() >= 8 && r.in[0] == 'R' && r.in[1] == 'B' && le16(&r.in[4]) == e.cmd &&
                le16(&r.in[6]) == e.tag)
                e.reply = &r;
        }
        out.push_back(std::move(e));
    }
    return out;
}

const Device* Capture::first(Role role) const {
    for (const Device& d : devices)
        if (d.role == role) return &d;
    return nullptr;
}

bool readCapture(const std::string& path, Capture& out, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        fail(error, std::string("cannot read capture: ") + std::strerror(errno));
        return false;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_fopen_offline(file, errbuf);
    if (!p) {
        std::fclose(file);
        fail(error, std::string("not a pcap capture: ") + errbuf);
        return false;
    }
    struct Closer {
        pcap_t* p;
        ~Closer() { pcap_close(p); }
    } closer{p};
    const int link = pcap_datalink(p);
    if (link != usbmon::kLinkType) {
        const char* name = pcap_datalink_val_to_name(link);
        fail(error, "link type " + std::to_string(link) + (name ? std::string(" (") + name + ")" : std::string()) +
                        ", not a usbmon capture (220, USB_LINUX_MMAPPED)");
        return false;
    }
    Capture c;
    std::map<Key, size_t> open;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    uint64_t n = 0;
    int got;
    while ((got = pcap_next_ex(p, &header, &bytes)) == 1) {
        if (!addRecord(++n, bytes, header->caplen, c, open, error)) return false;
    }
    if (got != PCAP_ERROR_BREAK) {
        fail(error, recordText(n + 1) + pcap_geterr(p));
        return false;
    }
    for (const Transfer& t : c.transfers) {
        Device& d = deviceAt(c, t.bus, t.device);
        readDescriptors(t, d);
    }
    // Address 0 is every device's while it enumerates (tcpdump's captures of
    // a plug-in): none of the Kinect's devices stays there.
    for (Device& d : c.devices)
        if (d.hasDescriptor && d.address != 0) d.role = roleByDescriptor(d.descriptor);
    for (const Transfer& t : c.transfers) {
        Device& d = deviceAt(c, t.bus, t.device);
        if (!d.hasDescriptor && d.address != 0 && d.role == Role::Other) d.role = roleByTraffic(t);
    }
    if (!c.first(Role::Camera) && !c.first(Role::Motor) && !c.first(Role::Audio)) {
        fail(error, "no Kinect in it (no device 045e:02ae, 02bf, 02b0 or an audio device, nor their traffic)");
        return false;
    }
    out = std::move(c);
    error.clear();
    return true;
}

}  // namespace kinect_capture
