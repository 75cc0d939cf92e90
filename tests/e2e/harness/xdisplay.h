#pragma once
// A private virtual display per test (so tests can run side by side without
// sharing keyboard focus), and the X11 look-ups a user's eye and hands stand
// in for: find the program's window, read its size and title, press keys,
// read pixels.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

typedef struct _XDisplay Display;
typedef unsigned long XWindow;

namespace e2e {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
std::string toString(const Rgb& c);

struct Image {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;  // row-major
    Rgb at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    // Binary PPM, for looking at a failure.
    bool savePpm(const std::string& path) const;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// An X server on a free display number (it picks one: -displayfd); Xvfb is
// started as the scripts start theirs (scripts/lib/xvfb.sh).
class VirtualDisplay {
public:
    // Xvfb with one screen. Null (and *error filled) when it cannot be started.
    static std::unique_ptr<VirtualDisplay> start(int width, int height, std::string* error);
    // Xorg on the dummy video driver, which has 16 RandR outputs: DUMMY0
    // connected at 1920x1080, the others once xrandr gives them a mode
    // (--addmode, then --output). Its configuration and log go in `dir`;
    // only root may start Xorg so. Null (and *error) when it cannot start.
    static std::unique_ptr<VirtualDisplay> startDummyXorg(const std::string& dir, std::string* error);
    ~VirtualDisplay();
    const std::string& name() const { return name_; }  // ":N"
    // Ends the server at once, as a crash would.
    void kill();

private:
    VirtualDisplay() = default;
    static std::unique_ptr<VirtualDisplay> launch(const std::vector<std::string>& argv, const std::string& what,
                                                  std::string* error);
    pid_t pid_ = -1;
    std::string name_;
};

class XClient {
public:
    // Null when the display cannot be opened.
    static std::unique_ptr<XClient> open(const std::string& displayName);
    ~XClient();

    Geometry screen() const;
    // The waits below give up as soon as this says the program they wait on
    // has ended.
    void watch(Ended programEnded) { programEnded_ = std::move(programEnded); }
    // The top-level window whose _NET_WM_PID is pid (under a window manager:
    // the client window it framed), or else, with no window manager, the only
    // mapped top-level window; 0 if none appeared within the time limit (or
    // before the watched program ended).
    XWindow findWindow(pid_t pid, double timeoutSeconds) const;
    // For a failure message: the windows of pid anywhere in the tree (mapped
    // or not, and their parents), what the window manager lists, and whether
    // one runs.
    std::string describeWindows(pid_t pid) const;
    // The mapped top-level window whose WM_NAME or _NET_WM_NAME ends in `suffix`; 0 if none
    // appeared within the time limit.
    XWindow findWindowNamed(const std::string& suffix, double timeoutSeconds) const;
    XWindow root() const;
    Geometry geometry(XWindow w) const;  // position relative to the root window
    // Moves a window (without a window manager: to exactly there).
    void move(XWindow w, int x, int y) const;
    // Puts the pointer there, in root coordinates, without a click.
    void pointTo(int x, int y) const;
    // Waits until the window has the given size; false on timeout or the end.
    bool waitForSize(XWindow w, int width, int height, double timeoutSeconds) const;
    // WM_NAME and _NET_WM_NAME; `present` tells whether the property exists.
    struct Title {
        bool wmNamePresent = false, netWmNamePresent = false;
        std::string wmName, netWmName;
    };
    Title title(XWindow w) const;
    // WM_CLASS: the instance and class names; `present` tells whether it is set.
    struct WmClass {
        bool present = false;
        std::string instance, cls;
    };
    WmClass wmClass(XWindow w) const;

    // A window manager as EWMH has it: its check window names itself.
    bool windowManagerRunning() const;
    // Asks the window manager to put the window in full screen or take it out
    // (as `wmctrl -ir W -b add,fullscreen` does), and its word on it.
    void requestFullscreen(XWindow w, bool on) const;
    bool managerFullscreen(XWindow w) const;
    // Asks the window manager to end the window's maximised state (as a user
    // dragging a maximised window does).
    void requestUnmaximized(XWindow w) const;
    // Asks for another size (under a window manager, as a user dragging the frame).
    void resize(XWindow w, int width, int height) const;
    // Asks for another position and size at once (as a user dragging it).
    void moveResize(XWindow w, int x, int y, int width, int height) const;
    // Waits until the window's geometry passes the check; false on timeout.
    bool waitForGeometry(XWindow w, const std::function<bool(const Geometry&)>& check, double timeoutSeconds) const;
    // Leaves a window manager's check property on the root naming a window
    // that no longer exists, as a window manager that was killed does.
    void leaveStaleManagerCheck() const;

    void focus(XWindow w) const;
    // A press and release of the key that gives this X keysym (e.g. XK_q, XK_Escape),
    // optionally with Shift held.
    void pressKey(unsigned long keysym, bool shift = false) const;

    // A press and release of the left button at (x, y) on the root window.
    void click(int x, int y) const;

    // The window's current content (whole window when w/h are 0).
    Image grab(XWindow w, int x = 0, int y = 0, int width = 0, int height = 0) const;

private:
    XClient() = default;
    bool programEnded() const { return programEnded_ && programEnded_(); }
    Display* dpy_ = nullptr;
    Ended programEnded_;
};

}  // namespace e2e
