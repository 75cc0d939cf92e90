// libfreenect's event passes: where frames are written and callbacks run, on
// the caller's thread. One pass at a time per context, as under the real
// libfreenect, where libusb lets one thread handle events and the others
// wait for it to finish (Context::handling).
#include <algorithm>
#include <cmath>

#include "../usb/published.h"
#include "face.h"

using namespace kinect_sim::detail;

namespace {

struct Work {
    OpenDevice* dev;
    bool video;
};

// Collects the frames due now on the context's devices. Expects the mutex held.
void collect(World& w, Context& c, Clock::time_point now, std::vector<Work>& work) {
    for (OpenDevice* d : c.devices) {
        if (d->dead() || d->bus->setup.silent) continue;
        StreamState& video = d->bus->video;
        StreamState& depth = d->bus->depth;
        const uint64_t n = std::max(video.pending, depth.pending);
        for (uint64_t i = 0; i < n; ++i) {
            if (i < video.pending) work.push_back({d, true});
            if (i < depth.pending) work.push_back({d, false});
        }
        video.pending = depth.pending = 0;
        if (!w.timed || !(video.on || depth.on)) continue;
        const Clock::duration period = periodOf(w.hz);
        if (d->timing != w.timingChanges) {
            d->timing = w.timingChanges;
            d->nextTick = std::max(now, w.timingSince) + period;
        }
        if (now >= d->nextTick) {
            if (video.on) work.push_back({d, true});
            if (depth.on) work.push_back({d, false});
            // A late caller gets one frame, not a burst: missed ticks are dropped
            // as a camera drops frames nobody collects.
            d->nextTick += period;
            if (d->nextTick <= now) d->nextTick = now + period;
        }
    }
}

// Writes one frame into the device's current buffer and runs its callback with
// the mutex released. Expects the lock held; holds it again on return.
void run(World& w, std::unique_lock<std::mutex>& lk, const Work& item) {
    OpenDevice* d = item.dev;
    // Closed by an earlier callback of this pass, died, or stopped meanwhile.
    if (!face().devices.count(d) || d->dead() || !d->stream(item.video).on) return;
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
    const uint64_t k = ++d->stream(item.video).k;
    PenSample pen;
    if (item.video) {
        pen = w.penAt(Clock::now());
        auto* out = static_cast<unsigned char*>(buffer);
        if (mode.video_format == FREENECT_VIDEO_IR_8BIT)
            writeIrFrame(w, k, pen, out);
        else
            writeRgbFrame(w, k, pen, out);
    } else {
        writeDepthFrame(w, k, static_cast<unsigned short*>(buffer));
    }
    freenect_device* handle = asHandle(d);
    // The camera's clock, frames a period of the world's rate apart (as the
    // USB face's packets are stamped).
    const double ticks = static_cast<double>(k) * static_cast<double>(kinect_sim::usb::published::kTimestampHz) / w.hz;
    const auto timestamp = static_cast<uint32_t>(static_cast<uint64_t>(std::llround(ticks)));
    if (item.video) {
        if (freenect_video_cb cb = d->videoCallback) {
            lk.unlock();
            cb(handle, buffer, timestamp);
            lk.lock();
        }
        w.videoFrameDelivered(*bus, pen);
    } else {
        if (freenect_depth_cb cb = d->depthCallback) {
            lk.unlock();
            cb(handle, buffer, timestamp);
            lk.lock();
        }
        w.depthFrameDelivered();
    }
}

}  // namespace

KINECT_SIM_API int freenect_process_events_timeout(freenect_context* ctx, timeval* timeout) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    if (!validContext(ctx, "freenect_process_events_timeout")) return -1;
    Context* c = asContext(ctx);
    Clock::duration wait = std::chrono::seconds(60);
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            complain("freenect_process_events_timeout: negative timeout");
            return -1;
        }
        wait = std::chrono::seconds(std::min<long long>(timeout->tv_sec, 86400)) +
               std::chrono::microseconds(std::min<long long>(timeout->tv_usec, 1000000000));
    }
    const auto deadline = Clock::now() + wait;
    if (c->handling) {
        // Another thread is in a pass: wait until it has run its callbacks,
        // as libusb's event waiters do, and leave the frames to the next pass.
        ++w.eventWaits;
        w.changed.wait_until(lk, deadline, [&] { return !face().contexts.count(c) || !c->handling; });
        return face().contexts.count(c) ? 0 : -1;
    }
    c->handling = true;
    // Every way out of the pass hands the context on to a waiting thread.
    struct Handing {
        World& w;
        Context* c;
        ~Handing() {
            if (face().contexts.count(c)) c->handling = false;
            w.changed.notify_all();
        }
    } handing{w, c};
    std::vector<Work> work;
    for (;;) {
        const auto now = Clock::now();
        w.applyScheduledPlugs(now);
        bool died = false;
        for (OpenDevice* d : c->devices) {
            if (!d->dead() && d->bus->unplugDue()) w.killDevice(*d->bus);
            // libfreenect stops the streams of a device it finds dead (the
            // world did when it unplugged it).
            died = died || d->dead();
        }
        if (died) return -1;
        collect(w, *c, now, work);
        if (!work.empty() || now >= deadline) break;
        auto wake = deadline;
        if (w.timed)
            for (OpenDevice* d : c->devices)
                if ((d->bus->video.on || d->bus->depth.on) && !d->bus->setup.silent && d->timing == w.timingChanges)
                    wake = std::min(wake, d->nextTick);
        ++w.eventWaits;
        w.changed.wait_until(lk, wake);
        if (!face().contexts.count(c)) return -1;  // shut down by another thread meanwhile
    }
    for (const Work& item : work) run(w, lk, item);
    return 0;
}

KINECT_SIM_API int freenect_process_events(freenect_context* ctx) {
    timeval sixty{60, 0};
    return freenect_process_events_timeout(ctx, &sixty);
}
