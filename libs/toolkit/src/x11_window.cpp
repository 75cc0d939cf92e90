// The window on X11: GLFW's swap with vertical sync, and the monitor from the
// window's position.
#include "glfw_platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace of {
namespace {

class X11Platform : public GlfwPlatform {
public:
    explicit X11Platform(GLFWwindow* window) : window_(window) {}

    void applySwapInterval() override { glfwSwapInterval(1); }
    void swapBuffers() override { glfwSwapBuffers(window_); }

    // The monitor holding the window's centre; the primary one otherwise.
    GLFWmonitor* monitorOf() override {
        int wx = 0, wy = 0, ww = 0, wh = 0;
        glfwGetWindowPos(window_, &wx, &wy);
        glfwGetWindowSize(window_, &ww, &wh);
        const int cx = wx + ww / 2, cy = wy + wh / 2;
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        for (int i = 0; i < count; ++i) {
            const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
            if (!mode) continue;
            int mx = 0, my = 0;
            glfwGetMonitorPos(monitors[i], &mx, &my);
            if (cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) return monitors[i];
        }
        return glfwGetPrimaryMonitor();
    }

private:
    GLFWwindow* window_;
};

}  // namespace

std::unique_ptr<GlfwPlatform> makeX11Platform(GLFWwindow* window) { return std::make_unique<X11Platform>(window); }

}  // namespace of
