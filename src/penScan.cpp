#include "penScan.h"

#include <cstdint>
#include <cstring>

// The scan is the per-frame hot path. It is written so that the compiler's
// auto-vectoriser (GCC and Clang at -O2, baseline instruction set) turns every
// fixed-length inner loop into one 16-byte vector operation: no intrinsics.
//
// Unsigned bytes are compared as signed ones after flipping the top bit
// (v > t  <=>  (v ^ 0x80) > (t ^ 0x80) as signed char), which is a single
// compare on every vector unit; written as an unsigned compare the compiler
// needs three operations.

namespace {

constexpr size_t kLane = 16;        // bytes per vector operation
constexpr size_t kChunk = 4 * kLane;  // bytes per unrolled loop step
// Bytes searched between two "is the spot here?" tests. Large enough that the
// test costs little against the thresholding, small enough that finding the
// exact pixel inside a hit block costs nothing.
constexpr size_t kSearchBlock = 16 * kChunk;

inline signed char flipped(unsigned char v) { return static_cast<signed char>(v ^ 0x80); }

inline unsigned char maskOf(unsigned char v, signed char tf) { return flipped(v) > tf ? 0xFF : 0x00; }

// Thresholds one lane and folds its mask into a running per-byte maximum, which
// stays zero until a pixel passes. (An OR would say the same, but the
// compiler turns an OR of compare results into a select; max is one operation.)
inline void thresholdLaneTrackMax(unsigned char* q, signed char tf, unsigned char* maxima) {
    for (size_t k = 0; k < kLane; ++k) {
        const unsigned char m = maskOf(q[k], tf);
        q[k] = m;
        maxima[k] = maxima[k] > m ? maxima[k] : m;
    }
}

inline void thresholdLane(unsigned char* q, signed char tf) {
    for (size_t k = 0; k < kLane; ++k) q[k] = maskOf(q[k], tf);
}

// Thresholds one search block; true when it held a pixel above the threshold.
inline bool thresholdBlockFindsSpot(unsigned char* p, signed char tf) {
    unsigned char maxima[kLane] = {};
    for (size_t c = 0; c < kSearchBlock; c += kChunk) {
        thresholdLaneTrackMax(p + c, tf, maxima);
        thresholdLaneTrackMax(p + c + kLane, tf, maxima);
        thresholdLaneTrackMax(p + c + 2 * kLane, tf, maxima);
        thresholdLaneTrackMax(p + c + 3 * kLane, tf, maxima);
    }
    uint64_t lo, hi;
    std::memcpy(&lo, maxima, sizeof lo);
    std::memcpy(&hi, maxima + sizeof lo, sizeof hi);
    return (lo | hi) != 0;
}

// Thresholds [p, p + n) with no search: everything after the spot.
inline void thresholdRun(unsigned char* p, size_t n, signed char tf) {
    size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        thresholdLane(p + i, tf);
        thresholdLane(p + i + kLane, tf);
        thresholdLane(p + i + 2 * kLane, tf);
        thresholdLane(p + i + 3 * kLane, tf);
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

    // Rows are back to back, so row-major order is buffer order and the spot is
    // the first 255 of the mask: search block by block until one holds it.
    size_t i = 0;
    for (; i + kSearchBlock <= n; i += kSearchBlock) {
        if (thresholdBlockFindsSpot(pixels + i, tf)) {
            const size_t hit = i + firstSet(pixels + i, kSearchBlock);
            thresholdRun(pixels + i + kSearchBlock, n - i - kSearchBlock, tf);
            return spotAt(hit, width);
        }
    }
    // Less than one block left and no spot yet.
    thresholdRun(pixels + i, n - i, tf);
    const size_t hit = i + firstSet(pixels + i, n - i);
    return hit < n ? spotAt(hit, width) : PenSpot{};
}
