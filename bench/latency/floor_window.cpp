// The floor the program's CPU is compared with: a 1600 x 900 GLFW window that
// only clears its colour and swaps, at most 60 times a second, until SIGTERM
// or SIGINT.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {
std::atomic<bool> quit{false};
extern "C" void onSignal(int) { quit.store(true); }
}  // namespace

int main() {
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (!glfwInit()) {
        std::fprintf(stderr, "floor_window: cannot open a display\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    GLFWwindow* window = glfwCreateWindow(1600, 900, "", nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "floor_window: cannot create a window\n");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glClearColor(200 / 255.0f, 200 / 255.0f, 200 / 255.0f, 1.0f);
    const auto period = std::chrono::microseconds(16667);
    auto next = std::chrono::steady_clock::now();
    while (!quit.load()) {
        std::this_thread::sleep_until(next);
        next += period;
        glfwPollEvents();
        glClear(GL_COLOR_BUFFER_BIT);
        glfwSwapBuffers(window);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
