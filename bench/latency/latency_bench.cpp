// How long a pen jump takes to reach the screen, and what the running program
// costs in CPU beside a window that only clears and swaps.
//
// The real program runs on the simulated Kinect under a virtual display of its
// own, with stamps_shim.cpp preloaded: it stamps each infrared frame's arrival
// with its pen spot, and each buffer swap with the ring the frame drew. The pen
// stands at the bottom-right corner first, where one key ('c') stores a corner,
// enough to make the calibration map every spot to a ring of its own; then it
// jumps from place to place. A jump is a frame whose spot differs from the
// frame before; its latency runs from that frame's arrival to the end of the
// first swap that shows the ring where the program settles for the new spot.
//
// The floor program (floor_window.cpp) runs at the same time on a second
// virtual display; both processes' CPU time is read from /proc over the same
// stretch of the jumps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "xdisplay.h"

namespace {

constexpr int kJumps = 260;
constexpr double kCornerSeconds = 2.0;  // the pen at the corner, while the key is pressed
constexpr double kHoldMin = 0.12, kHoldSpread = 0.06;  // seconds; not a multiple of any frame period

using Clock = std::chrono::steady_clock;

double nowSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

struct Frame {
    double t;
    int x, y;
};
struct Swap {
    double begin, end;
    long x, y;  // the ring shown; -1 when none was drawn
    double frameBegin = 0;  // when the loop began the frame this swap ends
};

// Pen positions (disc centres, camera pixels) far enough apart that two
// consecutive rings never coincide, and holds of varying length.
std::string scenario(double* pathSeconds) {
    std::ostringstream s;
    // A little off 30 Hz, so that the camera's phase against the loop's 60 fps
    // sweeps through every offset, as a real camera's and display's independent
    // clocks do over time. At exactly 30 Hz both would run on one clock here
    // and the phase would stay wherever it happened to start.
    s << "device A00000000000000A\nrate 29.7\n";
    s << "pen 639 479\nhold " << kCornerSeconds << "\n";
    unsigned state = 12345;
    auto random = [&](int lo, int hi) {
        state = state * 1103515245u + 12345u;
        return lo + static_cast<int>((state >> 8) % static_cast<unsigned>(hi - lo + 1));
    };
    int px = -1000, py = -1000;
    double total = kCornerSeconds;
    for (int i = 0; i < kJumps; ++i) {
        int x, y;
        do {
            x = random(16, 300);
            y = random(16, 220);
        } while (std::abs(x - px) + std::abs(y - py) < 40);
        px = x;
        py = y;
        const double hold = kHoldMin + kHoldSpread * std::fmod(i * 0.6180339887, 1.0);
        total += hold;
        s << "pen " << x << " " << y << "\nhold " << hold << "\n";
    }
    *pathSeconds = total;
    return s.str();
}

void readStamps(const std::string& path, std::vector<Frame>& frames, std::vector<Swap>& swaps) {
    std::ifstream in(path);
    std::string kind;
    double frameBegin = 0;  // the main thread writes a frame's poll line before its swap line
    while (in >> kind) {
        if (kind == "p") {
            long long t;
            in >> t;
            frameBegin = t * 1e-9;
        }
        if (kind == "f") {
            long long t;
            Frame f{};
            in >> t >> f.x >> f.y;
            f.t = t * 1e-9;
            frames.push_back(f);
        } else if (kind == "s") {
            long long b, e;
            Swap s{};
            in >> b >> e >> s.x >> s.y;
            s.begin = b * 1e-9;
            s.end = e * 1e-9;
            s.frameBegin = frameBegin;
            swaps.push_back(s);
        }
    }
    std::sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.t < b.t; });
    std::sort(swaps.begin(), swaps.end(), [](auto& a, auto& b) { return a.end < b.end; });
}

// User plus system CPU seconds of a process, all its threads (ended ones too).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));  // after the command name
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 13) return 0;
    // Fields 14 and 15 of the file: utime and stime, in clock ticks.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Where a frame's time goes, medians over the swaps ending in [from, to]: from
// the frame's beginning to the end of its swap, and the swap alone.
struct FrameTimes {
    double frame = 0, swap = 0;
};
FrameTimes frameTimes(const std::vector<Swap>& swaps, double from, double to) {
    std::vector<double> frame, swap;
    for (const Swap& s : swaps)
        if (s.end > from && s.end < to && s.frameBegin > 0) {
            frame.push_back(s.end - s.frameBegin);
            swap.push_back(s.end - s.begin);
        }
    if (frame.empty()) return {};
    return {quantile(frame, 0.5), quantile(swap, 0.5)};
}

void sleepUntil(double t) {
    const double d = t - nowSeconds();
    if (d > 0) std::this_thread::sleep_for(std::chrono::duration<double>(d));
}

void BM_PenJumpToRing(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("corvalis-latency-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    double pathSeconds = 0;
    const std::string scenarioPath = (dir / "scenario.txt").string();
    const std::string stampsPath = (dir / "stamps.txt").string();
    const std::string floorStampsPath = (dir / "floor-stamps.txt").string();
    std::ofstream(scenarioPath) << scenario(&pathSeconds);

    for (auto _ : state) {
        std::string error;
        auto programDisplay = e2e::VirtualDisplay::start(1920, 1080, &error);
        auto floorDisplay = programDisplay ? e2e::VirtualDisplay::start(1920, 1080, &error) : nullptr;
        if (!floorDisplay) return state.SkipWithError(error.c_str());
        auto x = e2e::XClient::open(programDisplay->name());
        if (!x) return state.SkipWithError("cannot open the virtual display");

        // The floor gets the shim too, for its frame times (and the same small cost).
        auto floor = e2e::Process::start({FLOOR_BINARY},
                                         {{"DISPLAY", floorDisplay->name()},
                                          {"LD_PRELOAD", STAMPS_SHIM},
                                          {"CORVALIS_LATENCY_STAMPS", floorStampsPath}},
                                         {}, &error);
        if (!floor) return state.SkipWithError(error.c_str());
        auto program = e2e::Process::start({CORVALIS_BINARY},
                                           {{"DISPLAY", programDisplay->name()},
                                            {"LD_LIBRARY_PATH", SIM_LIBRARY_DIR},
                                            {"LD_PRELOAD", STAMPS_SHIM},
                                            {"KINECT_SIM_SCENARIO", scenarioPath},
                                            {"CORVALIS_LATENCY_STAMPS", stampsPath}},
                                           {"KINECT_SIM_REPORT"}, &error);
        if (!program) return state.SkipWithError(error.c_str());
        const XWindow window = x->findWindow(program->pid(), 20.0);
        if (!window) return state.SkipWithError("the program's window did not appear");

        // The pen path starts with the streams: wait for its first frame.
        double start = 0;
        for (int i = 0; i < 2000 && start == 0; ++i) {
            std::vector<Frame> frames;
            std::vector<Swap> swaps;
            readStamps(stampsPath, frames, swaps);
            if (!frames.empty()) start = frames.front().t;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (start == 0) return state.SkipWithError("no infrared frame arrived (is the shim preloaded?)");
        sleepUntil(start + kCornerSeconds / 2);
        x->focus(window);
        x->pressKey(XK_c);

        // CPU over the jumps, leaving their first half second out.
        const double from = start + kCornerSeconds + 0.5, to = start + pathSeconds - 0.1;
        sleepUntil(from);
        const double programFrom = cpuSeconds(program->pid()), floorFrom = cpuSeconds(floor->pid());
        const double wallFrom = nowSeconds();
        sleepUntil(to);
        const double wall = nowSeconds() - wallFrom;
        const double programCpu = (cpuSeconds(program->pid()) - programFrom) / wall;
        const double floorCpu = (cpuSeconds(floor->pid()) - floorFrom) / wall;
        program->sendSignal(SIGTERM);
        floor->sendSignal(SIGTERM);
        program->waitExit(10.0);
        floor->waitExit(10.0);

        std::vector<Frame> frames;
        std::vector<Swap> swaps;
        readStamps(stampsPath, frames, swaps);
        std::vector<double> latencies, intervals;
        std::map<int, int> swapCounts;  // which swap after the frame showed the ring -> jumps
        int unmatched = 0;
        // Jumps after the corner stretch: frame i brings a new spot, frame `next` the one after.
        std::vector<size_t> jumps;
        for (size_t i = 1; i < frames.size(); ++i)
            if (frames[i].t > start + kCornerSeconds + 0.2 &&
                (frames[i].x != frames[i - 1].x || frames[i].y != frames[i - 1].y))
                jumps.push_back(i);
        for (size_t j = 0; j + 1 < jumps.size(); ++j) {
            const double t = frames[jumps[j]].t, next = frames[jumps[j + 1]].t;
            // Where the ring settles for this spot: the last swap before the next jump.
            auto settled = std::lower_bound(swaps.begin(), swaps.end(), next,
                                            [](const Swap& s, double v) { return s.end < v; });
            auto first = std::upper_bound(swaps.begin(), swaps.end(), t,
                                          [](double v, const Swap& s) { return v < s.end; });
            if (settled == swaps.begin() || first == swaps.begin() || first >= settled) {
                ++unmatched;
                continue;
            }
            const Swap target = *(settled - 1), before = *(first - 1);
            auto same = [&](const Swap& s) { return s.x == target.x && s.y == target.y; };
            auto shown = std::find_if(first, settled, same);
            if (target.x < 0 || same(before) || shown == settled) {
                ++unmatched;
                continue;
            }
            latencies.push_back(shown->end - t);
            ++swapCounts[static_cast<int>(shown - first) + 1];
        }
        for (size_t i = 1; i < swaps.size(); ++i)
            if (swaps[i].end > from && swaps[i].end < to) intervals.push_back(swaps[i].end - swaps[i - 1].end);
        std::vector<Frame> floorFrames;
        std::vector<Swap> floorSwaps;
        readStamps(floorStampsPath, floorFrames, floorSwaps);
        const FrameTimes programTimes = frameTimes(swaps, from, to), floorTimes = frameTimes(floorSwaps, from, to);
        if (latencies.size() < 50 || intervals.empty() || floorTimes.frame == 0)
            return state.SkipWithError(("too few jumps matched: " + std::to_string(latencies.size())).c_str());

        double meanInterval = 0;
        for (double d : intervals) meanInterval += d;
        meanInterval /= static_cast<double>(intervals.size());
        state.SetIterationTime(quantile(latencies, 0.5));
        state.counters["median_ms"] = quantile(latencies, 0.5) * 1e3;
        state.counters["p90_ms"] = quantile(latencies, 0.9) * 1e3;
        state.counters["max_ms"] = quantile(latencies, 1.0) * 1e3;
        state.counters["jumps"] = static_cast<double>(latencies.size());
        state.counters["unmatched"] = unmatched;
        state.counters["swap_min"] = swapCounts.begin()->first;
        state.counters["swap_max"] = swapCounts.rbegin()->first;
        const auto mode = std::max_element(swapCounts.begin(), swapCounts.end(),
                                           [](auto& a, auto& b) { return a.second < b.second; });
        state.counters["swap_mode"] = mode->first;
        state.counters["swap_mode_share"] = mode->second / static_cast<double>(latencies.size());
        state.counters["cpu_program"] = programCpu;
        state.counters["cpu_floor"] = floorCpu;
        state.counters["interval_mean_ms"] = meanInterval * 1e3;
        state.counters["interval_p99_ms"] = quantile(intervals, 0.99) * 1e3;
        state.counters["interval_max_ms"] = quantile(intervals, 1.0) * 1e3;
        state.counters["frame_median_ms"] = programTimes.frame * 1e3;
        state.counters["swap_median_ms"] = programTimes.swap * 1e3;
        state.counters["floor_frame_median_ms"] = floorTimes.frame * 1e3;
    }
}
BENCHMARK(BM_PenJumpToRing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
