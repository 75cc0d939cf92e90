// The window on native Wayland. Mesa's EGL, with a swap interval of 1, waits
// in eglSwapBuffers for the compositor's frame callback with no time limit,
// and a compositor that draws nothing of the window (minimised, the screen
// locked or blanked, the compositor stopped) sends none: the loop would never
// see a key, a close or a signal again. So the interval is 0 and the window
// throttles itself on callbacks it asks for on a queue of its own, waiting
// for them a bounded time; a frame the compositor has not made room for is
// dropped, and the loop goes on. Built only where GLFW has Wayland
// (CORVALIS_GLFW_WAYLAND, decided in libs/toolkit/CMakeLists.txt).
#include "glfw_platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WAYLAND
#include <GLFW/glfw3native.h>
#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>

namespace of {
namespace {

using Clock = std::chrono::steady_clock;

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
    }

    ~WaylandPlatform() override {
        for (wl_callback*& c : frames_) {
            if (c) wl_callback_destroy(c);
        }
        if (sync_) wl_callback_destroy(sync_);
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

    // A Wayland client is not told where its window is. GLFW tells the
    // window's scale, the largest of the monitors it is on: a monitor that
    // alone has that scale is the one; else the first monitor.
    GLFWmonitor* monitorOf() override {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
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
