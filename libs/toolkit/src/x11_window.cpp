// The window on X11: GLFW's swap with vertical sync, the monitor from the
// window's position, the icon, the window manager's full screen, which GLFW
// does not report (the EWMH state), and the end of the X server's connection,
// which Xlib would otherwise answer by exiting the process at once.
#include "glfw_platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "window_icon.h"

namespace of {
namespace {

// A window property of 32-bit items (atoms, windows), empty when absent.
std::vector<unsigned long> property(Display* dpy, Window w, Atom name, Atom type) {
    std::vector<unsigned long> items;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 1024, False, type, &actualType, &format, &count, &after, &data) ==
            Success &&
        data && actualType == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

// The window manager's EWMH check window, where it supports full screen.
bool managerHasFullscreen(Display* dpy) {
    const Window root = DefaultRootWindow(dpy);
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    const auto wm = property(dpy, root, check, XA_WINDOW);
    // A check window left behind by a manager gone does not name itself.
    if (wm.size() != 1 || property(dpy, wm[0], check, XA_WINDOW) != wm) return false;
    const Atom fullscreen = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    for (unsigned long a : property(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM))
        if (a == fullscreen) return true;
    return false;
}

// Set once Xlib has found the connection to the X server broken; main thread
// only (Xlib is called from it alone). One display per process.
std::optional<std::string> connectionLost;

// Xlib calls this first: it would print its own lines; the loop says it once.
int quietIOError(Display*) { return 0; }

// Then this, where Xlib's default exits the process: returning lets the loop
// end as on a quit, so the Kinect is still closed. Xlib fails every later
// call on the display at once.
void rememberIOError(Display* dpy, void*) {
    if (!connectionLost) connectionLost = std::string("the connection to the X server ") + DisplayString(dpy) + " broke";
}

// X errors from looking at windows that may be gone (the check below) are
// answers, not faults.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

class X11Platform : public GlfwPlatform {
public:
    // GLFW 3.4 has more platforms than X11 and Wayland (its null one): there
    // the X11 calls have no display, and only GLFW's own part is done.
    X11Platform(GLFWwindow* window, Display* display) : window_(window), display_(display) {
        if (!display_) return;
        connectionLost.reset();
        XSetIOErrorHandler(quietIOError);
        XSetIOErrorExitHandler(display_, rememberIOError, nullptr);
    }

    std::optional<std::string> displayLost() override { return display_ ? connectionLost : std::nullopt; }

    void applySwapInterval() override { glfwSwapInterval(1); }
    void swapBuffers() override { glfwSwapBuffers(window_); }

    // X11 tells where the window is: the monitor it is on by position; the
    // primary one when it is on none (moved off every screen).
    GLFWmonitor* monitorOf() override {
        GLFWmonitor* monitor = monitorByPosition(window_);
        return monitor ? monitor : glfwGetPrimaryMonitor();
    }

    void setIcon() override {
        if (!display_) return;
        std::vector<GLFWimage> images;
        for (int i = 0; i < kWindowIconCount; ++i)
            images.push_back({kWindowIcons[i].width, kWindowIcons[i].height,
                              const_cast<unsigned char*>(kWindowIcons[i].pixels)});
        glfwSetWindowIcon(window_, static_cast<int>(images.size()), images.data());
    }

    std::optional<bool> managerFullscreen() override {
        if (!display_ || !glfwGetWindowAttrib(window_, GLFW_VISIBLE) || !managerHasFullscreen(display_))
            return std::nullopt;
        const Atom fullscreen = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
        for (unsigned long a : property(display_, glfwGetX11Window(window_),
                                        XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM))
            if (a == fullscreen) return true;
        return false;
    }

    void awaitManagerFullscreen(bool fullscreen, int screenWidth, int screenHeight) override {
        if (fullscreen) restore_.reset();  // full screen again: nothing to restore
        if (!fullscreen) screenWidth_ = screenWidth, screenHeight_ = screenHeight;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
            if (display_) XSync(display_, False);
            const std::optional<bool> state = managerFullscreen();
            if (!state) return;
            int width = 0, height = 0;
            glfwGetWindowSize(window_, &width, &height);
            const bool settled =
                *state == fullscreen && (fullscreen || width != screenWidth || height != screenHeight);
            if (settled || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Under a window manager the monitor a full screen fills is the
    // manager's choice, made from where the window is when the request
    // reaches it: a loaded openbox took a window straddling two monitors,
    // its centre on the second, to the first. So a window not wholly on the
    // monitor first goes there (its top-left corner on it, as the manager
    // puts it; a second at most), then GLFW asks.
    bool enterFullscreen(GLFWmonitor* monitor) override {
        if (!display_ || !monitor || !managerHasFullscreen(display_)) return false;
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitor, &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(monitor);
        if (!mode) return false;
        auto onIt = [&](bool whole) {
            int x = 0, y = 0, w = 0, h = 0;
            glfwGetWindowPos(window_, &x, &y);
            glfwGetWindowSize(window_, &w, &h);
            const bool corner = x >= mx && y >= my && x < mx + mode->width && y < my + mode->height;
            return whole ? corner && x + w <= mx + mode->width && y + h <= my + mode->height : corner;
        };
        if (onIt(true)) return false;
        glfwSetWindowPos(window_, mx, my);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        do {
            XSync(display_, False);
            if (onIt(false)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    void leaveManagerFullscreen() override {
        if (!display_) return;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = glfwGetX11Window(window_);
        e.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 0;  // _NET_WM_STATE_REMOVE
        e.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False));
        e.xclient.data.l[3] = 1;  // from an application
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
        XFlush(display_);
    }

    // mutter takes the rectangle GLFW asks for as it ends the full screen as
    // the frame's, not the window's: the window comes back lower and shorter
    // by its title bar, each time. Once the window has its frame again
    // (frame extents other than none; a second at most), a window still at
    // the screen's size or come back exactly so asks for its rectangle
    // again, and one that comes back so later (mutter may wait for the next
    // frame) is watched for between frames, for a few seconds. Any other
    // place (the one asked for, or where the user or the window manager put
    // it meanwhile) is left alone.
    void restoreWindowed(int x, int y, int width, int height) override {
        if (!display_ || !managerHasFullscreen(display_)) return;
        const Atom extentsAtom = XInternAtom(display_, "_NET_FRAME_EXTENTS", False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
            XSync(display_, False);
            const auto extents = property(display_, glfwGetX11Window(window_), extentsAtom, XA_CARDINAL);
            if (extents.size() != 4) return;
            const bool framed = extents != std::vector<unsigned long>(4, 0);
            if (framed || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        XSync(display_, False);  // what the window manager did with the frame, it has done
        restore_ = Restore{x, y, width, height, std::chrono::steady_clock::now() + std::chrono::seconds(5)};
        int cx = 0, cy = 0, cw = 0, ch = 0;
        glfwGetWindowPos(window_, &cx, &cy);
        glfwGetWindowSize(window_, &cw, &ch);
        if (cw == screenWidth_ && ch == screenHeight_) {
            glfwSetWindowMonitor(window_, nullptr, x, y, width, height, GLFW_DONT_CARE);
            return;
        }
        afterEvents();
    }
    void afterEvents() override {
        if (!restore_) return;
        const Restore r = *restore_;
        if (std::chrono::steady_clock::now() >= r.until) {
            restore_.reset();
            return;
        }
        int cx = 0, cy = 0, cw = 0, ch = 0;
        glfwGetWindowPos(window_, &cx, &cy);
        glfwGetWindowSize(window_, &cw, &ch);
        if (cx == r.x && cy == r.y && cw == r.width && ch == r.height) {
            restore_.reset();
            return;
        }
        const int titleBar = cy - r.y;
        if (titleBar > 0 && cx == r.x && cw == r.width && ch == r.height - titleBar) {
            restore_.reset();
            glfwSetWindowMonitor(window_, nullptr, r.x, r.y, r.width, r.height, GLFW_DONT_CARE);
        }
    }

private:
    struct Restore {
        int x, y, width, height;
        std::chrono::steady_clock::time_point until;
    };
    GLFWwindow* window_;
    Display* display_;
    std::optional<Restore> restore_;  // the windowed rectangle, while mutter may still shrink it
    int screenWidth_ = 0, screenHeight_ = 0;  // of the full screen being left
};

// GLFW 3.4 picks X11 or Wayland at start-up; Debian's GLFW 3.3 is X11 only.
bool onX11() {
#if CORVALIS_GLFW_WAYLAND
    return glfwGetPlatform() == GLFW_PLATFORM_X11;
#else
    return true;
#endif
}

}  // namespace

// Under a grab of the server, so that a window manager starting meanwhile
// cannot be caught half way through setting its check window up.
void removeStaleManagerCheck() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    Display* dpy = XOpenDisplay(name);
    if (!dpy) return;  // GLFW says why
    XErrorHandler previous = XSetErrorHandler(ignoreXError);
    XGrabServer(dpy);
    const Window root = DefaultRootWindow(dpy);
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    const auto named = property(dpy, root, check, XA_WINDOW);
    // What GLFW then reads: the named window's own check property, which a
    // window that is gone does not have.
    if (!named.empty() && property(dpy, named[0], check, XA_WINDOW).empty()) XDeleteProperty(dpy, root, check);
    XUngrabServer(dpy);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
}

std::unique_ptr<GlfwPlatform> makeX11Platform(GLFWwindow* window) {
    return std::make_unique<X11Platform>(window, onX11() ? glfwGetX11Display() : nullptr);
}

}  // namespace of
