/*
 * Runs weston as a child process, with a private runtime folder that holds its socket, its log
 * and, for several outputs, its configuration. start() launches it and returns once the socket
 * exists, which is the sign that clients can connect. The destructor undoes this in reverse,
 * ending the process before it removes the folder.
 */
#include "weston.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

std::string Weston::executable() { return findOnPath("weston"); }

std::unique_ptr<Weston> Weston::start(const std::string& xDisplay, int width, int height, int idleSeconds,
                                      std::string* error) {
    return start(xDisplay, {{width, height}}, idleSeconds, error);
}

std::unique_ptr<Weston> Weston::start(const std::string& xDisplay, const std::vector<std::pair<int, int>>& outputs,
                                      int idleSeconds, std::string* error) {
    const std::string exe = executable();
    if (exe.empty()) {
        if (error) *error = "weston is not installed";
        return nullptr;
    }
    std::unique_ptr<Weston> w(new Weston());
    w->runtimeDir_ = makePrivateDir("corvalis-weston");
    if (w->runtimeDir_.empty()) {
        if (error) *error = "cannot make a runtime folder";
        return nullptr;
    }
    std::vector<std::string> argv = {exe, "--backend=x11", "--renderer=pixman",
                                     "--socket=" + w->socket_, "--idle-time=" + std::to_string(idleSeconds),
                                     "--log=" + w->runtimeDir_ + "/weston.log"};
    // One output takes its size from the command line, with any weston.ini of the user's kept out;
    // several need a file, as each has its own size. Sizes {800,600} and {640,480} become sections
    // X1 with mode=800x600 and X2 with mode=640x480.
    if (outputs.size() == 1) {
        argv.insert(argv.end(), {"--no-config", "--width=" + std::to_string(outputs[0].first),
                                 "--height=" + std::to_string(outputs[0].second)});
    } else {
        // The X11 back end's outputs are X1, X2, ...; weston.ini gives each its size.
        const std::string ini = w->runtimeDir_ + "/weston.ini";
        std::ofstream config(ini);
        for (size_t i = 0; i < outputs.size(); ++i)
            config << "[output]\nname=X" << i + 1 << "\nmode=" << outputs[i].first << "x" << outputs[i].second << "\n";
        argv.insert(argv.end(), {"--config=" + ini, "--output-count=" + std::to_string(outputs.size())});
    }
    w->process_ = Process::start(argv, {{"DISPLAY", xDisplay}, {"XDG_RUNTIME_DIR", w->runtimeDir_}},
                                 {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"}, error);
    if (!w->process_) return nullptr;
    const auto socketPath = std::filesystem::path(w->runtimeDir_) / w->socket_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(socketPath)) {
        // running() makes an early exit of weston end the wait at once instead of after 15 s. The
        // log goes into *error before the return, because destroying w removes the folder it is
        // read from.
        if (!w->process_->running() || std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = "weston did not start:\n" + w->log();
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return w;
}

Weston::~Weston() {
    if (process_) {
        resume();  // a stopped process takes a SIGTERM only once it runs
        process_->sendSignal(SIGTERM);
        // SIGTERM gives weston 5 s to shut down by itself before it is killed. After kill() the
        // status is already stored, so these signals do nothing and the waits return immediately.
        if (!process_->waitExit(5.0)) process_->sendSignal(SIGKILL);
        process_->waitExit(5.0);
        process_.reset();
    }
    std::error_code ignored;
    if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, ignored);
}

void Weston::pause() const { process_->sendSignal(SIGSTOP); }
void Weston::resume() const { process_->sendSignal(SIGCONT); }

// process_ stays set after this, so log() can still add what weston printed.
void Weston::kill() {
    process_->sendSignal(SIGKILL);
    process_->waitExit(5.0);
}

// Joins weston's own log file with its captured output, since a failure at startup may show in
// only one of them; a log file that does not exist adds nothing.
std::string Weston::log() const {
    std::ifstream in(runtimeDir_ + "/weston.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str() + (process_ ? process_->transcript() : "");
}

}  // namespace e2e
