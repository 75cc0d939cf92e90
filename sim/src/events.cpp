// libfreenect's event passes: where frames are written and callbacks run, on
// the caller's thread.
#include <algorithm>

#include "world.h"

using namespace kinect_sim::detail;

namespace {

struct Work {
    OpenDevice* dev;
    bool video;
};

Clock::duration period(const World& w) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / w.hz));
}

bool unplugDue(const BusDevice& bus) {
    return bus.setup.unplugAfterFrames >= 0 &&
           bus.videoFramesSincePlug >= static_cast<uint64_t>(bus.setup.unplugAfterFrames);
}

// Collects the frames due now on the context's devices. Expects the mutex held.
void collect(World& w, Context& c, Clock::time_point now, std::vector<Work>& work) {
    for (OpenDevice* d : c.devices) {
        if (d->dead || d->bus->setup.silent) continue;
        const uint64_t n = std::max(d->pendingVideo, d->pendingDepth);
        for (uint64_t i = 0; i < n; ++i) {
            if (i < d->pendingVideo) work.push_back({d, true});
            if (i < d->pendingDepth) work.push_back({d, false});
        }
        d->pendingVideo = d->pendingDepth = 0;
        if (w.timed && (d->videoOn || d->depthOn) && now >= d->nextTick) {
            if (d->videoOn) work.push_back({d, true});
            if (d->depthOn) work.push_back({d, false});
            // A late caller gets one frame, not a burst: missed ticks are dropped
            // as a camera drops frames nobody collects.
            d->nextTick += period(w);
            if (d->nextTick <= now) d->nextTick = now + period(w);
        }
    }
}

// Writes one frame into the device's current buffer and runs its callback with
// the mutex released. Expects the lock held; holds it again on return.
void run(World& w, std::unique_lock<std::mutex>& lk, const Work& item) {
    OpenDevice* d = item.dev;
    // Closed by an earlier callback of this pass, died, or stopped meanwhile.
    if (!w.devices.count(d) || d->dead || !(item.video ? d->videoOn : d->depthOn)) return;
    const std::shared_ptr<BusDevice> bus = d->bus;
    const freenect_frame_mode& mode = item.video ? d->videoMode : d->depthMode;
    void* buffer = item.video ? d->videoBuffer : d->depthBuffer;
    if (!buffer) {
        if (item.video) {
            d->ownVideo.resize(static_cast<size_t>(mode.bytes));
            buffer = d->ownVideo.data();
        } else {
            d->ownDepth.resize(static_cast<size_t>(mode.bytes) / 2);
            buffer = d->ownDepth.data();
        }
    }
    PenSample pen;
    uint64_t k;
    if (item.video) {
        k = ++d->videoK;
        pen = w.penAt(Clock::now());
        writeVideoFrame(w, mode, k, pen, buffer);
    } else {
        k = ++d->depthK;
        writeDepthFrame(w, k, buffer);
    }
    freenect_device* handle = asHandle(d);
    const auto timestamp = static_cast<uint32_t>(k * 2000000u);  // 60 MHz clock at 30 Hz
    if (item.video) {
        if (freenect_video_cb cb = d->videoCallback) {
            lk.unlock();
            cb(handle, buffer, timestamp);
            lk.lock();
        }
        ++w.videoDelivered;
        if (w.report) {
            w.reportLine(pen.on ? "frame " + std::to_string(w.videoDelivered) + " pen " +
                                      std::to_string(pen.x) + " " + std::to_string(pen.y)
                                : "frame " + std::to_string(w.videoDelivered) + " pen off");
        }
        ++bus->videoFramesSincePlug;
        if (unplugDue(*bus)) w.killDevice(*bus);
    } else {
        if (freenect_depth_cb cb = d->depthCallback) {
            lk.unlock();
            cb(handle, buffer, timestamp);
            lk.lock();
        }
        ++w.depthDelivered;
    }
    w.changed.notify_all();
}

}  // namespace

KINECT_SIM_API int freenect_process_events_timeout(freenect_context* ctx, timeval* timeout) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    if (!validContext(w, ctx, "freenect_process_events_timeout")) return -1;
    Context* c = asContext(ctx);
    Clock::duration wait = std::chrono::seconds(60);
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            complain("freenect_process_events_timeout: negative timeout");
            return -1;
        }
        wait = std::chrono::seconds(std::min<long long>(timeout->tv_sec, 86400)) +
               std::chrono::microseconds(timeout->tv_usec);
    }
    const auto deadline = Clock::now() + wait;
    std::vector<Work> work;
    for (;;) {
        const auto now = Clock::now();
        w.applyScheduledPlugs(now);
        bool died = false;
        for (OpenDevice* d : c->devices) {
            if (!d->dead && unplugDue(*d->bus)) w.killDevice(*d->bus);
            if (d->dead) {
                // libfreenect stops the streams of a device it finds dead.
                d->videoOn = d->depthOn = false;
                d->pendingVideo = d->pendingDepth = 0;
                died = true;
            }
        }
        if (died) return -1;
        collect(w, *c, now, work);
        if (!work.empty() || now >= deadline) break;
        auto wake = deadline;
        if (w.timed)
            for (OpenDevice* d : c->devices)
                if ((d->videoOn || d->depthOn) && !d->bus->setup.silent) wake = std::min(wake, d->nextTick);
        ++w.eventWaits;
        w.changed.wait_until(lk, wake);
        if (!w.contexts.count(c)) return -1;  // shut down by another thread meanwhile
    }
    for (const Work& item : work) run(w, lk, item);
    return 0;
}

KINECT_SIM_API int freenect_process_events(freenect_context* ctx) {
    timeval sixty{60, 0};
    return freenect_process_events_timeout(ctx, &sixty);
}
