#include "depth_conversion.h"

#include <cstring>
#include <utility>

// One source for every instruction set: the conversion is written once on the
// compiler's generic vector types (GCC and Clang), as a template on the vector
// width W in bytes, and compiled once per width: 16 bytes for the target's
// baseline (SSE2 on x86-64, NEON on arm64), and on x86-64 also 32 bytes for
// AVX2 and 64 bytes for AVX-512, each in a function built for that
// instruction set and called only when the processor has it. Every operation
// is on whole registers of width W (GCC turns wider generic vectors into
// scalar code for selects and shuffles), but for the one multiply-high, which
// is written lane by lane for the vectoriser (see mulHigh).
//
// The grey byte without the table: the table's entry for d in 1..10000 mm is
// ofMap(d, near, far, 255, 0, clamped), truncated, and with x = far - d
// limited to [0, far - near] that is x * (255 / (far - near)) in single
// precision, truncated: exactly, for this range as for most others (the tests
// compare every 16-bit input with the table, so a range where it is not shows
// there). 0 (no reading) is grey 0, like every depth from far on. The float
// step itself is done in 16-bit integer lanes, as x * A / 2^24 rounded down
// with A found at compile time and checked there against the float formula
// for every x: no round trip through 32-bit float lanes, and the grey byte is
// the high byte of each 16-bit lane.

namespace ofxKinectDetail {
namespace {

static_assert(0 < kGrayNearMm && kGrayNearMm < kGrayFarMm && kGrayFarMm <= kMaxDepthMm,
              "the grey range lies within the table");

constexpr short kRangeMm = static_cast<short>(kGrayFarMm - kGrayNearMm);
constexpr float kGrayPerMm = 255.0f / static_cast<float>(kGrayFarMm - kGrayNearMm);

// The grey byte as the vectors compute it, in 16-bit lanes that wrap: the
// high byte of x * hi + (x * lo) >> 16, which is x * A / 2^24 rounded down for
// A = hi * 2^16 + lo while the sum stays below 2^16. The check below runs this
// very arithmetic, wrapping included, so what it accepts is what they give.
struct GrayMultiplier {
    bool found;
    unsigned short hi, lo;
};
constexpr unsigned grayBy(GrayMultiplier m, unsigned x) {
    const unsigned sum = (x * m.hi + ((x * m.lo) >> 16)) & 0xFFFFu;
    return sum >> 8;
}
constexpr unsigned grayByFloat(int x) {
    return static_cast<unsigned>(static_cast<int>(static_cast<float>(x) * kGrayPerMm));
}
// The first A from just below kGrayPerMm * 2^24 upwards that gives the float
// formula's byte for every x in [0, far - near]; none within a few hundred
// steps means 2^-24 is too coarse a step for this range, and the build stops.
constexpr GrayMultiplier findGrayMultiplier() {
    const long long nearest = static_cast<long long>(static_cast<double>(kGrayPerMm) * (1 << 24));
    for (long long a = nearest - 2; a < nearest + 256; ++a) {
        if (a < 0 || (a >> 16) > 0xFFFF) continue;
        const GrayMultiplier m{true, static_cast<unsigned short>(a >> 16), static_cast<unsigned short>(a & 0xFFFF)};
        bool all = true;
        for (int x = 0; x <= kRangeMm && all; ++x) all = grayBy(m, static_cast<unsigned>(x)) == grayByFloat(x);
        if (all) return m;
    }
    return {false, 0, 0};
}
constexpr GrayMultiplier kGrayMultiplier = findGrayMultiplier();
static_assert(kGrayMultiplier.found, "no 16-bit multiply-high gives the grey bytes for this range");
// The grey byte is read as each lane's high byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the high byte of a 16-bit lane is its second");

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

// Lanes 1, 3, 5, ... of a, then those of b: for bytes, the high byte of each
// 16-bit lane. GCC narrows that with a 16-bit shift and the unsigned
// saturating pack (the shift clears the bytes that would saturate; vpmovwb on
// AVX-512), NEON with one uzp2; the low bytes would need a mask first.
template <class V, size_t... k>
DEPTH_INLINE V oddLanes(V a, V b, std::index_sequence<k...>) {
    return __builtin_shufflevector(a, b, (2 * k + 1)...);
}
template <class V>
DEPTH_INLINE V oddLanes(V a, V b) {
    return oddLanes(a, b, std::make_index_sequence<kLanes<V>>());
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

// (x * m) >> 16 in each 16-bit lane. Written lane by lane for the vectoriser:
// GCC makes one pmulhuw of it at every x86 width (umull, umull2 and uzp2 on
// NEON), where the same on generic vectors widened to 32 bits stays 32-bit
// multiplies. Clang 14 also uses pmulhuw, but on AVX2 widens around it.
template <class U16>
DEPTH_INLINE U16 mulHigh(U16 x, unsigned short m) {
    unsigned short in[kLanes<U16>], out[kLanes<U16>];
    std::memcpy(in, &x, sizeof x);
    for (size_t k = 0; k < kLanes<U16>; ++k) out[k] = static_cast<unsigned short>((unsigned{in[k]} * m) >> 16);
    return load<U16>(out);
}

// W pixels from [i, i + W).
template <size_t W>
DEPTH_INLINE void convertBlock(const unsigned short* depth, float* distance, unsigned char* gray) {
    using V = Vec<W>;
    using U16 = typename V::U16;
    using S16 = typename V::S16;
    using I32 = typename V::I32;
    using F32 = typename V::F32;
    constexpr size_t kQuarter = W / 4;  // pixels per float register

    for (size_t q = 0; q < 4; ++q) {
        const auto wide = zeroExtended(load<typename V::U16Half>(depth + q * kQuarter));
        store(distance + q * kQuarter, __builtin_convertvector(bits<I32>(wide), F32));
    }

    // Two registers of 16-bit x, the grey byte in the high byte of each lane.
    U16 gray16[2];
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
        const U16 x = bits<U16>(S16(kTop - m));
        gray16[h] = x * kGrayMultiplier.hi + mulHigh(x, kGrayMultiplier.lo);
    }
    using U8 = typename V::U8;
    store(gray, oddLanes(bits<U8>(gray16[0]), bits<U8>(gray16[1])));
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
