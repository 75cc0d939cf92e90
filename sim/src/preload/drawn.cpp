// Preloaded into the program (LD_PRELOAD) by the end-to-end tests and the
// headless demo of scripts/run: after each of the program's buffer swaps it
// appends "drawn <n>" (n counting the swaps from 1) to the simulated Kinect's
// report, the file named by KINECT_SIM_REPORT. The simulator appends to the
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
    if (real) real(window);
    const int fd = reportFd();
    if (fd < 0) return;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "drawn %llu\n", ++swaps);
    if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
        // Nothing to do: a missing line only makes a waiter wait for the next.
    }
}
