// Bit packing of the camera's frames and the millimetre-to-disparity table.
#include "packing.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "guesses.h"
#include "published.h"

namespace kinect_sim::usb {

namespace {

// Stores the top `bytes` bytes of `bits` most significant first.
inline void storeBigEndian(uint64_t bits, int bytes, uint8_t* out) {
    const uint64_t be = __builtin_bswap64(bits << (64 - 8 * bytes));
    std::memcpy(out, &be, static_cast<size_t>(bytes));
}

}  // namespace

// Eight samples (80 bits) per step, with one 8-byte load and two stores: a
// frame is 390,400 bytes, and an instrumented build checks every access.
void packIr10(const uint8_t* ir, size_t pixels, uint8_t* out) {
    constexpr uint64_t low = guess::kIrLowBits;
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8, ir += 8, out += 10) {
        uint64_t in;
        std::memcpy(&in, ir, 8);
        uint64_t first = 0, second = 0;  // 40 bits each, the first sample at the top
        for (int j = 0; j < 4; ++j) {
            first = first << 10 | ((in >> (8 * j)) & 0xff) << 2 | low;
            second = second << 10 | ((in >> (8 * (j + 4))) & 0xff) << 2 | low;
        }
        storeBigEndian(first << 24 | second >> 16, 8, out);
        storeBigEndian(second & 0xffff, 2, out + 8);
    }
    for (; i + 4 <= pixels; i += 4, ir += 4, out += 5) {
        uint64_t group = 0;
        for (int j = 0; j < 4; ++j) group = group << 10 | static_cast<uint64_t>(ir[j]) << 2 | low;
        storeBigEndian(group, 5, out);
    }
}

namespace {

// Eight values of `bits` bits (10 or 11) into `bits` bytes, the first value at
// the top: 4 * bits of them in `head`, the rest in `tail`.
inline void packEight(const uint64_t* v, int bits, uint8_t* out) {
    uint64_t head = 0, tail = 0;
    for (int j = 0; j < 4; ++j) {
        head = head << bits | v[j];
        tail = tail << bits | v[j + 4];
    }
    const int half = 4 * bits;
    storeBigEndian(head << (64 - half) | tail >> (2 * half - 64), 8, out);
    const int rest = 2 * half - 64;
    storeBigEndian(tail & ((uint64_t{1} << rest) - 1), rest / 8, out + 8);
}

}  // namespace

void packDisparity(const uint16_t* raw, size_t pixels, int bits, uint8_t* out) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    for (size_t i = 0; i + 8 <= pixels; i += 8, raw += 8, out += bits) {
        uint64_t in[2];
        std::memcpy(in, raw, 16);
        uint64_t v[8];
        for (int j = 0; j < 8; ++j) v[j] = (in[j / 4] >> (16 * (j % 4))) & mask;
        packEight(v, bits, out);
    }
}

const DepthEncoder& DepthEncoder::instance() {
    static const DepthEncoder encoder;
    return encoder;
}

DepthEncoder::DepthEncoder() {
    constexpr unsigned kMaxMm = 10000;
    // libfreenect's raw-to-millimetre conversion (registration.c), with the
    // parameters this camera reports (dcmos_rcmos_dist plays no part here).
    toMm_.assign(kNoDisparity + 1, 0);
    for (unsigned raw = 0; raw < kNoDisparity; ++raw) {
        const double fixedRefX = (raw - 4.0 * guess::kConstShift) / 4.0 - 0.375;
        const double metric = fixedRefX * static_cast<double>(published::kReferencePixelSize);
        const double ref = static_cast<double>(published::kReferenceDistance);
        const double mm = 10.0 * (metric * ref / (static_cast<double>(published::kDcmosEmitterDist) - metric) + ref);
        // Past the emitter distance the formula runs off; libfreenect's own
        // result there is meaningless, and no distance we send maps there.
        toMm_[raw] = mm >= 0.0 && mm < kMaxMm ? static_cast<uint16_t>(mm) : 0;
    }
    // Below the singular point the conversion rises with the disparity, so
    // one walk along both finds each distance's nearest disparity.
    std::vector<unsigned> valid;
    for (unsigned raw = 0; raw < kNoDisparity; ++raw)
        if (toMm_[raw] != 0 && (valid.empty() || toMm_[raw] >= toMm_[valid.back()])) valid.push_back(raw);
    toRaw_.assign(kMaxMm + 1, kNoDisparity);
    size_t at = 0;
    for (unsigned mm = 1; mm <= kMaxMm && !valid.empty(); ++mm) {
        while (at + 1 < valid.size() && toMm_[valid[at + 1]] <= mm) ++at;
        unsigned best = valid[at];
        if (at + 1 < valid.size() &&
            std::abs(static_cast<int>(toMm_[valid[at + 1]]) - static_cast<int>(mm)) <
                std::abs(static_cast<int>(toMm_[best]) - static_cast<int>(mm)))
            best = valid[at + 1];
        toRaw_[mm] = static_cast<uint16_t>(best);
    }
}

void DepthEncoder::encode(const uint16_t* mm, int bits, uint8_t* out) const {
    const size_t top = toRaw_.size() - 1;
    const int shift = bits == 11 ? 0 : 1;
    for (size_t i = 0; i < kDepthPixels; i += 8, mm += 8, out += bits) {
        uint64_t in[2];
        std::memcpy(in, mm, 16);
        uint64_t v[8];
        for (int j = 0; j < 8; ++j) {
            const size_t d = (in[j / 4] >> (16 * (j % 4))) & 0xffff;
            v[j] = static_cast<uint64_t>(toRaw_[d < top ? d : top] >> shift);
        }
        packEight(v, bits, out);
    }
}

}  // namespace kinect_sim::usb
