#pragma once
// What differs between the window systems GLFW runs the window on, behind one
// small table (as GLFW keeps x11_window.c apart from wl_window.c): presenting
// a frame, finding the monitor the window is on, the window's icon, and the
// window manager's own full screen (X11's EWMH state, which GLFW does not
// report). of::GlfwWindow picks one when it opens; the loop and the renderer
// never know which. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GLFWwindow;
struct GLFWmonitor;

namespace of {

class GlfwPlatform {
public:
    virtual ~GlfwPlatform() = default;
    // Sets the window's swap interval: vertical sync as the platform gives it.
    // Called when the context is made and again after a mode change (some
    // drivers drop the interval with it).
    virtual void applySwapInterval() = 0;
    // Shows the frame drawn, within a bounded time: a frame the window system
    // cannot take yet (nothing on screen shows the window) may be dropped.
    virtual void swapBuffers() = 0;
    // The monitor full screen fills: the one the window is on, as far as the
    // platform says; null when there is none.
    virtual GLFWmonitor* monitorOf() = 0;
    // What happened, once the connection to the display is gone (the server
    // or compositor ended): the window can show nothing more, and the loop
    // ends. Asked after each event poll.
    virtual std::optional<std::string> displayLost() { return std::nullopt; }

    // Gives the window the program's icon where the platform shows one
    // (Wayland takes it from the desktop entry).
    virtual void setIcon() {}
    // Whether the window manager has the window in full screen, as it says; no
    // answer where it says nothing of it (no EWMH window manager, Wayland, the
    // window not shown).
    virtual std::optional<bool> managerFullscreen() { return std::nullopt; }
    // Waits, up to a second, until the window manager says the window's full
    // screen is `fullscreen` and, out of it, the window has left the screen's
    // size (screenWidth x screenHeight): another client answers a request for
    // either, and the next look at them (a held `f` repeats) must see the
    // answer. Returns at once where the manager says nothing.
    virtual void awaitManagerFullscreen(bool /*fullscreen*/, int /*screenWidth*/, int /*screenHeight*/) {}
    // Asks the window manager to end a full screen it made itself; it puts the
    // window back as it was before.
    virtual void leaveManagerFullscreen() {}
    // Asks the window manager itself for full screen on `monitor` (null: the
    // one it chooses), for a window manager's full screen as above; false
    // where the platform leaves that to GLFW, after readying the window for
    // it where it needs to (X11: onto the monitor, whose choice is the
    // manager's).
    virtual bool enterFullscreen(GLFWmonitor* /*monitor*/) { return false; }
    // After the toolkit's own full screen has ended through GLFW: sees, then
    // or over the next frames (afterEvents), that the window manager gave
    // the window the rectangle asked for (x, y: the window's content, in
    // screen coordinates), and asks again where it gave it one it is known
    // to get wrong.
    virtual void restoreWindowed(int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
    // Between frames, after each event poll while the display stands: what
    // the platform watches for over several frames.
    virtual void afterEvents() {}
};

// A rectangle in the desktop's coordinates (GLFW's screen coordinates).
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};
// Which of `monitors` a window at `window` is on: the one holding its centre;
// when the centre is on none (a gap in the layout, or off every edge), the one
// that holds most of the window; -1 when it overlaps none. Ties go to the
// first listed.
int monitorIndexFor(const ScreenRect& window, const std::vector<ScreenRect>& monitors);
// monitorIndexFor over GLFW's monitors, for the window where GLFW says it is;
// null when it overlaps none.
GLFWmonitor* monitorByPosition(GLFWwindow* window);

// Before GLFW starts on X11: a window manager's check property left on the
// root by a manager that is gone (it names a window that no longer exists,
// or one without a check property of its own) is removed, as a manager
// starting would replace it. GLFW 3.3 and 3.4 abort the process on one (their
// check returns early with its X error handler still installed, and the next
// one asserts).
void removeStaleManagerCheck();

// X11 (x11_window.cpp); also any platform without one of its own.
std::unique_ptr<GlfwPlatform> makeX11Platform(GLFWwindow* window);
// Native Wayland (wl_window.cpp); null where GLFW has no Wayland or the
// window is not on it.
#if CORVALIS_GLFW_WAYLAND
std::unique_ptr<GlfwPlatform> makeWaylandPlatform(GLFWwindow* window);
#else
inline std::unique_ptr<GlfwPlatform> makeWaylandPlatform(GLFWwindow* /*window*/) { return nullptr; }
#endif

}  // namespace of
