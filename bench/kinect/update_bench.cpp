// update() with one infrared and one depth frame waiting, against a copy of
// the 921,600 bytes of those two frames (memcpy and a vector loop,
// copy_anchor.h) and against the two depth passes done pixel by pixel with the
// table; the ratios are printed after the run.
// operator new is counted on the benchmark thread: update() must not allocate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "copy_anchor.h"
#include "depth_conversion_before.h"
#include "kinect_sim.h"
#include "ofClock.h"
#include "ofLog.h"
#include "ofxKinect.h"

namespace {

constexpr size_t kPixels = 640 * 480;
constexpr size_t kIrBytes = kPixels;               // the rows handed to the application
constexpr size_t kTwoFrames = kIrBytes + 2 * kPixels;  // 921,600 bytes

of::ManualClock quietClock(0.0);  // the stall watch never fires

bool waitFor(uint64_t video, uint64_t depth) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kinect_sim::videoFramesDelivered() < video || kinect_sim::depthFramesDelivered() < depth) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

bool waitForCall(const std::string& line, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::vector<std::string> calls = kinect_sim::calls();
        if (std::count(calls.begin(), calls.end(), line) >= times) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
}

// A realistic depth frame: the simulator's generated content.
std::vector<unsigned short> depthFrame() {
    std::vector<unsigned short> d(kPixels);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) d[static_cast<size_t>(y) * 640 + x] = kinect_sim::depthValue(1, x, y);
    }
    return d;
}

template <copy_anchor::Copy C>
void BM_Copy921600(benchmark::State& state) {
    std::vector<unsigned char> src(kTwoFrames, 7), dst(kTwoFrames);
    copy_anchor::timeCopies<C>(state, dst.data(), src.data(), kTwoFrames);
}

// The same copy, of bytes that another thread has just written (as the
// capture thread writes the frames update() then reads).
template <copy_anchor::Copy C>
void BM_Copy921600FromOtherThread(benchmark::State& state) {
    std::vector<unsigned char> src(kTwoFrames, 7), dst(kTwoFrames);
    std::atomic<int> round{0}, done{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int seen = 0;
        while (!stop.load()) {
            const int r = round.load();
            if (r == seen) {
                std::this_thread::yield();
                continue;
            }
            std::memset(src.data(), r & 0xff, kTwoFrames);
            seen = r;
            done.store(r);
        }
    });
    int r = 0;
    for (auto _ : state) {
        round.store(++r);
        while (done.load() != r) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        C(dst.data(), src.data(), kTwoFrames);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    stop.store(true);
    writer.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTwoFrames));
}

// The hand-over written as two literal passes: the 480-row copy, the float
// pass, then one table look-up per pixel.
void BM_LiteralPasses(benchmark::State& state) {
    const ofxKinect table;
    const auto& depthToGray = table.getDepthToGrayTable();
    std::vector<unsigned char> irMiddle(640 * 488, 9), irFront(kIrBytes);
    const std::vector<unsigned short> depth = depthFrame();
    std::vector<float> distance(kPixels);
    std::vector<unsigned char> gray(kPixels);
    for (auto _ : state) {
        std::memcpy(irFront.data(), irMiddle.data(), kIrBytes);
        for (size_t i = 0; i < kPixels; ++i) distance[i] = static_cast<float>(depth[i]);
        for (size_t i = 0; i < kPixels; ++i) gray[i] = depthToGray[depth[i]];
        benchmark::DoNotOptimize(irFront.data());
        benchmark::DoNotOptimize(distance.data());
        benchmark::DoNotOptimize(gray.data());
        benchmark::ClobberMemory();
    }
}

// One depth conversion alone, on the same frame.
void convertDepthFrame(benchmark::State& state, ofxKinectDetail::DepthConversion convert) {
    const std::vector<unsigned short> depth = depthFrame();
    std::vector<float> distance(kPixels);
    std::vector<unsigned char> gray(kPixels);
    for (auto _ : state) {
        convert(depth.data(), distance.data(), gray.data(), kPixels);
        benchmark::DoNotOptimize(gray.data());
        benchmark::ClobberMemory();
    }
}

// The widest variant, as update() runs it, and the intrinsics code it replaced
// (widest path too).
void BM_ConvertDepth(benchmark::State& state) { convertDepthFrame(state, ofxKinectDetail::convertDepth); }
void BM_ConvertDepthBefore(benchmark::State& state) { convertDepthFrame(state, depth_before::convertDepth); }

// Every variant this processor runs (BM_ConvertDepthVariant/<name>), and the
// old code's paths of the same width (BM_ConvertDepthBeforeVariant/<name>).
void registerConversionVariants() {
    for (const auto& v : ofxKinectDetail::depthConversionVariants()) {
        benchmark::RegisterBenchmark((std::string("BM_ConvertDepthVariant/") + v.name).c_str(), convertDepthFrame,
                                     v.convert)
            ->Repetitions(9)
            ->ReportAggregatesOnly(true);
    }
    const std::pair<const char*, ofxKinectDetail::DepthConversion> before[] = {
        {"baseline", depth_before::convertDepthSse2},
#if defined(__x86_64__)
        {"avx2", depth_before::processorHasAvx2() ? depth_before::convertDepthAvx2Only : nullptr},
#endif
    };
    for (const auto& [name, convert] : before) {
        if (convert == nullptr) continue;
        benchmark::RegisterBenchmark((std::string("BM_ConvertDepthBeforeVariant/") + name).c_str(), convertDepthFrame,
                                     convert)
            ->Repetitions(9)
            ->ReportAggregatesOnly(true);
    }
}

// update() with one infrared and one depth frame waiting in the middle
// buffers, textures on (the no-op store without a GL context).
void BM_Update(benchmark::State& state) {
    kinect_sim::reset();
    kinect_sim::addDevice(kinect_sim::DeviceSetup{});
    ofxKinect kinect;
    if (!kinect.init(true, true, true) || !kinect.open()) {
        state.SkipWithError("could not open the simulated device");
        return;
    }
    if (!waitForCall("start_video 0")) {
        state.SkipWithError("the capture thread did not start its streams");
        return;
    }
    long allocs = 0;
    int missed = 0;
    for (auto _ : state) {
        const uint64_t v = kinect_sim::videoFramesDelivered() + 1;
        const uint64_t d = kinect_sim::depthFramesDelivered() + 1;
        kinect_sim::deliver();
        if (!waitFor(v, d)) {
            state.SkipWithError("no frame from the simulated device");
            break;
        }
        // Timed by hand: pausing and resuming the benchmark's own timers costs
        // more than a little against one update().
        alloc_counter::start();
        const auto start = std::chrono::steady_clock::now();
        kinect.update();
        const auto end = std::chrono::steady_clock::now();
        allocs += alloc_counter::stop();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (!kinect.isFrameNew()) ++missed;
    }
    kinect.close();
    ofxKinect::kinectContext.clear();
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["missed"] = static_cast<double>(missed);
    if (allocs != 0) state.SkipWithError("update() allocated on the frame path");
}

// close() of a device that opened and never sent a frame: the capture thread
// sits in an event pass with no USB traffic.
void BM_CloseSilentDevice(benchmark::State& state) {
    kinect_sim::reset();
    kinect_sim::DeviceSetup quiet;
    quiet.silent = true;
    kinect_sim::addDevice(quiet);
    ofxKinect kinect;
    if (!kinect.init(true, true, false)) {
        state.SkipWithError("init failed");
        return;
    }
    int opens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!kinect.open()) {
            state.SkipWithError("open failed");
            break;
        }
        // Let the thread reach its event loop and sit in a pass.
        if (!waitForCall("start_video 0", ++opens)) {
            state.SkipWithError("the capture thread did not start its streams");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        state.ResumeTiming();
        kinect.close();
    }
    ofxKinect::kinectContext.clear();
}

// Medians of nine repetitions, so the ratios of one run compare like with like.
BENCHMARK(BM_Copy921600<copy_anchor::memcpyCopy>)->Name("BM_Memcpy921600")->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Copy921600<copy_anchor::vectorLoopCopy>)
    ->Name("BM_LoopCopy921600")
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Copy921600FromOtherThread<copy_anchor::memcpyCopy>)
    ->Name("BM_Memcpy921600FromOtherThread")
    ->UseManualTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Copy921600FromOtherThread<copy_anchor::vectorLoopCopy>)
    ->Name("BM_LoopCopy921600FromOtherThread")
    ->UseManualTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LiteralPasses)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConvertDepth)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConvertDepthBefore)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Update)->UseManualTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CloseSilentDevice)->Unit(benchmark::kMillisecond)->Iterations(20);

// Google Benchmark 1.8 renamed a run's error_occurred to skipped (1.7 on
// Debian 12, 1.9 on Debian 13).
template <typename R>
bool ranToTheEnd(const R& r) {
    if constexpr (requires { r.skipped; }) {
        return !r.skipped;
    } else {
        return !r.error_occurred;
    }
}

// Keeps each benchmark's time per iteration for the ratios, by the name it
// was registered with: the median of its repetitions where it has them (only
// those aggregates are reported), else its one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((median || r.run_type == Run::RT_Iteration) && ranToTheEnd(r) && r.iterations > 0) {
                seconds[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    of::setClock(&quietClock);
    ofSetLogLevel(OF_LOG_WARNING);
    registerConversionVariants();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.seconds;
    // Each anchor is the faster of its two copies (copy_anchor.h).
    const std::pair<const char*, const char*> anchors[] = {
        {"BM_Memcpy921600", "BM_LoopCopy921600"},
        {"BM_Memcpy921600FromOtherThread", "BM_LoopCopy921600FromOtherThread"},
    };
    for (const auto& [memcpyName, loopName] : anchors) {
        const auto memcpyIt = s.find(memcpyName), loopIt = s.find(loopName);
        if (memcpyIt == s.end() || loopIt == s.end()) continue;
        const bool loopFaster = loopIt->second < memcpyIt->second;
        const double base = loopFaster ? loopIt->second : memcpyIt->second;
        const double other = loopFaster ? memcpyIt->second : loopIt->second;
        std::printf("against %s (%.1f us; %s %.1f us):\n", loopFaster ? loopName : memcpyName, base * 1e6,
                    loopFaster ? memcpyName : loopName, other * 1e6);
        for (const char* name : {"BM_Update", "BM_LiteralPasses", "BM_ConvertDepth", "BM_ConvertDepthBefore"}) {
            const auto it = s.find(name);
            if (it != s.end()) {
                std::printf("  %-18s %8.1f us  = %5.2f x\n", name, it->second * 1e6, it->second / base);
            }
        }
    }
    const auto closeIt = s.find("BM_CloseSilentDevice");
    if (closeIt != s.end()) std::printf("close() of a silent device: %.1f ms\n", closeIt->second * 1e3);
    benchmark::Shutdown();
    return 0;
}
