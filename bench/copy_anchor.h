#pragma once
// The memory-speed anchors the benchmarks compare with: a copy of the same
// bytes, timed two ways, memcpy and a plain vector loop; scripts/bench divides
// by the faster of the two and says which it was. Beside them a read of the
// same bytes, the floor of a pass that reads its bytes and writes nothing
// elsewhere (the pen-spot scan).
//
// Both are needed because glibc picks memcpy's path by size, alignment and
// processor, and one of its paths can run far below memory speed: on an AMD
// EPYC (Zen 3) glibc 2.36 copies from 2,112 bytes up to the L2 cache's size
// with `rep movsb`, which takes over ten times as long when the destination
// lies 16 bytes past the source modulo 4096, as two one-frame buffers taken
// one after the other from the heap (not by mmap: once the process has freed
// one that size) do. The loop is compiled here, as wide as the scan's vectors
// on this processor, and takes the same path on every machine; memcpy stays
// beside it because where glibc picks well it is as fast or faster.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace copy_anchor {

using Copy = void (*)(unsigned char* dst, const unsigned char* src, size_t n);

inline void memcpyCopy(unsigned char* dst, const unsigned char* src, size_t n) { std::memcpy(dst, src, n); }

// Generic vectors of W bytes, four a step, as the pen-spot scan reads and
// writes: 16 bytes (SSE2 on x86-64, NEON on arm64), and 32 in a build for
// AVX2. The empty asm between steps keeps the compiler from recognising the
// loop as a copy and calling memcpy for it.
template <size_t W>
[[gnu::always_inline]] inline void vectorLoopCopyWith(unsigned char* dst, const unsigned char* src, size_t n) {
    typedef unsigned char Bytes __attribute__((vector_size(W)));
    size_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        Bytes a, b, c, d;
        std::memcpy(&a, src + i, W);
        std::memcpy(&b, src + i + W, W);
        std::memcpy(&c, src + i + 2 * W, W);
        std::memcpy(&d, src + i + 3 * W, W);
        std::memcpy(dst + i, &a, W);
        std::memcpy(dst + i + W, &b, W);
        std::memcpy(dst + i + 2 * W, &c, W);
        std::memcpy(dst + i + 3 * W, &d, W);
        asm volatile("" ::: "memory");
    }
    for (; i < n; ++i) {
        dst[i] = src[i];
        asm volatile("" ::: "memory");
    }
}

inline void vectorLoopCopy16(unsigned char* dst, const unsigned char* src, size_t n) {
    vectorLoopCopyWith<16>(dst, src, n);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] inline void vectorLoopCopy32(unsigned char* dst, const unsigned char* src, size_t n) {
    vectorLoopCopyWith<32>(dst, src, n);
}
#endif

// The widest of those this processor runs, as the scan picks its own: a
// 16-byte loop beside a 32-byte scan would be no limit for it.
inline void vectorLoopCopy(unsigned char* dst, const unsigned char* src, size_t n) {
#if defined(__x86_64__)
    static const Copy widest = __builtin_cpu_supports("avx2") ? vectorLoopCopy32 : vectorLoopCopy16;
#else
    static const Copy widest = vectorLoopCopy16;
#endif
    widest(dst, src, n);
}

using Read = unsigned char (*)(const unsigned char* src, size_t n);

// Reads n bytes in generic vectors of W bytes, four a step as the copy loop
// above, each folded into a value of its own so that no read can be left out
// and no step waits for the one before (no barrier between steps: no compiler
// turns this loop into a call, and one would put the values through memory).
template <size_t W>
[[gnu::always_inline]] inline unsigned char vectorLoopReadWith(const unsigned char* src, size_t n) {
    typedef unsigned char Bytes __attribute__((vector_size(W)));
    Bytes folded[4] = {};
    size_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        for (size_t k = 0; k < 4; ++k) {
            Bytes v;
            std::memcpy(&v, src + i + k * W, W);
            folded[k] |= v;
        }
    }
    folded[0] |= folded[1] | folded[2] | folded[3];
    unsigned char lanes[W];
    std::memcpy(lanes, &folded[0], W);
    unsigned char out = 0;
    for (unsigned char lane : lanes) out |= lane;
    for (; i < n; ++i) out |= src[i];
    return out;
}

inline unsigned char vectorLoopRead16(const unsigned char* src, size_t n) { return vectorLoopReadWith<16>(src, n); }
#if defined(__x86_64__)
[[gnu::target("avx2")]] inline unsigned char vectorLoopRead32(const unsigned char* src, size_t n) {
    return vectorLoopReadWith<32>(src, n);
}
#endif

// The widest read this processor runs, as for the copy.
inline unsigned char vectorLoopRead(const unsigned char* src, size_t n) {
#if defined(__x86_64__)
    static const Read widest = __builtin_cpu_supports("avx2") ? vectorLoopRead32 : vectorLoopRead16;
#else
    static const Read widest = vectorLoopRead16;
#endif
    return widest(src, n);
}

// One read of n bytes per iteration.
template <Read R>
void timeReads(benchmark::State& state, const unsigned char* src, size_t n) {
    for (auto _ : state) {
        unsigned char folded = R(src, n);
        benchmark::DoNotOptimize(folded);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// One copy of n bytes per iteration, the benchmark's whole timed work.
template <Copy C>
void timeCopies(benchmark::State& state, unsigned char* dst, const unsigned char* src, size_t n) {
    for (auto _ : state) {
        C(dst, src, n);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace copy_anchor
