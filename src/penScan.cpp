#include "penScan.h"

#include <cstdint>
#include <cstring>

// The scan is the per-frame hot path. It works on 16-byte vectors written with
// the compiler's generic vector types (GCC and Clang): they lower to the
// baseline instruction set of the target (SSE2 on x86-64, NEON on arm64, plain
// scalar code elsewhere) without intrinsics, and unlike loops left to the
// auto-vectoriser they stay vectorised at every optimisation level.
//
// Unsigned bytes are compared as signed ones after flipping the top bit
// (v > t  <=>  (v ^ 0x80) > (t ^ 0x80) as signed char), which is a single
// compare on every vector unit; written as an unsigned compare the compiler
// needs three operations.

namespace {

typedef signed char Bytes16 __attribute__((vector_size(16)));
typedef unsigned char UBytes16 __attribute__((vector_size(16)));

constexpr size_t kLane = sizeof(Bytes16);  // bytes per vector operation
constexpr size_t kChunk = 4 * kLane;       // bytes per unrolled loop step
// Bytes searched between two "is the spot here?" tests. Large enough that the
// test costs little against the thresholding, small enough that finding the
// exact pixel inside a hit block costs nothing.
constexpr size_t kSearchBlock = 16 * kChunk;

inline signed char flipped(unsigned char v) { return static_cast<signed char>(v ^ 0x80); }

inline unsigned char maskOf(unsigned char v, signed char tf) { return flipped(v) > tf ? 0xFF : 0x00; }

// memcpy keeps the loads and stores free of alignment and aliasing assumptions;
// compilers turn it into one unaligned vector move.
inline Bytes16 load(const unsigned char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(unsigned char* p, Bytes16 v) { std::memcpy(p, &v, sizeof v); }

// Thresholds one lane in place.
inline void thresholdLane(unsigned char* q, Bytes16 tf) { store(q, (load(q) ^ static_cast<signed char>(0x80)) > tf); }

// Thresholds one lane in place and folds its original values into a running
// maximum: a block holds a spot exactly when its maximum is above the threshold.
inline void thresholdLaneTrackMax(unsigned char* q, Bytes16 tf, UBytes16& maxima) {
    const Bytes16 v = load(q);
    const UBytes16 u = reinterpret_cast<const UBytes16&>(v);
    maxima = maxima > u ? maxima : u;
    store(q, (v ^ static_cast<signed char>(0x80)) > tf);
}

// Thresholds one search block; true when it held a pixel above the threshold.
inline bool thresholdBlockFindsSpot(unsigned char* p, Bytes16 tf) {
    UBytes16 maxima = {};
    for (size_t c = 0; c < kSearchBlock; c += kChunk) {
        thresholdLaneTrackMax(p + c, tf, maxima);
        thresholdLaneTrackMax(p + c + kLane, tf, maxima);
        thresholdLaneTrackMax(p + c + 2 * kLane, tf, maxima);
        thresholdLaneTrackMax(p + c + 3 * kLane, tf, maxima);
    }
    const Bytes16 hit = (reinterpret_cast<const Bytes16&>(maxima) ^ static_cast<signed char>(0x80)) > tf;
    uint64_t lo, hi;
    std::memcpy(&lo, &hit, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const unsigned char*>(&hit) + sizeof lo, sizeof hi);
    return (lo | hi) != 0;
}

// Thresholds [p, p + n) with no search: everything after the spot.
inline void thresholdRun(unsigned char* p, size_t n, Bytes16 tfv, signed char tf) {
    size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        thresholdLane(p + i, tfv);
        thresholdLane(p + i + kLane, tfv);
        thresholdLane(p + i + 2 * kLane, tfv);
        thresholdLane(p + i + 3 * kLane, tfv);
    }
    for (; i < n; ++i) p[i] = maskOf(p[i], tf);
}

// Index of the first non-zero byte of an already thresholded run, n if none.
inline size_t firstSet(const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (word) break;
    }
    for (; i < n; ++i)
        if (p[i]) return i;
    return n;
}

PenSpot spotAt(size_t index, int width) {
    PenSpot spot;
    spot.found = true;
    spot.x = static_cast<int>(index % static_cast<size_t>(width));
    spot.y = static_cast<int>(index / static_cast<size_t>(width));
    return spot;
}

}  // namespace

PenSpot scanPenSpot(unsigned char* pixels, int width, int height, int threshold) {
    if (width < 1 || height < 1) return {};
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);

    // A byte is 0..255: below 0 every pixel passes, from 255 on none does.
    if (threshold < 0) {
        std::memset(pixels, 0xFF, n);
        return spotAt(0, width);
    }
    if (threshold >= 255) {
        std::memset(pixels, 0x00, n);
        return {};
    }
    const signed char tf = flipped(static_cast<unsigned char>(threshold));
    const Bytes16 tfv = tf - Bytes16{};  // every lane tf

    // Rows are back to back, so row-major order is buffer order and the spot is
    // the first 255 of the mask: search block by block until one holds it.
    size_t i = 0;
    for (; i + kSearchBlock <= n; i += kSearchBlock) {
        if (thresholdBlockFindsSpot(pixels + i, tfv)) {
            const size_t hit = i + firstSet(pixels + i, kSearchBlock);
            thresholdRun(pixels + i + kSearchBlock, n - i - kSearchBlock, tfv, tf);
            return spotAt(hit, width);
        }
    }
    // Less than one block left and no spot yet.
    thresholdRun(pixels + i, n - i, tfv, tf);
    const size_t hit = i + firstSet(pixels + i, n - i);
    return hit < n ? spotAt(hit, width) : PenSpot{};
}
