#pragma once
// The memory-speed anchor the benchmarks compare with: a copy of the same
// bytes, timed two ways, memcpy and a plain vector loop; scripts/bench divides
// by the faster of the two and says which it was.
//
// Both are needed because glibc picks memcpy's path by size, alignment and
// processor, and one of its paths can run far below memory speed: on an AMD
// EPYC (Zen 3) glibc 2.36 copies from 2,112 bytes up to the L2 cache's size
// with `rep movsb`, which takes over ten times as long when the destination
// lies 16 bytes past the source modulo 4096, as two one-frame buffers taken
// one after the other from the heap (not by mmap: once the process has freed
// one that size) do. The loop is compiled here and takes the same path on
// every machine; memcpy stays beside it because where glibc picks well it is
// as fast or faster (wider vectors).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace copy_anchor {

using Copy = void (*)(unsigned char* dst, const unsigned char* src, size_t n);

inline void memcpyCopy(unsigned char* dst, const unsigned char* src, size_t n) { std::memcpy(dst, src, n); }

// 16-byte generic vectors (SSE2 on x86-64, NEON on arm64), four a step, as
// the pen-spot scan reads and writes. The empty asm between steps keeps the
// compiler from recognising the loop as a copy and calling memcpy for it.
inline void vectorLoopCopy(unsigned char* dst, const unsigned char* src, size_t n) {
    typedef unsigned char Bytes16 __attribute__((vector_size(16)));
    constexpr size_t kLane = sizeof(Bytes16);
    size_t i = 0;
    for (; i + 4 * kLane <= n; i += 4 * kLane) {
        Bytes16 a, b, c, d;
        std::memcpy(&a, src + i, kLane);
        std::memcpy(&b, src + i + kLane, kLane);
        std::memcpy(&c, src + i + 2 * kLane, kLane);
        std::memcpy(&d, src + i + 3 * kLane, kLane);
        std::memcpy(dst + i, &a, kLane);
        std::memcpy(dst + i + kLane, &b, kLane);
        std::memcpy(dst + i + 2 * kLane, &c, kLane);
        std::memcpy(dst + i + 3 * kLane, &d, kLane);
        asm volatile("" ::: "memory");
    }
    for (; i < n; ++i) {
        dst[i] = src[i];
        asm volatile("" ::: "memory");
    }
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
