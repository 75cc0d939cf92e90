#include "xdisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace e2e {

namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double s) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Xlib reports errors (e.g. a window that went away between two calls) through
// a handler that exits by default; a test must see a failed look-up instead.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Counts the zero bits below a colour mask: 0xff00 gives 8. The test for a zero mask keeps the
// loop from running forever.
int shiftOf(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}
}  // namespace

std::string toString(const Rgb& c) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on the chain of operator+.
    std::string s = "(";
    s += std::to_string(c.r);
    s += ", ";
    s += std::to_string(c.g);
    s += ", ";
    s += std::to_string(c.b);
    s += ")";
    return s;
}

bool Image::savePpm(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (const auto& p : pixels) {
        unsigned char px[3] = {p.r, p.g, p.b};
        std::fwrite(px, 1, 3, f);
    }
    // fclose writes out what is still buffered, so a failure there counts as a failed save.
    return std::fclose(f) == 0;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(int width, int height, std::string* error) {
    // The scripts' own way to start one, so both keep the same options.
    return launch({CORVALIS_XVFB_SCRIPT, "{fd}", std::to_string(width) + "x" + std::to_string(height)},
                  "Xvfb did not start (is it installed?)", error);
}

// Modes for a laptop's panel and a projector, the outputs sharing one
// framebuffer that xrandr grows as they are laid out. No input devices: the
// tests' keys come through XTest.
std::unique_ptr<VirtualDisplay> VirtualDisplay::startDummyXorg(const std::string& dir, std::string* error) {
    const std::string config = dir + "/xorg.conf";
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f) {
        if (error) *error = "cannot write " + config;
        return nullptr;
    }
    std::fputs(R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1600x900" 108.00 1600 1624 1704 1800 900 901 904 1000 +hsync +vsync
  Modeline "1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1600x900" "1024x768"
    Virtual 3840 1080
  EndSubSection
EndSection
)",
               f);
    if (std::fclose(f) != 0) {
        if (error) *error = "cannot write " + config;
        return nullptr;
    }
    return launch({"Xorg", "-displayfd", "{fd}", "-config", config, "-logfile", dir + "/xorg.log", "-nolisten",
                   "tcp", "-noreset", "-novtswitch", "-sharevts"},
                  "Xorg did not start (see " + dir + "/xorg.log)", error);
}

// The server writes its display number to -displayfd's pipe once it listens.
std::unique_ptr<VirtualDisplay> VirtualDisplay::launch(const std::vector<std::string>& args, const std::string& what,
                                                       std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = "pipe failed";
        return nullptr;
    }
    // "{fd}" stands for the descriptor the server writes its number to.
    std::vector<std::string> words = args;
    for (std::string& w : words)
        if (w == "{fd}") w = std::to_string(fds[1]);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = "fork failed";
        return nullptr;
    }
    if (pid == 0) {
        // The write end must survive exec: the server writes the display number to it.
        fcntl(fds[1], F_SETFD, 0);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::unique_ptr<VirtualDisplay> d(new VirtualDisplay());
    d->pid_ = pid;
    std::string number;
    auto deadline = deadlineAfter(15.0);
    while (Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            number.push_back(c);
        }
    }
    close(fds[0]);
    if (number.empty()) {
        if (error) *error = what;
        return nullptr;
    }
    d->name_ = ":" + number;
    return d;
}

void VirtualDisplay::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = deadlineAfter(5.0);
    int st;
    // waitpid gives 0 while the server still runs; its pid or an error ends the loop. The blocking
    // wait after SIGKILL leaves no zombie behind.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        pause();
    }
}

std::unique_ptr<XClient> XClient::open(const std::string& displayName) {
    // The handler applies to the whole process, not to one connection. It covers errors in
    // requests; a lost connection goes through Xlib's separate I/O error handler.
    XSetErrorHandler(ignoreXError);
    Display* d = XOpenDisplay(displayName.c_str());
    if (!d) return nullptr;
    std::unique_ptr<XClient> c(new XClient());
    c->dpy_ = d;
    return c;
}

XClient::~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
}

Geometry XClient::screen() const {
    int s = DefaultScreen(dpy_);
    return {0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
}

namespace {
// A property of 32-bit items (windows, atoms, cardinals); empty when absent.
std::vector<unsigned long> property32(Display* dpy, ::Window w, Atom name, Atom type) {
    std::vector<unsigned long> items;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // When the property has another type, Xlib still returns Success but no items, so the actual
    // type and format are checked too.
    if (XGetWindowProperty(dpy, w, name, 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
        data && actual == type && format == 32) {
        // Xlib hands out 32-bit items as an array of long, which is 8 bytes per item on 64-bit
        // Linux; reading them as uint32_t would give wrong values.
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        items.assign(v, v + count);
    }
    if (data) XFree(data);
    return items;
}
}  // namespace

XWindow XClient::findWindow(pid_t pid, double timeoutSeconds) const {
    Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    auto viewable = [&](::Window w) {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    };
    auto ofPid = [&](::Window w) {
        auto v = property32(dpy_, w, pidAtom, XA_CARDINAL);
        return v.size() == 1 && static_cast<pid_t>(v[0]) == pid;
    };
    auto deadline = deadlineAfter(timeoutSeconds);
    do {
        const bool ended = programEnded();
        // Under a window manager: the windows it manages, each in a frame of
        // its own (managed once mapped, whether or not the frame shows yet:
        // the waits that follow are for its size and its pixels).
        for (unsigned long w : property32(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False),
                                          XA_WINDOW))
            if (ofPid(w)) return w;
        ::Window root, parent, *children = nullptr;
        unsigned int n = 0;
        XWindow byPid = 0, onlyMapped = 0;
        int mapped = 0;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) {
                if (!viewable(children[i])) continue;
                ++mapped;
                onlyMapped = children[i];
                if (ofPid(children[i])) byPid = children[i];
            }
            if (children) XFree(children);
        }
        if (byPid) return byPid;
        // A window manager's frame is no client window.
        if (mapped == 1 && !windowManagerRunning()) return onlyMapped;
        if (ended) return 0;
        pause();
    } while (Clock::now() < deadline);
    return 0;
}

XWindow XClient::findWindowNamed(const std::string& suffix, double timeoutSeconds) const {
    auto deadline = deadlineAfter(timeoutSeconds);
    do {
        ::Window root, parent, *children = nullptr;
        unsigned int n = 0;
        XWindow found = 0;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n && !found; ++i) {
                XWindowAttributes a;
                if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable) continue;
                const Title t = title(children[i]);
                for (const std::string& name : {t.wmName, t.netWmName})
                    if (name.size() >= suffix.size() &&
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                        found = children[i];
            }
            if (children) XFree(children);
        }
        if (found) return found;
        pause();
    } while (Clock::now() < deadline);
    return 0;
}

XWindow XClient::root() const { return DefaultRootWindow(dpy_); }

void XClient::move(XWindow w, int x, int y) const {
    XMoveWindow(dpy_, w, x, y);
    XSync(dpy_, False);
}

void XClient::pointTo(int x, int y) const {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, 0);
    XSync(dpy_, False);
}

std::string XClient::describeWindows(pid_t pid) const {
    const Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    const ::Window rootWindow = DefaultRootWindow(dpy_);
    std::string out = windowManagerRunning() ? "a window manager runs" : "no window manager runs";
    const auto listed = property32(dpy_, rootWindow, XInternAtom(dpy_, "_NET_CLIENT_LIST", False), XA_WINDOW);
    out += "; it lists " + std::to_string(listed.size()) + " window(s)";
    int found = 0;
    // Depth first from the root: a frame holds its client one level down.
    std::vector<std::pair<::Window, ::Window>> pending = {{rootWindow, 0}};
    while (!pending.empty()) {
        // The pair is copied, not referenced, because pop_back destroys the element.
        const auto [w, parentWindow] = pending.back();
        pending.pop_back();
        auto owner = property32(dpy_, w, pidAtom, XA_CARDINAL);
        if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid) {
            XWindowAttributes a;
            // The window can vanish between the property read and this call; it is then reported
            // as "gone" with size 0x0.
            const bool known = XGetWindowAttributes(dpy_, w, &a);
            const char* state = !known                          ? "gone"
                                : a.map_state == IsViewable     ? "viewable"
                                : a.map_state == IsUnviewable   ? "mapped in an unmapped parent"
                                                                : "unmapped";
            char line[160];
            std::snprintf(line, sizeof line, "; window 0x%lx of the program: %s, %dx%d, parent 0x%lx%s", w, state,
                          known ? a.width : 0, known ? a.height : 0, parentWindow,
                          parentWindow == rootWindow ? " (the root)" : "");
            out += line;
            ++found;
        }
        ::Window r, p, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(dpy_, w, &r, &p, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) pending.push_back({children[i], w});
            if (children) XFree(children);
        }
    }
    if (found == 0) out += "; no window names the program's process";
    return out;
}

bool XClient::windowManagerRunning() const {
    const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    const auto wm = property32(dpy_, DefaultRootWindow(dpy_), check, XA_WINDOW);
    // The root's property names a window that must carry the same property pointing to itself. A
    // value left behind by a manager that has ended fails this, since its window is gone and the
    // second look-up is empty.
    return wm.size() == 1 && property32(dpy_, wm[0], check, XA_WINDOW) == wm;
}

namespace {
// Asks the window manager to add or remove EWMH states of a window (one or
// two), as a pager does: the user's own doing.
void requestState(Display* dpy, XWindow w, bool on, const char* first, const char* second = nullptr) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD, _REMOVE
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, first, False));
    e.xclient.data.l[2] = second ? static_cast<long>(XInternAtom(dpy, second, False)) : 0;
    e.xclient.data.l[3] = 2;  // from a pager
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    XSync(dpy, False);
}
}  // namespace

void XClient::requestFullscreen(XWindow w, bool on) const { requestState(dpy_, w, on, "_NET_WM_STATE_FULLSCREEN"); }

void XClient::requestUnmaximized(XWindow w) const {
    requestState(dpy_, w, false, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
}

bool XClient::managerFullscreen(XWindow w) const {
    const Atom fullscreen = XInternAtom(dpy_, "_NET_WM_STATE_FULLSCREEN", False);
    // This is the state recorded on the window, which can change before its size does. An absent
    // property counts as not fullscreen.
    for (unsigned long a : property32(dpy_, w, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM))
        if (a == fullscreen) return true;
    return false;
}

void XClient::resize(XWindow w, int width, int height) const {
    XResizeWindow(dpy_, w, unsigned(width), unsigned(height));
    XSync(dpy_, False);
}

void XClient::moveResize(XWindow w, int x, int y, int width, int height) const {
    XMoveResizeWindow(dpy_, w, x, y, unsigned(width), unsigned(height));
    XSync(dpy_, False);
}

bool XClient::waitForGeometry(XWindow w, const std::function<bool(const Geometry&)>& check,
                              double timeoutSeconds) const {
    auto deadline = deadlineAfter(timeoutSeconds);
    do {
        const bool ended = programEnded();
        if (check(geometry(w))) return true;
        if (ended) return false;
        pause();
    } while (Clock::now() < deadline);
    return false;
}

void XClient::leaveStaleManagerCheck() const {
    const ::Window root = DefaultRootWindow(dpy_);
    const ::Window gone = XCreateSimpleWindow(dpy_, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&gone), 1);
    XDestroyWindow(dpy_, gone);
    XSync(dpy_, False);
}

Geometry XClient::geometry(XWindow w) const {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return {};
    int x = 0, y = 0;
    ::Window child;
    // The attributes give a position relative to the parent, which may be a frame, so the window's
    // origin is translated to the root. A client at (4, 24) in a frame at (100, 50) gives (104,
    // 74).
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

bool XClient::waitForSize(XWindow w, int width, int height, double timeoutSeconds) const {
    return waitForGeometry(
        w, [&](const Geometry& g) { return g.width == width && g.height == height; }, timeoutSeconds);
}

// Presence and text are reported apart, so a title set to nothing differs from one that was not
// set. Any property type is taken and the bytes are copied without converting their encoding.
XClient::Title XClient::title(XWindow w) const {
    Title t;
    auto read = [&](Atom prop, bool& present, std::string& out) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, w, prop, 0, 1024, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            type != None) {
            present = true;
            if (data) out.assign(reinterpret_cast<char*>(data), count);
        }
        if (data) XFree(data);
    };
    read(XA_WM_NAME, t.wmNamePresent, t.wmName);
    read(XInternAtom(dpy_, "_NET_WM_NAME", False), t.netWmNamePresent, t.netWmName);
    return t;
}

XClient::WmClass XClient::wmClass(XWindow w) const {
    WmClass c;
    XClassHint hint{};
    if (XGetClassHint(dpy_, w, &hint)) {
        c.present = true;
        c.instance = hint.res_name ? hint.res_name : "";
        c.cls = hint.res_class ? hint.res_class : "";
        // Xlib allocates the two strings separately, so each is freed after its copy is made.
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return c;
}

void XClient::focus(XWindow w) const {
    XRaiseWindow(dpy_, w);
    // The server refuses focus for a window that is not viewable, and the error handler swallows
    // that, so the window has to be shown first.
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
}

// The key goes to whichever window has the focus, so focus() comes first. "a" and "A" usually
// share a keycode, which is why the caller asks for Shift separately; it is held around the whole
// press.
void XClient::pressKey(unsigned long keysym, bool shift) const {
    KeyCode code = XKeysymToKeycode(dpy_, keysym);
    KeyCode shiftCode = XKeysymToKeycode(dpy_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, True, 0);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, False, 0);
    XSync(dpy_, False);
}

void XClient::click(int x, int y) const {
    pointTo(x, y);
    // A compositor takes a press where the pointer was last seen to be.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(dpy_, 1, True, 0);
    XTestFakeButtonEvent(dpy_, 1, False, 0);
    XSync(dpy_, False);
}

Image XClient::grab(XWindow w, int x, int y, int width, int height) const {
    Image img;
    Geometry g = geometry(w);
    // A width or height of 0 or less means up to the window's edge: x = 100 in a window 800 wide
    // gives 700. If nothing is left, the image is returned as constructed.
    if (width <= 0) width = g.width - x;
    if (height <= 0) height = g.height - y;
    if (width <= 0 || height <= 0) return img;
    // Null when the server refuses, for example for a rectangle that reaches outside the window or
    // a window that is not viewable.
    XImage* xi = XGetImage(dpy_, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!xi) return img;
    img.width = width;
    img.height = height;
    img.pixels.resize(size_t(width) * size_t(height));
    // The masks tell where each channel sits. With red 0xff0000, green 0xff00 and blue 0xff, pixel
    // 0x336699 becomes (51, 102, 153). Each channel must fit 8 bits, as it does on the 24-bit
    // screen that start() asks for.
    int rs = shiftOf(xi->red_mask), gs = shiftOf(xi->green_mask), bs = shiftOf(xi->blue_mask);
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            unsigned long p = XGetPixel(xi, i, j);
            // Rows follow one another from the top: in an image 4 wide, the pixel at i = 1, j = 2
            // has index 9.
            img.pixels[size_t(j) * size_t(width) + size_t(i)] = {
                uint8_t((p & xi->red_mask) >> rs), uint8_t((p & xi->green_mask) >> gs),
                uint8_t((p & xi->blue_mask) >> bs)};
        }
    XDestroyImage(xi);
    return img;
}

}  // namespace e2e
