// The depth conversion as it was before it became one generic-vector source
// (SSE2 and AVX2 intrinsics and a scalar loop), kept as the benchmark's
// reference: scripts/bench prints the new variants' time against these.
#include "depth_conversion_before.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define OFXKINECT_HAVE_AVX2_PATH 1
#endif

namespace depth_before {

// The grey byte without the table. The table's entry for d in 1..10000 mm is
// ofMap(d, 500, 4000, 255, 0, clamped), truncated; that is the whole part of
// x * 51/700 with x = 4000 - d limited to [0, 3500] (the map's slope is
// 255/3500 = 51/700), and x * the single-precision 51/700, truncated, gives
// exactly those bytes (the tests compare all 65536 inputs with the table).
// x is formed in 16-bit lanes; values above 10000 mm fall on x = 0 (grey 0)
// like the table's last entry; 0 (no reading) is grey 0.
namespace {

constexpr unsigned short kFarMm = 4000;
constexpr unsigned short kRangeMm = 3500;
constexpr float kGrayPerMm = 51.0f / 700.0f;

inline unsigned char grayOf(unsigned short mm) {
    if (mm == 0 || mm >= kFarMm) return 0;
    const int x = std::min<int>(kFarMm - mm, kRangeMm);
    return static_cast<unsigned char>(static_cast<int>(static_cast<float>(x) * kGrayPerMm));
}

}  // namespace

void convertDepthSse2(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i farMm = _mm_set1_epi16(static_cast<short>(kFarMm));
    const __m128i rangeMm = _mm_set1_epi16(static_cast<short>(kRangeMm));
    const __m128 perMm = _mm_set1_ps(kGrayPerMm);
    // Eight depths to eight x = min(4000 - d saturated at 0, 3500), 0 where d is 0.
    auto span = [&](__m128i d) {
        const __m128i x = _mm_min_epi16(_mm_subs_epu16(farMm, d), rangeMm);  // x <= 4000: signed min is fine
        return _mm_andnot_si128(_mm_cmpeq_epi16(d, zero), x);
    };
    auto grayLanes = [&](__m128i x32) { return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(x32), perMm)); };
    for (; i + 16 <= count; i += 16) {
        const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + i));
        const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + i + 8));
        _mm_storeu_ps(distance + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(d0, zero)));
        _mm_storeu_ps(distance + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(d0, zero)));
        _mm_storeu_ps(distance + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(d1, zero)));
        _mm_storeu_ps(distance + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(d1, zero)));
        const __m128i x0 = span(d0);
        const __m128i x1 = span(d1);
        const __m128i g0 = _mm_packs_epi32(grayLanes(_mm_unpacklo_epi16(x0, zero)), grayLanes(_mm_unpackhi_epi16(x0, zero)));
        const __m128i g1 = _mm_packs_epi32(grayLanes(_mm_unpacklo_epi16(x1, zero)), grayLanes(_mm_unpackhi_epi16(x1, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), _mm_packus_epi16(g0, g1));
    }
#endif
    for (; i < count; ++i) {
        distance[i] = static_cast<float>(depth[i]);
        gray[i] = grayOf(depth[i]);
    }
}

#if defined(OFXKINECT_HAVE_AVX2_PATH)

// The baseline path in 32-pixel steps on 256-bit vectors: the conversion is
// bound by arithmetic, not memory, so twice the width is nearly twice the speed.
// Compiled for AVX2 on its own; only called after the processor said it has it.
#define OFXKINECT_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Sixteen depths to sixteen grey values as 16-bit lanes, in order: unpacking
// and packing both work within each 128-bit half, so packs(lo, hi) restores it.
OFXKINECT_AVX2 __m256i grey16Avx2(__m256i d) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i x = _mm256_andnot_si256(
        _mm256_cmpeq_epi16(d, zero),
        _mm256_min_epi16(_mm256_subs_epu16(_mm256_set1_epi16(static_cast<short>(kFarMm)), d),
                         _mm256_set1_epi16(static_cast<short>(kRangeMm))));
    const __m256 perMm = _mm256_set1_ps(kGrayPerMm);
    const __m256i lo = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(x, zero)), perMm));
    const __m256i hi = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(x, zero)), perMm));
    return _mm256_packs_epi32(lo, hi);
}

__attribute__((target("avx2"))) size_t convertDepthAvx2(const unsigned short* depth, float* distance,
                                                         unsigned char* gray, size_t count) {
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        for (size_t q = 0; q < 32; q += 8) {
            const __m128i d8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depth + i + q));
            _mm256_storeu_ps(distance + i + q, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(d8)));
        }
        const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(depth + i));
        const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(depth + i + 16));
        // The byte pack interleaves the halves of its two inputs; one 64-bit
        // permutation puts the 32 bytes back in pixel order.
        const __m256i bytes = _mm256_packus_epi16(grey16Avx2(d0), grey16Avx2(d1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(gray + i), _mm256_permute4x64_epi64(bytes, 0xD8));
    }
    return i;
}

#undef OFXKINECT_AVX2

bool processorHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

void convertDepthAvx2Only(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    const size_t done = convertDepthAvx2(depth, distance, gray, count);
    convertDepthSse2(depth + done, distance + done, gray + done, count - done);
}
#endif

void convertDepth(const unsigned short* depth, float* distance, unsigned char* gray, size_t count) {
    size_t done = 0;
#if defined(OFXKINECT_HAVE_AVX2_PATH)
    if (processorHasAvx2()) done = convertDepthAvx2(depth, distance, gray, count);
#endif
    convertDepthSse2(depth + done, distance + done, gray + done, count - done);
}

}  // namespace depth_before
