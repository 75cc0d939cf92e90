#include "glfw_platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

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

}  // namespace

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

}  // namespace of::platform
