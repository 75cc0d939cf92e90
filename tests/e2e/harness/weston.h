#pragma once
// weston with its X11 backend, in a window on a virtual X display: a Wayland
// compositor with a seat (its keyboard and pointer are the X server's, so the
// X client presses keys and clicks for the Wayland client). Headless weston
// has no seat, and GLFW 3.4's glfwInit crashes without one.
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace e2e {

class Weston {
public:
    // The executable found on PATH; empty when weston is not installed.
    static std::string executable();
    // Starts it on X display xDisplay with one output of width x height,
    // blanking the screen after idleSeconds without input (0: never). Null,
    // with *error filled, when it does not come up within 15 s.
    static std::unique_ptr<Weston> start(const std::string& xDisplay, int width, int height, int idleSeconds,
                                         std::string* error);
    // Starts it with one output of each size, laid out left to right in this
    // order from (0, 0), each in an X window named "... - X<n>" (n from 1).
    static std::unique_ptr<Weston> start(const std::string& xDisplay, const std::vector<std::pair<int, int>>& outputs,
                                         int idleSeconds, std::string* error);
    ~Weston();  // ends it, and removes its runtime folder
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;

    // What a client sets for WAYLAND_DISPLAY and XDG_RUNTIME_DIR.
    const std::string& socket() const { return socket_; }
    const std::string& runtimeDir() const { return runtimeDir_; }

    void pause() const;   // SIGSTOP: it takes nothing from its clients and sends them nothing
    void resume() const;  // SIGCONT
    void kill();          // SIGKILL, and waits for it: its clients' connections break
    std::string log() const;

private:
    Weston() = default;
    std::unique_ptr<Process> process_;
    std::string runtimeDir_, socket_ = "corvalis";
};

}  // namespace e2e
