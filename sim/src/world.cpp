// The simulated world (bus, pen, record, report) and the control interface
// tests use to drive it.
#include "world.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kinect_sim {

// Keeps the single shared World behind the simulated bus, pen and call log, and gives tests the
// functions to change it and wait on it. Those functions take World::mutex and then edit fields or
// call World methods, which expect the lock to be held already; just the thread started by
// watchScheduledPlugs() locks for itself. State changes that a waiter depends on notify `changed`,
// which wakes waitForCall(), waitForVideoFrames() and that thread. Unplugging a device wipes its
// streams and may schedule its return, which applyScheduledPlugs() later carries out.
const char* modelName(Model model) {
    switch (model) {
        case Model::Kinect1414: return "1414";
        case Model::Kinect1473: return "1473";
        case Model::KinectForWindows: return "k4w";
    }
    return "?";
}

namespace detail {

namespace {
// One year, 31,536,000 s. The cap keeps huge or infinite values from overflowing the integer tick
// count in secondsToDuration().
constexpr double kMaxSeconds = 86400.0 * 365;
}

bool validRate(double hz) { return std::isfinite(hz) && hz >= kMinHz && hz <= kMaxHz; }

// Expects a rate that validRate() accepts: 30 Hz gives about 33.3 ms.
Clock::duration periodOf(double hz) { return secondsToDuration(1.0 / hz); }

Clock::duration secondsToDuration(double seconds) {
    // Written as a negated comparison so that NaN, like zero and negative values, ends up as no
    // wait at all.
    if (!(seconds > 0.0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, kMaxSeconds)));
}

World& world() {
    // Never destroyed: the capture layer shuts libfreenect down from a static
    // destructor, which may run after any function-local static of ours.
    static World* w = new World;
    return *w;
}

void complain(const std::string& message) {
    std::fprintf(stderr, "kinect_sim: %s\n", message.c_str());
}

// The notify lets waitForCall() look at the list again as soon as an entry arrives.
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

// Writes to two logs with different wording: opening device 0 is "open_device 0" in `calls` but
// "open 0" in the report. waitForCall() compares whole strings, so a change of wording or spacing
// here breaks tests that wait for an entry. InitFailed goes to `calls` alone.
void World::event(Event e, int id, int value) {
    const std::string n = std::to_string(id);
    switch (e) {
        case Event::Init: record("init"); reportLine("init"); return;
        case Event::InitFailed: record("init_failed"); return;
        case Event::Shutdown: record("shutdown"); reportLine("shutdown"); return;
        case Event::Open: record("open_device " + n); reportLine("open " + n); return;
        case Event::OpenFailed: record("open_device_failed " + n); reportLine("open_failed " + n); return;
        case Event::StartDepth: record("start_depth " + n); reportLine("start_depth " + n); return;
        case Event::StartVideo: record("start_video " + n); reportLine("start_video " + n); return;
        case Event::StopDepth: record("stop_depth " + n); reportLine("stop_depth " + n); return;
        case Event::StopVideo: record("stop_video " + n); reportLine("stop_video " + n); return;
        case Event::Led: {
            const std::string line = n + " " + std::to_string(value);
            record("set_led " + line);
            reportLine("led " + line);
            return;
        }
        case Event::Close: record("close_device " + n); reportLine("close " + n); return;
    }
}

void World::plug(BusDevice& d) {
    // Cleared before the early return, so that a plug already due is used up even when the device
    // is present; otherwise applyScheduledPlugs() would pick it again forever.
    d.plugScheduled = false;
    if (d.plugged) return;
    d.plugged = true;
    // Goes up once per real plug-in, since a plug of a present device has returned above.
    ++d.generation;
    d.videoFramesSincePlug = 0;
    d.video = d.depth = StreamState{};
    reportLine("plug " + d.setup.serial);
    changed.notify_all();
}

void World::applyScheduledPlugs(Clock::time_point now) {
    // In the order they were due, each at its own time: a late call (a busy
    // host) gives the same plugs, unplugs and replug times as a punctual one.
    for (;;) {
        BusDevice* next = nullptr;
        bool plugging = false;
        Clock::time_point at = now;
        for (auto& d : bus) {
            // Until something is picked, an event due exactly at `at` counts; after that only a
            // strictly earlier one replaces it. Ties therefore go to the device earlier on the
            // bus, and for one device to the plug before the unplug.
            if (d->plugScheduled && d->plugAt <= at && (!next || d->plugAt < at)) {
                next = d.get();
                plugging = true;
                at = d->plugAt;
            }
            // Looks at the front entry alone, so unplugTimes has to be in ascending order.
            if (!d->unplugTimes.empty() && d->unplugTimes.front() <= at && (!next || d->unplugTimes.front() < at)) {
                next = d.get();
                plugging = false;
                at = d->unplugTimes.front();
            }
        }
        if (!next) return;
        if (plugging) {
            plug(*next);
        } else {
            // Removed even if the device is already unplugged and killDevice() does nothing, or
            // the loop would never get past this entry.
            next->unplugTimes.erase(next->unplugTimes.begin());
            // Passes the due time, not `now`, so the replug counts from it. With an unplug due at
            // 1.0 s, a replug delay of 0.5 s and a call at 2.0 s, this sets plugAt to 1.5 s and
            // the next pass plugs the device in.
            killDevice(*next, at);
        }
    }
}

// Runs at most one background thread, which sleeps until the earliest scheduled event and ends
// when none is left. plugWatch changes only under the mutex, so a schedule made after the thread
// ends starts a new one.
void World::watchScheduledPlugs() {
    if (plugWatch) return;
    plugWatch = true;
    std::thread([this] {
        // Blocks until the caller that started the thread lets go of the mutex.
        std::unique_lock lk(mutex);
        for (;;) {
            Clock::time_point next = Clock::time_point::max();
            for (auto& d : bus) {
                if (d->plugScheduled) next = std::min(next, d->plugAt);
                if (!d->unplugTimes.empty()) next = std::min(next, d->unplugTimes.front());
            }
            if (next == Clock::time_point::max()) break;
            // Has no predicate on purpose: any notify, even a spurious wakeup, just applies what
            // is due and works out the next time again. That is how a newly added, earlier event
            // or an emptied bus gets noticed.
            changed.wait_until(lk, next);
            applyScheduledPlugs(Clock::now());
        }
        plugWatch = false;
    }).detach();
}

// Does nothing for an absent device, so a repeated unplug neither writes a second report line nor
// uses up a replug.
void World::killDevice(BusDevice& d, Clock::time_point at) {
    if (!d.plugged) return;
    d.plugged = false;
    d.openBy = nullptr;
    d.video = d.depth = StreamState{};
    reportLine("unplug " + d.setup.serial);
    const DeviceSetup& s = d.setup;
    // A negative delay means no replug, zero means one at once, and a negative maxReplugs sets no
    // limit. With maxReplugs 2, the first two unplugs schedule a return and the third leaves the
    // device off.
    if (s.replugAfterSeconds >= 0.0 && (s.maxReplugs < 0 || d.replugsScheduled < s.maxReplugs)) {
        ++d.replugsScheduled;
        d.plugScheduled = true;
        d.plugAt = at + secondsToDuration(s.replugAfterSeconds);
        watchScheduledPlugs();
    }
    changed.notify_all();
}

// Devices without power are left out though they stay on the bus, so a position in this list can
// differ from the bus index.
std::vector<std::shared_ptr<BusDevice>> World::pluggedDevices() const {
    std::vector<std::shared_ptr<BusDevice>> out;
    for (const auto& d : bus)
        if (d->plugged && !d->setup.noPower) out.push_back(d);
    return out;
}

PenSample World::penAt(Clock::time_point now) {
    if (!scripted) return pen;
    // Script time stands at zero until the first stream starts.
    const double t = scriptStarted ? std::chrono::duration<double>(now - scriptStart).count() : 0.0;
    bool waiting = false;
    PenSample s = script.at(t, gatesOpenedAt, &waiting);
    // A gate opens when its file is there: the script goes on from this moment.
    while (waiting && gateOpen(gateFolder, script.gateAfter(gatesOpenedAt.size()))) {
        // Each pass opens one gate and evaluates the script again, so several gates whose files
        // exist can open in one call, all at the same time t. The max() keeps a `now` before
        // scriptStart from storing a negative time.
        gatesOpenedAt.push_back(std::max(t, 0.0));
        s = script.at(t, gatesOpenedAt, &waiting);
    }
    return s;
}

// Starting a stream drops frames still pending on it. The first stream on any device starts the
// script clock, and later ones leave it running until a reset.
void World::streamStarted(BusDevice& d, bool video, Clock::time_point now) {
    StreamState& s = video ? d.video : d.depth;
    s = StreamState{};
    s.on = true;
    if (!scriptStarted) {
        scriptStarted = true;
        scriptStart = now;
    }
    changed.notify_all();
}

void World::streamStopped(BusDevice& d, bool video) {
    (video ? d.video : d.depth) = StreamState{};
    changed.notify_all();
}

void World::videoFrameDelivered(BusDevice& d, const PenSample& p) {
    // Counts over all devices and plug-ins, and numbers the report's frame lines;
    // videoFramesSincePlug below counts for this device alone.
    ++videoDelivered;
    if (report) {
        const std::string n = std::to_string(videoDelivered);
        reportLine(p.on ? "frame " + n + " pen " + std::to_string(p.x) + " " + std::to_string(p.y)
                        : "frame " + n + " pen off");
    }
    ++d.videoFramesSincePlug;
    // Checked after the frame is counted and reported, so the report shows the last frame before
    // the unplug it causes.
    if (d.unplugDue()) killDevice(d);
    changed.notify_all();
}

void World::depthFrameDelivered() {
    ++depthDelivered;
    changed.notify_all();
}

void World::resetLocked() {
    // An emptied bus means every open device was unplugged.
    for (auto& d : bus) {
        // Others may still hold these devices through shared_ptr after the bus is cleared; the
        // flags tell them that the device is gone.
        d->removed = true;
        d->openBy = nullptr;
    }
    bus.clear();
    pen = PenSample{};
    scripted = false;
    script = PenScript{};
    scriptStarted = false;
    gateFolder.clear();
    gatesOpenedAt.clear();
    timed = false;
    hz = 30.0;
    seed = 1;
    initFails = false;
    fixedIr.clear();
    fixedDepth.clear();
    calls.clear();
    videoDelivered = 0;
    depthDelivered = 0;
    eventWaits = 0;
    changed.notify_all();
}

// An empty variable counts as unset. Without a scenario file the bus gets one default device.
// `configured` is set first, so it holds after a failure too, and configFailed tells the two
// apart.
bool World::configureFromEnvironment() {
    configured = true;
    Scenario scenario;
    if (const char* path = std::getenv("KINECT_SIM_SCENARIO"); path && *path) {
        std::string error;
        if (!loadScenarioFile(path, scenario, error)) {
            complain(error);
            configFailed = true;
            return false;
        }
    } else {
        scenario.devices.push_back(ScenarioDevice{});
    }
    if (const char* path = std::getenv("KINECT_SIM_REPORT"); path && *path) {
        report = std::fopen(path, "a");
        if (!report) {
            complain(std::string("cannot open report file ") + path + ": " + std::strerror(errno));
            configFailed = true;
            return false;
        }
    }
    applyScenarioLocked(*this, scenario);
    return true;
}

}  // namespace detail

using detail::Clock;
using detail::world;

namespace {
Clock::time_point deadlineAfter(double seconds) { return Clock::now() + detail::secondsToDuration(seconds); }

// Returns null after a complaint for a bad index, and callers then skip their work. Call with the
// mutex held.
std::shared_ptr<detail::BusDevice> busAt(detail::World& w, int busIndex, const char* function) {
    if (busIndex < 0 || busIndex >= static_cast<int>(w.bus.size())) {
        detail::complain(std::string(function) + ": no device " + std::to_string(busIndex) + " on the bus");
        return nullptr;
    }
    return w.bus[static_cast<size_t>(busIndex)];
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
    d->position = static_cast<int>(w.bus.size());
    // Set directly instead of through plug(), so a device present from the start writes no plug
    // line and leaves `generation` alone.
    d->plugged = setup.pluggedIn;
    w.bus.push_back(d);
    w.changed.notify_all();
    return static_cast<int>(w.bus.size()) - 1;
}

void plugIn(int busIndex) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (auto d = busAt(w, busIndex, "plugIn")) w.plug(*d);
}

void unplug(int busIndex) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (auto d = busAt(w, busIndex, "unplug")) {
        // Cancels a pending return of a device that is already out. If the device is still in,
        // killDevice() may schedule a new one by its setup.
        d->plugScheduled = false;
        w.killDevice(*d);
    }
}

void setUsbClock(UsbClock clock) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    w.usbClock = clock;
    w.changed.notify_all();
}

void setTimedDelivery(bool on, double hz) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    // The rate is checked only when turning delivery on; turning it off ignores `hz` and keeps the
    // stored rate.
    if (on && !detail::validRate(hz)) {
        detail::complain("setTimedDelivery: rate must be from 0.001 to 1000 Hz");
        return;
    }
    w.timed = on;
    if (on) w.hz = hz;
    ++w.timingChanges;
    w.timingSince = Clock::now();
    w.changed.notify_all();
}

// Queues one frame on each chosen stream that is running; a stream that is off gets nothing later
// either.
void deliver(bool video, bool depth) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    const auto now = Clock::now();
    auto queue = [&](detail::StreamState& s) {
        if (!s.on) return;
        // queuedAt keeps the time of the oldest waiting frame: three calls in a row on an idle
        // stream give pending 3 and the first call's time.
        if (s.pending++ == 0) s.queuedAt = now;
    };
    for (auto& d : w.bus) {
        if (!d->plugged || d->setup.silent) continue;
        if (video) queue(d->video);
        if (depth) queue(d->depth);
    }
    w.changed.notify_all();
}

// `count` is the total since the last reset, not a number of further frames: after 5 frames, wait
// for 8 to see three more. Returns false if the total is not reached in time.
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
    // An empty frame passes the check and clears the fixed one; a wrong size leaves the earlier
    // frame in place.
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
        // Unlike a frame of the wrong size, a bad radius is still applied after the complaint:
        // 1500 becomes 1000.
        radius = std::clamp(radius, 0, 1000);
    }
    auto& w = world();
    std::lock_guard lk(w.mutex);
    // Without this penAt() would go on following the script and ignore the pen set here.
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

// Looks through the whole list, so an entry from before the call satisfies it at once. Use
// clearCalls() first to wait for a new one.
bool waitForCall(const std::string& entry, double timeoutSeconds) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    return w.changed.wait_until(lk, deadlineAfter(timeoutSeconds), [&] {
        return std::find(w.calls.begin(), w.calls.end(), entry) != w.calls.end();
    });
}

int openDeviceCount() {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return detail::openDevicesLocked(w);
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
        // The old file is closed before the new one is opened, so after a failed open there is no
        // report at all; the null pointer makes reportLine() skip its work.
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
