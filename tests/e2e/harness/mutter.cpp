/*
 * Sets up a private GNOME session for a test: a D-Bus daemon, then headless mutter on that bus
 * with virtual monitors, then the monitor layout, sent through gdbus. The bus socket, the X
 * authority file and the key FIFO lie in one runtime folder, which the destructor removes after
 * stopping both processes. Key presses go through a helper process that reads chords from the FIFO
 * and answers each on its stdout, so a send returns once the answer is read. A RemoteKeys uses its
 * Mutter's bus and folder, so it has to be destroyed first.
 */
#include "mutter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace e2e {
namespace {

// A DisplayConfig method; mutter may take a moment to own its name.
std::optional<std::string> displayConfigCall(const Mutter& m, std::vector<std::string> prefix,
                                             const std::string& method, const std::vector<std::string>& args,
                                             std::string* error) {
    prefix.push_back("org.gnome.Mutter.DisplayConfig." + method);
    prefix.insert(prefix.end(), args.begin(), args.end());
    // Any failed call is repeated, whatever its reason: up to 51 tries with 100 ms between them,
    // so a call that is refused for good costs at least 5 seconds before its error is returned.
    for (int attempt = 0;; ++attempt) {
        auto out = m.call(prefix, error);
        if (out || attempt == 50) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Asks with SIGTERM and turns to SIGKILL after 5 seconds. The second wait lets the killed process
// end before its object is dropped. A null pointer is left alone, so this also suits a start that
// broke off halfway.
void stop(std::unique_ptr<Process>& p) {
    if (!p) return;
    p->sendSignal(SIGTERM);
    if (!p->waitExit(5.0)) p->sendSignal(SIGKILL);
    p->waitExit(5.0);
    p.reset();
}

}  // namespace

// Empty when either program is missing, so callers need to test only this one string.
std::string Mutter::executable() { return findOnPath("dbus-daemon").empty() ? "" : findOnPath("mutter"); }

std::unique_ptr<Mutter> Mutter::start(const std::vector<Geometry>& monitors, std::string* error) {
    const std::string exe = executable();
    if (exe.empty()) {
        if (error) *error = "mutter or dbus-daemon is not installed";
        return nullptr;
    }
    // From here each early return destroys m, which stops whatever has been started and removes
    // the folder.
    std::unique_ptr<Mutter> m(new Mutter());
    m->runtimeDir_ = makePrivateDir("corvalis-mutter");
    if (m->runtimeDir_.empty()) {
        if (error) *error = "cannot make a runtime folder";
        return nullptr;
    }
    const std::vector<std::string> clean = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY",
                                            "DBUS_SESSION_BUS_ADDRESS"};
    const std::string bus = "unix:path=" + m->runtimeDir_ + "/bus";
    m->busAddress_ = bus;
    m->bus_ = Process::start({findOnPath("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--address=" + bus}, {},
                             clean, error);
    if (!m->bus_) return nullptr;
    // One deadline for two waits, the bus socket here and the X authority file below; the time
    // mutter takes to announce its display counts against it too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The socket's appearance is the sign that the bus can be reached; mutter is started only
    // after it.
    while (!std::filesystem::exists(m->runtimeDir_ + "/bus")) {
        if (!m->bus_->running() || std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = "dbus-daemon did not start:\n" + m->bus_->transcript();
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> argv = {exe, "--headless", "--wayland", "--wayland-display=" + m->socket_};
    // Only sizes are given here, in the order of the list, which later ties monitor i to the name
    // Meta-i. The positions follow with the layout.
    for (const Geometry& g : monitors)
        argv.insert(argv.end(), {"--virtual-monitor", std::to_string(g.width) + "x" + std::to_string(g.height)});
    m->mutter_ = Process::start(
        argv, {{"XDG_RUNTIME_DIR", m->runtimeDir_}, {"DBUS_SESSION_BUS_ADDRESS", bus}, {"GSETTINGS_BACKEND", "memory"}},
        clean, error);
    if (!m->mutter_) return nullptr;
    // "Using public X11 display :N, (using :M for managed services)"
    const std::string marker = "Using public X11 display ";
    const auto announced = [&](const std::string& l) { return l.find(marker) != std::string::npos; };
    int at = m->mutter_->waitForLine(Stream::Err, announced, 30.0);
    // The index is valid only for the stream it was found in, so the lines are fetched again if
    // stdout is searched.
    std::vector<std::string> lines = m->mutter_->lines(Stream::Err);
    if (at < 0) {
        at = m->mutter_->waitForLine(Stream::Out, announced, 1.0);
        lines = m->mutter_->lines(Stream::Out);
    }
    if (at < 0) {
        if (error) *error = "mutter did not start:\n" + m->log();
        return nullptr;
    }
    const std::string& line = lines[size_t(at)];
    const size_t from = line.find(marker) + marker.size();
    // Cuts at the first comma or space: "display :1, (using :2" gives ":1".
    m->xDisplay_ = line.substr(from, line.find_first_of(", ", from) - from);
    while (m->xAuthority_.empty()) {
        // The file's name has a varying end, so the folder is searched for the prefix. The search
        // comes before the deadline check, so a file already there is found even when the time is
        // up.
        for (const auto& e : std::filesystem::directory_iterator(m->runtimeDir_))
            if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) m->xAuthority_ = e.path().string();
        if (!m->xAuthority_.empty()) break;
        if (!m->mutter_->running() || std::chrono::steady_clock::now() >= deadline) {
            if (error) *error = "mutter wrote no Xauthority file:\n" + m->log();
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The layout: monitor i is mutter's virtual monitor Meta-i, its one mode
    // at 60 Hz. The change needs the serial of the state it changes.
    const std::vector<std::string> displayConfig = {"--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                                                    "/org/gnome/Mutter/DisplayConfig", "--method"};
    auto state = displayConfigCall(*m, displayConfig, "GetCurrentState", {}, error);
    if (!state) return nullptr;
    unsigned serial = 0;
    if (std::sscanf(state->c_str(), "(uint32 %u", &serial) != 1) {
        if (error) *error = "GetCurrentState said: " + *state;
        return nullptr;
    }
    std::string logical = "[";
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Geometry& g = monitors[i];
        logical += (i ? ", (" : "(") + std::to_string(g.x) + ", " + std::to_string(g.y) + ", 1.0, uint32 0, " +
                   (i == 0 ? "true" : "false") + ", [('Meta-" + std::to_string(i) + "', '" + std::to_string(g.width) +
                   "x" + std::to_string(g.height) + "@60.000', @a{sv} {})])";
    }
    logical += "]";
    // Method 1: temporary, nothing written to monitors.xml.
    if (!displayConfigCall(*m, displayConfig, "ApplyMonitorsConfig", {std::to_string(serial), "1", logical, "@a{sv} {}"},
                           error))
        return nullptr;
    // Until mutter has the layout: a window mapped while it changes is
    // placed (and maximised) anew.
    for (int attempt = 0;; ++attempt) {
        state = displayConfigCall(*m, displayConfig, "GetCurrentState", {}, error);
        if (!state) return nullptr;
        bool all = true;
        for (const Geometry& g : monitors) {
            // Built by appending: GCC 12 warns falsely (-Wrestrict) on a chain of operator+.
            std::string at = "(";
            at += std::to_string(g.x);
            at += ", ";
            at += std::to_string(g.y);
            at += ", 1.0";
            // Looks for text such as "(1920, 0, 1.0" anywhere in the reply: each monitor's
            // position and scale must be there, while sizes are not compared.
            all = all && state->find(at) != std::string::npos;
        }
        if (all) break;
        if (attempt == 100) {
            if (error) *error = "mutter did not take the layout " + logical + "; it has " + *state;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return m;
}

// The reverse of the starting order: mutter goes while its bus still runs, and the folder last, as
// both use it. The error code keeps a failed removal from throwing.
Mutter::~Mutter() {
    stop(mutter_);
    stop(bus_);
    std::error_code ignored;
    if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, ignored);
}

// Runs gdbus once and returns its stdout with the lines joined. A timeout, a death by signal and a
// nonzero exit all count as failure. args must not be empty, since the error message names its
// last element.
std::optional<std::string> Mutter::call(const std::vector<std::string>& args, std::string* error) const {
    std::vector<std::string> argv = {findOnPath("gdbus"), "call", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::start(argv, {{"DBUS_SESSION_BUS_ADDRESS", busAddress_}}, {}, error);
    if (!p) return std::nullopt;
    const auto status = p->waitExit(30.0);
    p->waitForLineCount(Stream::Out, 1, 1.0);
    std::string out;
    for (const auto& l : p->lines(Stream::Out)) out += l;
    if (!status || !status->exited || status->code != 0) {
        if (error) *error = "gdbus " + args.back() + " failed:\n" + p->transcript();
        return std::nullopt;
    }
    return out;
}

std::string Mutter::log() const { return mutter_ ? mutter_->transcript() : ""; }

std::unique_ptr<RemoteKeys> RemoteKeys::start(const Mutter& mutter, const std::string& helper, std::string* error) {
    std::unique_ptr<RemoteKeys> k(new RemoteKeys());
    // A helper that has died must fail a write, not end the tests.
    signal(SIGPIPE, SIG_IGN);
    // The helper reads its keys from a FIFO in mutter's private runtime folder.
    k->fifo_ = mutter.runtimeDir() + "/remote-keys";
    // The name is fixed, so a Mutter can have one RemoteKeys at a time: a second mkfifo fails with
    // EEXIST.
    if (mkfifo(k->fifo_.c_str(), 0600) != 0) {
        if (error) *error = "mkfifo " + k->fifo_ + ": " + std::strerror(errno);
        return nullptr;
    }
    k->helper_ = Process::start({helper, k->fifo_}, {{"DBUS_SESSION_BUS_ADDRESS", mutter.busAddress()}}, {}, error);
    if (!k->helper_) return nullptr;
    const int at = k->helper_->waitForLine(
        Stream::Out, [](const std::string& l) { return l == "ready" || l.rfind("error ", 0) == 0; }, 30.0);
    if (at < 0 || k->helper_->lines(Stream::Out)[size_t(at)] != "ready") {
        if (error) *error = "no remote desktop session:\n" + k->helper_->transcript();
        return nullptr;
    }
    k->answered_ = size_t(at) + 1;
    // The helper opens its end once ready; until then there is no reader
    // (ENXIO), and a helper that ended never becomes one.
    for (;;) {
        // Without O_NONBLOCK this open would hang until a reader came, even if the helper had
        // died. O_CLOEXEC keeps later child processes from holding the write end, which would hide
        // the end of input from the helper when this side closes.
        k->fd_ = open(k->fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (k->fd_ >= 0 || errno != ENXIO || !k->helper_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (k->fd_ < 0) {
        if (error) *error = "open " + k->fifo_ + ": " + std::strerror(errno) + "\n" + k->helper_->transcript();
        return nullptr;
    }
    // Each line is one small write: blocking, it cannot be cut short.
    fcntl(k->fd_, F_SETFL, fcntl(k->fd_, F_GETFL) & ~O_NONBLOCK);
    return k;
}

RemoteKeys::~RemoteKeys() {
    if (fd_ >= 0) close(fd_);  // the helper's input ends: it stops the session
    if (helper_ && !helper_->waitExit(5.0)) stop(helper_);
    if (!fifo_.empty()) unlink(fifo_.c_str());
}

// Super+Shift+Right is written as "65515+65505+65363", and the helper must answer "sent
// 65515+65505+65363". The comparison is exact, so an answer for another chord fails as an "error "
// line does.
bool RemoteKeys::send(const std::vector<unsigned long>& chord, std::string* error) {
    std::string line;
    for (const unsigned long k : chord) {
        if (!line.empty()) line += '+';
        line += std::to_string(k);  // appended: GCC 12 warns falsely (-Wrestrict) on "+" + to_string
    }
    const std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) {
        if (error) *error = std::string("cannot write to the remote keys helper: ") + std::strerror(errno);
        return false;
    }
    const int at = helper_->waitForLine(
        Stream::Out, [](const std::string& l) { return l.rfind("sent ", 0) == 0 || l.rfind("error ", 0) == 0; }, 30.0,
        answered_);
    // Moved on before the answer is judged, so a refused chord's line is consumed as well and the
    // next send does not meet it.
    if (at >= 0) answered_ = size_t(at) + 1;
    if (at < 0 || helper_->lines(Stream::Out)[size_t(at)] != "sent " + line) {
        if (error) *error = "mutter did not take the keys " + line + ":\n" + helper_->transcript();
        return false;
    }
    return true;
}

}  // namespace e2e
