// Bit packing of the camera's frames and the millimetre-to-disparity table.
#include "packing.h"

#include <cmath>
#include <cstdlib>

#include "guesses.h"

namespace kinect_sim::usb {

void packIr10(const uint8_t* ir, size_t pixels, uint8_t* out) {
    constexpr unsigned low = guess::kIrLowBits;
    for (size_t i = 0; i + 4 <= pixels; i += 4, ir += 4, out += 5) {
        const unsigned s0 = ir[0] << 2 | low, s1 = ir[1] << 2 | low, s2 = ir[2] << 2 | low,
                       s3 = ir[3] << 2 | low;
        out[0] = static_cast<uint8_t>(s0 >> 2);
        out[1] = static_cast<uint8_t>(s0 << 6 | s1 >> 4);
        out[2] = static_cast<uint8_t>(s1 << 4 | s2 >> 6);
        out[3] = static_cast<uint8_t>(s2 << 2 | s3 >> 8);
        out[4] = static_cast<uint8_t>(s3);
    }
}

void packDisparity(const uint16_t* raw, size_t pixels, int bits, uint8_t* out) {
    if (bits == 11) {
        // Eight 11-bit values in eleven bytes, the inverse of libfreenect's unpacker.
        for (size_t i = 0; i + 8 <= pixels; i += 8, raw += 8, out += 11) {
            const unsigned p0 = raw[0], p1 = raw[1], p2 = raw[2], p3 = raw[3], p4 = raw[4], p5 = raw[5],
                           p6 = raw[6], p7 = raw[7];
            out[0] = static_cast<uint8_t>(p0 >> 3);
            out[1] = static_cast<uint8_t>(p0 << 5 | p1 >> 6);
            out[2] = static_cast<uint8_t>(p1 << 2 | p2 >> 9);
            out[3] = static_cast<uint8_t>(p2 >> 1);
            out[4] = static_cast<uint8_t>(p2 << 7 | p3 >> 4);
            out[5] = static_cast<uint8_t>(p3 << 4 | p4 >> 7);
            out[6] = static_cast<uint8_t>(p4 << 1 | p5 >> 10);
            out[7] = static_cast<uint8_t>(p5 >> 2);
            out[8] = static_cast<uint8_t>(p5 << 6 | p6 >> 5);
            out[9] = static_cast<uint8_t>(p6 << 3 | p7 >> 8);
            out[10] = static_cast<uint8_t>(p7);
        }
        return;
    }
    // 10 bits: four values in five bytes.
    for (size_t i = 0; i + 4 <= pixels; i += 4, raw += 4, out += 5) {
        const unsigned s0 = raw[0], s1 = raw[1], s2 = raw[2], s3 = raw[3];
        out[0] = static_cast<uint8_t>(s0 >> 2);
        out[1] = static_cast<uint8_t>(s0 << 6 | s1 >> 4);
        out[2] = static_cast<uint8_t>(s1 << 4 | s2 >> 6);
        out[3] = static_cast<uint8_t>(s2 << 2 | s3 >> 8);
        out[4] = static_cast<uint8_t>(s3);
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
        const double metric = fixedRefX * static_cast<double>(guess::kReferencePixelSize);
        const double ref = static_cast<double>(guess::kReferenceDistance);
        const double mm = 10.0 * (metric * ref / (static_cast<double>(guess::kDcmosEmitterDist) - metric) + ref);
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

void DepthEncoder::encode(const uint16_t* mm, int bits, uint8_t* out, std::vector<uint16_t>& scratch) const {
    scratch.resize(kDepthPixels);
    const size_t top = toRaw_.size() - 1;
    for (size_t i = 0; i < kDepthPixels; ++i) {
        const uint16_t raw = toRaw_[mm[i] < top ? mm[i] : top];
        scratch[i] = bits == 11 ? raw : static_cast<uint16_t>(raw >> 1);
    }
    packDisparity(scratch.data(), kDepthPixels, bits, out);
}

}  // namespace kinect_sim::usb
