/*
 * Builds usbmon records in memory and dumps them as one pcap file. Control and isochronous
 * transfers each append a submission and its completion through header and raw, and the
 * descriptor, camera and motor calls all reduce to control. They share now, which each transfer
 * moves forward and a caller may set, nextId_, which gives the two halves of a transfer their
 * common id, and records_, which keeps the order of the calls. kinect strings these calls
 * together: it cuts generated frames into packets, lays them on a microframe timeline and sends
 * that out as transfers.
 */
#include "capture_builder.h"

#include <pcap/pcap.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace capture_test {

using usbmon::UsbmonHeader;
using usbmon::UsbmonIsoDescriptor;

namespace {

constexpr double kMicroframe = 1.0 / 8000;
constexpr int kIrRawBytes = 640 * 488 * 10 / 8;  // 390400
constexpr int kDepthRawBytes = 640 * 480 * 11 / 8;  // 422400
// With its 12-byte header a full video packet takes 1920 bytes, exactly iso's default slot, so a
// larger value would be cut there. A full depth packet takes 1760 and leaves the rest of its slot
// zero.
constexpr int kVideoData = 1908;
constexpr int kDepthData = 1748;

// Low byte first, as USB descriptors need it: 0x0bc0 becomes c0 0b.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
// Copied bytewise because offsets such as 94 are not aligned for a float. The four bytes must
// already exist in v.
void putFloat(std::vector<uint8_t>& v, size_t at, float f) { std::memcpy(&v[at], &f, 4); }

// A frame's packets: 12-byte header {'R','B', 0, flag, 0, seq, 0, 0,
// timestamp} and up to `data` bytes each.
std::vector<std::vector<uint8_t>> packetsOf(const std::vector<uint8_t>& raw, int data, uint8_t flagBase,
                                            uint8_t& seq, uint32_t timestamp) {
    std::vector<std::vector<uint8_t>> out;
    // Rounds up, so the last packet is usually short: 390400 infrared bytes make 205 packets, the
    // last with 1168 bytes of data; 422400 depth bytes make 242, the last with 1132.
    const size_t count = (raw.size() + data - 1) / data;
    for (size_t i = 0; i < count; ++i) {
        const size_t from = i * data, n = std::min<size_t>(data, raw.size() - from);
        // The low four bits give the place in the frame (1 start, 2 middle, 5 end) and flagBase
        // fills the high ones, so video runs 0x81, 0x82, 0x85. The start test comes first: a frame
        // of one packet would carry no end flag.
        const uint8_t flag = static_cast<uint8_t>(flagBase | (i == 0 ? 1 : i == count - 1 ? 5 : 2));
        // The caller owns seq, which runs on from frame to frame and wraps after 255; the second
        // infrared frame starts at 205.
        std::vector<uint8_t> p = {'R', 'B', 0, flag, 0, seq++, 0, 0};
        for (int b = 0; b < 4; ++b) p.push_back(static_cast<uint8_t>(timestamp >> (8 * b)));
        p.insert(p.end(), raw.begin() + static_cast<long>(from), raw.begin() + static_cast<long>(from + n));
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

UsbmonHeader CaptureBuilder::header(char type, uint8_t transferType, uint8_t endpoint, uint8_t device,
                                    uint64_t id) const {
    UsbmonHeader h{};
    h.id = id;
    h.type = static_cast<uint8_t>(type);
    h.transferType = transferType;
    h.endpoint = endpoint;
    h.device = device;
    h.bus = kBus;
    // These defaults say that the record has neither setup bytes nor data; callers put 0 where it
    // does.
    h.flagSetup = '-';
    h.flagData = '<';
    h.tsSec = static_cast<int64_t>(std::floor(now));
    h.tsUsec = static_cast<int32_t>(std::lround((now - std::floor(now)) * 1e6));
    // Rounding can reach a whole second: a fraction of 0.9999996 gives 1000000 microseconds, which
    // must carry into tsSec.
    if (h.tsUsec >= 1000000) {
        ++h.tsSec;
        h.tsUsec -= 1000000;
    }
    return h;
}

void CaptureBuilder::raw(const UsbmonHeader& h, const std::vector<UsbmonIsoDescriptor>& desc,
                         const std::vector<uint8_t>& data) {
    // The pcap time comes from now, not from h, so a header has to be built at the same now for
    // the two to agree.
    Record r{now, {}};
    r.bytes.resize(sizeof h + desc.size() * sizeof(UsbmonIsoDescriptor));
    std::memcpy(r.bytes.data(), &h, sizeof h);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!desc.empty()) std::memcpy(r.bytes.data() + sizeof h, desc.data(), desc.size() * sizeof(UsbmonIsoDescriptor));
    r.bytes.insert(r.bytes.end(), data.begin(), data.end());
    records_.push_back(std::move(r));
}

void CaptureBuilder::control(uint8_t device, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length, const std::vector<uint8_t>& out, const std::vector<uint8_t>& in,
                             int status) {
    // Submission and completion carry the same id, which is what pairs them.
    const uint64_t id = nextId_ += 0x40;
    const bool isIn = requestType & 0x80;
    UsbmonHeader s = header('S', usbmon::kControl, isIn ? 0x80 : 0x00, device, id);
    s.flagSetup = 0;
    const uint8_t setup[8] = {requestType, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    std::memcpy(s.s.setup, setup, 8);
    s.status = -115;  // -EINPROGRESS
    s.length = length;
    // Data is recorded on one side only: an OUT transfer's bytes with the submission, an IN
    // transfer's with the completion.
    s.capturedLength = isIn ? 0 : static_cast<uint32_t>(out.size());
    s.flagData = isIn || out.empty() ? '<' : 0;
    raw(s, {}, isIn ? std::vector<uint8_t>{} : out);
    // The clock must move before the completion's header is built, since header stamps it from
    // now.
    now += device == kMotor ? 1000e-6 : 250e-6;
    UsbmonHeader c = header('C', usbmon::kControl, isIn ? 0x80 : 0x00, device, id);
    c.status = status;
    c.length = static_cast<uint32_t>(isIn ? in.size() : out.size());
    c.capturedLength = isIn ? static_cast<uint32_t>(in.size()) : 0;
    c.flagData = isIn && !in.empty() ? 0 : '>';
    raw(c, {}, isIn ? in : std::vector<uint8_t>{});
    now += 50e-6;
}

void CaptureBuilder::deviceDescriptor(uint8_t device, uint16_t vendor, uint16_t product, uint16_t bcd,
                                      uint8_t deviceClass, uint8_t manufacturer, uint8_t productString,
                                      uint8_t serial) {
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, deviceClass, 0, 0, 64};
    put16(d, vendor);
    put16(d, product);
    put16(d, bcd);
    d.insert(d.end(), {manufacturer, productString, serial, 1});
    control(device, 0x80, 6, 0x0100, 0, 18, {}, d);
}

void CaptureBuilder::stringDescriptor(uint8_t device, uint8_t index, const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    // The cast to uint8_t stops a negative char from being sign-extended into the 16-bit unit. The
    // length byte above holds at most 126 characters.
    for (char c : text) put16(d, static_cast<uint8_t>(c));
    control(device, 0x80, 6, static_cast<uint16_t>(0x0300 | index), 0x0409, 255, {}, d);
}

void CaptureBuilder::configDescriptor(uint8_t device, uint8_t interfaces, uint16_t isoMaxPacket) {
    std::vector<uint8_t> d = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 250};
    for (uint8_t i = 0; i < interfaces; ++i) {
        // Only interface 0 gets endpoints, 0x81 and 0x82.
        const uint8_t endpoints = i == 0 && isoMaxPacket ? 2 : 0;
        d.insert(d.end(), {9, 4, i, 0, endpoints, 0xff, 0xff, 0xff, 0});
        for (uint8_t e = 0; e < endpoints; ++e) {
            d.insert(d.end(), {7, 5, static_cast<uint8_t>(0x81 + e), 0x05});
            put16(d, isoMaxPacket);
            d.push_back(1);
        }
    }
    // The total length is known only now; one interface with both endpoints gives 9 + 9 + 7 + 7 =
    // 32.
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    control(device, 0x80, 6, 0x0200, 0, static_cast<uint16_t>(d.size()), {}, d);
}

void CaptureBuilder::cameraCommand(uint16_t cmd, uint16_t tag, const std::vector<uint16_t>& payload,
                                   const std::vector<uint8_t>& reply) {
    std::vector<uint8_t> out = {'G', 'M'};
    // Lengths count 16-bit words after the 8-byte header, so a 322-byte reply is announced as 161
    // and should have an even size.
    put16(out, static_cast<uint16_t>(payload.size()));
    put16(out, cmd);
    put16(out, tag);
    for (uint16_t w : payload) put16(out, w);
    control(kCamera, 0x40, 0, 0, 0, static_cast<uint16_t>(out.size()), out, {});
    std::vector<uint8_t> in = {'R', 'B'};
    put16(in, static_cast<uint16_t>(reply.size() / 2));
    put16(in, cmd);
    put16(in, tag);
    in.insert(in.end(), reply.begin(), reply.end());
    control(kCamera, 0xc0, 0, 0, 0, 0x200, {}, in);
}

void CaptureBuilder::motorState(int16_t x, int16_t y, int16_t z, int8_t tiltHalfDegrees, uint8_t status) {
    std::vector<uint8_t> d(10, 0);
    const int16_t axes[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        // Axes go high byte first, unlike the descriptors: 819 is stored as 03 33.
        d[2 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(axes[i]) >> 8);
        d[3 + 2 * i] = static_cast<uint8_t>(axes[i]);
    }
    d[8] = static_cast<uint8_t>(tiltHalfDegrees);
    d[9] = status;
    control(kMotor, 0xc0, 0x32, 0, 0, 10, {}, d);
}

void CaptureBuilder::iso(uint8_t endpoint, const std::vector<std::vector<uint8_t>>& packets, int slot) {
    const uint64_t id = nextId_ += 0x40;
    const auto n = static_cast<int32_t>(packets.size());
    UsbmonHeader s = header('S', usbmon::kIsochronous, endpoint, kCamera, id);
    s.status = -115;
    s.length = static_cast<uint32_t>(n * slot);
    s.s.iso.packets = n;
    s.ndesc = static_cast<uint32_t>(n);
    s.capturedLength = static_cast<uint32_t>(n * sizeof(UsbmonIsoDescriptor));
    std::vector<UsbmonIsoDescriptor> desc(packets.size());
    // A submission describes whole slots; the completion below puts in each packet's real length
    // but keeps the offsets.
    for (int32_t i = 0; i < n; ++i) desc[i] = {-18, static_cast<uint32_t>(i * slot), static_cast<uint32_t>(slot), 0};
    raw(s, desc, {});
    now += n * kMicroframe;
    UsbmonHeader c = header('C', usbmon::kIsochronous, endpoint, kCamera, id);
    c.s.iso.packets = n;
    c.ndesc = static_cast<uint32_t>(n);
    std::vector<uint8_t> data(static_cast<size_t>(n * slot), 0);
    uint32_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        const auto& p = packets[static_cast<size_t>(i)];
        desc[i] = {0, static_cast<uint32_t>(i * slot), static_cast<uint32_t>(p.size()), 0};
        // An idle packet copies nothing and its slot stays zero. The limit keeps a long packet
        // from running into the next slot or past the buffer.
        if (!p.empty()) std::memcpy(&data[static_cast<size_t>(i * slot)], p.data(), std::min<size_t>(p.size(), slot));
        total += static_cast<uint32_t>(p.size());
    }
    // length sums the bytes received, while capturedLength counts the descriptors and every full
    // slot, gaps included.
    c.length = total;
    c.capturedLength = static_cast<uint32_t>(n * sizeof(UsbmonIsoDescriptor) + data.size());
    c.flagData = 0;
    raw(c, desc, data);
}

void CaptureBuilder::write(const std::string& path) const {
    pcap_t* dead = pcap_open_dead(usbmon::kLinkType, 1 << 20);
    pcap_dumper_t* dump = pcap_dump_open(dead, path.c_str());
    if (!dump) {
        pcap_close(dead);
        throw std::runtime_error("cannot write " + path);
    }
    for (const Record& r : records_) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(std::floor(r.at));
        h.ts.tv_usec = static_cast<suseconds_t>(std::lround((r.at - std::floor(r.at)) * 1e6) % 1000000);
        h.caplen = h.len = static_cast<bpf_u_int32>(r.bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(dump), &h, r.bytes.data());
    }
    pcap_dump_close(dump);
    pcap_close(dead);
}

std::vector<uint8_t> irPixels(int k) {
    std::vector<uint8_t> px(640 * 488);
    for (int y = 0; y < 488; ++y)
        for (int x = 0; x < 640; ++x) px[static_cast<size_t>(y * 640 + x)] = static_cast<uint8_t>(2 * x + 5 * y + 13 * k);
    return px;
}

std::vector<std::vector<uint8_t>> irPackets(int k, uint8_t& seq) {
    // 10-bit samples (the pixel and two low bits), most significant bit first.
    const std::vector<uint8_t> px = irPixels(k);
    std::vector<uint8_t> raw(kIrRawBytes, 0);
    size_t bit = 0;
    for (uint8_t v : px) {
        // Pixels 13 and 15, which open frame 1, become 0000110110 and 0000111110, so the first two
        // bytes are 0x0d and 0x83. Four pixels fill five bytes, and the frame ends on a byte
        // boundary.
        const unsigned sample = static_cast<unsigned>(v) << 2 | 0b10;
        for (int b = 9; b >= 0; --b, ++bit)
            if (sample >> b & 1) raw[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    return packetsOf(raw, kVideoData, 0x80, seq, static_cast<uint32_t>(k) * 2000000u);
}

void CaptureBuilder::kinect(int model, const std::string& serial, int frames) {
    const bool old = model == 1414;
    deviceDescriptor(kHub, old ? 0x0409 : 0x045e, old ? 0x005a : 0x02c2, 0x0100, 9);
    if (old) deviceDescriptor(kMotor, 0x045e, 0x02b0, 0x0105, 0, 1, 2, 0);
    deviceDescriptor(kCamera, 0x045e, model == 0 ? 0x02bf : 0x02ae, old ? 0x010b : 0x010f, 0, 2, 1, 3);
    deviceDescriptor(kAudio, 0x045e, model == 0 ? 0x02be : 0x02ad, 0x0100, 0, 1, 2, 3);
    configDescriptor(kCamera, 1, 0x0bc0);
    // Only model 1414 has its serial in the camera's string; the others carry it in the audio
    // device's.
    stringDescriptor(kCamera, 3, old ? serial : "0000000000000000");
    if (!old) stringDescriptor(kAudio, 3, serial);

    std::vector<uint8_t> pad(8, 0), fixed(old ? 322 : 334, 0), shift(4, 0);
    putFloat(fixed, 94, 7.5f);
    putFloat(fixed, 98, 2.3f);
    putFloat(fixed, 102, 120.0f);
    putFloat(fixed, 106, 0.1042f);
    shift[2] = 200;
    uint16_t tag = 0;
    cameraCommand(0x16, tag++, {0x41, 0, 1, 30, 0}, pad);
    cameraCommand(0x04, tag++, {0, 0, 0, 0, 0}, fixed);
    cameraCommand(0x16, tag++, {0x40, 0, 1, 30, 0}, std::vector<uint8_t>(118, 0));
    cameraCommand(0x16, tag++, {0x00, 0, 1, 30, 0}, shift);
    for (uint16_t reg : {0x06, 0x12, 0x13, 0x14, 0x06}) cameraCommand(0x03, tag++, {reg, 0}, {0, 0});
    if (old) motorState(0, 819, 0, 0, 0);

    // The streams: both endpoints' transfers of 16 packets, in turn, a
    // frame every 30 Hz period (266 or 267 microframes), idle packets between.
    uint8_t videoSeq = 0, depthSeq = 0;
    std::vector<std::vector<uint8_t>> video, depth;
    for (int k = 1; k <= frames; ++k) {
        // Computed from the frame number, so rounding does not add up: frames start at 0, 267, 533
        // and 800. The resize below only ever pads, as even 242 depth packets fit in 266
        // microframes.
        const size_t start = static_cast<size_t>(std::lround((k - 1) * 8000.0 / 30));
        for (auto* stream : {&video, &depth}) stream->resize(start, {});
        auto v = irPackets(k, videoSeq);
        video.insert(video.end(), v.begin(), v.end());
        auto d = packetsOf(std::vector<uint8_t>(kDepthRawBytes, static_cast<uint8_t>(k)), kDepthData, 0x70, depthSeq,
                           static_cast<uint32_t>(k) * 2000000u);
        depth.insert(depth.end(), d.begin(), d.end());
    }
    const size_t end = static_cast<size_t>(std::lround(frames * 8000.0 / 30));
    video.resize(end, {});
    depth.resize(end, {});
    for (size_t at = 0; at < end; at += 16) {
        const auto slice = [&](const std::vector<std::vector<uint8_t>>& s) {
            return std::vector<std::vector<uint8_t>>(s.begin() + static_cast<long>(at),
                                                     s.begin() + static_cast<long>(std::min(at + 16, end)));
        };
        const double t = now;
        iso(0x81, slice(video));
        // Both endpoints' transfers cover the same 2 ms, so the clock goes back before the second.
        // Records stay in call order, so the depth submission follows the video completion in the
        // file with an earlier time.
        now = t;
        iso(0x82, slice(depth));
    }
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace capture_test
