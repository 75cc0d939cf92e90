// Frame content, shared by both faces: the generated infrared, colour and
// depth patterns and the pen disc.
//
// A 30 Hz stream has to cost next to nothing, so the patterns are built so
// that every row is a window into one precomputed sequence: a frame is 480
// row copies plus the few rows of the pen disc.
#include <algorithm>
#include <cstring>

#include "world.h"

namespace kinect_sim {
namespace {

// irValue(k, x, y) = (x + 3y + 7k) mod 251: never above 250, so never the
// saturated 255 of the pen, and different in every row from one frame to the next.
constexpr int kIrPeriod = 251;
// depthValue(k, x, y) = (x + 21y + 29k) mod 10001: sweeps 0..10000 over a frame.
constexpr int kDepthPeriod = 10001;

int irOffset(uint64_t k, int y) {
    return static_cast<int>((3ull * static_cast<uint64_t>(y) + 7ull * (k % kIrPeriod)) % kIrPeriod);
}
int depthOffset(uint64_t k, int y) {
    return static_cast<int>((21ull * static_cast<uint64_t>(y) + 29ull * (k % kDepthPeriod)) %
                            kDepthPeriod);
}

struct Tables {
    std::vector<unsigned char> ir;      // ir[i] = i mod 251
    std::vector<unsigned char> rgb;     // rgb[3i + c] = ir[i]
    std::vector<unsigned short> depth;  // depth[i] = i mod 10001
    Tables() {
        ir.resize(kWidth + kIrPeriod);
        for (size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<unsigned char>(i % kIrPeriod);
        rgb.resize(ir.size() * 3);
        for (size_t i = 0; i < ir.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = ir[i];
        depth.resize(kWidth + kDepthPeriod);
        for (size_t i = 0; i < depth.size(); ++i)
            depth[i] = static_cast<unsigned short>(i % kDepthPeriod);
    }
};

// Immutable once built; shared by every context and test.
const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

unsigned char irValue(uint64_t k, int x, int y) {
    return tables().ir[static_cast<size_t>(irOffset(k, y) + x)];
}

unsigned short depthValue(uint64_t k, int x, int y) {
    return tables().depth[static_cast<size_t>(depthOffset(k, y) + x)];
}

namespace detail {
namespace {

// The saturated disc, clipped to the 640 x 480 image (never the tail rows).
void drawPen(const PenSample& pen, unsigned char* frame, int channels) {
    if (!pen.on) return;
    const int r = std::max(0, pen.radius);
    for (int dy = -r; dy <= r; ++dy) {
        const int y = pen.y + dy;
        if (y < 0 || y >= kHeight) continue;
        int w = 0;
        while ((w + 1) * (w + 1) + dy * dy <= r * r) ++w;
        const int x0 = std::max(0, pen.x - w);
        const int x1 = std::min(kWidth - 1, pen.x + w);
        if (x0 > x1) continue;
        std::memset(frame + (static_cast<size_t>(y) * kWidth + x0) * channels, 255,
                    static_cast<size_t>(x1 - x0 + 1) * channels);
    }
}

}  // namespace

void writeIrFrame(const World& w, uint64_t k, const PenSample& pen, unsigned char* out) {
    if (!w.fixedIr.empty()) {
        std::memcpy(out, w.fixedIr.data(), w.fixedIr.size());
    } else {
        const Tables& t = tables();
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(out + static_cast<size_t>(y) * kWidth, t.ir.data() + irOffset(k, y), kWidth);
        std::memset(out + static_cast<size_t>(kHeight) * kWidth, irTailValue,
                    static_cast<size_t>(kIrHeight - kHeight) * kWidth);
    }
    drawPen(pen, out, 1);
}

// Colour: the same grey pattern in all three channels.
void writeRgbFrame(const World& w, uint64_t k, const PenSample& pen, unsigned char* out) {
    if (!w.fixedIr.empty()) {
        for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i)
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = w.fixedIr[i];
    } else {
        const Tables& t = tables();
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(out + static_cast<size_t>(y) * kWidth * 3, t.rgb.data() + 3 * irOffset(k, y),
                        static_cast<size_t>(kWidth) * 3);
    }
    drawPen(pen, out, 3);
}

void writeDepthFrame(const World& w, uint64_t k, unsigned short* out) {
    if (!w.fixedDepth.empty()) {
        std::memcpy(out, w.fixedDepth.data(), w.fixedDepth.size() * sizeof(unsigned short));
        return;
    }
    const Tables& t = tables();
    for (int y = 0; y < kHeight; ++y)
        std::memcpy(out + static_cast<size_t>(y) * kWidth, t.depth.data() + depthOffset(k, y),
                    static_cast<size_t>(kWidth) * sizeof(unsigned short));
}

}  // namespace detail
}  // namespace kinect_sim
