// libusb's functions, as libfreenect 0.5.3 calls them, over the emulated bus:
// contexts, the device list and descriptors, handles and interfaces, control
// and bulk transfers, isochronous transfers and event handling. Everything a
// caller passes in is checked against the live objects first; bad pointers get
// an error code and a "kinect_sim:" line, never a crash.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "face.h"
#include "guesses.h"
#include "published.h"

using namespace kinect_sim::usb;
using kinect_sim::detail::complain;
using kinect_sim::detail::Event;
using kinect_sim::detail::world;

namespace kinect_sim::usb {

UsbFace& face() {
    // The local static is built on first use, once, even when several threads call at the same
    // time. Callers may fetch the reference before they lock, but the sets inside are read and
    // changed under the world's mutex.
    static UsbFace* f = new UsbFace;  // never destroyed, as the world
    return *f;
}

}  // namespace kinect_sim::usb

namespace kinect_sim::detail {
// Cameras a handle has claimed, on the bus or gone from it.
int openDevicesLocked(World&) {
    int n = 0;
    // The comparison yields 0 or 1, so each camera whose interface 0 is claimed adds one. The loop
    // goes over the device set rather than the bus, which is why an unplugged camera still counts
    // while its device is in that set.
    for (libusb_device* d : face().devices) n += d->function == Function::Camera && d->claimedBy[0];
    return n;
}
}  // namespace kinect_sim::detail

namespace {

// The public libusb_transfer follows its state in one allocation, as in libusb.
constexpr size_t kStateBytes =
    (sizeof(TransferState) + alignof(libusb_transfer) - 1) / alignof(libusb_transfer) * alignof(libusb_transfer);

// A null context stands for the default one. The pointer is looked up in the set before anything
// reads through it, so a context that libusb_exit deleted is turned down with a message. Like the
// three checks below, it needs the world's mutex held.
libusb_context* contextOf(UsbFace& f, libusb_context* ctx, const char* function) {
    if (!ctx) ctx = f.defaultContext;
    if (ctx && f.contexts.count(ctx)) return ctx;
    complain(std::string(function) + ": not a live libusb context");
    return nullptr;
}

// Only the pointer's value is compared with the known devices, so a stale or made-up one is
// refused without being read.
bool validDevice(UsbFace& f, libusb_device* dev, const char* function) {
    if (dev && f.devices.count(dev)) return true;
    complain(std::string(function) + ": not a libusb device");
    return false;
}

bool validHandle(UsbFace& f, libusb_device_handle* h, const char* function) {
    if (h && f.handles.count(h)) return true;
    complain(std::string(function) + ": not an open device handle");
    return false;
}

bool validTransfer(UsbFace& f, libusb_transfer* t, const char* function) {
    if (t && f.transfers.count(t)) return true;
    complain(std::string(function) + ": not an allocated transfer");
    return false;
}

// Returns the device itself only if it belongs to a Kinect and has the wanted function, otherwise
// null; a null device is accepted.
libusb_device* ownKinectDevice(libusb_device* d, Function function) {
    return d && d->kinect && d->function == function ? d : nullptr;
}

// The index libfreenect opens a camera with: its place among the cameras.
int cameraIndex(World& w, UsbFace& f, const Kinect& k) {
    // The position follows the order kinectsOnBus returns: the second of three Kinects gets 1, and
    // one that is off the bus gets -1. It can shift when another Kinect comes or goes, so open and
    // claim both work it out afresh.
    const auto onBus = kinectsOnBus(w, f);
    const auto it = std::find_if(onBus.begin(), onBus.end(), [&](const auto& other) { return other.get() == &k; });
    return it == onBus.end() ? -1 : static_cast<int>(it - onBus.begin());
}

// The camera handle gives the camera up: reported once, by release or close.
void releaseCamera(World& w, libusb_device_handle* h) {
    libusb_device* d = h->dev;
    // Only the handle that owns interface 0 of a camera gets past this. After a release the slot
    // is empty, so the later close finds nothing to do and logs no second Close event.
    if (d->function != Function::Camera || d->claimedBy[0] != h) return;
    d->claimedBy[0] = nullptr;
    h->claimed &= ~1u;
    // The bus entry is cleared only if it still names this handle, so another handle's record
    // stays as it is.
    if (d->kinect->bus->openBy == h) d->kinect->bus->openBy = nullptr;
    w.event(Event::Close, d->kinect->openId);
}

// Takes an in-flight transfer off its context; no callback will follow.
void drop(libusb_transfer* t) {
    TransferState& s = stateOf(t);
    // Makes a second call harmless, which lets freeTransfer and closeHandle call this without
    // knowing how far the transfer got.
    if (!s.inFlight) return;
    // The context's list has to be updated while s.ctx is still set. The transfer stays allocated
    // and may be submitted again.
    std::erase(s.ctx->inFlight, t);
    s.inFlight = false;
    s.ctx = nullptr;
    s.handle = nullptr;
}

// Takes the transfer out of every list before its memory goes. The buffer is freed with std::free,
// so a caller that sets the free-buffer flag must have got it from malloc or a relative.
void freeTransfer(UsbFace& f, libusb_transfer* t) {
    drop(t);
    f.transfers.erase(t);
    if (t->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(t->buffer);
    TransferState* s = &stateOf(t);
    // The state was made with placement new, so its destructor is called by hand. The allocation
    // starts at the state and not at the public struct, so s is the pointer to free.
    s->~TransferState();
    std::free(s);
}

// Ends everything that refers to the handle, then deletes it. Its transfers are only taken out of
// flight; they remain allocated and the caller still frees them.
void closeHandle(World& w, UsbFace& f, libusb_device_handle* h) {
    int dropped = 0;
    for (libusb_transfer* t : std::vector<libusb_transfer*>(f.transfers.begin(), f.transfers.end())) {
        if (stateOf(t).inFlight && stateOf(t).handle == h) {
            drop(t);
            ++dropped;
        }
    }
    if (dropped > 0)
        complain("libusb_close: " + std::to_string(dropped) +
                 " transfers still in flight on the handle; dropped without callbacks");
    // Has to run before the loop below: it looks for this handle in claimedBy[0], and with the
    // slot already cleared it would log no Close event. The loop then covers interface 1 and the
    // devices that are not cameras.
    releaseCamera(w, h);
    for (int i = 0; i < 2; ++i)
        if (h->dev->claimedBy[i] == h) h->dev->claimedBy[i] = nullptr;
    f.handles.erase(h);
    // Gives back the reference libusb_open took. The device may go with it, so nothing reads
    // h->dev afterwards.
    releaseDevice(f, h->dev);
    delete h;
}

// Why an in-flight transfer is done now, if it is.
enum class Done { No, Completed, Cancelled, NoDevice };

// The order of the tests decides which status wins: a cancel the caller asked for comes before a
// lost device, that before a cancel by the device, and the due time is looked at last.
Done doneNow(libusb_transfer* t, Clock::time_point now) {
    const TransferState& s = stateOf(t);
    libusb_device* d = s.handle->dev;
    if (s.cancelRequested) return Done::Cancelled;
    if (!d->attached || !d->kinect->alive()) return Done::NoDevice;
    // Cancels by the device reach the transfers submitted up to a certain number. With cancelOrder
    // 40, order 38 comes back cancelled while order 41 runs on.
    if (d->kinect->cancelOrder >= s.order) return Done::Cancelled;
    return now >= s.due ? Done::Completed : Done::No;
}

// Works in two phases: it waits under the lock until some transfer is done or the deadline passes,
// then delivers the finished ones in turn, letting go of the lock around each callback.
int handleEvents(libusb_context* ctx, Clock::duration wait) {
    auto& w = world();
    auto& f = face();
    std::unique_lock lk(w.mutex);
    ctx = contextOf(f, ctx, "libusb_handle_events");
    if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
    // Fixed once, so waking early and looping again does not lengthen the caller's timeout.
    const auto deadline = Clock::now() + wait;
    if (ctx->handling) {
        // Another thread holds the event lock: wait until it has handled
        // its events, as libusb's waiters do.
        w.changed.wait_until(lk, deadline, [&] { return !f.contexts.count(ctx) || !ctx->handling; });
        return 0;
    }
    // Keeps other threads out of the delivery for this context, also while a callback runs with
    // the lock released.
    ctx->handling = true;
    std::vector<std::pair<libusb_transfer*, Done>> due;
    // The transfers are checked before the deadline is, so a wait of zero still makes one full
    // pass and works as a poll.
    for (;;) {
        const auto now = Clock::now();
        // Plug changes are applied first and carried over to the devices by syncBus, so that
        // doneNow judges the transfers by the present state of the bus.
        w.applyScheduledPlugs(now);
        syncBus(w, f);
        for (libusb_transfer* t : ctx->inFlight)
            if (Done d = doneNow(t, now); d != Done::No) due.emplace_back(t, d);
        // Finished transfers are only collected up to here. Callbacks submit and free transfers,
        // which would change the inFlight list during the walk over it.
        if (!due.empty() || now >= deadline) break;
        auto wake = deadline;
        // Sleeps no longer than the earliest due time: with 60 s left and a transfer due in 4 ms,
        // it wakes after 4 ms. A submit, cancel or close notifies the condition and so brings the
        // next check forward.
        for (libusb_transfer* t : ctx->inFlight) wake = std::min(wake, stateOf(t).due);
        ++w.eventWaits;
        w.changed.wait_until(lk, wake);
        // The context must be looked up again after each wait, before the loop reads its list,
        // because the lock was free meanwhile.
        if (!f.contexts.count(ctx)) return LIBUSB_ERROR_NO_DEVICE;  // libusb_exit on another thread
    }
    std::vector<SentFrame> sent;
    // Submit appends to the list and drop keeps the order of the rest, so callbacks run in the
    // order of submission.
    for (auto [t, done] : due) {
        // Freed, cancelled or already completed by an earlier callback of this pass.
        if (!f.transfers.count(t) || !stateOf(t).inFlight || stateOf(t).ctx != ctx) continue;
        TransferState& s = stateOf(t);
        // A copy of the shared pointer, because the callback may close the handle and let the
        // device go, while the frame accounting after it still needs the Kinect.
        const std::shared_ptr<Kinect> k = s.handle->dev->kinect;
        // The place in the stream and the due time are copied out now, since a callback that
        // submits the transfer again overwrites both.
        const uint64_t first = s.first;
        const Clock::time_point dueAt = s.due;
        // The transfer leaves flight before its callback runs; otherwise submitting it again from
        // there would return LIBUSB_ERROR_BUSY.
        drop(t);
        // A cancel by the device that an earlier callback of this pass set
        // off: what was not done on the bus by then comes back cancelled,
        // however late the host handles it.
        if (done == Done::Completed && k->cancelOrder >= s.order && dueAt > k->cancelAt) done = Done::Cancelled;
        // The cancel flag is read once more because an earlier callback of this pass may have
        // cancelled this transfer after it was collected as completed. It then ends as cancelled.
        if (done == Done::Completed && (!s.cancelRequested)) {
            IsoStream& stream = t->endpoint == kVideoEndpoint ? k->video : k->depth;
            sent.clear();
            // Fills the packets before the callback, and notes in sent the frames to account for
            // after it.
            stream.fill(*k, w, t, first, sent);
            t->status = LIBUSB_TRANSFER_COMPLETED;
        } else {
            // Lengths left from an earlier use of the transfer would look like fresh data to the
            // callback, so they are cleared.
            for (int i = 0; i < t->num_iso_packets; ++i) t->iso_packet_desc[i].actual_length = 0;
            t->status = done == Done::NoDevice ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_CANCELLED;
            sent.clear();
        }
        t->actual_length = 0;
        // Read now because the callback is allowed to free the transfer, after which its flags are
        // gone.
        const bool freeAfter = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (libusb_transfer_cb_fn cb = t->callback) {
            // The callback usually submits the transfer again, and that function locks the same
            // mutex, so the lock must be free here. Once it is taken back, t may no longer exist;
            // the code below uses only copies until it has looked t up again.
            lk.unlock();
            cb(t);
            lk.lock();
        }
        // Frames are counted after the callback, when the caller has had the packets that hold
        // them.
        for (const SentFrame& frame : sent) {
            if (!frame.video) {
                w.depthFrameDelivered();
                continue;
            }
            w.videoFrameDelivered(*k->bus, frame.pen);
            const int cancelAfter = k->bus->setup.usb.cancelAfterFrames;
            // The count is at least 1 after the increment, so a setting of 0 or less never
            // matches. With 30, the 30th video frame sets off the cancel, and the test for
            // cancelOrder 0 keeps it from being set again.
            if (++k->videoFramesSent == static_cast<uint64_t>(std::max(cancelAfter, 0)) && k->cancelOrder == 0) {
                // The callback has already run, so a transfer it submitted again is covered as
                // well. With 64 submissions so far, orders up to 64 are cancelled and number 65 is
                // not.
                k->cancelOrder = f.submissions;  // everything in flight comes back cancelled
                k->cancelAt = dueAt;
            }
        }
        // The callback may have freed the transfer itself, so it is looked up before the free flag
        // is honoured.
        if (freeAfter && f.transfers.count(t)) freeTransfer(f, t);
    }
    // A callback may have ended the context with libusb_exit, so the pointer is checked before the
    // flag is written.
    if (f.contexts.count(ctx)) ctx->handling = false;
    // Wakes the threads that found the context being handled and wait for this pass to end.
    w.changed.notify_all();
    return 0;
}

const char* productName(const libusb_device* d) {
    switch (d->function) {
        case Function::Hub: return "Kinect Hub";
        case Function::Camera: return "Xbox NUI Camera";
        case Function::Motor: return "Xbox NUI Motor";
        case Function::Audio: return "Xbox Kinect Audio";
    }
    return "";
}

}  // namespace

namespace kinect_sim::usb {

// Steps back from the public struct to the state in front of it. This holds only for pointers from
// libusb_alloc_transfer, so callers check validTransfer first. kStateBytes is rounded up to keep
// the public struct aligned: a state of 60 bytes with an alignment of 8 gives (60 + 7) / 8 * 8 =
// 64.
TransferState& stateOf(libusb_transfer* t) {
    return *reinterpret_cast<TransferState*>(reinterpret_cast<char*>(t) - kStateBytes);
}

}  // namespace kinect_sim::usb

// --- contexts ------------------------------------------------------------------------

KINECT_SIM_USB_API int libusb_init(libusb_context** ctx) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (kinect_sim::detail::kReadsEnvironment) {
        // The environment is read by the first init that finds the world unconfigured. A failed
        // configuration is remembered and makes later inits fail too.
        if (!w.configured) w.configureFromEnvironment();
        if (w.configFailed) {
            w.event(Event::InitFailed);
            return LIBUSB_ERROR_OTHER;
        }
    }
    if (w.initFails) {  // kinect_sim::setInitFails
        w.event(Event::InitFailed);
        return LIBUSB_ERROR_OTHER;
    }
    auto* c = new libusb_context;
    f.contexts.insert(c);
    // A caller that passes null gets no pointer back. Its context becomes the default, which
    // contextOf puts in for null, unless there is a default already.
    if (ctx)
        *ctx = c;
    else if (!f.defaultContext)
        f.defaultContext = c;
    w.event(Event::Init);
    return 0;
}

KINECT_SIM_USB_API void libusb_exit(libusb_context* ctx) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    ctx = contextOf(f, ctx, "libusb_exit");
    if (!ctx) return;
    // Handles are closed first, while the context they point to still exists. The loop runs over a
    // copy because closeHandle erases from the set.
    for (libusb_device_handle* h : std::vector<libusb_device_handle*>(f.handles.begin(), f.handles.end()))
        if (h->ctx == ctx) closeHandle(w, f, h);
    while (!ctx->inFlight.empty()) drop(ctx->inFlight.back());
    // libusb_open takes a handle's context from listedBy, so no device may go on naming a context
    // that is about to be deleted.
    for (libusb_device* d : f.devices)
        if (d->listedBy == ctx) d->listedBy = nullptr;
    if (f.defaultContext == ctx) f.defaultContext = nullptr;
    f.contexts.erase(ctx);
    delete ctx;
    w.event(Event::Shutdown);
}

KINECT_SIM_USB_API const char* libusb_error_name(int code) {
    switch (code) {
        // Zero is also the value of LIBUSB_TRANSFER_COMPLETED, so the text gives both names.
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

// --- the device list and descriptors ---------------------------------------------------

KINECT_SIM_USB_API ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (!list) {
        complain("libusb_get_device_list: null list pointer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    *list = nullptr;
    ctx = contextOf(f, ctx, "libusb_get_device_list");
    if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
    // Brings the bus up to date first, so a Kinect whose plug or unplug time has passed shows up,
    // or is missing, in this list.
    w.applyScheduledPlugs(Clock::now());
    syncBus(w, f);
    std::vector<libusb_device*> devices;
    // Each Kinect contributes its hub, motor, audio and camera devices in that order. A null
    // member is skipped, such as the audio device while it is off the bus after a reset.
    for (const auto& k : kinectsOnBus(w, f))
        for (libusb_device* d : {k->hub, k->motor, k->audio, k->camera})
            if (d) devices.push_back(d);
    // The extra zeroed slot is the null that ends the list, which libusb_free_device_list relies
    // on: eight devices take nine slots.
    auto** out = static_cast<libusb_device**>(std::calloc(devices.size() + 1, sizeof(libusb_device*)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < devices.size(); ++i) {
        out[i] = devices[i];
        // Every entry holds a reference, which keeps the device valid after an unplug until the
        // list is freed with unref_devices set.
        ++devices[i]->refs;
        // libusb_open has no context parameter, so the device remembers which context listed it
        // last.
        devices[i]->listedBy = ctx;
    }
    *list = out;
    return static_cast<ssize_t>(devices.size());
}

KINECT_SIM_USB_API void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    // With unref_devices zero only the array is freed, and the references taken by the listing
    // stay on the devices.
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d)
            if (validDevice(f, *d, "libusb_free_device_list")) releaseDevice(f, *d);
    std::free(list);
}

// Answers from the stored descriptor, so it works for a device that has left the bus but is still
// referenced.
KINECT_SIM_USB_API int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(face(), dev, "libusb_get_device_descriptor") || !desc) return LIBUSB_ERROR_INVALID_PARAM;
    *desc = dev->descriptor;
    return 0;
}

namespace {

// A configuration descriptor and everything it points at, in one allocation
// (libusb_free_config_descriptor frees it whole). The camera's interface has
// its two isochronous endpoints; the other devices' interfaces only count.
struct ConfigBlock {
    // Must stay the first member: callers get its address and hand it back to be freed, so it has
    // to be the address of the whole allocation.
    libusb_config_descriptor config;
    libusb_interface interfaces[2];
    libusb_interface_descriptor settings[2];
    libusb_endpoint_descriptor endpoints[2];
};

}  // namespace

KINECT_SIM_USB_API int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(face(), dev, "libusb_get_active_config_descriptor") || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    *config = nullptr;
    if (!dev->attached) return LIBUSB_ERROR_NO_DEVICE;
    // Zeroed memory leaves the counts at 0 and the pointers null wherever nothing is filled in
    // below.
    auto* block = static_cast<ConfigBlock*>(std::calloc(1, sizeof(ConfigBlock)));
    if (!block) return LIBUSB_ERROR_NO_MEM;
    // The block has room for two interfaces, so the count is capped before it is used as an index.
    const uint8_t count = std::min<uint8_t>(dev->interfaces, 2);
    for (uint8_t i = 0; i < count; ++i) {
        libusb_interface_descriptor& alt = block->settings[i];
        alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
        alt.bDescriptorType = LIBUSB_DT_INTERFACE;
        alt.bInterfaceNumber = i;
        alt.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
        block->interfaces[i].altsetting = &alt;
        block->interfaces[i].num_altsetting = 1;
    }
    // A packet size above zero is what gives a device its two isochronous endpoints. They are
    // attached to interface 0.
    if (dev->isoMaxPacket > 0) {
        const uint8_t addresses[2] = {kVideoEndpoint, kDepthEndpoint};
        for (int e = 0; e < 2; ++e) {
            libusb_endpoint_descriptor& ep = block->endpoints[e];
            ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
            ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
            ep.bEndpointAddress = addresses[e];
            ep.bmAttributes = static_cast<uint8_t>(unsigned{LIBUSB_TRANSFER_TYPE_ISOCHRONOUS} | unsigned{LIBUSB_ISO_SYNC_TYPE_ASYNC});
            ep.wMaxPacketSize = dev->isoMaxPacket;
            ep.bInterval = 1;
        }
        block->settings[0].bNumEndpoints = 2;
        block->settings[0].endpoint = block->endpoints;
    }
    libusb_config_descriptor& c = block->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    // The length the descriptors would have on the wire, not the size of the block. One interface
    // with two endpoints gives 9 + 1 * 9 + 2 * 7 = 32 bytes.
    c.wTotalLength = static_cast<uint16_t>(LIBUSB_DT_CONFIG_SIZE + count * LIBUSB_DT_INTERFACE_SIZE +
                                           block->settings[0].bNumEndpoints * LIBUSB_DT_ENDPOINT_SIZE);
    c.bNumInterfaces = dev->interfaces;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 250;
    c.interface = block->interfaces;
    *config = &block->config;
    return 0;
}

KINECT_SIM_USB_API void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    std::free(config);  // the ConfigBlock it starts
}

KINECT_SIM_USB_API uint8_t libusb_get_bus_number(libusb_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    // The return type has no room for an error code, so a bad device pointer gives 0.
    return validDevice(face(), dev, "libusb_get_bus_number") ? dev->bus : 0;
}

KINECT_SIM_USB_API libusb_device* libusb_get_parent(libusb_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    // The parent is handed out without a reference of its own. Null means either that there is no
    // parent or that the device pointer was bad.
    return validDevice(face(), dev, "libusb_get_parent") ? dev->parent : nullptr;
}

KINECT_SIM_USB_API int libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(face(), dev, "libusb_get_max_iso_packet_size")) return LIBUSB_ERROR_INVALID_PARAM;
    // Only the camera's two endpoints have an isochronous packet size to report.
    if (!ownKinectDevice(dev, Function::Camera) || (endpoint != kVideoEndpoint && endpoint != kDepthEndpoint))
        return LIBUSB_ERROR_NOT_FOUND;
    return isoPacketBytes(dev->isoMaxPacket);
}

// --- handles and interfaces ----------------------------------------------------------------

KINECT_SIM_USB_API int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (!validDevice(f, dev, "libusb_open") || !handle) return LIBUSB_ERROR_INVALID_PARAM;
    if (!dev->attached) return LIBUSB_ERROR_NO_DEVICE;
    // A device node the user may not write: Linux's libusb refuses the open.
    if (dev->function != Function::Hub && dev->kinect->bus->setup.usb.claimFailure == kinect_sim::ClaimFailure::Access)
        return LIBUSB_ERROR_ACCESS;
    // Reported events name the index libfreenect opens the camera with, and
    // it lights the LED of a newer model before it claims the camera.
    if (dev->function == Function::Camera) dev->kinect->openId = cameraIndex(w, f, *dev->kinect);
    auto* h = new libusb_device_handle;
    h->dev = dev;
    // The handle's own reference lets the device outlive the freed list and an unplug; closeHandle
    // gives it back.
    ++dev->refs;
    // Uses the context that last listed the device if it is still alive, else the default one.
    // This can be null, in which case the open succeeds but libusb_submit_transfer refuses
    // transfers on the handle.
    h->ctx = dev->listedBy && f.contexts.count(dev->listedBy) ? dev->listedBy : f.defaultContext;
    f.handles.insert(h);
    *handle = h;
    return 0;
}

KINECT_SIM_USB_API void libusb_close(libusb_device_handle* handle) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (!validHandle(f, handle, "libusb_close")) return;
    closeHandle(w, f, handle);
    // The close may have dropped transfers that an event thread is sleeping for, so it is woken to
    // work out its next due time again.
    w.changed.notify_all();
}

KINECT_SIM_USB_API libusb_device* libusb_get_device(libusb_device_handle* handle) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    return validHandle(face(), handle, "libusb_get_device") ? handle->dev : nullptr;
}

KINECT_SIM_USB_API int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                          unsigned char* data, int length) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_get_string_descriptor_ascii") || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NO_DEVICE;
    const kinect_sim::DeviceSetup& setup = d->kinect->bus->setup;
    const libusb_device_descriptor& desc = d->descriptor;
    // Index 0 is the language table, which libusb does not read as text.
    if (index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Descriptor indexes of 0 mean that there is no such string. Index 0 was turned away above, so
    // it cannot match one of them here.
    std::string s;
    if (index == desc.iManufacturer) {
        s = "Microsoft";
    } else if (index == desc.iProduct) {
        s = productName(d);
    } else if (index == desc.iSerialNumber) {
        if (d->function == Function::Camera) {
            // An unreadable serial is answered as a stalled request, the same error as for an
            // index the descriptor does not name.
            if (!setup.serialReadable) return LIBUSB_ERROR_PIPE;
            s = d->kinect->traits.cameraSerialZeros ? published::kNewerCameraSerial : setup.serial;
        } else {
            // After the drop that libusb_reset_device emulates, the audio device reports a
            // different serial from the one in the setup.
            s = d->kinect->audioSerialLost ? published::kDroppedAudioSerial : setup.serial;
        }
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // One byte is kept for the terminator, which the returned count leaves out. With length 8,
    // "Microsoft" is cut to "Microso" and 7 is returned.
    const size_t n = std::min(s.size(), static_cast<size_t>(length - 1));
    std::memcpy(data, s.data(), n);
    data[n] = 0;
    return static_cast<int>(n);
}

KINECT_SIM_USB_API int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (!validHandle(f, handle, "libusb_claim_interface")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    // The range check has to come before claimedBy is indexed with the caller's number.
    if (interface_number < 0 || interface_number >= d->interfaces) return LIBUSB_ERROR_NOT_FOUND;
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NO_DEVICE;
    // A reference to the slot itself, so the assignment at the end records the new owner in the
    // device.
    libusb_device_handle*& owner = d->claimedBy[interface_number];
    // Claiming again with the same handle succeeds without a second Open event.
    if (owner == handle) return 0;
    if (owner) return LIBUSB_ERROR_BUSY;
    Kinect& k = *d->kinect;
    if (d->function == Function::Camera && interface_number == 0) {
        // Set before the refusals below, so that an OpenFailed event also carries the camera's
        // current index.
        k.openId = cameraIndex(w, f, k);
        // While the kernel driver holds the camera the claim is refused without an event;
        // libusb_detach_kernel_driver clears the way for another try.
        if (k.kernelDriver) return LIBUSB_ERROR_BUSY;
        if (k.bus->setup.failOpen) {
            complain("camera " + k.bus->setup.serial + ": interface busy (fail-open)");
            w.event(Event::OpenFailed, k.openId);
            return LIBUSB_ERROR_BUSY;
        }
        const kinect_sim::ClaimFailure failure = k.bus->setup.usb.claimFailure;
        // Only these two failures belong to the claim. The Access failure has already stopped the
        // caller in libusb_open.
        if (failure == kinect_sim::ClaimFailure::Busy || failure == kinect_sim::ClaimFailure::NotFound) {
            w.event(Event::OpenFailed, k.openId);
            return failure == kinect_sim::ClaimFailure::Busy ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_NOT_FOUND;
        }
        k.bus->openBy = handle;
        k.bus->openId = k.openId;
        w.event(Event::Open, k.openId);
    }
    owner = handle;
    // One bit per interface: claiming interface 1 sets the value 2.
    handle->claimed |= 1u << interface_number;
    return 0;
}

KINECT_SIM_USB_API int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_release_interface")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    if (interface_number < 0 || interface_number >= d->interfaces || d->claimedBy[interface_number] != handle)
        return LIBUSB_ERROR_NOT_FOUND;
    // Runs before the slot is cleared, because releaseCamera does nothing unless this handle still
    // owns interface 0. For devices other than the camera it returns at once.
    if (interface_number == 0) releaseCamera(w, handle);
    d->claimedBy[interface_number] = nullptr;
    handle->claimed &= ~(1u << interface_number);
    // The claim is given up even if the device has gone; the error code only tells the caller
    // about the loss.
    return d->attached && d->kinect->alive() ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

KINECT_SIM_USB_API int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                                        int /*alternate_setting*/) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_set_interface_alt_setting")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NO_DEVICE;
    // The alternate setting is not used, as each interface is described with just one. The call
    // still demands that this handle has claimed the interface.
    if (interface_number < 0 || interface_number >= d->interfaces || d->claimedBy[interface_number] != handle)
        return LIBUSB_ERROR_NOT_FOUND;
    return 0;
}

KINECT_SIM_USB_API int libusb_reset_device(libusb_device_handle* handle) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_reset_device")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NOT_FOUND;
    Kinect& k = *d->kinect;
    // A negative number of seconds turns the drop off, so the reset then leaves the audio device
    // in place.
    const double away = k.bus->setup.usb.audioResetDropSeconds;
    if (d->function == Function::Audio && !k.traits.motorDevice && away >= 0.0) {
        // The unit that cannot restore its configuration: the audio device
        // drops off the bus and comes back later, in its bootloader.
        k.firmware = false;
        k.audioSerialLost = true;
        // Pending replies and a half-finished firmware upload belong to the device that is
        // leaving, so the upload starts from nothing once it is back.
        k.audioReplies.clear();
        k.upload = FirmwareUpload{};
        k.reenumerating = true;
        // With 2.5 seconds configured, the return is set for 2.5 seconds from now.
        k.backAt = Clock::now() + kinect_sim::detail::secondsToDuration(away);
        // From here on, calls on the old handle find the device gone. It does not become usable
        // again through this handle's device pointer being listed, as the Kinect drops that
        // pointer on the next line.
        d->attached = false;
        k.audio = nullptr;
        releaseDevice(face(), d);  // the Kinect's hold; the handle keeps its own
        w.changed.notify_all();
        // Tells the caller that its handle is of no further use and that the device has to be
        // found and opened again.
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // Any other device comes through the reset as it was, firmware and all.
    static_assert(guess::kResetKeepsFirmware, "a reset that loses the firmware would re-enumerate here");
    return 0;
}

KINECT_SIM_USB_API int libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_kernel_driver_active")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number >= d->interfaces) return LIBUSB_ERROR_NOT_FOUND;
    // Only interface 0 of the camera can have a kernel driver here; other valid interfaces report
    // 0.
    return d->function == Function::Camera && interface_number == 0 && d->kinect->kernelDriver ? 1 : 0;
}

KINECT_SIM_USB_API int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_detach_kernel_driver")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NO_DEVICE;
    if (d->function != Function::Camera || interface_number != 0 || !d->kinect->kernelDriver)
        return LIBUSB_ERROR_NOT_FOUND;
    // From now on libusb_claim_interface no longer answers busy on the driver's account.
    d->kinect->kernelDriver = false;
    return 0;
}

KINECT_SIM_USB_API int libusb_attach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_attach_kernel_driver")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NO_DEVICE;
    if (d->function != Function::Camera || interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    // The driver cannot take an interface that a handle has claimed, so the caller releases it
    // first and attaches afterwards.
    if (d->claimedBy[0] || d->kinect->kernelDriver) return LIBUSB_ERROR_BUSY;
    d->kinect->kernelDriver = true;
    return 0;
}

// --- synchronous transfers ---------------------------------------------------------------

KINECT_SIM_USB_API int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type,
                                               uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                               unsigned char* data, uint16_t wLength, unsigned int /*timeout*/) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_control_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    ++d->refs;  // the transfer may let go of the lock; the handle may be closed meanwhile
    // Gets the lock itself so that it can let go of it while it waits, and the device instead of
    // the handle, since the handle may be deleted by then.
    const int r = controlTransfer(w, lk, d, request_type, bRequest, wValue, wIndex, data, wLength);
    releaseDevice(face(), d);
    return r;
}

KINECT_SIM_USB_API int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                            unsigned char* data, int length, int* transferred,
                                            unsigned int timeout) {
    auto& w = world();
    std::unique_lock lk(w.mutex);
    if (!validHandle(face(), handle, "libusb_bulk_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device* d = handle->dev;
    // Held for the same reason as in libusb_control_transfer: the handle may be closed while the
    // transfer waits.
    ++d->refs;
    const int r = bulkTransfer(w, lk, d, endpoint, data, length, transferred, timeout);
    releaseDevice(face(), d);
    return r;
}

// --- isochronous transfers and events ----------------------------------------------------------

KINECT_SIM_USB_API libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    // One allocation holds the state, the public struct and then the packet descriptors, which are
    // reached through the array at the struct's end.
    const size_t bytes = kStateBytes + sizeof(libusb_transfer) +
                         static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    void* mem = std::calloc(1, bytes);
    if (!mem) return nullptr;
    auto* s = new (mem) TransferState;
    // The caller can change num_iso_packets in the public struct, so the number there is room for
    // is kept apart for libusb_submit_transfer to check against.
    s->allocatedPackets = iso_packets;
    auto* t = reinterpret_cast<libusb_transfer*>(static_cast<char*>(mem) + kStateBytes);
    t->num_iso_packets = iso_packets;
    auto& w = world();
    std::lock_guard lk(w.mutex);
    // Until it is in this set, the other functions would refuse the transfer as not allocated.
    face().transfers.insert(t);
    return t;
}

KINECT_SIM_USB_API void libusb_free_transfer(libusb_transfer* transfer) {
    if (!transfer) return;
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (!validTransfer(f, transfer, "libusb_free_transfer")) return;
    if (stateOf(transfer).inFlight)
        complain("libusb_free_transfer: the transfer is still in flight; dropped without a callback");
    freeTransfer(f, transfer);
}

KINECT_SIM_USB_API int libusb_submit_transfer(libusb_transfer* transfer) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (!validTransfer(f, transfer, "libusb_submit_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    TransferState& s = stateOf(transfer);
    // A transfer has one state and one place in its context's list, so it can be in flight only
    // once.
    if (s.inFlight) return LIBUSB_ERROR_BUSY;
    libusb_device_handle* h = transfer->dev_handle;
    // The handle comes from a field the caller fills in, so it is looked up among the open ones
    // before it is read.
    if (!h || !f.handles.count(h)) {
        complain("libusb_submit_transfer: the transfer's device handle is not open");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    libusb_device* d = h->dev;
    const bool iso = transfer->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
    const unsigned char ep = transfer->endpoint;
    if (!iso || d->function != Function::Camera || (ep != kVideoEndpoint && ep != kDepthEndpoint)) {
        complain("libusb_submit_transfer: only the camera's isochronous endpoints 0x81 and 0x82 are emulated");
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    long long bytes = 0;
    // Comes before the sum below, which would otherwise read descriptors past the end of the
    // allocation.
    if (transfer->num_iso_packets < 0 || transfer->num_iso_packets > s.allocatedPackets) {
        complain("libusb_submit_transfer: more packets than allocated");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Summed in 64 bits so that large packet lengths cannot wrap round. Sixteen packets of 1920
    // bytes need a buffer length of at least 30720.
    for (int i = 0; i < transfer->num_iso_packets; ++i) bytes += transfer->iso_packet_desc[i].length;
    if (transfer->length < 0 || bytes > transfer->length || (bytes > 0 && !transfer->buffer)) {
        complain("libusb_submit_transfer: the packets do not fit the buffer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (!d->attached || !d->kinect->alive()) return LIBUSB_ERROR_NO_DEVICE;
    Kinect& k = *d->kinect;
    // Emulated submit errors: each one uses up one failure and leaves the transfer out of flight,
    // so the caller can submit it again.
    if (k.failedSubmitsLeft > 0) {
        --k.failedSubmitsLeft;
        return LIBUSB_ERROR_IO;
    }
    // It takes the packets of the microframes after the transfers still
    // queued on the endpoint, or from the next microframe if none are.
    uint64_t queued = 0;
    // Looks through all contexts, because transfers on the same endpoint of this Kinect may have
    // been submitted through another one.
    for (libusb_context* c : f.contexts)
        for (libusb_transfer* other : c->inFlight) {
            const TransferState& o = stateOf(other);
            // A queued transfer that starts at 800 and has 16 packets gives 816, so the new one
            // can start no earlier than that.
            if (other->endpoint == ep && o.handle->dev->kinect.get() == &k)
                queued = std::max(queued, o.first + static_cast<uint64_t>(other->num_iso_packets));
        }
    IsoStream& stream = ep == kVideoEndpoint ? k.video : k.depth;
    // Writes the first packet's place and the time the transfer is due into the state, where
    // doneNow and handleEvents read them.
    stream.queue(w, Clock::now(), queued, transfer->num_iso_packets, s.first, s.due);
    s.order = ++f.submissions;
    // A cancel from the transfer's previous flight would otherwise end this one at once.
    s.cancelRequested = false;
    s.inFlight = true;
    s.handle = h;
    s.ctx = h->ctx;
    if (!s.ctx || !f.contexts.count(s.ctx)) {
        s.inFlight = false;
        complain("libusb_submit_transfer: the handle's context is gone");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    s.ctx->inFlight.push_back(transfer);
    // An event thread may be asleep until a later time than this transfer's due time, so it has to
    // work out its wake-up again.
    w.changed.notify_all();
    return 0;
}

KINECT_SIM_USB_API int libusb_cancel_transfer(libusb_transfer* transfer) {
    auto& w = world();
    auto& f = face();
    std::lock_guard lk(w.mutex);
    if (!validTransfer(f, transfer, "libusb_cancel_transfer")) return LIBUSB_ERROR_INVALID_PARAM;
    TransferState& s = stateOf(transfer);
    if (!s.inFlight) return LIBUSB_ERROR_NOT_FOUND;
    // Only marks the transfer. It stays in flight until handleEvents returns it with the cancelled
    // status through its callback, so its memory must be kept until then.
    s.cancelRequested = true;
    w.changed.notify_all();
    return 0;
}

KINECT_SIM_USB_API int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    if (!tv || tv->tv_sec < 0 || tv->tv_usec < 0) {
        complain("libusb_handle_events_timeout: no or negative timeout");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The caps, one day for the seconds and 1000 s for the microseconds, keep huge values from
    // overflowing when the deadline is computed. A timeval of 0 s and 10000 us waits up to 10 ms.
    const auto wait = std::chrono::seconds(std::min<long long>(tv->tv_sec, 86400)) +
                      std::chrono::microseconds(std::min<long long>(tv->tv_usec, 1000000000));
    return handleEvents(ctx, wait);
}

// Returns 0 after 60 seconds even if nothing happened, so callers that wait for a certain transfer
// have to call it in a loop.
KINECT_SIM_USB_API int libusb_handle_events(libusb_context* ctx) { return handleEvents(ctx, std::chrono::seconds(60)); }
