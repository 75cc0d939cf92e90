// The simulated world (bus, pen, record, report) and the control interface
// tests use to drive it.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "world.h"

namespace kinect_sim {
namespace detail {

World& world() {
    // Never destroyed: the capture layer shuts libfreenect down from a static
    // destructor, which may run after any function-local static of ours.
    static World* w = new World;
    return *w;
}

void complain(const std::string& message) {
    std::fprintf(stderr, "kinect_sim: %s\n", message.c_str());
}

bool validContext(World& w, freenect_context* ctx, const char* function) {
    if (ctx && w.contexts.count(asContext(ctx))) return true;
    complain(std::string(function) + ": not a live context");
    return false;
}

bool validDevice(World& w, freenect_device* dev, const char* function) {
    if (dev && w.devices.count(asDevice(dev))) return true;
    complain(std::string(function) + ": not an open device");
    return false;
}

void World::record(const std::string& line) {
    calls.push_back(line);
    changed.notify_all();
}

void World::reportLine(const std::string& line) {
    if (!report) return;
    std::fputs(line.c_str(), report);
    std::fputc('\n', report);
    std::fflush(report);  // end-to-end tests tail the file
}

void World::applyScheduledPlugs(Clock::time_point now) {
    for (auto& d : bus) {
        if (d->plugScheduled && now >= d->plugAt) {
            d->plugScheduled = false;
            d->plugged = true;
            d->videoFramesSincePlug = 0;
            reportLine("plug " + d->setup.serial);
            changed.notify_all();
        }
    }
}

void World::killDevice(BusDevice& d) {
    if (!d.plugged) return;
    d.plugged = false;
    if (d.openBy) {
        d.openBy->dead = true;
        d.openBy = nullptr;
    }
    reportLine("unplug " + d.setup.serial);
    changed.notify_all();
}

std::vector<std::shared_ptr<BusDevice>> World::pluggedDevices() const {
    std::vector<std::shared_ptr<BusDevice>> out;
    for (const auto& d : bus)
        if (d->plugged) out.push_back(d);
    return out;
}

PenSample World::penAt(Clock::time_point now) const {
    if (!scripted) return pen;
    const double t = scriptStarted ? std::chrono::duration<double>(now - scriptStart).count() : 0.0;
    return script.at(t);
}

void World::resetLocked() {
    // An emptied bus means every open device was unplugged.
    for (auto& d : bus) {
        if (d->openBy) d->openBy->dead = true;
        d->openBy = nullptr;
    }
    bus.clear();
    pen = PenSample{};
    scripted = false;
    script = PenScript{};
    scriptStarted = false;
    timed = false;
    hz = 30.0;
    initFails = false;
    fixedIr.clear();
    fixedDepth.clear();
    calls.clear();
    videoDelivered = 0;
    depthDelivered = 0;
    eventWaits = 0;
    changed.notify_all();
}

}  // namespace detail

using detail::Clock;
using detail::world;

namespace {
Clock::time_point deadlineAfter(double seconds) {
    if (!(seconds > 0.0)) return Clock::now();
    seconds = std::min(seconds, 86400.0);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

void reset() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.resetLocked();
}

void setInitFails(bool fails) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.initFails = fails;
}

int addDevice(const DeviceSetup& setup) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    auto d = std::make_shared<detail::BusDevice>();
    d->setup = setup;
    d->plugged = setup.pluggedIn;
    w.bus.push_back(d);
    w.changed.notify_all();
    return static_cast<int>(w.bus.size()) - 1;
}

void plugIn(int busIndex) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (busIndex < 0 || busIndex >= static_cast<int>(w.bus.size())) {
        detail::complain("plugIn: no device " + std::to_string(busIndex) + " on the bus");
        return;
    }
    auto& d = *w.bus[static_cast<size_t>(busIndex)];
    d.plugScheduled = false;
    if (d.plugged) return;
    d.plugged = true;
    d.videoFramesSincePlug = 0;
    w.reportLine("plug " + d.setup.serial);
    w.changed.notify_all();
}

void unplug(int busIndex) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (busIndex < 0 || busIndex >= static_cast<int>(w.bus.size())) {
        detail::complain("unplug: no device " + std::to_string(busIndex) + " on the bus");
        return;
    }
    w.bus[static_cast<size_t>(busIndex)]->plugScheduled = false;
    w.killDevice(*w.bus[static_cast<size_t>(busIndex)]);
}

void setTimedDelivery(bool on, double hz) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (on && !(hz > 0.0 && hz <= 1000.0)) {
        detail::complain("setTimedDelivery: rate must be above 0 and at most 1000 Hz");
        return;
    }
    w.timed = on;
    if (on) {
        w.hz = hz;
        const auto first = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(1.0 / hz));
        for (auto* d : w.devices) d->nextTick = first;
    }
    w.changed.notify_all();
}

void deliver(bool video, bool depth) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    for (auto* d : w.devices) {
        if (d->dead || d->bus->setup.silent) continue;
        if (video && d->videoOn) ++d->pendingVideo;
        if (depth && d->depthOn) ++d->pendingDepth;
    }
    w.changed.notify_all();
}

bool waitForVideoFrames(uint64_t count, double timeoutSeconds) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    return w.changed.wait_until(lk, deadlineAfter(timeoutSeconds),
                                [&] { return w.videoDelivered >= count; });
}

uint64_t videoFramesDelivered() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return w.videoDelivered;
}

uint64_t depthFramesDelivered() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return w.depthDelivered;
}

void setIrFrame(const std::vector<unsigned char>& frame) {
    if (!frame.empty() && frame.size() != static_cast<size_t>(kWidth) * kIrHeight) {
        detail::complain("setIrFrame: a frame has 640 x 488 = 312320 bytes, got " +
                         std::to_string(frame.size()));
        return;
    }
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.fixedIr = frame;
}

void setDepthFrame(const std::vector<unsigned short>& frame) {
    if (!frame.empty() && frame.size() != static_cast<size_t>(kWidth) * kHeight) {
        detail::complain("setDepthFrame: a frame has 640 x 480 = 307200 values, got " +
                         std::to_string(frame.size()));
        return;
    }
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.fixedDepth = frame;
}

void setPen(int x, int y, int radius) {
    if (radius < 0 || radius > 1000) {
        detail::complain("setPen: radius must be 0 to 1000, got " + std::to_string(radius));
        radius = std::clamp(radius, 0, 1000);
    }
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.scripted = false;
    w.pen = detail::PenSample{true, x, y, radius};
}

void penOff() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.scripted = false;
    w.pen.on = false;
}

std::vector<std::string> calls() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return w.calls;
}

void clearCalls() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.calls.clear();
}

int openDeviceCount() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return static_cast<int>(w.devices.size());
}

bool waitForCall(const std::string& entry, double timeoutSeconds) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    return w.changed.wait_until(lk, deadlineAfter(timeoutSeconds), [&] {
        return std::find(w.calls.begin(), w.calls.end(), entry) != w.calls.end();
    });
}

uint64_t eventWaits() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return w.eventWaits;
}

bool setReportFile(const std::string& path) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (w.report) {
        std::fclose(w.report);
        w.report = nullptr;
    }
    if (path.empty()) return true;
    w.report = std::fopen(path.c_str(), "a");
    if (!w.report) {
        detail::complain("cannot open report file " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace kinect_sim
