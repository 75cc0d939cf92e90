// The per-frame pen-spot scan against the pixel-by-pixel loop, against a
// copy of one frame (memcpy and a vector loop, copy_anchor.h) and against a
// read of it (the scan reads every byte and writes only its mask back in
// place: reading is its floor), on a frame whose only spot is near the
// bottom-right (the worst case for the search) and on a frame with no spot.
// Each runs nine times; compare the medians of one run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "copy_anchor.h"
#include "literal_scan.h"
#include "penScan.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr size_t kBytes = size_t{kW} * kH;

// Camera-like content: everything below saturation, optionally one saturated
// disc of radius 3 around (620, 460).
std::vector<unsigned char> makeFrame(bool withSpot) {
    std::vector<unsigned char> f(kBytes);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> v(0, 250);
    for (auto& p : f) p = static_cast<unsigned char>(v(rng));
    if (withSpot) {
        for (int y = 457; y <= 463; ++y)
            for (int x = 617; x <= 623; ++x)
                if ((x - 620) * (x - 620) + (y - 460) * (y - 460) <= 9) f[size_t(y) * kW + x] = 255;
    }
    return f;
}

// The scan works in place; scanning the mask again costs the same and finds
// the same spot, as when the application rescans an unchanged frame.
template <PenSpot (*Scan)(unsigned char*, int, int, int)>
void scanFrame(benchmark::State& state) {
    std::vector<unsigned char> frame = makeFrame(state.range(0) != 0);
    for (auto _ : state) {
        PenSpot s = Scan(frame.data(), kW, kH, 254);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

template <copy_anchor::Copy C>
void copyFrame(benchmark::State& state) {
    std::vector<unsigned char> src = makeFrame(state.range(0) != 0), dst(kBytes);
    copy_anchor::timeCopies<C>(state, dst.data(), src.data(), kBytes);
}

template <copy_anchor::Read R>
void readFrame(benchmark::State& state) {
    const std::vector<unsigned char> frame = makeFrame(state.range(0) != 0);
    copy_anchor::timeReads<R>(state, frame.data(), kBytes);
}

void frames(benchmark::internal::Benchmark* b) {
    b->ArgName("spot")->Arg(1)->Arg(0)->Repetitions(9)->ReportAggregatesOnly(true);
}

BENCHMARK(copyFrame<copy_anchor::memcpyCopy>)->Name("memcpyFrame")->Apply(frames);
BENCHMARK(copyFrame<copy_anchor::vectorLoopCopy>)->Name("loopCopyFrame")->Apply(frames);
BENCHMARK(readFrame<copy_anchor::vectorLoopRead>)->Name("loopReadFrame")->Apply(frames);
BENCHMARK(scanFrame<scanPenSpot>)->Name("fastScan")->Apply(frames);
BENCHMARK(scanFrame<literalPenScan>)->Name("literalScan")->Apply(frames);

}  // namespace

BENCHMARK_MAIN();
