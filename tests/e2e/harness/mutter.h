#pragma once
// mutter, GNOME's compositor, headless with virtual monitors: on a session
// bus of its own (dbus-daemon), as a Wayland compositor with XWayland, as
// GNOME on Wayland runs it (Debian 13's default desktop). Its X display is
// XWayland's: X clients (the program, the test's own look-ups) reach it with
// the Xauthority file mutter writes.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "xdisplay.h"

namespace e2e {

class Mutter {
public:
    // The executable found on PATH; empty when mutter (or dbus-daemon) is
    // not installed.
    static std::string executable();
    // Starts it with one virtual monitor for each rectangle, there (set
    // through its DisplayConfig D-Bus interface, as GNOME's settings do), the
    // first one primary. Null, with *error filled, when it does not come up
    // within 30 s.
    static std::unique_ptr<Mutter> start(const std::vector<Geometry>& monitors, std::string* error);
    ~Mutter();  // ends it and its bus, and removes its runtime folder
    Mutter(const Mutter&) = delete;
    Mutter& operator=(const Mutter&) = delete;

    // What an X client sets for DISPLAY and XAUTHORITY (XWayland), and a
    // Wayland client for WAYLAND_DISPLAY and XDG_RUNTIME_DIR.
    const std::string& xDisplay() const { return xDisplay_; }
    const std::string& xAuthority() const { return xAuthority_; }
    const std::string& socket() const { return socket_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& busAddress() const { return busAddress_; }
    std::string log() const;
    // `gdbus call` with these arguments on mutter's bus: what it printed,
    // nullopt (and *error) when it failed.
    std::optional<std::string> call(const std::vector<std::string>& args, std::string* error) const;

private:
    Mutter() = default;
    std::unique_ptr<Process> bus_, mutter_;
    std::string busAddress_;
    std::string runtimeDir_, socket_ = "corvalis", xDisplay_, xAuthority_;
};

// Keys typed into whatever window mutter has focused, as a remote desktop
// client types them (its RemoteDesktop D-Bus interface): through
// corvalis_remote_keys, which keeps the session's connection open.
class RemoteKeys {
public:
    // Null, with *error filled, when the session does not start.
    static std::unique_ptr<RemoteKeys> start(const Mutter& mutter, const std::string& helper, std::string* error);
    ~RemoteKeys();  // ends the session
    RemoteKeys(const RemoteKeys&) = delete;
    RemoteKeys& operator=(const RemoteKeys&) = delete;

    // Presses the keysyms in order and releases them in reverse (a chord:
    // {XK_Super_L, XK_Shift_L, XK_Right}); false, with *error, when mutter
    // did not take them.
    bool send(const std::vector<unsigned long>& chord, std::string* error);

private:
    RemoteKeys() = default;
    std::string fifo_;
    std::unique_ptr<Process> helper_;
    int fd_ = -1;
    size_t answered_ = 0;  // lines of the helper's already read
};

}  // namespace e2e
