// The camera's isochronous streams: one packet per microframe on the
// camera's own clock, frames made on demand or at the world's rate, packed as
// libfreenect unpacks them, and the packet faults of the scenario.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "face.h"
#include "guesses.h"
#include "published.h"

namespace kinect_sim::usb {

namespace {

// What a packet hit by an invalid-magic burst starts with.
constexpr uint8_t kBadMagic[2] = {0x00, 0x00};

double periodMicroframes(const World& w) { return kMicroframesPerSecond / w.hz; }

// Camera registers that flip an image left to right.
constexpr uint16_t kDepthMirror = 0x17;
constexpr uint16_t kColourMirror = 0x47;
constexpr uint16_t kInfraredMirror = 0x48;
// The Kinect for Windows' near mode: 0 here moves the nearest reading in.
constexpr uint16_t kNearLimit = 0x2ef;

uint16_t registerOf(const Kinect& k, uint16_t reg) {
    const auto it = k.registers.find(reg);
    return it == k.registers.end() ? uint16_t{0} : it->second;
}

template <typename T>
void mirrorRows(T* image, size_t rows) {
    for (size_t y = 0; y < rows; ++y) std::reverse(image + y * kFrameWidth, image + (y + 1) * kFrameWidth);
}

}  // namespace

IsoStream::IsoStream(bool isVideo)
    : video(isVideo),
      flagBase(isVideo ? 0x80 : 0x70),
      maxPacket(isoPacketBytes(published::kIsoWMaxPacketSize)),
      dataBytes((isVideo ? kVideoPacketBytes : kDepthPacketBytes) - kPacketHeaderBytes) {}

uint64_t IsoStream::microframeAt(Clock::time_point t) const {
    const uint64_t bus = face().microframeAt(t);
    return bus > lag ? bus - lag : 0;
}

void IsoStream::queue(World& w, Clock::time_point now, uint64_t queued, int count, uint64_t& first,
                      Clock::time_point& due) {
    first = std::max(microframeAt(now) + 1, queued);
    // Nothing queued for the microframes since the last transfer: on the
    // host's clock the camera waited for this one.
    if (w.usbClock == UsbClock::Host && queuedEnd > 0 && queuedEnd < first) {
        lag += first - queuedEnd;
        first = queuedEnd;
    }
    queuedEnd = first + static_cast<uint64_t>(count);
    due = face().timeOf(queuedEnd + lag);
}

void IsoStream::start(Kind k, uint64_t now) {
    kind = k;
    switch (k) {
        case Kind::Ir10: frameBytes = kIrRawBytes; break;
        case Kind::Bayer: frameBytes = kBayerBytes; break;
        case Kind::Depth11: frameBytes = kDepth11Bytes; break;
        case Kind::Depth10: frameBytes = kDepth10Bytes; break;
        case Kind::Off: frameBytes = 0; break;
    }
    packets = static_cast<int>((frameBytes + static_cast<size_t>(dataBytes) - 1) / static_cast<size_t>(dataBytes));
    inFrame = false;
    packet = 0;
    badMagicLeft = 0;
    onSince = now;
    ++starts;
    timing = ~uint64_t{0};  // the first frame comes one period after the start
    nextFrameAt = static_cast<double>(now);
}

void IsoStream::stop() {
    kind = Kind::Off;
    inFrame = false;
}

uint64_t IsoStream::nextStart(Kinect& k, World& w, uint64_t from) {
    if (kind == Kind::Off || k.bus->setup.silent) return kNever;
    from = std::max(from, onSince);
    const detail::StreamState& s = video ? k.bus->video : k.bus->depth;
    uint64_t at = kNever;
    // A frame asked for with deliver() starts in the next microframe, as a
    // transfer submitted then covers microframes from the next one on.
    if (s.pending > 0) at = std::max(from, microframeAt(s.queuedAt) + 1);
    if (w.timed) {
        if (timing != w.timingChanges) {
            // A new rate, or a new stream: the next frame a period from then.
            const double since = timing == ~uint64_t{0} ? nextFrameAt
                                                        : static_cast<double>(microframeAt(w.timingSince));
            timing = w.timingChanges;
            nextFrameAt = std::max(static_cast<double>(from), since) + periodMicroframes(w);
        }
        at = std::min(at, std::max(from, static_cast<uint64_t>(std::ceil(nextFrameAt))));
    }
    return at;
}

void IsoStream::beginFrame(Kinect& k, World& w, uint64_t m) {
    detail::StreamState& s = video ? k.bus->video : k.bus->depth;
    inFrame = true;
    packet = 0;
    frameStart = m;
    frameK = ++s.k;
    contentReady = false;
    if (video) pen = w.penAt(face().timeOf(m));  // the camera's time: on the host's clock it lags
    if (s.pending > 0 && m > microframeAt(s.queuedAt)) {
        --s.pending;
    } else {
        nextFrameAt += periodMicroframes(w);
        if (nextFrameAt <= static_cast<double>(m)) nextFrameAt = static_cast<double>(m) + periodMicroframes(w);
    }
}

void IsoStream::makeContent(Kinect& k, World& w) {
    switch (kind) {
        case Kind::Ir10:
        case Kind::Bayer:
            ir.resize(kIrPixels);
            detail::writeIrFrame(w, frameK, pen, ir.data());
            if (registerOf(k, kind == Kind::Ir10 ? kInfraredMirror : kColourMirror) != 0)
                mirrorRows(ir.data(), kind == Kind::Ir10 ? kIrRows : kDepthRows);
            if (kind == Kind::Ir10) {
                raw.resize(kIrRawBytes);
                packIr10(ir.data(), kIrPixels, raw.data());
            } else {
                raw.assign(ir.begin(), ir.begin() + static_cast<long>(kBayerBytes));
            }
            break;
        case Kind::Depth11:
        case Kind::Depth10:
            mm.resize(kDepthPixels);
            detail::writeDepthFrame(w, frameK, mm.data());
            if (k.traits.nearMode) {
                const bool nearMode = k.registers.count(kNearLimit) && k.registers.at(kNearLimit) == 0;
                const unsigned nearest = nearMode ? published::kNearModeNearestMm : published::kDefaultNearestMm;
                for (uint16_t& d : mm)
                    if (d < nearest) d = 0;  // too near: no reading
            }
            if (registerOf(k, kDepthMirror) != 0) mirrorRows(mm.data(), kDepthRows);
            raw.resize(kind == Kind::Depth11 ? kDepth11Bytes : kDepth10Bytes);
            DepthEncoder::instance().encode(mm.data(), kind == Kind::Depth11 ? 11 : 10, raw.data());
            break;
        case Kind::Off: break;
    }
    contentReady = true;
}

int IsoStream::produce(Kinect& k, World& w, uint64_t m, uint8_t* out, int cap, bool& ended) {
    if (k.bus->setup.replay) return replayPacket(k, *this, m, out, cap, ended);
    ended = false;
    if (!inFrame) {
        if (nextStart(k, w, m) > m) return guess::kIdlePacketBytes;
        beginFrame(k, w, m);
    }
    const int index = packet++;
    const bool last = index == packets - 1;
    const int bytes = last ? static_cast<int>(frameBytes - static_cast<size_t>(index) * static_cast<size_t>(dataBytes))
                           : dataBytes;
    const uint8_t sequence = seq++;
    if (last) inFrame = false;
    ended = last;

    static const UsbFaults kNoFaults;
    const UsbFaults& setUp = k.bus->setup.usb;
    const UsbFaults& faults = setUp.packetFaultsAfterGates && !w.allGatesPassed() ? kNoFaults : setUp;
    if (k.chance(faults.lostPercent)) return -1;
    if (!contentReady) makeContent(k, w);
    uint8_t flag = static_cast<uint8_t>(flagBase | (index == 0 ? 1 : last ? 5 : 2));
    bool badMagic = badMagicLeft > 0;
    if (!badMagic && k.chance(faults.badMagicPercent)) {
        badMagic = true;
        badMagicLeft = faults.badMagicBurst;
    }
    if (badMagic) --badMagicLeft;
    if (index > 0 && !last && k.chance(faults.badFlagPercent)) flag = static_cast<uint8_t>(flagBase | 5);
    int length = k.chance(faults.shortPercent) ? bytes / 2 : bytes;
    if (!video && !last && k.chance(faults.oversizeDepthPercent)) length = published::kOversizeDepthDataBytes;
    length = std::max(0, std::min(length, cap - kPacketHeaderBytes));
    if (cap < kPacketHeaderBytes) return 0;

    const auto timestamp = static_cast<uint32_t>(frameStart * (published::kTimestampHz / kMicroframesPerSecond));
    out[0] = badMagic ? kBadMagic[0] : 'R';
    out[1] = badMagic ? kBadMagic[1] : 'B';
    out[2] = 0;
    out[3] = flag;
    out[4] = 0;
    out[5] = sequence;
    out[6] = 0;
    out[7] = 0;
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
    // An oversize packet runs on into the next one's data (past the frame's
    // end, zeros).
    const size_t from = static_cast<size_t>(index) * static_cast<size_t>(dataBytes);
    const size_t copied = std::min(static_cast<size_t>(length), raw.size() - from);
    std::memcpy(out + kPacketHeaderBytes, raw.data() + from, copied);
    std::memset(out + kPacketHeaderBytes + copied, 0, static_cast<size_t>(length) - copied);
    const int total = kPacketHeaderBytes + length;
    if (!video && total > published::kTransactionBytes && k.chance(faults.misalignedDepthPercent)) {
        // The host missed the microframe's first transaction: what reaches
        // it starts one transaction's bytes into the packet.
        std::memmove(out, out + published::kTransactionBytes, static_cast<size_t>(total - published::kTransactionBytes));
        return total - published::kTransactionBytes;
    }
    return total;
}

void IsoStream::skipTo(Kinect& k, World& w, uint64_t target) {
    // Frames asked for on demand (a test's deliver()) wait for the host: the
    // camera sends their packets into the transfers it finds and loses none
    // for want of one. On its own clock (timed delivery, as a real camera)
    // it goes on sending, and a host that falls behind loses packets. A
    // replay's packets are found by their microframe: nothing to produce.
    if (!w.timed || k.bus->setup.replay) {
        next = std::max(next, target);
        return;
    }
    while (next < target) {
        if (!inFrame) {
            // Jump the idle stretch up to the next frame's start.
            const uint64_t startAt = nextStart(k, w, next);
            if (startAt >= target) {
                next = target;
                return;
            }
            next = startAt;
            beginFrame(k, w, next);
        }
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(packets - packet), target - next);
        seq = static_cast<uint8_t>(seq + n);
        packet += static_cast<int>(n);
        next += n;
        if (packet >= packets) inFrame = false;
    }
}

void IsoStream::fill(Kinect& k, World& w, libusb_transfer* t, uint64_t first, std::vector<SentFrame>& sent) {
    skipTo(k, w, first);
    next = std::max(next, first);
    uint8_t* out = t->buffer;
    for (int i = 0; i < t->num_iso_packets; ++i) {
        libusb_iso_packet_descriptor& d = t->iso_packet_desc[i];
        bool ended = false;
        const int n = produce(k, w, next++, out, static_cast<int>(d.length), ended);
        d.actual_length = n < 0 ? 0 : static_cast<unsigned>(n);
        d.status = n < 0 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
        if (ended && n >= 0) sent.push_back({video, pen});
        out += d.length;
    }
}

}  // namespace kinect_sim::usb
