#include "depth_conversion.h"

#include <cstring>
#include <utility>

// One source for every instruction set: the conversion is written once on the
// compiler's generic vector types (GCC and Clang), as a template on the vector
// width W in bytes, and compiled once per width: 16 bytes for the target's
// baseline (SSE2 on x86-64, NEON on arm64), and on x86-64 also 32 bytes for
// AVX2 and 64 bytes for AVX-512, each in a function built for that
// instruction set and called only when the processor has it. Every operation
// is on whole registers of width W: GCC turns wider generic vectors into
// scalar code for selects and shuffles.
//
// The grey byte without the table: the table's entry for d in 1..10000 mm is
// ofMap(d, near, far, 255, 0, clamped), truncated, and with x = far - d
// limited to [0, far - near] that is x * (255 / (far - near)) in single
// precision, truncated: exactly, for this range as for most others (the tests
// compare every 16-bit input with the table, so a range where it is not shows
// there). 0 (no reading) is grey 0, like every depth from far on.

namespace ofxKinectDetail {
namespace {

static_assert(0 < kGrayNearMm && kGrayNearMm < kGrayFarMm && kGrayFarMm <= kMaxDepthMm,
              "the grey range lies within the table");

constexpr short kRangeMm = static_cast<short>(kGrayFarMm - kGrayNearMm);
constexpr float kGrayPerMm = 255.0f / static_cast<float>(kGrayFarMm - kGrayNearMm);

template <size_t W>
struct Vec {
    typedef unsigned short U16 __attribute__((vector_size(W)));
    typedef unsigned short U16Half __attribute__((vector_size(W / 2)));
    typedef short S16 __attribute__((vector_size(W)));
    typedef unsigned U32 __attribute__((vector_size(W)));
    typedef int I32 __attribute__((vector_size(W)));
    typedef float F32 __attribute__((vector_size(W)));
    typedef unsigned char U8 __attribute__((vector_size(W)));
};

// The helpers take and return vectors wider than the baseline's registers;
// they are always inlined, so no call passes one (the file is built with
// -Wno-psabi, which says so for every such helper otherwise).
#define DEPTH_INLINE [[gnu::always_inline]] inline

template <class V>
constexpr size_t kLanes = sizeof(V) / sizeof(V{}[0]);

template <class V>
DEPTH_INLINE V load(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
DEPTH_INLINE void store(void* p, V v) {
    std::memcpy(p, &v, sizeof v);
}
// The same bits as another vector type of the same size.
template <class To, class From>
DEPTH_INLINE To bits(From v) {
    static_assert(sizeof(To) == sizeof(From));
    To t;
    std::memcpy(&t, &v, sizeof t);
    return t;
}

// Lanes 0, 2, 4, ... of a, then those of b.
template <class V, size_t... k>
DEPTH_INLINE V evenLanes(V a, V b, std::index_sequence<k...>) {
    return __builtin_shufflevector(a, b, (2 * k)...);
}
template <class V>
DEPTH_INLINE V evenLanes(V a, V b) {
    return evenLanes(a, b, std::make_index_sequence<kLanes<V>>());
}

// Each lane of h followed by a zero lane: a vector of twice the size.
template <class H, size_t... k>
DEPTH_INLINE auto zeroExtended(H h, std::index_sequence<k...>) {
    return __builtin_shufflevector(h, H{}, (k % 2 ? kLanes<H> + k / 2 : k / 2)...);
}
template <class H>
DEPTH_INLINE auto zeroExtended(H h) {
    return zeroExtended(h, std::make_index_sequence<2 * kLanes<H>>());
}

// W pixels from [i, i + W).
template <size_t W>
DEPTH_INLINE void convertBlock(const unsigned short* depth, float* distance, unsigned char* gray) {
    using V = Vec<W>;
    using U16 = typename V::U16;
    using S16 = typename V::S16;
    using U32 = typename V::U32;
    using I32 = typename V::I32;
    using F32 = typename V::F32;
    constexpr size_t kQuarter = W / 4;  // pixels per float register

    for (size_t q = 0; q < 4; ++q) {
        const auto wide = zeroExtended(load<typename V::U16Half>(depth + q * kQuarter));
        store(distance + q * kQuarter, __builtin_convertvector(bits<I32>(wide), F32));
    }

    // Two registers of 16-bit x, each split into its even and odd pixels as
    // 32-bit lanes for the float step and joined again after it: shifts and
    // masks within lanes, no shuffle.
    U32 gray16[2];
    for (size_t h = 0; h < 2; ++h) {
        const U16 d = load<U16>(depth + h * (W / 2));
        // x = min(far - d, far - near), and 0 for d >= far and for d = 0, with
        // signed 16-bit min and max only: d + 0x7FFF is d - 1 (0 wrapping to
        // the top, past every limit) offset by 0x8000, which orders unsigned
        // values as signed ones.
        constexpr short kTop = static_cast<short>(kGrayFarMm - 1 - 0x8000);
        constexpr short kBottom = static_cast<short>(kTop - kRangeMm);
        const S16 s = bits<S16>(U16(d + 0x7FFF));
        S16 m = s < kTop ? s : kTop;
        m = m < kBottom ? kBottom : m;  // this way round GCC keeps it a max, not a select
        const S16 x = kTop - m;
        const U32 x32 = bits<U32>(x);
        const I32 even = __builtin_convertvector(
            __builtin_convertvector(bits<I32>(x32 & 0xFFFFu), F32) * kGrayPerMm, I32);
        const I32 odd = __builtin_convertvector(
            __builtin_convertvector(bits<I32>(x32 >> 16), F32) * kGrayPerMm, I32);
        gray16[h] = bits<U32>(even) | (bits<U32>(odd) << 16);
    }
    using U8 = typename V::U8;
    store(gray, evenLanes(bits<U8>(gray16[0]), bits<U8>(gray16[1])));
}

template <size_t W>
DEPTH_INLINE void convertAll(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    size_t i = 0;
    for (; i + W <= count; i += W) convertBlock<W>(depth + i, distance + i, gray + i);
    if (i == count) return;
    // The last few pixels go through one block padded with zeros.
    unsigned short depthTail[W] = {};
    float distanceTail[W];
    unsigned char grayTail[W];
    const size_t n = count - i;
    std::memcpy(depthTail, depth + i, n * sizeof *depth);
    convertBlock<W>(depthTail, distanceTail, grayTail);
    std::memcpy(distance + i, distanceTail, n * sizeof *distance);
    std::memcpy(gray + i, grayTail, n);
}

#undef DEPTH_INLINE

void convertBaseline(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    convertAll<16>(depth, distance, gray, count);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void convertAvx2(const unsigned short* depth, float* distance, unsigned char* gray,
                                         size_t count) {
    convertAll<32>(depth, distance, gray, count);
}

[[gnu::target("avx512bw")]] void convertAvx512(const unsigned short* depth, float* distance, unsigned char* gray,
                                               size_t count) {
    convertAll<64>(depth, distance, gray, count);
}
#endif

bool always() { return true; }
#if defined(__x86_64__)
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }
bool hasAvx512bw() { return __builtin_cpu_supports("avx512bw"); }
#endif

// Every variant built for this target, narrowest first, with the test of
// whether this processor runs it.
const struct {
    DepthConversionVariant variant;
    bool (*runs)();
} kBuilt[] = {
    {{"baseline", convertBaseline}, always},
#if defined(__x86_64__)
    {{"avx2", convertAvx2}, hasAvx2},
    {{"avx512bw", convertAvx512}, hasAvx512bw},
#endif
};

DepthConversion widestRunnable() {
    DepthConversion widest = nullptr;
    for (const auto& built : kBuilt)
        if (built.runs()) widest = built.variant.convert;
    return widest;
}

}  // namespace

std::vector<DepthConversionVariant> depthConversionVariants() {
    std::vector<DepthConversionVariant> variants;
    for (const auto& built : kBuilt)
        if (built.runs()) variants.push_back(built.variant);
    return variants;
}

void convertDepth(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    static const DepthConversion widest = widestRunnable();
    widest(depth, distance, gray, count);
}

}  // namespace ofxKinectDetail
