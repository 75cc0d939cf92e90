#pragma once
// What differs between the window systems GLFW runs the window on, behind one
// small table (as GLFW keeps x11_window.c apart from wl_window.c): presenting
// a frame and finding the monitor the window is on. of::GlfwWindow picks one
// when it opens; the loop and the renderer never know which. Main thread only.
#include <memory>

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
};

// X11 (x11_window.cpp); also any platform without one of its own.
std::unique_ptr<GlfwPlatform> makeX11Platform(GLFWwindow* window);
// Native Wayland (wl_window.cpp); null where GLFW has no Wayland or the
// window is not on it.
std::unique_ptr<GlfwPlatform> makeWaylandPlatform(GLFWwindow* window);

}  // namespace of
