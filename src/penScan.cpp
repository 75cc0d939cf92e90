#include "penScan.h"

#include <cstdint>
#include <cstring>
#include <vector>

// The scan is the per-frame hot path. It works on vectors written with the
// compiler's generic vector types (GCC and Clang), as templates on the vector
// width W in bytes: 16 bytes for the target's baseline (SSE2 on x86-64, NEON
// on arm64, plain scalar code elsewhere), and on x86-64 also 32 bytes in a
// function built for AVX2, run when the processor has it. Unlike loops left
// to the auto-vectoriser they stay vectorised at every optimisation level. A
// frame stays in the caches, where a 16-byte pass runs well below what a
// 32-byte copy moves.
//
// Unsigned bytes are compared as signed ones after flipping the top bit
// (v > t  <=>  (v ^ 0x80) > (t ^ 0x80) as signed char), which is a single
// compare on every vector unit; written as an unsigned compare the compiler
// needs three operations.

namespace {

template <size_t W>
struct Vec {
    typedef signed char Bytes __attribute__((vector_size(W)));
    typedef unsigned char UBytes __attribute__((vector_size(W)));
};

// The helpers take and return vectors wider than the baseline's registers;
// they are always inlined, so no call passes one (the compilers' ABI note
// would say so for every such helper otherwise: each target that builds this file
// builds it with -Wno-psabi).
#define SCAN_INLINE [[gnu::always_inline]] inline

// Bytes searched between two "is the spot here?" tests, whatever the width.
// Large enough that the test costs little against the thresholding, small
// enough that finding the exact pixel inside a hit block costs nothing.
constexpr size_t kSearchBlock = 1024;

inline signed char flipped(unsigned char v) { return static_cast<signed char>(v ^ 0x80); }

inline unsigned char maskOf(unsigned char v, signed char tf) { return flipped(v) > tf ? 0xFF : 0x00; }

// memcpy keeps the loads and stores free of alignment and aliasing assumptions;
// compilers turn it into one unaligned vector move.
template <class V>
SCAN_INLINE V load(const unsigned char* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
SCAN_INLINE void store(unsigned char* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Thresholds one lane in place.
template <size_t W>
SCAN_INLINE void thresholdLane(unsigned char* q, typename Vec<W>::Bytes tf) {
    using Bytes = typename Vec<W>::Bytes;
    store(q, (load<Bytes>(q) ^ static_cast<signed char>(0x80)) > tf);
}

// Thresholds one lane in place and folds its original values into a running
// maximum: a block holds a spot exactly when its maximum is above the threshold.
template <size_t W>
SCAN_INLINE void thresholdLaneTrackMax(unsigned char* q, typename Vec<W>::Bytes tf, typename Vec<W>::UBytes& maxima) {
    using Bytes = typename Vec<W>::Bytes;
    using UBytes = typename Vec<W>::UBytes;
    const Bytes v = load<Bytes>(q);
    const UBytes u = reinterpret_cast<const UBytes&>(v);
    maxima = maxima > u ? maxima : u;
    store(q, (v ^ static_cast<signed char>(0x80)) > tf);
}

// Thresholds one search block; true when it held a pixel above the threshold.
template <size_t W>
SCAN_INLINE bool thresholdBlockFindsSpot(unsigned char* p, typename Vec<W>::Bytes tf) {
    using Bytes = typename Vec<W>::Bytes;
    typename Vec<W>::UBytes maxima = {};
    static_assert(kSearchBlock % (4 * W) == 0, "a search block is whole unrolled steps");
    for (size_t c = 0; c < kSearchBlock; c += 4 * W) {
        thresholdLaneTrackMax<W>(p + c, tf, maxima);
        thresholdLaneTrackMax<W>(p + c + W, tf, maxima);
        thresholdLaneTrackMax<W>(p + c + 2 * W, tf, maxima);
        thresholdLaneTrackMax<W>(p + c + 3 * W, tf, maxima);
    }
    const Bytes hit = (reinterpret_cast<const Bytes&>(maxima) ^ static_cast<signed char>(0x80)) > tf;
    uint64_t words[W / sizeof(uint64_t)];
    std::memcpy(words, &hit, sizeof words);
    uint64_t any = 0;
    for (uint64_t w : words) any |= w;
    return any != 0;
}

// Thresholds [p, p + n) with no search: everything after the spot.
template <size_t W>
SCAN_INLINE void thresholdRun(unsigned char* p, size_t n, typename Vec<W>::Bytes tfv, signed char tf) {
    size_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        thresholdLane<W>(p + i, tfv);
        thresholdLane<W>(p + i + W, tfv);
        thresholdLane<W>(p + i + 2 * W, tfv);
        thresholdLane<W>(p + i + 3 * W, tfv);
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

template <size_t W>
SCAN_INLINE PenSpot scanWith(unsigned char* pixels, int width, int height, int threshold) {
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
    const typename Vec<W>::Bytes tfv = tf - typename Vec<W>::Bytes{};  // every lane tf

    // Rows are back to back, so row-major order is buffer order and the spot is
    // the first 255 of the mask: search block by block until one holds it.
    size_t i = 0;
    for (; i + kSearchBlock <= n; i += kSearchBlock) {
        if (thresholdBlockFindsSpot<W>(pixels + i, tfv)) {
            const size_t hit = i + firstSet(pixels + i, kSearchBlock);
            thresholdRun<W>(pixels + i + kSearchBlock, n - i - kSearchBlock, tfv, tf);
            return spotAt(hit, width);
        }
    }
    // Less than one block left and no spot yet.
    thresholdRun<W>(pixels + i, n - i, tfv, tf);
    const size_t hit = i + firstSet(pixels + i, n - i);
    return hit < n ? spotAt(hit, width) : PenSpot{};
}

#undef SCAN_INLINE

PenSpot scanBaseline(unsigned char* pixels, int width, int height, int threshold) {
    return scanWith<16>(pixels, width, height, threshold);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] PenSpot scanAvx2(unsigned char* pixels, int width, int height, int threshold) {
    return scanWith<32>(pixels, width, height, threshold);
}
#endif

bool always() { return true; }
#if defined(__x86_64__)
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }
#endif

// Every variant built for this target, narrowest first, with the test of
// whether this processor runs it.
const struct {
    PenScanVariant variant;
    bool (*runs)();
} kBuilt[] = {
    {{"baseline", scanBaseline}, always},
#if defined(__x86_64__)
    {{"avx2", scanAvx2}, hasAvx2},
#endif
};

PenScan widestRunnable() {
    PenScan widest = nullptr;
    for (const auto& built : kBuilt)
        if (built.runs()) widest = built.variant.scan;
    return widest;
}

}  // namespace

std::vector<PenScanVariant> penScanVariants() {
    std::vector<PenScanVariant> runnable;
    for (const auto& built : kBuilt)
        if (built.runs()) runnable.push_back(built.variant);
    return runnable;
}

PenSpot scanPenSpot(unsigned char* pixels, int width, int height, int threshold) {
    static const PenScan widest = widestRunnable();
    return widest(pixels, width, height, threshold);
}
