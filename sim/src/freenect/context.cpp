// libfreenect's context functions: start and shutdown, settings, the device
// listing, open and close.
#include <cstdlib>
#include <cstring>

#include "face.h"

using namespace kinect_sim::detail;

namespace kinect_sim::detail {

// Registry of live contexts and open devices, built on first use. The functions below hold the
// world's mutex whenever they read or change it.
FreenectFace& face() {
    static FreenectFace* f = new FreenectFace;  // never destroyed, as the world
    return *f;
}

// Looks the pointer up by value and never dereferences it, so null or a handle already shut down
// is refused without reading freed memory. `function` only names the entry point in the complaint.
// Expects the mutex held.
bool validContext(freenect_context* ctx, const char* function) {
    if (ctx && face().contexts.count(asContext(ctx))) return true;
    complain(std::string(function) + ": not a live context");
    return false;
}

bool validDevice(freenect_device* dev, const char* function) {
    if (dev && face().devices.count(asDevice(dev))) return true;
    complain(std::string(function) + ": not an open device");
    return false;
}

// Counts handles across all contexts. A handle whose device was unplugged still counts until
// closeLocked removes it.
int openDevicesLocked(World&) { return static_cast<int>(face().devices.size()); }

}  // namespace kinect_sim::detail

namespace {

// Shared by both open functions. Expects the mutex held, a valid context and a non-null `dev`. The
// index is a position among the devices plugged in right now, which is why scheduled plugs are
// applied first. On refusal `*dev` is left as the caller had it.
int openLocked(World& w, Context* ctx, freenect_device** dev, int index) {
    w.applyScheduledPlugs(Clock::now());
    const auto plugged = w.pluggedDevices();
    const std::string id = std::to_string(index);
    // Gives each refusal below the same three effects: a complaint, an OpenFailed event carrying
    // the requested index, and -1.
    auto fail = [&](const std::string& why) {
        complain("freenect_open_device: " + why);
        w.event(Event::OpenFailed, index);
        return -1;
    };
    // Must precede the cast to size_t below, where a negative index would turn into a huge one.
    // With two devices plugged, index 2 fails here because 2 >= 2.
    if (index < 0 || index >= static_cast<int>(plugged.size()))
        return fail("no device at index " + id + " (" + std::to_string(plugged.size()) +
                    " on the bus)");
    const auto& bus = plugged[static_cast<size_t>(index)];
    // The mark sits on the bus device, not on the context, so a device opened through one context
    // is also refused to another.
    if (bus->openBy) return fail("device " + id + " is already open");
    if (bus->setup.failOpen) return fail("device " + id + " does not respond");

    auto* d = new OpenDevice;
    d->ctx = ctx;
    d->bus = bus;
    // Ties the handle to this particular plug-in: dead() passes the number to bus->alive().
    d->generation = bus->generation;
    d->id = index;
    // libfreenect's defaults are colour video and raw depth; the simulator
    // only produces millimetres, so that is its default depth mode.
    d->videoMode = videoModeFor(FREENECT_RESOLUTION_MEDIUM, FREENECT_VIDEO_RGB);
    d->depthMode = depthModeFor(FREENECT_RESOLUTION_MEDIUM, FREENECT_DEPTH_MM);
    d->tilt.accelerometer_x = 0;
    d->tilt.accelerometer_y = FREENECT_COUNTS_PER_G;  // level, gravity along y
    d->tilt.accelerometer_z = 0;
    d->tilt.tilt_angle = 0;
    d->tilt.tilt_status = TILT_STATUS_STOPPED;
    // From here the handle is reachable from the bus device, its context and the registry.
    // closeLocked has to undo all three links before freeing it.
    bus->openBy = d;
    bus->openId = index;
    ctx->devices.push_back(d);
    face().devices.insert(d);
    *dev = asHandle(d);
    w.event(Event::Open, index);
    return 0;
}

// Expects the mutex held; `d` valid. Frees it.
void closeLocked(World& w, OpenDevice* d) {
    // When the bus device no longer names this handle, its stream state is not this handle's to
    // reset.
    if (d->bus->openBy == d) {
        d->bus->openBy = nullptr;
        // Closing ends its streams (without the stop lines: nothing asked to stop them).
        d->bus->video = d->bus->depth = StreamState{};
    }
    auto& list = d->ctx->devices;
    std::erase(list, d);
    // Leaves the registry before the delete, so an event pass still holding work for this handle
    // finds it gone and skips it instead of reading freed memory.
    face().devices.erase(d);
    delete d;
    w.changed.notify_all();
}

}  // namespace

// Clears `*ctx` before anything can fail, so a failed start leaves the caller with null. The USB
// context is ignored.
KINECT_SIM_API int freenect_init(freenect_context** ctx, freenect_usb_context* /*usb_ctx*/) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!ctx) {
        complain("freenect_init: null context pointer");
        return -1;
    }
    *ctx = nullptr;
    if (kReadsEnvironment) {
        if (!w.configured) w.configureFromEnvironment();
        // Tested on every start, not just the one that read the environment, so later calls fail
        // too while the flag is set.
        if (w.configFailed) {
            w.event(Event::InitFailed);
            return -1;
        }
    }
    if (w.initFails) {
        w.event(Event::InitFailed);
        return -1;
    }
    auto* c = new Context;
    face().contexts.insert(c);
    *ctx = reinterpret_cast<freenect_context*>(c);
    w.event(Event::Init);
    return 0;
}

// Closes the devices still open, last first; closeLocked shrinks the list, which ends the loop.
// These closes record no Close event, since that comes from freenect_close_device; only Shutdown
// is recorded.
KINECT_SIM_API int freenect_shutdown(freenect_context* ctx) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_shutdown")) return -1;
    Context* c = asContext(ctx);
    while (!c->devices.empty()) closeLocked(w, c->devices.back());
    // Unregistered before it is freed: a waiting event pass wakes, looks up the pointer alone, and
    // returns -1 without touching the context.
    face().contexts.erase(c);
    delete c;
    w.event(Event::Shutdown);
    w.changed.notify_all();  // a pass waiting on the context ends
    return 0;
}

KINECT_SIM_API void freenect_set_log_level(freenect_context* ctx, freenect_loglevel level) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_set_log_level")) return;
    asContext(ctx)->logLevel = level;
    w.record("set_log_level " + std::to_string(static_cast<int>(level)));
}

KINECT_SIM_API void freenect_set_log_callback(freenect_context* ctx, freenect_log_cb /*cb*/) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    validContext(ctx, "freenect_set_log_callback");  // the simulator logs nothing through it
}

// Only the byte count is kept and recorded. The firmware pointer is never read, so it may be null.
KINECT_SIM_API void freenect_set_fw_address_nui(freenect_context* ctx, unsigned char* /*fw_ptr*/,
                                                unsigned int num_bytes) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_set_fw_address_nui")) return;
    asContext(ctx)->fwNuiBytes = num_bytes;
    w.record("set_fw_nui " + std::to_string(num_bytes));
}

KINECT_SIM_API void freenect_set_fw_address_k4w(freenect_context* ctx, unsigned char* /*fw_ptr*/,
                                                unsigned int num_bytes) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_set_fw_address_k4w")) return;
    asContext(ctx)->fwK4wBytes = num_bytes;
    w.record("set_fw_k4w " + std::to_string(num_bytes));
}

// Needs neither context nor lock, which lets freenect_enabled_subdevices call it while holding the
// mutex.
KINECT_SIM_API int freenect_supported_subdevices(void) {
    return FREENECT_DEVICE_MOTOR | FREENECT_DEVICE_CAMERA;
}

KINECT_SIM_API void freenect_select_subdevices(freenect_context* ctx, freenect_device_flags subdevs) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_select_subdevices")) return;
    // Stored and recorded as given, even with unsupported bits; freenect_enabled_subdevices masks
    // them on reading. Motor plus audio (1 | 4 = 5) reads back as 5 & 3 = 1, motor alone.
    asContext(ctx)->subdevices = subdevs;
    w.record("select_subdevices " + std::to_string(static_cast<int>(subdevs)));
}

KINECT_SIM_API freenect_device_flags freenect_enabled_subdevices(freenect_context* ctx) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    // A bad context therefore gives the same answer as a context with nothing selected.
    if (!validContext(ctx, "freenect_enabled_subdevices")) return freenect_device_flags(0);
    return freenect_device_flags(asContext(ctx)->subdevices & freenect_supported_subdevices());
}

// Counts every plugged device, including those already open or with an unreadable serial, so it
// can exceed the count from freenect_list_device_attributes.
KINECT_SIM_API int freenect_num_devices(freenect_context* ctx) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_num_devices")) return -1;
    w.applyScheduledPlugs(Clock::now());
    return static_cast<int>(w.pluggedDevices().size());
}

KINECT_SIM_API int freenect_list_device_attributes(freenect_context* ctx,
                                                   freenect_device_attributes** attribute_list) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!attribute_list) {
        complain("freenect_list_device_attributes: null list pointer");
        return -1;
    }
    *attribute_list = nullptr;
    if (!validContext(ctx, "freenect_list_device_attributes")) return -1;
    w.applyScheduledPlugs(Clock::now());
    // Allocated like libfreenect's (malloc'd nodes and serials), so that
    // freenect_free_device_attributes releases exactly this.
    freenect_device_attributes** tail = attribute_list;
    int count = 0;
    for (const auto& d : w.pluggedDevices()) {
        // Skipped devices make list positions differ from open indices. With three plugged and the
        // middle serial unreadable, the result is 2 and the second node describes index 2.
        if (!d->setup.serialReadable) continue;
        auto* node = static_cast<freenect_device_attributes*>(std::malloc(sizeof(freenect_device_attributes)));
        char* serial = static_cast<char*>(std::malloc(d->setup.serial.size() + 1));
        if (serial) std::memcpy(serial, d->setup.serial.c_str(), d->setup.serial.size() + 1);
        // Either allocation may have failed alone, and free accepts null. The nodes linked so far
        // form a terminated list, so they can be released in one call, which takes no lock.
        if (!node || !serial) {
            std::free(node);
            std::free(serial);
            complain("freenect_list_device_attributes: out of memory");
            freenect_free_device_attributes(*attribute_list);
            *attribute_list = nullptr;
            return -1;
        }
        node->next = nullptr;
        node->camera_serial = serial;
        *tail = node;
        // `tail` is the slot for the next node: first the caller's pointer, then each node's
        // `next`, so the head needs no special case.
        tail = &node->next;
        ++count;
    }
    return count;
}

KINECT_SIM_API void freenect_free_device_attributes(freenect_device_attributes* attribute_list) {
    while (attribute_list) {
        // Read before the node is freed. A null list skips the loop altogether.
        freenect_device_attributes* next = attribute_list->next;
        std::free(const_cast<char*>(attribute_list->camera_serial));
        std::free(attribute_list);
        attribute_list = next;
    }
}

// A bad context or null `dev` is refused before openLocked, so it records no OpenFailed event.
KINECT_SIM_API int freenect_open_device(freenect_context* ctx, freenect_device** dev, int index) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_open_device")) return -1;
    if (!dev) {
        complain("freenect_open_device: null device pointer");
        return -1;
    }
    return openLocked(w, asContext(ctx), dev, index);
}

// Translates the serial to a bus index and leaves the rest to openLocked. With duplicate serials
// the first match is taken, even if that device is already open and the open then fails. An
// unknown serial complains but records no OpenFailed event.
KINECT_SIM_API int freenect_open_device_by_camera_serial(freenect_context* ctx, freenect_device** dev,
                                                         const char* camera_serial) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validContext(ctx, "freenect_open_device_by_camera_serial")) return -1;
    if (!dev || !camera_serial) {
        complain("freenect_open_device_by_camera_serial: null argument");
        return -1;
    }
    w.applyScheduledPlugs(Clock::now());
    const auto plugged = w.pluggedDevices();
    for (size_t i = 0; i < plugged.size(); ++i)
        if (plugged[i]->setup.serialReadable && plugged[i]->setup.serial == camera_serial)
            return openLocked(w, asContext(ctx), dev, static_cast<int>(i));
    complain(std::string("freenect_open_device_by_camera_serial: no device with serial ") + camera_serial);
    return -1;
}

KINECT_SIM_API int freenect_close_device(freenect_device* dev) {
    auto& w = world();
    std::lock_guard lk(w.mutex);
    if (!validDevice(dev, "freenect_close_device")) return -1;
    OpenDevice* d = asDevice(dev);
    // Copied out because closeLocked frees `d` before the event is recorded. A device that has
    // died can still be closed; nothing here asks dead().
    const int id = d->id;
    closeLocked(w, d);
    w.event(Event::Close, id);
    return 0;
}
