// What the simulated Kinect's USB face costs.
//
// BM_UsbFramePair: the emulator's own work for one infrared and one depth
// frame at 30 Hz: generating the world's frames (pattern and pen, depth),
// packing them into 10-bit and 11-bit samples, and writing every packet of
// both frames (headers, data, idle packets between frames) into transfers, as
// its event passes do. Against a copy of the frames' 812,800 wire bytes
// (memcpy and a vector loop, copy_anchor.h).
//
// BM_ProgramCpu: the whole program's CPU, on a virtual display of its own,
// streaming 30 Hz infrared and depth with a moving pen: on the system's
// libfreenect over the emulated bus, on the libfreenect-level simulator, and
// on the emulated bus recorded by corvalis-record (the program's CPU and the
// recorder's together).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "copy_anchor.h"
#include "process.h"
#include "usb/face.h"
#include "xdisplay.h"

namespace {

using namespace kinect_sim::usb;
using kinect_sim::detail::world;

// Transfers of 16 packets, as libfreenect queues them.
struct TransferBuffer {
    explicit TransferBuffer(int packetBytes) : data(16 * static_cast<size_t>(packetBytes)) {
        const size_t bytes = sizeof(libusb_transfer) + 16 * sizeof(libusb_iso_packet_descriptor);
        storage.assign(bytes / sizeof(uint64_t) + 1, 0);
        t = reinterpret_cast<libusb_transfer*>(storage.data());
        t->num_iso_packets = 16;
        t->buffer = data.data();
        for (int i = 0; i < 16; ++i) t->iso_packet_desc[i].length = static_cast<unsigned>(packetBytes);
    }
    std::vector<uint64_t> storage;
    std::vector<unsigned char> data;
    libusb_transfer* t;
};

void BM_UsbFramePair(benchmark::State& state) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    w.resetLocked();
    w.timed = true;
    w.hz = 30.0;
    w.scripted = false;
    w.pen = {true, 320, 240, 3};
    auto bus = std::make_shared<BusDevice>();
    bus->setup.serial = "A00000000000000A";
    Kinect k(bus, 1);
    TransferBuffer video(k.video.maxPacket), depth(k.depth.maxPacket);
    std::vector<SentFrame> sent;
    uint64_t m = 1000;
    w.streamStarted(*bus, true, Clock::now());
    w.streamStarted(*bus, false, Clock::now());
    k.video.start(IsoStream::Kind::Ir10, m);
    k.depth.start(IsoStream::Kind::Depth11, m);
    // One frame period of microframes per iteration: 266 or 267 packets a stream.
    constexpr double kPeriod = kMicroframesPerSecond / 30.0;
    double end = static_cast<double>(m);
    size_t frames = 0;
    for (auto _ : state) {
        sent.clear();
        end += kPeriod;
        for (; static_cast<double>(m) < end; m += 16) {
            k.video.fill(k, w, video.t, m, sent);
            k.depth.fill(k, w, depth.t, m, sent);
        }
        benchmark::DoNotOptimize(video.data.data());
        benchmark::DoNotOptimize(depth.data.data());
        frames += sent.size();
    }
    // Two a period (one a stream), once the streams run.
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
    w.resetLocked();
}

template <copy_anchor::Copy C>
void BM_UsbFramePairCopy(benchmark::State& state) {
    std::vector<unsigned char> from(kIrRawBytes + kDepth11Bytes, 7), to(from.size());
    copy_anchor::timeCopies<C>(state, to.data(), from.data(), from.size());
}

// User plus system CPU seconds of a process, all its threads.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The one child of a process (the program corvalis-record runs), once it has one.
pid_t childOf(pid_t parent, double timeoutSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    const std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    while (std::chrono::steady_clock::now() < until) {
        pid_t child = 0;
        if (std::ifstream(path) >> child && child > 0) return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// arg 0: the USB bus (system libfreenect over the emulator); 1: the
// libfreenect-level simulator; 2: the USB bus under corvalis-record, writing
// its capture to a file. Reports "cpu", cores used, over 8 seconds.
void BM_ProgramCpu(benchmark::State& state) {
    namespace fs = std::filesystem;
    const bool recorded = state.range(0) == 2;
    const bool usb = state.range(0) != 1;
    const fs::path dir = fs::temp_directory_path() / ("corvalis-usb-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string scenarioPath = (dir / "scenario.txt").string();
    std::ofstream(scenarioPath) << "device A00000000000000A\nrate 30\npen 100 100\nmove 500 400 2\n"
                                   "move 100 400 2\nmove 100 100 2\nend loop\n";
    double cores = 0;
    for (auto _ : state) {
        std::string error;
        auto display = e2e::VirtualDisplay::start(1920, 1080, &error);
        if (!display) return state.SkipWithError(error.c_str());
        auto x = e2e::XClient::open(display->name());
        std::vector<std::string> argv{CORVALIS_BINARY};
        if (recorded)
            argv = {CORVALIS_RECORD_BINARY, "-o", (dir / "capture.pcap").string(), "--seconds", "60", "--",
                    CORVALIS_BINARY};
        auto program = e2e::Process::start(
            argv,
            {{"DISPLAY", display->name()},
             {"LD_LIBRARY_PATH", usb ? SIM_USB_LIBRARY_DIR : SIM_LIBRARY_DIR},
             {"KINECT_SIM_SCENARIO", scenarioPath}},
            {"KINECT_SIM_REPORT", "LP_NUM_THREADS"}, &error);
        const pid_t windowPid = program && recorded ? childOf(program->pid(), 20.0) : program ? program->pid() : 0;
        if (!program || !x || windowPid <= 0 || !x->findWindow(windowPid, 20.0))
            return state.SkipWithError("the program did not start");
        // The recorder's own CPU counts too.
        auto cpu = [&] { return cpuSeconds(windowPid) + (recorded ? cpuSeconds(program->pid()) : 0.0); };
        std::this_thread::sleep_for(std::chrono::seconds(2));  // started, streaming
        const double from = cpu();
        const auto wallFrom = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(8));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallFrom).count();
        cores = (cpu() - from) / wall;
        program->sendSignal(SIGTERM);
        program->waitExit(10.0);
        state.SetIterationTime(cores);
    }
    state.counters["cpu"] = cores;
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_UsbFramePair)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_UsbFramePairCopy<copy_anchor::memcpyCopy>)
    ->Name("BM_UsbFramePairMemcpy")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_UsbFramePairCopy<copy_anchor::vectorLoopCopy>)
    ->Name("BM_UsbFramePairLoopCopy")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// Three runs each (their median): one 8-second run of a whole program
// varies by a tenth, as much as the recorder's target allows it.
BENCHMARK(BM_ProgramCpu)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
