#include "ofGlfwWindow.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "glfw_platform.h"
#include "ofEvents.h"

namespace of {
namespace {

// GLFW reports errors through a callback; keep the latest quietly so a failed
// start can say why in its one line, and nothing else is printed.
std::string lastGlfwError;
void onGlfwError(int /*code*/, const char* description) { lastGlfwError = description ? description : ""; }

// The platform the window is proven on: X11 whenever an X server answers (on
// GNOME and KDE that is XWayland), native Wayland only where none does and a
// compositor is named. GLFW 3.4 left to itself tries Wayland first, follows
// XDG_SESSION_TYPE, and libwayland prints a line of its own when there is no
// display at all; GLFW 3.3 knows X11 only.
bool initPlatform() {
    removeStaleManagerCheck();
#if CORVALIS_GLFW_WAYLAND
    glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_X11);
    if (glfwInit()) return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland || !glfwPlatformSupported(GLFW_PLATFORM_WAYLAND)) return false;
    const std::string x11Error = lastGlfwError;
    lastGlfwError.clear();
    glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_WAYLAND);
    if (glfwInit()) return true;
    lastGlfwError = x11Error + "; " + lastGlfwError;
    return false;
#else
    return glfwInit();
#endif
}

bool contextIsAtLeast21() {
    const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    int major = 0, minor = 0;
    if (!v || std::sscanf(v, "%d.%d", &major, &minor) != 2) return false;
    return major > 2 || (major == 2 && minor >= 1);
}

// Window hints that name the next window after the desktop entry (`name`,
// its file name without .desktop), so task bars and docks tie the window to
// its menu entry: X11's class and instance, and Wayland's app id (GLFW 3.4).
void hintDesktopName(const char* name) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, name);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, name);
#if CORVALIS_GLFW_WAYLAND
    glfwWindowHintString(GLFW_WAYLAND_APP_ID, name);
#endif
}

long long overlap(const ScreenRect& a, const ScreenRect& b) {
    const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

int monitorIndexFor(const ScreenRect& window, const std::vector<ScreenRect>& monitors) {
    const int cx = window.x + window.width / 2, cy = window.y + window.height / 2;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const ScreenRect& m = monitors[i];
        if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) return int(i);
    }
    int best = -1;
    long long bestArea = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const long long area = overlap(window, monitors[i]);
        if (area > bestArea) {
            best = int(i);
            bestArea = area;
        }
    }
    return best;
}

GLFWmonitor* monitorByPosition(GLFWwindow* window) {
    ScreenRect w;
    glfwGetWindowPos(window, &w.x, &w.y);
    glfwGetWindowSize(window, &w.width, &w.height);
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<ScreenRect> rects;
    std::vector<GLFWmonitor*> listed;
    for (int i = 0; i < count; ++i) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (!mode) continue;
        ScreenRect m{0, 0, mode->width, mode->height};
        glfwGetMonitorPos(monitors[i], &m.x, &m.y);
        rects.push_back(m);
        listed.push_back(monitors[i]);
    }
    const int i = monitorIndexFor(w, rects);
    return i < 0 ? nullptr : listed[size_t(i)];
}

std::unique_ptr<GlfwWindow> GlfwWindow::create(int width, int height, bool fullscreen, std::string* error) {
    auto fail = [&](const std::string& what) -> std::unique_ptr<GlfwWindow> {
        if (error) *error = lastGlfwError.empty() ? what : what + " (" + lastGlfwError + ")";
        return nullptr;
    };
    glfwSetErrorCallback(onGlfwError);
    lastGlfwError.clear();
    if (!initPlatform()) return fail("cannot open a display");

    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown after the first update
    // 2D only, nothing is depth-tested: a depth or stencil buffer would only
    // cost its memory and, on a software renderer, its clearing.
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    // Nor an alpha channel: the screen shows none, and without one a frame
    // can start from a copy of a layer (ofGLRenderer).
    glfwWindowHint(GLFW_ALPHA_BITS, 0);
    hintDesktopName(OF_DESKTOP_NAME);
    if (width <= 0) width = 1024;
    if (height <= 0) height = 768;

    std::unique_ptr<GlfwWindow> win(new GlfwWindow);
    win->window_ = glfwCreateWindow(width, height, "", nullptr, nullptr);
    if (!win->window_) {
        glfwTerminate();
        return fail("cannot create a window with an OpenGL 2.1 context");
    }
    glfwMakeContextCurrent(win->window_);
    if (!contextIsAtLeast21()) {
        glfwDestroyWindow(win->window_);
        win->window_ = nullptr;
        glfwTerminate();
        return fail("no OpenGL 2.1 context available");
    }
    win->platform_ = makeWaylandPlatform(win->window_);
    if (!win->platform_) win->platform_ = makeX11Platform(win->window_);
    win->platform_->applySwapInterval();
    win->platform_->setIcon();
    glfwSetWindowUserPointer(win->window_, win.get());
    glfwSetCharCallback(win->window_, onChar);
    glfwSetKeyCallback(win->window_, onKey);
    glfwSetWindowSizeCallback(win->window_, onWindowSize);
    glfwSetFramebufferSizeCallback(win->window_, onFramebufferSize);
    glfwSetWindowCloseCallback(win->window_, onClose);
    win->refreshSize();
    if (fullscreen) win->toggleFullscreen();
    return win;
}

GlfwWindow::~GlfwWindow() {
    if (window_) {
        platform_.reset();  // it holds requests on the window's surface
        glfwDestroyWindow(window_);
        glfwTerminate();
    }
}

GlfwWindow* GlfwWindow::self(GLFWwindow* w) { return static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w)); }

void GlfwWindow::refreshSize() {
    glfwGetWindowSize(window_, &width_, &height_);
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window_, &fw, &fh);
    renderer_.setFramebufferSize(fw, fh);
}

// Printable keys come as characters, so Shift and the keyboard layout give the
// character the key produces; auto-repeats arrive as further characters.
void GlfwWindow::onChar(GLFWwindow* w, unsigned int codepoint) {
    GlfwWindow* s = self(w);
    if (s && s->listener_) s->listener_->onKey(static_cast<int>(codepoint));
}

void GlfwWindow::onKey(GLFWwindow* w, int key, int /*scancode*/, int action, int /*mods*/) {
    GlfwWindow* s = self(w);
    if (!s || !s->listener_) return;
    if (key == GLFW_KEY_ESCAPE && (action == GLFW_PRESS || action == GLFW_REPEAT)) s->listener_->onKey(OF_KEY_ESC);
}

void GlfwWindow::onWindowSize(GLFWwindow* w, int width, int height) {
    GlfwWindow* s = self(w);
    if (!s) return;
    s->width_ = width;
    s->height_ = height;
    if (s->listener_) s->listener_->onResize(width, height);
}

void GlfwWindow::onFramebufferSize(GLFWwindow* w, int width, int height) {
    if (GlfwWindow* s = self(w)) s->renderer_.setFramebufferSize(width, height);
}

void GlfwWindow::onClose(GLFWwindow* w) {
    GlfwWindow* s = self(w);
    // The loop decides when to stop; the window stays until it is destroyed.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    if (s && s->listener_) s->listener_->onCloseRequest();
}

void GlfwWindow::pollEvents() {
    glfwPollEvents();
    if (displayLost_ || !listener_) return;
    if (const std::optional<std::string> what = platform_->displayLost()) {
        displayLost_ = true;  // said once; the loop ends on it
        listener_->onDisplayLost(*what);
        return;
    }
    platform_->afterEvents();
}

void GlfwWindow::show() { glfwShowWindow(window_); }

void GlfwWindow::swapBuffers() { platform_->swapBuffers(); }

// What the user sees decides: the window manager's word where it has one,
// since it may have put the window in full screen itself, or ended the
// toolkit's. The window manager's own full screen is left through it, so it
// puts back the window it had; the toolkit's through GLFW, to the size saved
// when it began.
void GlfwWindow::toggleFullscreen() {
    GLFWmonitor* own = glfwGetWindowMonitor(window_);
    if (isFullscreen()) {
        GLFWmonitor* on = own ? own : platform_->monitorOf();  // none where nothing tells (Wayland)
        const GLFWvidmode* mode = on ? glfwGetVideoMode(on) : nullptr;
        if (own) {
            glfwSetWindowMonitor(window_, nullptr, windowedX_, windowedY_, windowedWidth_, windowedHeight_,
                                 GLFW_DONT_CARE);
        } else {
            platform_->leaveManagerFullscreen();
        }
        // Until the window has its windowed size back: the next `f` saves it.
        platform_->awaitManagerFullscreen(false, mode ? mode->width : 0, mode ? mode->height : 0);
        if (own) platform_->restoreWindowed(windowedX_, windowedY_, windowedWidth_, windowedHeight_);
    } else {
        GLFWmonitor* monitor = platform_->monitorOf();
        glfwGetWindowPos(window_, &windowedX_, &windowedY_);
        glfwGetWindowSize(window_, &windowedWidth_, &windowedHeight_);
        if (!own && platform_->enterFullscreen(monitor)) {
            platform_->awaitManagerFullscreen(true, 0, 0);
            refreshSize();
            return;
        }
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        if (!mode) return;
        // The window manager ended the toolkit's full screen: GLFW, which
        // still has the window on the monitor, lets go of it where it is.
        if (own)
            glfwSetWindowMonitor(window_, nullptr, windowedX_, windowedY_, windowedWidth_, windowedHeight_,
                                 GLFW_DONT_CARE);
        glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        platform_->awaitManagerFullscreen(true, mode->width, mode->height);
    }
    platform_->applySwapInterval();  // some drivers drop it with the mode change
    // The new size is what the next frame reads, even before its event arrives.
    refreshSize();
}

bool GlfwWindow::isFullscreen() const {
    return platform_->managerFullscreen().value_or(glfwGetWindowMonitor(window_) != nullptr);
}

}  // namespace of
