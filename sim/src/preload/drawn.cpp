// Preloaded into the program (LD_PRELOAD) by the end-to-end tests and the
// headless demo of scripts/run: after each of the program's buffer swaps it
// appends "drawn <n> <w>x<h>" (n counting the swaps from 1; w x h the
// window's framebuffer then, in pixels) to the simulated Kinect's report, the
// file named by KINECT_SIM_REPORT. The size is what tells a test on native
// Wayland, where no outside client can read the window's rectangle, that
// full screen filled a monitor of that size and that the window came back. The simulator appends to the
// same file, so a "drawn" line after a "frame" line is a swap that ended
// after that frame reached the program: whoever waits on the report can wait
// for the program's own drawing, however slow the machine.
//
// It wraps GLFW's swap and uses nothing but the C library, so it works with
// every GLFW platform (X11, Wayland) and builds for every target (arm64 under
// qemu-user too). Without the variable it only passes the swap on.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

struct GLFWwindow;

namespace {

using SwapBuffers = void (*)(GLFWwindow*);
using FramebufferSize = void (*)(GLFWwindow*, int*, int*);

int reportFd() {
    static const int fd = [] {
        const char* path = std::getenv("KINECT_SIM_REPORT");
        // Appending, as the simulator does: each line one write at the end of
        // the file, so the two writers' lines never mix.
        return path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
}

unsigned long long swaps = 0;  // the program's main thread only, where GLFW swaps

}  // namespace

extern "C" __attribute__((visibility("default"))) void glfwSwapBuffers(GLFWwindow* window) {
    static const auto real = reinterpret_cast<SwapBuffers>(dlsym(RTLD_NEXT, "glfwSwapBuffers"));
    static const auto size = reinterpret_cast<FramebufferSize>(dlsym(RTLD_NEXT, "glfwGetFramebufferSize"));
    if (real) real(window);
    const int fd = reportFd();
    if (fd < 0) return;
    int width = 0, height = 0;
    if (size) size(window, &width, &height);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "drawn %llu %dx%d\n", ++swaps, width, height);
    if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
        // Nothing to do: a missing line only makes a waiter wait for the next.
    }
}
