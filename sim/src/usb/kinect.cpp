// The emulated Kinect's USB side: its devices on the bus, the camera's command
// protocol and registers, the motor, and the audio device's bootloader and
// firmware. The isochronous streams are in iso_stream.cpp.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include "face.h"
#include "guesses.h"
#include "models.h"
#include "published.h"

namespace kinect_sim::usb {

using detail::complain;
using detail::Event;

namespace {

constexpr uint8_t kVendorOut = 0x40;  // host to device, vendor request
constexpr uint8_t kVendorIn = 0xc0;
// Both magic words travel as the first 32-bit little-endian word of their message: audioOut
// refuses a command that does not start with this one, and audioStatus puts the reply's in front.
constexpr uint32_t kAudioCommandMagic = 0x06022009;
constexpr uint32_t kAudioReplyMagic = 0x0a6fe000;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// Overwrites bytes already in the vector and never grows it, so the caller has to size the reply
// first. The same goes for put32 and putFloat.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}
void putFloat(std::vector<uint8_t>& v, size_t at, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put32(v, at, bits);
}

// Lets a transfer take its time on the bus without holding the world.
void takeTime(std::unique_lock<std::mutex>& lk, int microseconds) {
    // A zero or negative time returns with the lock never released. Otherwise the world can change
    // during the sleep, even to the device being unplugged, so callers must check attached and
    // alive() again afterwards.
    if (microseconds <= 0) return;
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    lk.lock();
}

// A device's identity: its ids, release and string indices.
struct Identity {
    uint16_t vendor = kMicrosoftVendorId;
    uint16_t product = 0;
    uint16_t bcd = guess::kOtherBcdDevice;
    uint8_t manufacturer = guess::kManufacturerIndex;
    uint8_t name = guess::kProductIndex;
    uint8_t serial = 0;
};

libusb_device* newDevice(UsbFace& f, const std::shared_ptr<Kinect>& k, Function function, libusb_device* parent,
                         const Identity& id, uint8_t interfaces) {
    auto* d = new libusb_device;
    d->refs = 1;  // the Kinect's, until it leaves the bus
    d->kinect = k;
    d->function = function;
    d->parent = parent;
    // A child holds a reference to its parent, so the hub object outlives each device that points
    // at it. releaseDevice gives the reference back when the child is deleted.
    if (parent) ++parent->refs;
    d->address = static_cast<uint8_t>(f.nextAddress);
    // Addresses run from 1 to 127 and start over: 126 is followed by 127, and 127 % 127 + 1 gives
    // 1. Address 0 is left out because USB reserves it for devices not yet configured.
    f.nextAddress = f.nextAddress % 127 + 1;
    d->interfaces = interfaces;
    if (function == Function::Camera) d->isoMaxPacket = published::kIsoWMaxPacketSize;
    libusb_device_descriptor& desc = d->descriptor;
    desc.bLength = LIBUSB_DT_DEVICE_SIZE;
    desc.bDescriptorType = LIBUSB_DT_DEVICE;
    desc.bcdUSB = 0x0200;
    desc.bDeviceClass = function == Function::Hub ? LIBUSB_CLASS_HUB : 0;
    desc.bMaxPacketSize0 = 64;
    desc.idVendor = id.vendor;
    desc.idProduct = id.product;
    desc.bcdDevice = id.bcd;
    desc.iManufacturer = id.manufacturer;
    desc.iProduct = id.name;
    desc.iSerialNumber = id.serial;
    desc.bNumConfigurations = 1;
    useRecordedDescriptor(*k, *d);
    f.devices.insert(d);
    return d;
}

// Used both when the Kinect is plugged in and when the audio device returns after its reset. The
// interface count follows k->firmware, one for the bootloader and two for the firmware, so that
// flag must be set before the call.
libusb_device* newAudioDevice(UsbFace& f, const std::shared_ptr<Kinect>& k) {
    Identity id;
    id.product = k->traits.audioProductId;
    id.serial = guess::kAudioSerialIndex;
    return newDevice(f, k, Function::Audio, k->hub, id, k->firmware ? 2 : 1);
}

void createDevices(UsbFace& f, const std::shared_ptr<Kinect>& k) {
    const ModelTraits& model = k->traits;
    Identity hub;
    hub.vendor = model.hubVendorId;
    hub.product = model.hubProductId;
    hub.manufacturer = hub.name = 0;
    // The hub has to come first, since the devices created below take k->hub as their parent.
    k->hub = newDevice(f, k, Function::Hub, nullptr, hub, 1);
    if (model.motorDevice) {
        Identity motor;
        motor.product = kMotorProductId;
        motor.bcd = published::kMotorBcdDevice;
        k->motor = newDevice(f, k, Function::Motor, k->hub, motor, 1);
    }
    // Without its power supply only what the USB cable feeds is there.
    if (k->bus->setup.noPower) return;
    Identity camera;
    camera.product = model.cameraProductId;
    camera.bcd = model.cameraBcdDevice;
    camera.manufacturer = published::kCameraManufacturerIndex;
    camera.name = published::kCameraProductIndex;
    camera.serial = published::kCameraSerialIndex;
    k->camera = newDevice(f, k, Function::Camera, k->hub, camera, 1);
    k->audio = newAudioDevice(f, k);
}


// The device leaves the bus: whatever still holds it sees it gone.
void detach(UsbFace& f, libusb_device*& d) {
    // The argument is the Kinect's own pointer, cleared here, so a device that was never created
    // or has already left is skipped. attached goes false before the reference is dropped, because
    // a host may still hold the object and must see that it is gone.
    if (!d) return;
    d->attached = false;
    libusb_device* gone = d;
    d = nullptr;
    releaseDevice(f, gone);
}

void detachAll(UsbFace& f, Kinect& k) {
    detach(f, k.camera);
    detach(f, k.motor);
    detach(f, k.audio);
    detach(f, k.hub);
}

}  // namespace

// Deleting a device also gives up its reference to its parent, so the loop climbs one level and
// counts that one down too. When a camera's last reference goes, the camera is deleted and the hub
// loses one reference; the loop ends there if the hub has others.
void releaseDevice(UsbFace& f, libusb_device* d) {
    while (d && --d->refs == 0) {
        libusb_device* parent = d->parent;
        f.devices.erase(d);
        delete d;
        d = parent;
    }
}

// Rounds down to the microframe that contains t: with microframes of 125 microseconds, 300
// microseconds after the epoch is microframe 2. Times at or before the epoch give 0, as a negative
// count would turn into a huge unsigned number.
uint64_t UsbFace::microframeAt(Clock::time_point t) const {
    if (t <= epoch) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - epoch).count()) /
           (1000000 / kMicroframesPerSecond);
}

// Gives the start of the microframe, so microframeAt(timeOf(m)) is m again.
Clock::time_point UsbFace::timeOf(uint64_t microframe) const {
    return epoch + std::chrono::microseconds(microframe * (1000000 / kMicroframesPerSecond));
}

Kinect::Kinect(std::shared_ptr<BusDevice> busDevice, uint64_t seed)
    : bus(std::move(busDevice)), generation(bus->generation), traits(traitsOf(bus->setup.model)) {
    // The same world seed, bus position and generation repeat the same sequence of faults, while
    // Kinects at different positions draw different ones.
    rng.seed(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(bus->position) * 1000003u + generation);
    failedSubmitsLeft = bus->setup.usb.failedSubmits;
    // A camera another program has claimed is no longer bound to the kernel's driver.
    kernelDriver = guess::kKernelDriverBound && bus->setup.usb.claimFailure != ClaimFailure::Busy;
}

// Nothing runs while the motor moves: the angle is worked out from the time since the last tiltTo.
// At 40 half degrees per second, a move from 0 to 20 reads 10 after 0.25 s and 20 from 0.5 s on.
// The end is clamped to the end stops but tiltTarget is left as asked, which tiltStatus relies on.
int Kinect::tiltAt(Clock::time_point now) const {
    const int end = std::clamp(tiltTarget, -published::kEndStopHalfDegrees, published::kEndStopHalfDegrees);
    const double travelled = std::chrono::duration<double>(now - tiltSince).count() * guess::kMotorHalfDegreesPerSecond;
    // Covers a move of no distance as well: 0 is not less than 0, so the end is returned at once.
    if (!(travelled < std::abs(end - tiltFrom))) return end;
    return tiltFrom + (end > tiltFrom ? 1 : -1) * static_cast<int>(travelled);
}

// The position is first compared with the clamped end, to tell whether the motor still moves, then
// with the unclamped target. A motor at rest short of its target has hit an end stop and reports
// the limit.
uint8_t Kinect::tiltStatus(Clock::time_point now) const {
    const int at = tiltAt(now);
    if (at != std::clamp(tiltTarget, -published::kEndStopHalfDegrees, published::kEndStopHalfDegrees))
        return published::kTiltMoving;
    return at == tiltTarget ? published::kTiltStopped : published::kTiltLimit;
}

void Kinect::tiltTo(int halfDegrees, Clock::time_point now) {
    // Must come before the two assignments below, because tiltAt still needs the old target and
    // start time. A command given during a move therefore starts from the angle reached:
    // redirected 0.25 s into a move from 0 to 20, the motor goes on from 10.
    tiltFrom = tiltAt(now);
    tiltTarget = halfDegrees;
    tiltSince = now;
}

bool Kinect::chance(double percent) {
    // A fault that is switched off draws no random number, so it does not shift the sequence the
    // other faults see.
    if (!(percent > 0.0)) return false;
    return std::uniform_real_distribution<double>(0.0, 100.0)(rng) < percent;
}

// Brings the emulated devices into line with the world's bus. Dead Kinects go first, because
// f.kinects is keyed by bus device and an old entry would keep a replugged one from getting its
// new Kinect in the second loop.
void syncBus(World& w, UsbFace& f) {
    const auto now = Clock::now();
    for (auto it = f.kinects.begin(); it != f.kinects.end();) {
        Kinect& k = *it->second;
        if (!k.alive()) {
            // Comes before the erase: the map's pointer keeps k alive while its devices, which
            // also hold references to it, are released.
            detachAll(f, k);
            it = f.kinects.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& d : w.bus) {
        if (!d->plugged || f.kinects.count(d.get())) continue;
        auto k = std::make_shared<Kinect>(d, w.seed);
        createDevices(f, k);
        f.kinects[d.get()] = k;
    }
    for (auto& [bus, k] : f.kinects) {
        // The audio device reappears at the first syncBus call after backAt, not by a timer.
        // firmware is already true by then, so the new device has two interfaces.
        if (k->reenumerating && now >= k->backAt) {
            k->reenumerating = false;
            k->audio = newAudioDevice(f, k);
        }
    }
}

// Walks w.bus rather than the map, so the result is in bus order.
std::vector<std::shared_ptr<Kinect>> kinectsOnBus(World& w, UsbFace& f) {
    std::vector<std::shared_ptr<Kinect>> out;
    for (const auto& d : w.bus) {
        auto it = f.kinects.find(d.get());
        if (it != f.kinects.end() && it->second->alive()) out.push_back(it->second);
    }
    return out;
}

// --- the camera ----------------------------------------------------------------

namespace {

int openIdOf(const Kinect& k) { return k.openId; }

void startStream(World& w, Kinect& k, bool video) {
    IsoStream& s = video ? k.video : k.depth;
    // Writing the start value again while the stream runs neither restarts it nor reports a second
    // start event.
    if (s.kind != IsoStream::Kind::Off) return;
    using Kind = IsoStream::Kind;
    Kind kind = Kind::Off;
    const auto reg = [&](uint16_t r) { return k.registers.count(r) ? k.registers[r] : uint16_t{0}; };
    if (video) {
        // The mode is read from the registers only at this moment, so the host must write the
        // format registers before the start register. writeRegister has already stored the value
        // that triggered the start, which is why 0x05 can be read back here.
        const uint16_t mode = k.registers[0x05];
        if (mode == 3 && reg(0x19) == 0 && reg(0x1a) == 1) kind = Kind::Ir10;
        if (mode == 1 && reg(0x0c) == 0 && reg(0x0d) == 1) kind = Kind::Bayer;
    } else if (reg(0x13) == 1) {
        if (reg(0x12) == 3) kind = Kind::Depth11;
        if (reg(0x12) == 2) kind = Kind::Depth10;
    }
    if (kind == Kind::Off) {
        complain(std::string("camera: this ") + (video ? "video" : "depth") +
                 " mode is not emulated (only medium infrared, Bayer and depth); the stream stays idle");
        return;
    }
    const auto now = Clock::now();
    s.start(kind, s.microframeAt(now));
    w.streamStarted(*k.bus, video, now);
    w.event(video ? Event::StartVideo : Event::StartDepth, openIdOf(k));
}

void stopStream(World& w, Kinect& k, bool video) {
    IsoStream& s = video ? k.video : k.depth;
    if (s.kind == IsoStream::Kind::Off) return;
    s.stop();
    w.streamStopped(*k.bus, video);
    w.event(video ? Event::StopVideo : Event::StopDepth, openIdOf(k));
}

void writeRegister(World& w, Kinect& k, uint16_t reg, uint16_t value) {
    // Every register is stored, including those with no effect here, so it reads back as written.
    // The mirror and near mode registers need no action: makeContent looks them up when it builds
    // a frame, so a change shows from the next frame built.
    k.registers[reg] = value;
    if (reg == 0x06) {
        if (value == 2) startStream(w, k, false);
        if (value == 0) stopStream(w, k, false);
    } else if (reg == 0x05) {
        if (value == 1 || value == 3) startStream(w, k, true);
        if (value == 0) stopStream(w, k, true);
    }
}

// The reply payload for a camera command.
std::vector<uint8_t> cameraReply(World& w, Kinect& k, uint16_t cmd, const uint8_t* payload, size_t bytes) {
    // Payload words beyond the bytes sent read as 0, so a short command never reads past its
    // buffer.
    const auto word = [&](size_t i) { return i * 2 + 2 <= bytes ? le16(payload + i * 2) : uint16_t{0}; };
    std::vector<uint8_t> r;
    switch (cmd) {
        case 0x02:  // read register
            r.assign(4, 0);
            put16(r, 0, word(0));
            // The count() check keeps a read from creating the register. That matters for 0x2ef:
            // makeContent takes an existing entry of 0 as near mode, so a plain read would
            // otherwise switch it on.
            put16(r, 2, k.registers.count(word(0)) ? k.registers[word(0)] : 0);
            return r;
        case 0x03:  // write register
            writeRegister(w, k, word(0), word(1));
            return std::vector<uint8_t>(2, 0);
        case 0x04:  // fixed parameters
            // The last float ends at byte 110, so fixedParametersBytes must be at least that for
            // each model.
            r.assign(k.traits.fixedParametersBytes, 0);
            putFloat(r, 94, published::kDcmosEmitterDist);
            putFloat(r, 98, published::kDcmosRcmosDist);
            putFloat(r, 102, published::kReferenceDistance);
            putFloat(r, 106, published::kReferencePixelSize);
            return r;
        case 0x16:  // algorithm parameters
            switch (word(0)) {
                case 0x40: return std::vector<uint8_t>(118, 0);  // registration table: all zero
                case 0x41:
                    r.assign(8, 0);
                    put16(r, 2, guess::kPadStartLines);
                    put16(r, 4, guess::kPadEndLines);
                    put16(r, 6, guess::kPadCroppingLines);
                    return r;
                case 0x00:
                    r.assign(4, 0);
                    put16(r, 2, guess::kConstShift);
                    return r;
                default: return std::vector<uint8_t>(2, 0);
            }
        case 0x95: {  // CMOS register
            r.assign(6, 0);
            const uint16_t reg = word(1);
            // Bit 15 of the register number marks a write: 0x8106 stores word 2 in register 0x106,
            // and 0x0106 only reads it. Both reply with the value now held, 0 if none was written.
            if (reg & 0x8000) k.cmos[reg & 0x7fff] = word(2);
            put16(r, 4, k.cmos.count(reg & 0x7fff) ? k.cmos[reg & 0x7fff] : 0);
            return r;
        }
        default: return {};
    }
}

int cameraControl(World& w, Kinect& k, uint8_t type, uint8_t request, unsigned char* data, uint16_t length) {
    // A command and its reply are two transfers: this one carries out the command and keeps the
    // reply, the vendor read below fetches it. The header counts payload words, so a register
    // write with two words must say 2 and be 12 bytes long.
    if (type == kVendorOut && request == 0) {
        // {'G','M', payload words, command, tag} + payload
        if (length < 8 || !data || data[0] != 'G' || data[1] != 'M' || le16(data + 2) * 2u != length - 8u)
            return LIBUSB_ERROR_PIPE;
        const uint16_t cmd = le16(data + 4), tag = le16(data + 6);
        const std::vector<uint8_t> payload = cameraReply(w, k, cmd, data + 8, length - 8u);
        // Only one reply is kept; a new command replaces one that was not read.
        k.reply.assign(8 + payload.size(), 0);
        k.reply[0] = 'R';
        k.reply[1] = 'B';
        put16(k.reply, 2, static_cast<uint16_t>(payload.size() / 2));
        put16(k.reply, 4, cmd);
        put16(k.reply, 6, tag);
        std::copy(payload.begin(), payload.end(), k.reply.begin() + 8);
        answerFromRecording(k, cmd, tag, data + 8, length - 8u);
        return length;
    }
    if (type == kVendorIn && request == 0) {
        // A read with no command before it would make libfreenect poll for
        // ever on empty replies: stall instead.
        if (k.reply.empty()) return LIBUSB_ERROR_PIPE;
        const size_t n = std::min<size_t>(k.reply.size(), length);
        if (data) std::memcpy(data, k.reply.data(), n);
        // The whole reply goes, even if the host asked for fewer bytes, so a second read stalls
        // until the next command.
        k.reply.clear();
        return static_cast<int>(n);
    }
    return LIBUSB_ERROR_PIPE;
}

// --- motor, LED, accelerometer ---------------------------------------------------

int clampTilt(int halfDegrees) { return std::clamp(halfDegrees, -62, 62); }

// The accelerometer of a Kinect tilted up by `halfDegrees` on a level base.
std::array<int16_t, 3> accelerometerAt(int halfDegrees) {
    // For 20 half degrees the angle is 10 degrees, which gives y = 819 cos 10° = 807 and z = 819
    // sin 10° = 142 after rounding.
    const double a = halfDegrees * 0.5 * 3.14159265358979323846 / 180.0;
    return {0, static_cast<int16_t>(std::lround(guess::kCountsPerG * std::cos(a))),
            static_cast<int16_t>(std::lround(guess::kCountsPerG * std::sin(a)))};
}

int motorControl(World& w, Kinect& k, uint8_t type, uint8_t request, uint16_t value, unsigned char* data,
                 uint16_t length) {
    const auto now = Clock::now();
    if (type == kVendorOut && request == 0x06) {
        w.event(Event::Led, openIdOf(k), value);
        return 0;
    }
    if (type == kVendorOut && request == 0x31) {
        // The unsigned request value carries a signed angle: 0xffec becomes -20, which is 10
        // degrees down.
        k.tiltTo(clampTilt(static_cast<int16_t>(value)), now);
        return 0;
    }
    if (type == kVendorIn && request == 0x32 && length >= 10 && data) {
        std::memset(data, 0, 10);
        const int at = k.tiltAt(now);
        const auto accel = accelerometerAt(at);
        for (int i = 0; i < 3; ++i) {
            // These words go high byte first, unlike the camera's and the audio device's: 807
            // (0x0327) is sent as 03 27.
            data[2 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(accel[static_cast<size_t>(i)]) >> 8);
            data[3 + 2 * i] = static_cast<uint8_t>(accel[static_cast<size_t>(i)]);
        }
        // The angle is one signed byte in half degrees, so -20 is sent as 0xec.
        data[8] = static_cast<uint8_t>(static_cast<int8_t>(at));
        data[9] = k.tiltStatus(now);
        return 10;
    }
    return LIBUSB_ERROR_PIPE;
}

// --- the audio device -------------------------------------------------------------

std::vector<uint8_t> audioStatus(uint32_t tag, uint32_t status) {
    std::vector<uint8_t> r(12, 0);
    put32(r, 0, kAudioReplyMagic);
    put32(r, 4, tag);
    put32(r, 8, status);
    return r;
}

// libfreenect's LED values (0 off, 1 green, 2 red, 4 blinking green) from the
// newer models' own (1 off, 2 blinking green, 3 green, 4 red).
int ledFromAlt(uint32_t alt) {
    // Translating here lets the LED event carry the same values for every model, since
    // motorControl passes its own through unchanged. An unknown value is kept as it is.
    switch (alt) {
        case 1: return 0;
        case 2: return 4;
        case 3: return 1;
        case 4: return 2;
        default: return static_cast<int>(alt);
    }
}

int audioOut(World& w, Kinect& k, const unsigned char* data, int length) {
    FirmwareUpload& up = k.upload;
    // Checked before the command magic, because image data has no command header. Until the
    // announced bytes have arrived, each transfer counts as page data.
    if (up.pageBytesLeft > 0) {  // a page of the image
        const uint32_t n = std::min<uint32_t>(up.pageBytesLeft, static_cast<uint32_t>(length));
        for (uint32_t i = 0; i < n && up.header.size() < 24; ++i) up.header.push_back(data[i]);
        up.received += n;
        up.pageBytesLeft -= n;
        // A page gets one reply, after its last byte, however many transfers it took: 16384 bytes
        // sent in pieces of 512 make 32 transfers and one status.
        if (up.pageBytesLeft == 0) k.audioReplies.push_back({audioStatus(up.pageTag, 0)});
        return 0;
    }
    if (length < 16 || le32(data) != kAudioCommandMagic) return LIBUSB_ERROR_PIPE;
    const uint32_t tag = le32(data + 4), arg1 = le32(data + 8), cmd = le32(data + 12);
    const uint32_t arg2 = length >= 20 ? le32(data + 16) : 0;
    if (!k.firmware) {
        // The bootloader: bootloader_command {magic, tag, bytes, cmd, addr, unknown}.
        if (cmd == 3) {
            up.pageTag = tag;
            // Announces a page of arg1 bytes, which switches the following transfers to image
            // data. An empty page is acknowledged at once, as no data would arrive to trigger its
            // reply.
            up.pageBytesLeft = arg1;
            if (arg1 == 0) k.audioReplies.push_back({audioStatus(tag, 0)});
            return 0;
        }
        if (cmd == 4) {
            // The size test comes first so that the two reads stay inside the header. The word at
            // byte 16 is the declared image size and must equal the bytes received over all pages.
            const bool good = up.header.size() == 24 && le32(up.header.data()) == published::kFirmwareMagic &&
                              le32(up.header.data() + 16) == up.received;
            // good also marks the reply as the one that starts the firmware. The switch happens in
            // bulkTransfer when the host reads this reply, not here.
            k.audioReplies.push_back({audioStatus(tag, good ? 0 : 1), good});
            if (!good) complain("audio: bootloader refused the firmware image (" + std::to_string(up.received) +
                                " bytes received)");
            // Cleared after success and refusal alike, so a new upload starts with an empty header
            // and a count of 0.
            up = FirmwareUpload{};
            return 0;
        }
        // This command queues two replies, the 96-byte block and then the status, and the host has
        // to read both in that order.
        if (cmd == 0) k.audioReplies.push_back({std::vector<uint8_t>(0x60, 0)});  // version string
        k.audioReplies.push_back({audioStatus(tag, published::kBootloaderStatus)});
        return 0;
    }
    // The firmware: fn_alt_motor_command {magic, tag, arg1, cmd, arg2}.
    if (k.chance(k.bus->setup.usb.controlFailPercent)) return LIBUSB_ERROR_IO;
    if (cmd == 0x10) {
        w.event(Event::Led, openIdOf(k), ledFromAlt(arg2));
    } else if (cmd == 0x803b) {
        // The angle arrives in whole degrees as a signed number, so -10 becomes -20 half degrees.
        k.tiltTo(clampTilt(2 * static_cast<int32_t>(arg2)), Clock::now());
    } else if (cmd == 0x8032) {
        const int at = k.tiltAt(Clock::now());
        const auto accel = accelerometerAt(at);
        std::vector<uint8_t> state(guess::kStateReplyBytes, 0);
        // Going through int32_t keeps the sign when a 16-bit reading is widened to four bytes.
        for (size_t i = 0; i < 3; ++i) put32(state, 16 + 4 * i, static_cast<uint32_t>(static_cast<int32_t>(accel[i])));
        // Half degrees become whole ones, rounded towards zero: 21 gives 10 and -21 gives -10.
        put32(state, 28, static_cast<uint32_t>(at / 2));
        k.audioReplies.push_back({state});
    }
    // Commands not handled above are acknowledged too. For 0x8032 this status comes second, after
    // the state block.
    k.audioReplies.push_back({audioStatus(tag, 0)});
    return 0;
}

}  // namespace

int controlTransfer(World& w, std::unique_lock<std::mutex>& lk, libusb_device* dev, uint8_t requestType,
                    uint8_t request, uint16_t value, uint16_t /*index*/, unsigned char* data, uint16_t length) {
    // The copy keeps the Kinect alive while takeTime has the lock released. The device itself must
    // be held by a reference of the caller.
    std::shared_ptr<Kinect> k = dev->kinect;
    if (!dev->attached || !k || !k->alive()) return LIBUSB_ERROR_NO_DEVICE;
    const UsbFaults& faults = k->bus->setup.usb;
    const int delayUs = faults.controlDelayMs * 1000;
    switch (dev->function) {
        case Function::Camera: {
            takeTime(lk, guess::kCameraControlMicroseconds + delayUs);
            if (!dev->attached || !k->alive()) return LIBUSB_ERROR_NO_DEVICE;
            return cameraControl(w, *k, requestType, request, data, length);
        }
        case Function::Motor: {
            takeTime(lk, guess::kMotorControlMicroseconds + delayUs);
            if (!dev->attached || !k->alive()) return LIBUSB_ERROR_NO_DEVICE;
            // Drawn before the request is handled, so a failed transfer changes nothing. The
            // camera branch makes no such draw.
            if (k->chance(faults.controlFailPercent)) return LIBUSB_ERROR_IO;
            return motorControl(w, *k, requestType, request, value, data, length);
        }
        default: return LIBUSB_ERROR_PIPE;
    }
}

int bulkTransfer(World& w, std::unique_lock<std::mutex>& lk, libusb_device* dev, unsigned char endpoint,
                 unsigned char* data, int length, int* transferred, unsigned timeoutMs) {
    if (transferred) *transferred = 0;
    std::shared_ptr<Kinect> k = dev->kinect;
    if (!dev->attached || !k || !k->alive()) return LIBUSB_ERROR_NO_DEVICE;
    if (dev->function != Function::Audio || length < 0 || (length > 0 && !data)) return LIBUSB_ERROR_PIPE;
    // The firmware's motor traffic takes bus time; the bootloader's upload is
    // emulated at full speed.
    if (k->firmware) takeTime(lk, guess::kAudioBulkMicroseconds + k->bus->setup.usb.controlDelayMs * 1000);
    if (!dev->attached || !k->alive()) return LIBUSB_ERROR_NO_DEVICE;
    if (endpoint == 0x01) {
        const int r = audioOut(w, *k, data, length);
        if (r == 0 && transferred) *transferred = length;
        // Wakes a reader in another thread that is waiting below for the reply just queued.
        w.changed.notify_all();
        return r;
    }
    if (endpoint != 0x81) return LIBUSB_ERROR_PIPE;
    // Replies are queued with their commands; an empty queue means the
    // caller asked for one that never comes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == 0 ? 1000 : std::min(timeoutMs, 1000u));
    // The wait releases the lock, so another thread can send the command that is awaited. It also
    // ends when the device leaves the bus, instead of running to the deadline. That is at most one
    // second away: a timeout of 250 ms is kept, while 5000, or 0 for no limit, becomes 1000.
    w.changed.wait_until(lk, deadline, [&] { return !k->audioReplies.empty() || !dev->attached || !k->alive(); });
    // Tested before the queue, so a device that has left reports that even if replies are still
    // waiting.
    if (!dev->attached || !k->alive()) return LIBUSB_ERROR_NO_DEVICE;
    if (k->audioReplies.empty()) return LIBUSB_ERROR_TIMEOUT;
    Kinect::AudioReply reply = std::move(k->audioReplies.front());
    k->audioReplies.pop_front();
    // The reply is already off the queue here, so one that does not fit is not offered again.
    if (static_cast<int>(reply.bytes.size()) > length) return LIBUSB_ERROR_OVERFLOW;
    std::memcpy(data, reply.bytes.data(), reply.bytes.size());
    if (transferred) *transferred = static_cast<int>(reply.bytes.size());
    if (reply.startsFirmware) {
        // Acknowledged: the device resets into its firmware and comes back.
        k->firmware = true;
        // The device stays away until syncBus finds backAt passed. Detaching drops only the
        // Kinect's own reference: a handle the host still holds gets LIBUSB_ERROR_NO_DEVICE from
        // then on and the host has to open the new device.
        k->reenumerating = true;
        k->backAt = Clock::now() + detail::secondsToDuration(guess::kReenumerationSeconds);
        detach(face(), k->audio);
        w.changed.notify_all();
    }
    return 0;
}

}  // namespace kinect_sim::usb
