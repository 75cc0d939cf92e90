/*
 * Sets the icon and naming hints through GLFW, and deals with the X11 window manager's full
 * screen, reading it from window properties and ending it with a client message. Off X11 the icon
 * and full-screen functions do nothing or give no answer. The request to leave full screen returns
 * without a reply, so awaitManagerFullscreen polls managerFullscreen until the state and size have
 * caught up.
 */
#include "glfw_platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

#include <chrono>
#include <thread>
#include <vector>

#include "window_icon.h"

namespace of::platform {
namespace {

// GLFW 3.4 picks X11 or Wayland at start-up; Debian's GLFW 3.3 is X11 only.
bool onX11() {
#if GLFW_VERSION_MAJOR > 3 || (GLFW_VERSION_MAJOR == 3 && GLFW_VERSION_MINOR >= 4)
    return glfwGetPlatform() == GLFW_PLATFORM_X11;
#else
    return true;
#endif
}

// A window property of 32-bit items (atoms, windows), empty when absent.
std::vector<unsigned long> property(Display* dpy, Window w, Atom name, Atom type) {
    std::vector<unsigned long> items;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Xlib hands back format-32 items as C longs, 8 bytes each on 64-bit Linux, so the buffer is
    // read as unsigned long and not as a 32-bit type. The request covers at most 1024 items; a
    // longer list is cut there.
    if (XGetWindowProperty(dpy, w, name, 0, 1024, False, type, &actualType, &format, &count, &after, &data) ==
            Success &&
        data && actualType == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    // Freed outside the check, so a property of another type or format does not leak its buffer.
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

}  // namespace

// Hints apply to windows created afterwards, so this has to run before glfwCreateWindow.
void hintDesktopName(const char* name) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, name);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, name);
#ifdef GLFW_WAYLAND_APP_ID
    glfwWindowHintString(GLFW_WAYLAND_APP_ID, name);
#endif
}

void setIcon(GLFWwindow* window) {
    if (!onX11()) return;
    std::vector<GLFWimage> images;
    for (int i = 0; i < kWindowIconCount; ++i)
        images.push_back({kWindowIcons[i].width, kWindowIcons[i].height,
                          const_cast<unsigned char*>(kWindowIcons[i].pixels)});
    glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

std::optional<bool> managerFullscreen(GLFWwindow* window) {
    if (!onX11() || !glfwGetWindowAttrib(window, GLFW_VISIBLE)) return std::nullopt;
    Display* dpy = glfwGetX11Display();
    if (!dpy || !managerHasFullscreen(dpy)) return std::nullopt;
    const Atom fullscreen = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    // A missing _NET_WM_STATE reads as an empty list and so gives false, not nullopt.
    for (unsigned long a : property(dpy, glfwGetX11Window(window), XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM))
        if (a == fullscreen) return true;
    return false;
}

void awaitManagerFullscreen(GLFWwindow* window, bool fullscreen, int screenWidth, int screenHeight) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        // XSync waits until the server has handled the requests sent so far, but not until the
        // manager has acted on them, hence the polling.
        if (Display* dpy = onX11() ? glfwGetX11Display() : nullptr) XSync(dpy, False);
        const std::optional<bool> state = managerFullscreen(window);
        if (!state) return;
        int width = 0, height = 0;
        glfwGetWindowSize(window, &width, &height);
        // Leaving a 1920x1080 screen, a window whose state is gone but which still measures
        // 1920x1080 is not settled; at 1024x768 it is. On entering, the state alone decides.
        const bool settled = *state == fullscreen && (fullscreen || width != screenWidth || height != screenHeight);
        if (settled || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void leaveManagerFullscreen(GLFWwindow* window) {
    if (!onX11()) return;
    Display* dpy = glfwGetX11Display();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = glfwGetX11Window(window);
    e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 0;  // _NET_WM_STATE_REMOVE
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 1;  // from an application
    // EWMH has clients send this message to the root window with these two masks, which is how the
    // manager receives it.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XFlush(dpy);
}

}  // namespace of::platform
