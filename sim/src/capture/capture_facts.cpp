// Holding a capture against the emulated Kinect's values: each value of
// published.h and guesses.h has one rule saying where a capture shows it (a
// descriptor, a command's reply, the streams, the timing of transfers) and
// how near the recorded value must come. Values no capture can show (what
// the depth image holds, how the kernel binds drivers) are never in one.
#include "capture_facts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>

#include "../usb/guesses.h"
#include "../usb/published.h"
#include "usbmon_record.h"

namespace kinect_capture {

namespace {

using usbmon::kBulk;
using usbmon::kControl;
using usbmon::kIsochronous;

namespace published = kinect_sim::usb::published;
namespace guess = kinect_sim::usb::guess;

// Every camera packet starts with these 12 bytes: 'R', 'B', a flag in byte 3 and a little-endian
// timestamp in bytes 8 to 11. The rules below read them at those offsets, and only after checking
// the packet's size.
constexpr int kPacketHeader = 12;
constexpr int kDepthData = 1748;  // libfreenect's data bytes per depth packet


// `digits` is the least width after "0x", padded with zeros: hex(0x2ae, 4) gives "0x02ae".
std::string hex(unsigned v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*x", digits, v);
    return b;
}
// %g keeps six significant digits, so a value that failed an exact comparison may still print just
// like the expected one.
std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
std::string whole(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", v);
    return b;
}
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Takes a copy, so the sort leaves the caller's order alone. `v` must not be empty: the even
// branch would index before its start, and so each caller returns early when it has no samples.
// {1, 2, 3, 10} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What the capture shows of one value: nothing, or the recorded value as
// printed and whether it agrees.
struct Seen {
    // Has a meaning only when a Seen exists. A rule that finds no evidence returns nullopt, not a
    // Seen with `agrees` false, as that would count as a contradiction.
    bool agrees;
    std::string recorded;
};
using Rule = std::function<std::optional<Seen>()>;

// With `hexDigits` 0 the recorded value prints in decimal, otherwise in hex padded to that many
// digits.
Seen exact(unsigned recorded, unsigned expected, int hexDigits = 0) {
    return {recorded == expected, hexDigits ? hex(recorded, hexDigits) : std::to_string(recorded)};
}
// A measured value agreeing within a factor (timings) or a share (rates).
Seen near(double recorded, double expected, double lo, double hi, const std::string& shown) {
    // Both bounds are inclusive and scale with `expected`: 0.5 and 2.0 around 500 accept 250 to
    // 1000. `shown` is only for the message, so rounding it doesn't touch the verdict.
    return {recorded >= expected * lo && recorded <= expected * hi, shown};
}

// What the capture tells once, for all the rules.
struct Evidence {
    // Must stay the first member: the initialisers below call c.first(), and members are
    // initialised in the order they are declared. The struct keeps only a reference and pointers
    // into the capture, so the capture must outlive it and its device list must not change
    // meanwhile.
    const Capture& c;
    const Device* camera = c.first(Role::Camera);
    const Device* motor = c.first(Role::Motor);
    const Device* audio = c.first(Role::Audio);
    const Device* hub = c.first(Role::Hub);
    std::optional<bool> old;  // a 1414 (true) or a newer model (false), when the capture tells
    // Replies to camera commands by command and first payload word.
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> replies;
    // Devices by bus and address. Should two of them share both, the later one in the capture's
    // list takes the entry.
    std::map<std::pair<uint16_t, uint8_t>, const Device*> byAddress;

    // The device a transfer went to. A Kinect's device may come back under
    // another address (a replug, the audio device's new firmware): every
    // device of a role counts for what its traffic shows.
    const Device* deviceOf(const Transfer& t) const {
        // Null when the capture lists no device at that address; on() then answers false for every
        // role.
        const auto it = byAddress.find({t.bus, t.device});
        return it == byAddress.end() ? nullptr : it->second;
    }
    bool on(const Transfer& t, Role role) const {
        const Device* d = deviceOf(t);
        return d && d->role == role;
    }

    explicit Evidence(const Capture& capture) : c(capture) {
        for (const Device& d : c.devices) byAddress[{d.bus, d.address}] = &d;
        collectReplies();
        const auto fixed = replies.find({0x04, 0});
        // A motor device settles it as a 1414 before anything else is looked at. Without one, the
        // length of the reply to command 0x04 tells: 322 bytes for a 1414, 334 for a newer model,
        // or else the Kinect for Windows camera's product id. If none of these is there, `old`
        // stays empty and the rules that depend on the model report nothing.
        if (motor || (fixed != replies.end() && fixed->second.size() == 322)) old = true;
        else if ((camera && camera->hasDescriptor && camera->descriptor.product == kK4wCameraProduct) ||
                 (fixed != replies.end() && fixed->second.size() == 334))
            old = false;
    }

    // Each command's reply payload, by command and its first payload word.
    void collectReplies() {
        for (const CameraExchange& x : cameraExchanges(c)) {
            // An unanswered command has no reply to read; a later exchange with the same key can
            // still fill the entry.
            if (!x.reply) continue;
            // A payload shorter than one word files its reply under 0, the same key as a payload
            // whose first word is 0.
            const uint16_t first = x.payload.size() >= 2 ? le16(x.payload.data()) : 0;
            // emplace keeps the first reply for a key and ignores repeats. The 8 bytes skipped are
            // the reply's own header, so offsets used by the rules count from its payload; a reply
            // must hold at least those 8 bytes.
            replies.emplace(std::make_pair(x.cmd, first), std::vector<uint8_t>(x.reply->in.begin() + 8, x.reply->in.end()));
        }
    }

    // `atLeast` is what makes the callers' fixed offsets valid: a reply too short for the field
    // counts as no reply at all. The pointer leads into `replies` and lives as long as this
    // object.
    const std::vector<uint8_t>* reply(uint16_t cmd, uint16_t first, size_t atLeast) const {
        const auto it = replies.find({cmd, first});
        return it != replies.end() && it->second.size() >= atLeast ? &it->second : nullptr;
    }

    static const DeviceDescriptor* descriptorOf(const Device* d) { return d && d->hasDescriptor ? &d->descriptor : nullptr; }

    // How long the transfers of a type to the devices of a role took, in
    // microseconds (the median); `firmware`: only audio devices running their
    // firmware (two interfaces), not the bootloader.
    std::optional<double> medianMicroseconds(Role role, uint8_t type, bool firmware = false) const {
        std::vector<double> took;
        // Only a transfer with both its ends in the capture has a duration, and failed ones would
        // time the error instead of the device. deviceOf() can be used unchecked here because on()
        // has already found the device. An unread configuration (`interfaces` -1) doesn't pass as
        // firmware.
        for (const Transfer& t : c.transfers)
            if (on(t, role) && (!firmware || deviceOf(t)->interfaces >= 2) && t.type == type && t.submitted &&
                t.completed && t.status == 0)
                took.push_back((t.completedAt - t.submittedAt) * 1e6);
        if (took.empty()) return std::nullopt;
        return median(took);
    }

    // The 1414 motor's state replies (10 bytes).
    std::vector<const Transfer*> motorStates() const {
        std::vector<const Transfer*> out;
        // The 10-byte minimum covers what the rules read from these replies: acceleration in bytes
        // 2 to 7, tilt in byte 8, motor status in byte 9.
        for (const Transfer& t : c.transfers)
            if (on(t, Role::Motor) && t.hasSetup && t.requestType() == 0xc0 && t.request() == 0x32 && t.in.size() >= 10)
                out.push_back(&t);
        return out;
    }
    std::optional<Seen> motorStatusSeen(uint8_t code) const {
        // Finds the code or nothing, so these facts can be confirmed but never contradicted: a
        // motor that was not seen in some state says nothing about that state's code.
        for (const Transfer* t : motorStates())
            if (t->in[9] == code) return Seen{true, std::to_string(code)};
        return std::nullopt;
    }

    // The newer models' state replies: the data read after each state query
    // (command 0x8032) to an audio device.
    std::vector<const Transfer*> audioStates() const {
        std::vector<const Transfer*> out;
        const auto bulk = audioBulk();
        // The bound is written i + 1 < size so that an empty list ends the loop at once; size() -
        // 1 would wrap around.
        for (size_t i = 0; i + 1 < bulk.size(); ++i) {
            // The command word sits at byte 12, after the magic at byte 0, hence the 16-byte
            // minimum. The reply is taken to be the very next bulk transfer to an audio device,
            // and only if it is a completed read from endpoint 0x81.
            const auto& cmd = bulk[i]->out;
            if (cmd.size() >= 16 && le32(&cmd[0]) == kAudioCommandMagic && le32(&cmd[12]) == 0x8032 &&
                bulk[i + 1]->endpoint == 0x81 && bulk[i + 1]->completed)
                out.push_back(bulk[i + 1]);
        }
        return out;
    }

    // The audio devices' bulk transfers, in order.
    std::vector<const Transfer*> audioBulk() const {
        std::vector<const Transfer*> out;
        for (const Transfer& t : c.transfers)
            if (on(t, Role::Audio) && t.type == kBulk) out.push_back(&t);
        return out;
    }

    // Every isochronous packet of one camera endpoint with the time it
    // reached the host (its transfer's completion, less the microframes after it).
    template <typename F>
    void eachPacket(uint8_t endpoint, F&& f) const {
        for (const Transfer& t : c.transfers) {
            if (!on(t, Role::Camera) || t.type != kIsochronous || t.endpoint != endpoint || !t.completed) continue;
            const size_t n = t.packets.size();
            // A transfer completes with its last packet, and there are 8000 microframes in a
            // second. In a transfer of 16 packets completed at T, packet 15 gets T and packet 0
            // gets T - 15/8000 s, which is 1.875 ms earlier.
            for (size_t i = 0; i < n; ++i) f(t.packets[i], t.completedAt - static_cast<double>(n - 1 - i) / 8000.0);
        }
    }
};

// The rules run after this function has returned. Those that use one of its locals or helper
// lambdas must therefore capture by value ([=]); those that capture by reference ([&]) may touch
// nothing here but `e`, which belongs to the caller and has to outlive the list.
std::vector<std::pair<std::string, Rule>> rules(const Evidence& e) {
    using D = DeviceDescriptor;
    const D* camera = Evidence::descriptorOf(e.camera);
    const D* motor = Evidence::descriptorOf(e.motor);
    const D* audio = Evidence::descriptorOf(e.audio);
    const D* hub = Evidence::descriptorOf(e.hub);
    // Both are false when the capture doesn't tell the model, so a rule for one model must test
    // its own flag: !old does not mean newer.
    const bool old = e.old.value_or(false), newer = e.old.has_value() && !*e.old;
    // No descriptor means no evidence, so the result is empty rather than a mismatch.
    const auto field = [](const D* d, auto get, unsigned expected, int digits = 0) -> std::optional<Seen> {
        if (!d) return std::nullopt;
        return exact(get(*d), expected, digits);
    };
    // The same value on several devices: the first that differs, or agreed.
    const auto allOf = [](std::initializer_list<const D*> devices, auto get, unsigned expected,
                          int digits = 0) -> std::optional<Seen> {
        std::optional<Seen> seen;
        for (const D* d : devices) {
            // Devices without a descriptor are passed over; if none has one, `seen` stays empty.
            if (!d) continue;
            seen = exact(get(*d), expected, digits);
            if (!seen->agrees) break;
        }
        return seen;
    };
    // Looks first for an endpoint whose size differs from the published one, so that an agreeing
    // 0x81 can't hide a different 0x82. Past that loop, a size found for 0x81 is the published
    // one.
    const auto cameraMaxPacket = [&]() -> std::optional<uint16_t> {
        if (!e.camera) return std::nullopt;
        for (uint8_t ep : {uint8_t{0x81}, uint8_t{0x82}}) {
            const auto it = e.camera->maxPacket.find(ep);
            if (it != e.camera->maxPacket.end() && it->second != published::kIsoWMaxPacketSize) return it->second;
        }
        const auto it = e.camera->maxPacket.find(0x81);
        if (it == e.camera->maxPacket.end()) return std::nullopt;
        return it->second;
    };
    const auto fixedFloat = [&](size_t at, float expected) -> std::optional<Seen> {
        const auto* r = e.reply(0x04, 0, at + 4);
        if (!r) return std::nullopt;
        float f;
        // Copied out because the float may lie at an unaligned offset, such as 94. The comparison
        // after it is exact, with no tolerance.
        std::memcpy(&f, r->data() + at, 4);
        return Seen{f == expected, number(f)};
    };
    // `id` is the first payload word of command 0x16, `at` a byte offset in the reply's payload.
    // For id 0x41 and offset 4 the reply needs at least 6 bytes, and bytes 4 and 5 are read as a
    // little-endian word.
    const auto algorithm = [&](uint16_t id, size_t at, uint16_t expected) -> std::optional<Seen> {
        const auto* r = e.reply(0x16, id, at + 2);
        if (!r) return std::nullopt;
        return exact(le16(r->data() + at), expected);
    };
    const auto serialOf = [](const Device* d) -> std::optional<std::string> {
        if (!d || !d->hasDescriptor) return std::nullopt;
        // The descriptor holds only the string's index. If the host never read that string in the
        // capture, the serial is unknown and nothing is returned.
        const auto it = d->strings.find(d->descriptor.serial);
        if (it == d->strings.end()) return std::nullopt;
        return it->second;
    };
    // Transfer times vary with the host, so anything from half to twice the expected median
    // agrees.
    const auto timing = [&](Role role, uint8_t type, bool firmware, int expected) -> std::optional<Seen> {
        const auto us = e.medianMicroseconds(role, type, firmware);
        if (!us) return std::nullopt;
        return near(*us, expected, 0.5, 2.0, whole(*us));
    };
    // For values no capture can show. They stay in the list so that they are still reported and
    // counted.
    const Rule never = [] { return std::nullopt; };

    // judgeFacts keeps this order, so it is also the order of the printed lines.
    return {
        {"published::kCameraBcdDevice1414",
         [=] { return old ? field(camera, [](const D& d) { return d.bcdDevice; }, published::kCameraBcdDevice1414, 4)
                          : std::nullopt; }},
        {"published::kCameraManufacturerIndex",
         [=] { return field(camera, [](const D& d) { return d.manufacturer; }, published::kCameraManufacturerIndex); }},
        {"published::kCameraProductIndex",
         [=] { return field(camera, [](const D& d) { return d.productString; }, published::kCameraProductIndex); }},
        {"published::kCameraSerialIndex",
         [=] { return field(camera, [](const D& d) { return d.serial; }, published::kCameraSerialIndex); }},
        {"published::kMotorBcdDevice",
         [=] { return field(motor, [](const D& d) { return d.bcdDevice; }, published::kMotorBcdDevice, 4); }},
        {"published::kNecVendorId",
         [=] { return old ? field(hub, [](const D& d) { return d.vendor; }, published::kNecVendorId, 4) : std::nullopt; }},
        {"published::kNecHubProductId",
         [=] { return old ? field(hub, [](const D& d) { return d.product; }, published::kNecHubProductId, 4)
                          : std::nullopt; }},
        {"published::kNewerHubProductId",
         [=] { return newer ? field(hub, [](const D& d) { return d.product; }, published::kNewerHubProductId, 4)
                            : std::nullopt; }},
        {"published::kNewerCameraSerial",
         [=]() -> std::optional<Seen> {
             const auto s = serialOf(e.camera);
             // A 1414's camera reports a real serial of its own, which would wrongly contradict
             // this value; hence the test for a newer model.
             if (!newer || !s) return std::nullopt;
             return Seen{*s == published::kNewerCameraSerial, quoted(*s)};
         }},
        {"published::kIsoWMaxPacketSize",
         [=]() -> std::optional<Seen> {
             const auto m = cameraMaxPacket();
             if (!m) return std::nullopt;
             return exact(*m, published::kIsoWMaxPacketSize, 4);
         }},
        {"published::kOversizeDepthDataBytes",
         [&]() -> std::optional<Seen> {
             std::map<size_t, int> sizes;  // data bytes of depth packets beyond libfreenect's 1748
             e.eachPacket(0x82, [&](const Packet& p, double) {
                 // The size test comes first and guards the two byte reads. It is strict, so a
                 // normal packet of 12 + 1748 = 1760 bytes doesn't count, while one with 1908 data
                 // bytes arrives as 1920.
                 if (p.data.size() > kPacketHeader + kDepthData && p.data[0] == 'R' && p.data[1] == 'B')
                     ++sizes[p.data.size() - kPacketHeader];
             });
             if (sizes.empty()) return std::nullopt;
             // The most frequent size decides, so that a few odd packets can't. On a tie the
             // smallest wins: the map is sorted and max_element returns the first maximum.
             const auto most = std::max_element(sizes.begin(), sizes.end(),
                                                [](const auto& a, const auto& b) { return a.second < b.second; });
             return exact(static_cast<unsigned>(most->first), published::kOversizeDepthDataBytes);
         }},
        {"published::kTransactionBytes",
         [=]() -> std::optional<Seen> {
             const auto m = cameraMaxPacket();
             if (!m) return std::nullopt;
             // The low 11 bits of wMaxPacketSize are the bytes of one transaction; the bits above
             // them give the extra transactions per microframe. 0x1400 has 0x400 there, 1024
             // bytes.
             return exact(*m & 0x7ffu, published::kTransactionBytes);
         }},
        {"published::kTimestampHz",
         [&]() -> std::optional<Seen> {
             // The packets' timestamps against the capture's clock, from the
             // first frame start to the last one at least half a second on.
             struct Start {
                 double at;
                 uint32_t stamp;
             };
             std::vector<Start> starts;
             // Each endpoint's frame starts are collected apart, and the one with more of them is
             // used. In a mixed list a stamp slightly behind its predecessor would count as almost
             // 2^32 ticks below.
             for (uint8_t ep : {uint8_t{0x81}, uint8_t{0x82}}) {
                 std::vector<Start> s;
                 e.eachPacket(ep, [&](const Packet& p, double at) {
                     // A low nibble of 1 in byte 3 marks a frame's first packet.
                     if (p.data.size() >= kPacketHeader && p.data[0] == 'R' && p.data[1] == 'B' && (p.data[3] & 0x0f) == 1)
                         s.push_back({at, le32(&p.data[8])});
                 });
                 if (s.size() > starts.size()) starts = s;
             }
             // Keeps the division below away from a zero span. Over half a second the 2% tolerance
             // is still worth 10 ms of error in the completion times.
             if (starts.size() < 2 || starts.back().at - starts.front().at < 0.5) return std::nullopt;
             uint64_t ticks = 0;  // unwrapped: frames are far less than a wrap (71 s) apart
             // The subtraction is modulo 2^32, so a step across the wrap comes out right: from
             // 0xfffffff0 to 0x00000010 is 32 ticks.
             for (size_t i = 1; i < starts.size(); ++i) ticks += static_cast<uint32_t>(starts[i].stamp - starts[i - 1].stamp);
             const double hz = static_cast<double>(ticks) / (starts.back().at - starts.front().at);
             // Only the printed rate is rounded to a thousand; the verdict uses the exact one.
             return near(hz, static_cast<double>(published::kTimestampHz), 0.98, 1.02, whole(std::round(hz / 1e3) * 1e3));
         }},
        {"published::kDcmosEmitterDist", [=] { return fixedFloat(94, published::kDcmosEmitterDist); }},
        {"published::kDcmosRcmosDist", [=] { return fixedFloat(98, published::kDcmosRcmosDist); }},
        {"published::kReferenceDistance", [=] { return fixedFloat(102, published::kReferenceDistance); }},
        {"published::kReferencePixelSize", [=] { return fixedFloat(106, published::kReferencePixelSize); }},
        {"published::kTiltStopped", [&] { return e.motorStatusSeen(published::kTiltStopped); }},
        {"published::kTiltLimit", [&] { return e.motorStatusSeen(published::kTiltLimit); }},
        {"published::kTiltMoving", [&] { return e.motorStatusSeen(published::kTiltMoving); }},
        {"published::kEndStopHalfDegrees",
         [&]() -> std::optional<Seen> {
             // The first reading at the limit decides. Byte 8 is signed and its sign tells which
             // end was reached, so the magnitude is compared: 0xc2 is -62 and counts as 62.
             for (const Transfer* t : e.motorStates())
                 if (t->in[9] == published::kTiltLimit)
                     return exact(static_cast<unsigned>(std::abs(static_cast<int8_t>(t->in[8]))),
                                  published::kEndStopHalfDegrees);
             return std::nullopt;
         }},
        {"published::kFirmwareMagic",
         [&]() -> std::optional<Seen> {
             // The first page's command (24 bytes, command 3), then its data.
             const auto bulk = e.audioBulk();
             // The first command that is followed by a write of 4 bytes or more to endpoint 0x01
             // decides, and that write's first word is the magic. Transfers in between, such as
             // reads, are passed over.
             for (size_t i = 0; i + 1 < bulk.size(); ++i) {
                 const auto& cmd = bulk[i]->out;
                 if (cmd.size() == 24 && le32(&cmd[0]) == kAudioCommandMagic && le32(&cmd[12]) == 3)
                     for (size_t j = i + 1; j < bulk.size(); ++j)
                         if (bulk[j]->endpoint == 0x01 && bulk[j]->out.size() >= 4)
                             return exact(le32(&bulk[j]->out[0]), published::kFirmwareMagic, 8);
             }
             return std::nullopt;
         }},
        {"published::kBootloaderStatus",
         [&]() -> std::optional<Seen> {
             std::optional<Seen> seen;
             for (const Transfer* t : e.audioBulk()) {
                 // A status reply is exactly 12 bytes with its status in the last word. The length
                 // test keeps data reads out and makes both le32 reads valid.
                 if (t->endpoint != 0x81 || t->in.size() != 12 || le32(&t->in[0]) != kAudioReplyMagic) continue;
                 seen = exact(le32(&t->in[8]), published::kBootloaderStatus);
                 // Stops at the first status that differs, so that a later good one can't hide it.
                 if (!seen->agrees) break;
             }
             return seen;
         }},
        {"published::kDroppedAudioSerial",
         [=]() -> std::optional<Seen> {
             // Only a dropped audio device shows it; any other serial is its own.
             const auto s = serialOf(e.audio);
             if (!s || *s != published::kDroppedAudioSerial) return std::nullopt;
             return Seen{true, quoted(*s)};
         }},
        {"published::kDefaultNearestMm", never},
        {"published::kNearModeNearestMm", never},

        {"guess::kConstShift", [=] { return algorithm(0x00, 2, guess::kConstShift); }},
        {"guess::kPadStartLines", [=] { return algorithm(0x41, 2, guess::kPadStartLines); }},
        {"guess::kPadEndLines", [=] { return algorithm(0x41, 4, guess::kPadEndLines); }},
        {"guess::kPadCroppingLines", [=] { return algorithm(0x41, 6, guess::kPadCroppingLines); }},
        {"guess::kCameraBcdDeviceNewer",
         [=] { return newer ? field(camera, [](const D& d) { return d.bcdDevice; }, guess::kCameraBcdDeviceNewer, 4)
                            : std::nullopt; }},
        {"guess::kOtherBcdDevice",
         [=] { return allOf({audio, hub}, [](const D& d) { return d.bcdDevice; }, guess::kOtherBcdDevice, 4); }},
        {"guess::kManufacturerIndex",
         [=] { return allOf({motor, audio}, [](const D& d) { return d.manufacturer; }, guess::kManufacturerIndex); }},
        {"guess::kProductIndex",
         [=] { return allOf({motor, audio}, [](const D& d) { return d.productString; }, guess::kProductIndex); }},
        {"guess::kAudioSerialIndex",
         [=] { return field(audio, [](const D& d) { return d.serial; }, guess::kAudioSerialIndex); }},
        {"guess::kK4wAudioProductId",
         [=] { return camera && camera->product == kK4wCameraProduct
                          ? field(audio, [](const D& d) { return d.product; }, guess::kK4wAudioProductId, 4)
                          : std::nullopt; }},
        {"guess::kIdlePacketBytes",
         [&]() -> std::optional<Seen> {
             // Packets too short for a header: what the camera sends between frames.
             std::map<size_t, int> idle;
             for (uint8_t ep : {uint8_t{0x81}, uint8_t{0x82}})
                 e.eachPacket(ep, [&](const Packet& p, double) {
                     // A failed packet may hold no data either, but that says nothing about what
                     // the camera sends, so only packets with status 0 count.
                     if (p.status == 0 && p.data.size() < kPacketHeader) ++idle[p.data.size()];
                 });
             if (idle.empty()) return std::nullopt;
             for (const auto& [bytes, count] : idle)
                 if (bytes != static_cast<size_t>(guess::kIdlePacketBytes)) return exact(static_cast<unsigned>(bytes), 0);
             return exact(0, 0);
         }},
        {"guess::kIrLowBits", never},
        {"guess::kCameraControlMicroseconds", [=] { return timing(Role::Camera, kControl, false, guess::kCameraControlMicroseconds); }},
        {"guess::kMotorControlMicroseconds", [=] { return timing(Role::Motor, kControl, false, guess::kMotorControlMicroseconds); }},
        {"guess::kAudioBulkMicroseconds", [=] { return timing(Role::Audio, kBulk, true, guess::kAudioBulkMicroseconds); }},
        {"guess::kCountsPerG",
         [&]() -> std::optional<Seen> {
             // At rest the accelerometer reads 1 g: the 1414's when its motor
             // stopped (not at an end stop).
             std::vector<double> g;
             for (const Transfer* t : e.motorStates()) {
                 if (t->in[9] != published::kTiltStopped) continue;
                 double sum = 0;
                 for (int i = 0; i < 3; ++i) {
                     // Each axis is a big-endian 16-bit value. The cast brings back the sign:
                     // bytes 0xfc 0xcd give -819.
                     const auto v = static_cast<int16_t>(t->in[2 + 2 * i] << 8 | t->in[3 + 2 * i]);
                     sum += static_cast<double>(v) * v;
                 }
                 // The vector's length doesn't depend on how the Kinect is tilted: (600, 800, 0)
                 // and (0, 0, 1000) both give 1000.
                 g.push_back(std::sqrt(sum));
             }
             // The newer models': int32 x, y, z at byte 16 of the state reply.
             for (const Transfer* t : e.audioStates()) {
                 // Three int32 values from byte 16 end at byte 28.
                 if (t->in.size() < 28) continue;
                 double sum = 0;
                 for (int i = 0; i < 3; ++i) {
                     const auto v = static_cast<int32_t>(le32(&t->in[16 + 4 * i]));
                     // Widened before multiplying, since the square of an int32 can overflow.
                     sum += static_cast<double>(v) * v;
                 }
                 g.push_back(std::sqrt(sum));
             }
             if (g.empty()) return std::nullopt;
             // The median keeps a few readings taken while the Kinect was being moved from
             // deciding the result.
             const double m = median(g);
             return near(m, guess::kCountsPerG, 0.98, 1.02, whole(m));
         }},
        {"guess::kMotorHalfDegreesPerSecond",
         [&]() -> std::optional<Seen> {
             // The tilt read while moving, from the first reading of a move to its last.
             std::vector<double> rates;
             // The first and the latest reading of the move in progress, both null between moves.
             const Transfer* from = nullptr;
             const Transfer* last = nullptr;
             const auto finish = [&] {
                 // Moves shorter than 0.2 s are dropped: the tilt comes in whole half degrees, too
                 // coarse for a rate over so short a time. From 10 to 40 in 2 s gives 15 per
                 // second. Without a move in progress this does nothing, so it may be called for
                 // every resting reading.
                 if (from && last && last->completedAt - from->completedAt >= 0.2)
                     rates.push_back(std::abs(static_cast<int8_t>(last->in[8]) - static_cast<int8_t>(from->in[8])) /
                                     (last->completedAt - from->completedAt));
                 from = last = nullptr;
             };
             for (const Transfer* t : e.motorStates()) {
                 if (t->in[9] != published::kTiltMoving) {
                     finish();
                     continue;
                 }
                 if (!from) from = t;
                 last = t;
             }
             // Closes a move that was still going on when the capture ended.
             finish();
             if (rates.empty()) return std::nullopt;
             const double r = median(rates);
             return near(r, guess::kMotorHalfDegreesPerSecond, 0.8, 1.25, whole(r));
         }},
        {"guess::kStateReplyBytes",
         [&]() -> std::optional<Seen> {
             const auto states = e.audioStates();
             if (states.empty()) return std::nullopt;
             // Only the first state reply is measured; later ones of another length go unnoticed.
             return exact(static_cast<unsigned>(states.front()->in.size()), guess::kStateReplyBytes);
         }},
        {"guess::kReenumerationSeconds", never},
        {"guess::kResetKeepsFirmware", never},
        {"guess::kKernelDriverBound", never},
    };
}

}  // namespace

std::vector<Fact> judgeFacts(const Capture& capture) {
    // Must live through the whole loop, since the rules refer to it.
    const Evidence e(capture);
    std::vector<Fact> out;
    for (const auto& [name, rule] : rules(e)) {
        Fact f;
        f.name = name;
        // A rule without evidence leaves the verdict at Fact's default.
        if (const auto seen = rule()) {
            f.verdict = seen->agrees ? Verdict::Confirmed : Verdict::Contradicted;
            // The recorded value is kept only where it differs, which is the one case that prints
            // it.
            if (!seen->agrees) f.recorded = seen->recorded;
        }
        out.push_back(f);
    }
    return out;
}

// Returns 1 only when the capture can't be read. Contradicted values still return 0, so a caller
// has to look at the output to learn of them.
int printFacts(const std::string& path, std::ostream& out, std::ostream& err) {
    Capture capture;
    std::string error;
    if (!readCapture(path, capture, error)) {
        err << "corvalis-record: " << path << ": " << error << "\n";
        return 1;
    }
    int counts[3] = {0, 0, 0};
    for (const Fact& f : judgeFacts(capture)) {
        // The verdict's number is the index, so Verdict needs Confirmed, Contradicted and
        // NotInCapture to be 0, 1 and 2, as the summary line reads them. A further enumerator
        // would need a larger array.
        ++counts[static_cast<int>(f.verdict)];
        out << f.name << ": ";
        switch (f.verdict) {
            case Verdict::Confirmed: out << "confirmed"; break;
            case Verdict::Contradicted: out << "contradicted " << f.recorded; break;
            case Verdict::NotInCapture: out << "not in capture"; break;
        }
        out << "\n";
    }
    out << counts[0] << " confirmed, " << counts[1] << " contradicted, " << counts[2] << " not in capture\n";
    return 0;
}

}  // namespace kinect_capture
