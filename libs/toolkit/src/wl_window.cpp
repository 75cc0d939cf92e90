// The window on native Wayland. Mesa's EGL, with a swap interval of 1, waits
// in eglSwapBuffers for the compositor's frame callback with no time limit,
// and a compositor that draws nothing of the window (minimised, the screen
// locked or blanked, the compositor stopped) sends none: the loop would never
// see a key, a close or a signal again. So the interval is 0 and the window
// throttles itself on callbacks it asks for on a queue of its own, waiting
// for them a bounded time; a frame the compositor has not made room for is
// dropped, and the loop goes on. Built only where GLFW has Wayland
// (CORVALIS_GLFW_WAYLAND, decided in libs/toolkit/CMakeLists.txt).
//
// GLFW 3.4 tells neither which output the window is on (only the largest
// scale of those it is on) nor lets it ask for full screen without naming
// one, and leaving its full screen commits the windowed size before the
// compositor has configured the windowed state. So the window keeps a 1x1
// transparent subsurface of its own at its centre, whose enter and leave
// events name the output holding the centre, and puts itself in and out of
// full screen through the xdg_toplevel (or libdecor frame) GLFW made for it,
// giving the window its saved size back once the compositor has said the
// full screen is over.
#include "glfw_platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WAYLAND
#include <GLFW/glfw3native.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace of {
namespace {

using Clock = std::chrono::steady_clock;

// The start of GLFW 3.4's own state of a Wayland window (_GLFWwindowWayland in
// its wl_platform.h), as far as the window reads it: its size, the state the
// compositor configured last, its surface and shell objects. Found by its
// surface and size inside GLFW's window (GlfwState::find); where that fails
// (another GLFW) the window does without it.
struct GlfwWaylandWindow {
    int width, height, fbWidth, fbHeight;
    int visible, maximized, activated, fullscreen, hovered, transparent, scaleFramebuffer;
    wl_surface* surface;
    void* callback;
    void* eglWindow;
    struct {
        int width, height, maximized, iconified, activated, fullscreen;
    } pending;
    wl_proxy* xdgSurface;
    wl_proxy* xdgToplevel;
    void* xdgDecoration;
    uint32_t decorationMode;
    void* libdecorFrame;
    void* currentCursor;
    double cursorX, cursorY;
    char* appId;
    int32_t bufferScale;
    void* outputScales;
    size_t outputScaleCount, outputScaleSize;
    void* scalingViewport;
    uint32_t scalingNumerator;
    void* fractionalScale;
    void *relativePointer, *lockedPointer, *confinedPointer, *idleInhibitor, *activationToken;
    int fallbackDecorations;  // GLFW draws its own borders: it sizes the window for them
};

class GlfwState {
public:
    // Where GLFW keeps the window's state: the one place in the first bytes of
    // its window holding its surface with its size before it. GLFW's window
    // is far larger than the bytes looked at, and holds its Wayland state
    // early (before X11's).
    static GlfwState find(GLFWwindow* window, wl_surface* surface) {
        int w = 0, h = 0;
        glfwGetWindowSize(window, &w, &h);
        const auto* base = reinterpret_cast<const unsigned char*>(window);
        for (size_t at = 0; at + sizeof(GlfwWaylandWindow) <= kSearched; at += alignof(GlfwWaylandWindow)) {
            GlfwWaylandWindow s;
            std::memcpy(&s, base + at, sizeof s);
            if (s.surface == surface && s.width == w && s.height == h) return GlfwState(base + at);
        }
        return GlfwState(nullptr);
    }
    GlfwState() = default;
    bool found() const { return at_ != nullptr; }
    GlfwWaylandWindow read() const {
        GlfwWaylandWindow s;
        std::memcpy(&s, at_, sizeof s);
        return s;
    }

private:
    static constexpr size_t kSearched = 2048;
    explicit GlfwState(const unsigned char* at) : at_(at) {}
    const unsigned char* at_ = nullptr;
};

bool isProxyOf(wl_proxy* proxy, const char* interface) {
    return proxy && std::strcmp(wl_proxy_get_class(proxy), interface) == 0;
}

// xdg_toplevel's full-screen requests (xdg-shell: opcodes 11 and 12), sent
// without the generated protocol code, which only GLFW has.
constexpr uint32_t kXdgToplevelSetFullscreen = 11, kXdgToplevelUnsetFullscreen = 12;

// idle-inhibit-unstable-v1, as its XML has it: while the window is full
// screen, the compositor does not blank the screen for want of input (the
// pen on the canvas is none of its input), as GLFW's own full screen did.
extern const wl_interface idleInhibitorInterface;
const wl_interface* const inhibitorArgs[] = {&idleInhibitorInterface, &wl_surface_interface};
const wl_message idleInhibitManagerRequests[] = {{"destroy", "", nullptr},
                                                 {"create_inhibitor", "no", const_cast<const wl_interface**>(inhibitorArgs)}};
const wl_interface idleInhibitManagerInterface = {"zwp_idle_inhibit_manager_v1", 1, 2, idleInhibitManagerRequests, 0,
                                                  nullptr};
const wl_message idleInhibitorRequests[] = {{"destroy", "", nullptr}};
const wl_interface idleInhibitorInterface = {"zwp_idle_inhibitor_v1", 1, 1, idleInhibitorRequests, 0, nullptr};
constexpr uint32_t kDestroy = 0, kCreateInhibitor = 1;

class WaylandPlatform : public GlfwPlatform {
public:
    WaylandPlatform(GLFWwindow* window, wl_display* display, wl_surface* surface)
        : window_(window), display_(display), queue_(wl_display_create_queue(display)) {
        // Wrappers put what they ask for on this queue, which only this
        // class reads: GLFW's and Mesa's queues stay theirs.
        surface_ = static_cast<wl_surface*>(wl_proxy_create_wrapper(surface));
        displayWrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(surface_), queue_);
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(displayWrapper_), queue_);
        glfw_ = GlfwState::find(window, surface);
        parent_ = surface;
        makeCentreProbe();
    }

    ~WaylandPlatform() override {
        for (wl_callback*& c : frames_) {
            if (c) wl_callback_destroy(c);
        }
        if (sync_) wl_callback_destroy(sync_);
        if (probe_) wl_subsurface_destroy(probe_);
        if (probeSurface_) wl_surface_destroy(probeSurface_);
        if (probeBuffer_) wl_buffer_destroy(probeBuffer_);
        if (shm_) wl_shm_destroy(shm_);
        setIdleInhibited(false);
        if (idleInhibitManager_) {
            wl_proxy_marshal_flags(idleInhibitManager_, kDestroy, nullptr, wl_proxy_get_version(idleInhibitManager_),
                                   WL_MARSHAL_FLAG_DESTROY);
        }
        if (subcompositor_) wl_subcompositor_destroy(subcompositor_);
        if (compositor_) wl_compositor_destroy(compositor_);
        if (registry_) wl_registry_destroy(registry_);
        wl_proxy_wrapper_destroy(surface_);
        wl_proxy_wrapper_destroy(displayWrapper_);
        wl_event_queue_destroy(queue_);
    }

    void applySwapInterval() override { glfwSwapInterval(0); }

    // A frame goes to the compositor once it has taken the last one (its
    // reply to a sync sent after it has come: then Mesa's own wait for that
    // commit, at the start of this swap, cannot block either) and is at
    // most kInFlight frames behind in drawing them.
    void swapBuffers() override {
        restoreSize();  // a windowed configure that came after the full screen's wait
        followSize();
        if (!waitUntilReady()) return;
        for (wl_callback*& c : frames_) {
            if (c) continue;
            c = wl_surface_frame(surface_);  // goes with the commit eglSwapBuffers makes
            wl_callback_add_listener(c, &frameListener, this);
            break;
        }
        glfwSwapBuffers(window_);
        sync_ = wl_display_sync(displayWrapper_);
        wl_callback_add_listener(sync_, &syncListener, this);
        wl_display_flush(display_);
    }

    // The output holding the window's centre, as its probe was told. Where
    // it was told nothing (the centre on no output, a compositor that says
    // nothing of subsurfaces): null, so the compositor chooses, where the
    // window asks for full screen itself; else, as GLFW can tell, a monitor
    // that alone has the window's scale, or the first.
    GLFWmonitor* monitorOf() override {
        wl_display_dispatch_queue_pending(display_, queue_);
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        for (wl_output* o : centreOutputs_)
            for (int i = 0; i < count; ++i)
                if (glfwGetWaylandMonitor(monitors[i]) == o) return monitors[i];
        if (toplevel()) return nullptr;
        if (count <= 1) return count == 1 ? monitors[0] : nullptr;
        float wx = 0, wy = 0;
        glfwGetWindowContentScale(window_, &wx, &wy);
        GLFWmonitor* found = nullptr;
        int matches = 0;
        for (int i = 0; i < count; ++i) {
            float mx = 0, my = 0;
            glfwGetMonitorContentScale(monitors[i], &mx, &my);
            if (mx == wx && my == wy) {
                found = monitors[i];
                ++matches;
            }
        }
        return matches == 1 ? found : glfwGetPrimaryMonitor();
    }

    // The compositor's word: the state it configured last.
    std::optional<bool> managerFullscreen() override {
        if (!toplevel()) return std::nullopt;
        return glfw_.read().fullscreen != 0;
    }

    bool enterFullscreen(GLFWmonitor* monitor) override {
        if (!toplevel()) return false;
        const GlfwWaylandWindow s = glfw_.read();
        saved_ = {s.width, s.height};
        setIdleInhibited(true);
        wl_output* output = monitor ? glfwGetWaylandMonitor(monitor) : nullptr;
        if (libdecorSetFullscreen_ && s.libdecorFrame) {
            libdecorSetFullscreen_(s.libdecorFrame, output);
        } else {
            wl_proxy_marshal_flags(s.xdgToplevel, kXdgToplevelSetFullscreen, nullptr,
                                   wl_proxy_get_version(s.xdgToplevel), 0, output);
        }
        wl_display_flush(display_);
        return true;
    }

    void leaveManagerFullscreen() override {
        setIdleInhibited(false);
        if (!toplevel()) return;
        const GlfwWaylandWindow s = glfw_.read();
        if (libdecorUnsetFullscreen_ && s.libdecorFrame) {
            libdecorUnsetFullscreen_(s.libdecorFrame);
        } else {
            wl_proxy_marshal_flags(s.xdgToplevel, kXdgToplevelUnsetFullscreen, nullptr,
                                   wl_proxy_get_version(s.xdgToplevel), 0);
        }
        wl_display_flush(display_);
    }

    // Until the compositor has configured the state asked for (a second at
    // most); out of full screen the window then gets its saved size back,
    // and only then: a larger size before the windowed configure is a
    // protocol error. A compositor slower than that has it restored later,
    // at a swap.
    void awaitManagerFullscreen(bool fullscreen, int, int) override {
        if (!toplevel()) return;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
        while ((glfw_.read().fullscreen != 0) != fullscreen && Clock::now() < deadline && !displayLost())
            glfwWaitEventsTimeout(0.01);
        restoreSize();
    }

    std::optional<std::string> displayLost() override {
        const int error = wl_display_get_error(display_);
        if (error == 0) {
            // A compositor gone can leave no error behind: libwayland records
            // none when the flush GLFW makes first fails with EPIPE, and GLFW
            // then only closes its windows. The socket's hang-up still tells.
            pollfd p{wl_display_get_fd(display_), 0, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
                return std::string("the Wayland compositor closed the connection");
            return std::nullopt;
        }
        if (error == EPROTO) {
            const wl_interface* interface = nullptr;
            uint32_t id = 0;
            const uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
            return std::string("the Wayland compositor ended the connection for a protocol error (") +
                   (interface ? interface->name : "unknown interface") + " error " + std::to_string(code) + ")";
        }
        if (error == EPIPE || error == ECONNRESET) return std::string("the Wayland compositor closed the connection");
        return std::string("the connection to the Wayland compositor failed: ") + std::strerror(error);
    }

private:
    // Frames drawn ahead of the compositor: two, so that a compositor that
    // repaints a little slower than the loop runs still gets every frame.
    static constexpr int kInFlight = 2;
    // How long a swap waits for the compositor before the frame is dropped:
    // a frame period, so a stalled compositor costs the loop one period and
    // a quit is seen within a frame or two.
    static constexpr std::chrono::microseconds kMostWait{16667};

    bool ready() const {
        int inFlight = 0;
        for (wl_callback* c : frames_) inFlight += c != nullptr;
        return !sync_ && inFlight < kInFlight;
    }

    // Reads the compositor's replies until ready() or the time is up. A
    // signal ends the wait at once, so the loop sees it.
    bool waitUntilReady() {
        const Clock::time_point deadline = Clock::now() + kMostWait;
        for (;;) {
            if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return false;
            if (ready()) return true;
            if (wl_display_prepare_read_queue(display_, queue_) != 0) continue;  // replies came in meanwhile
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{wl_display_get_fd(display_), POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left) + 1) <= 0 || !(p.revents & POLLIN)) {
                wl_display_cancel_read(display_);
                return false;
            }
            // Reads for every queue: GLFW's events wait on its own for its next poll.
            if (wl_display_read_events(display_) < 0) return false;
        }
    }

    // The window's shell object, once it is shown: the libdecor frame or the
    // xdg_toplevel GLFW made for it. Null where GLFW's state was not found or
    // GLFW draws its own borders (it would size a full-screen window for
    // them): GLFW's own full screen is used then.
    const void* toplevel() {
        if (!glfw_.found()) return nullptr;
        const GlfwWaylandWindow s = glfw_.read();
        if (s.fallbackDecorations) return nullptr;
        if (s.libdecorFrame) {
            if (!libdecorSetFullscreen_) {
                // Loaded by GLFW already, or GLFW would have no frame.
                if (void* lib = dlopen("libdecor-0.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
                    libdecorSetFullscreen_ =
                        reinterpret_cast<void (*)(void*, wl_output*)>(dlsym(lib, "libdecor_frame_set_fullscreen"));
                    libdecorUnsetFullscreen_ =
                        reinterpret_cast<void (*)(void*)>(dlsym(lib, "libdecor_frame_unset_fullscreen"));
                    dlclose(lib);
                }
                if (!libdecorSetFullscreen_ || !libdecorUnsetFullscreen_) {
                    libdecorSetFullscreen_ = nullptr;
                    libdecorUnsetFullscreen_ = nullptr;
                }
            }
            return libdecorSetFullscreen_ ? s.libdecorFrame : nullptr;
        }
        return isProxyOf(s.xdgToplevel, "xdg_toplevel") ? s.xdgToplevel : nullptr;
    }

    // The windowed size saved when the window went full screen, given back
    // once the compositor has configured the windowed state: it would keep
    // the full screen's size (a configure without one) or, with libdecor's
    // title bar, the size with the bar added.
    void restoreSize() {
        if (!saved_ || !glfw_.found()) return;
        const GlfwWaylandWindow s = glfw_.read();
        if (s.fullscreen) return;
        if (s.width != saved_->first || s.height != saved_->second)
            glfwSetWindowSize(window_, saved_->first, saved_->second);
        saved_.reset();
    }

    void setIdleInhibited(bool inhibited) {
        if (inhibited && !idleInhibitor_ && idleInhibitManager_) {
            idleInhibitor_ = wl_proxy_marshal_flags(idleInhibitManager_, kCreateInhibitor, &idleInhibitorInterface,
                                                    wl_proxy_get_version(idleInhibitManager_), 0, nullptr, parent_);
        } else if (!inhibited && idleInhibitor_) {
            wl_proxy_marshal_flags(idleInhibitor_, kDestroy, nullptr, wl_proxy_get_version(idleInhibitor_),
                                   WL_MARSHAL_FLAG_DESTROY);
            idleInhibitor_ = nullptr;
        }
    }

    // --- the probe at the window's centre ---------------------------------

    void makeCentreProbe() {
        registry_ = wl_display_get_registry(displayWrapper_);
        wl_registry_add_listener(registry_, &registryListener, this);
        if (wl_display_roundtrip_queue(display_, queue_) < 0 || !compositor_ || !subcompositor_ || !shm_) return;
        const int fd = memfd_create("corvalis-probe", MFD_CLOEXEC);
        if (fd < 0) return;
        if (ftruncate(fd, 4) == 0) {  // one pixel, all zero: transparent
            wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, 4);
            probeBuffer_ = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
            wl_shm_pool_destroy(pool);
        }
        close(fd);
        if (!probeBuffer_) return;
        probeSurface_ = wl_compositor_create_surface(compositor_);
        wl_surface_add_listener(probeSurface_, &probeListener, this);
        wl_region* none = wl_compositor_create_region(compositor_);
        wl_surface_set_input_region(probeSurface_, none);  // clicks go to the window
        wl_region_destroy(none);
        probe_ = wl_subcompositor_get_subsurface(subcompositor_, probeSurface_, parent_);
        wl_surface_attach(probeSurface_, probeBuffer_, 0, 0);
        wl_surface_damage(probeSurface_, 0, 0, 1, 1);
        wl_surface_commit(probeSurface_);  // shown with the window's next commit
        followSize();
    }

    // Keeps the probe at the centre as the window's size changes (it moves
    // with the window's next commit, the swap this comes before).
    void followSize() {
        if (!probe_) return;
        int w = 0, h = 0;
        glfwGetWindowSize(window_, &w, &h);
        if (w == probeFor_.first && h == probeFor_.second) return;
        probeFor_ = {w, h};
        wl_subsurface_set_position(probe_, w / 2, h / 2);
    }

    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<WaylandPlatform*>(data);
        if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !self->compositor_) {
            self->compositor_ = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, std::min<uint32_t>(version, 4)));
        } else if (std::strcmp(interface, wl_subcompositor_interface.name) == 0 && !self->subcompositor_) {
            self->subcompositor_ =
                static_cast<wl_subcompositor*>(wl_registry_bind(registry, name, &wl_subcompositor_interface, 1));
        } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->shm_) {
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (std::strcmp(interface, idleInhibitManagerInterface.name) == 0 && !self->idleInhibitManager_) {
            self->idleInhibitManager_ =
                static_cast<wl_proxy*>(wl_registry_bind(registry, name, &idleInhibitManagerInterface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
    static void onProbeEnter(void* data, wl_surface*, wl_output* output) {
        static_cast<WaylandPlatform*>(data)->centreOutputs_.push_back(output);
    }
    static void onProbeLeave(void* data, wl_surface*, wl_output* output) {
        auto& outputs = static_cast<WaylandPlatform*>(data)->centreOutputs_;
        outputs.erase(std::remove(outputs.begin(), outputs.end(), output), outputs.end());
    }
    static constexpr wl_registry_listener registryListener{onGlobal, onGlobalRemove};
#ifdef WL_SURFACE_PREFERRED_BUFFER_SCALE_SINCE_VERSION
    // Sent from wl_surface version 6 on; the probe's is at most 4.
    static void onProbeScale(void*, wl_surface*, int32_t) {}
    static void onProbeTransform(void*, wl_surface*, uint32_t) {}
    static constexpr wl_surface_listener probeListener{onProbeEnter, onProbeLeave, onProbeScale, onProbeTransform};
#else
    static constexpr wl_surface_listener probeListener{onProbeEnter, onProbeLeave};
#endif

    static void onFrame(void* data, wl_callback* callback, uint32_t /*time*/) {
        auto* self = static_cast<WaylandPlatform*>(data);
        for (wl_callback*& c : self->frames_) {
            if (c == callback) c = nullptr;
        }
        wl_callback_destroy(callback);
    }
    static void onSync(void* data, wl_callback* callback, uint32_t /*serial*/) {
        static_cast<WaylandPlatform*>(data)->sync_ = nullptr;
        wl_callback_destroy(callback);
    }
    static constexpr wl_callback_listener frameListener{onFrame};
    static constexpr wl_callback_listener syncListener{onSync};

    GLFWwindow* window_;
    wl_display* display_;
    wl_event_queue* queue_;
    wl_surface* surface_ = nullptr;
    wl_display* displayWrapper_ = nullptr;
    wl_callback* frames_[kInFlight] = {};
    wl_callback* sync_ = nullptr;

    GlfwState glfw_;
    void (*libdecorSetFullscreen_)(void* frame, wl_output* output) = nullptr;
    void (*libdecorUnsetFullscreen_)(void* frame) = nullptr;
    std::optional<std::pair<int, int>> saved_;  // the windowed size while the window's own full screen lasts

    wl_surface* parent_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_subcompositor* subcompositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    wl_proxy* idleInhibitManager_ = nullptr;
    wl_proxy* idleInhibitor_ = nullptr;  // while the window's own full screen lasts
    wl_buffer* probeBuffer_ = nullptr;
    wl_surface* probeSurface_ = nullptr;
    wl_subsurface* probe_ = nullptr;
    std::pair<int, int> probeFor_{-1, -1};
    std::vector<wl_output*> centreOutputs_;  // those the probe is on: GLFW's proxies
};

}  // namespace

std::unique_ptr<GlfwPlatform> makeWaylandPlatform(GLFWwindow* window) {
    if (glfwGetPlatform() != GLFW_PLATFORM_WAYLAND) return nullptr;
    wl_display* display = glfwGetWaylandDisplay();
    wl_surface* surface = glfwGetWaylandWindow(window);
    if (!display || !surface) return nullptr;
    return std::make_unique<WaylandPlatform>(window, display, surface);
}

}  // namespace of
