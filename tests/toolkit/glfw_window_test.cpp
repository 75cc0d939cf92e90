// Opens the real GLFW window on the display and reads its pixels back.
#include <gtest/gtest.h>

#include <GL/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bitmap_font.h"
#include "ofAppRunner.h"
#include "ofGlfwWindow.h"
#include "ofGraphics.h"
#include "ofMainLoop.h"
#include "ofPolyline.h"
#include "ofTexture.h"

namespace {

struct Rgb {
    unsigned char r, g, b;
    friend bool operator==(const Rgb& a, const Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
}

// Ends a test that hangs; long enough for a sanitizer build on a loaded machine.
constexpr std::chrono::seconds kWaitLimit{60};

constexpr Rgb kGrey{200, 200, 200};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kText{120, 80, 200};

// Draws a ring, a text and a stroke, then grabs the back buffer before it is shown.
class SceneApp : public ofBaseApp {
public:
    std::vector<unsigned char> grab;
    int width = 0, height = 0;
    int frames = 0;
    ofTexture texture;
    void setup() override {
        ofSetBackgroundColor(200, 200, 200, 255);
        ofSetFrameRate(60);
        ofPixels p;
        p.allocate(640, 480, 1);
        texture.allocate(p);
        texture.loadData(p);
    }
    void draw() override {
        ofNoFill();
        ofSetColor(255, 255, 255);
        ofSetLineWidth(2);
        ofSetCircleResolution(60);
        ofDrawEllipse(400, 300, 30, 30);
        ofSetColor(ofColor::fromBytes(120, 80, 200, 255));
        ofDrawBitmapString("120, 80, 200, 255", 300, ofGetHeight() - 20, 0);
        ofSetColor(0, 0, 0);
        ofPolyline line;
        line.addVertex(1000, 100);
        line.addVertex(1100, 100);
        line.draw();
        width = ofGetWidth();
        height = ofGetHeight();
        grab.assign(static_cast<size_t>(width) * height * 3, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, grab.data());
        if (++frames == 2) of::MainLoop::current()->requestExit();
    }
    // Window pixel (x, y), y down.
    Rgb at(int x, int y) const {
        const size_t i = (static_cast<size_t>(height - 1 - y) * width + x) * 3;
        return {grab[i], grab[i + 1], grab[i + 2]};
    }
};

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "DISPLAY is not set: no display to open a window on";
    }
};

TEST_F(RealWindow, DrawsBackgroundRingTextAndStroke) {
    std::string error;
    auto window = of::GlfwWindow::create(1600, 900, false, &error);
    ASSERT_TRUE(window) << error;
    EXPECT_EQ(window->getWidth(), 1600);
    EXPECT_EQ(window->getHeight(), 900);
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    ASSERT_NE(version, nullptr);
    auto* app = new SceneApp;
    of::MainLoop loop(*window);
    loop.setup(app);
    EXPECT_TRUE(app->texture.isAllocated());
    while (loop.step()) {
    }
    ASSERT_EQ(app->width, 1600);
    ASSERT_EQ(app->height, 900);

    EXPECT_EQ(app->at(5, 5), kGrey);
    EXPECT_EQ(app->at(1599, 899), kGrey);
    EXPECT_EQ(app->at(400, 300), kGrey) << "the ring is an outline";
    // The ring's rightmost, leftmost, lowest and highest points (radius 15).
    int ringWhite = 0;
    for (auto [x, y] : {std::pair{414, 300}, {385, 300}, {400, 314}, {400, 285}}) {
        bool any = false;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) any = any || app->at(x + dx, y + dy) == kWhite;
        ringWhite += any;
    }
    EXPECT_EQ(ringWhite, 4);
    EXPECT_EQ(app->at(400 + 25, 300), kGrey);

    // Text: exactly the font's pixels in the text colour, the rest of the cells grey.
    std::vector<of::font::Pixel> px;
    of::font::textPixels("120, 80, 200, 255", 300, 880, px);
    ASSERT_FALSE(px.empty());
    std::vector<bool> set(17 * 8 * 14, false);
    for (const auto& p : px) {
        EXPECT_EQ(app->at(p.x, p.y), kText) << "at " << p.x << "," << p.y;
        set[static_cast<size_t>((p.y - (880 - 11)) * 17 * 8 + (p.x - 300))] = true;
    }
    for (int y = 880 - 11; y <= 882; ++y) {
        for (int x = 300; x < 300 + 17 * 8; ++x) {
            if (!set[static_cast<size_t>((y - 869) * 17 * 8 + (x - 300))]) {
                ASSERT_EQ(app->at(x, y), kGrey) << x << "," << y;
            }
        }
    }

    EXPECT_EQ(app->at(1050, 100), (Rgb{0, 0, 0})) << "the stroke";
    loop.finish();
}

// On a desktop whose session is Wayland with an X server beside it (GNOME's
// and KDE's XWayland), the window takes the X server. The compositor named
// here does not exist: a window that went by the session would not open.
TEST_F(RealWindow, TakesTheXServerInAWaylandSession) {
    struct Variable {
        const char* name;
        std::string before;
        bool was;
    };
    std::vector<Variable> saved;
    for (const char* name : {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? v : "", v != nullptr});
    }
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-0", 1);
    std::string error;
    auto window = of::GlfwWindow::create(1600, 900, false, &error);
    for (const Variable& v : saved) {
        if (v.was) {
            setenv(v.name, v.before.c_str(), 1);
        } else {
            unsetenv(v.name);
        }
    }
    ASSERT_TRUE(window) << error;
    EXPECT_NE(glfwGetX11Window(window->handle()), 0u);
#if CORVALIS_GLFW_WAYLAND
    EXPECT_EQ(glfwGetPlatform(), GLFW_PLATFORM_X11);
#endif
}

TEST_F(RealWindow, FullScreenTakesTheScreenAndComesBack) {
    std::string error;
    auto window = of::GlfwWindow::create(1600, 900, false, &error);
    ASSERT_TRUE(window) << error;
    const GLFWvidmode* screen = glfwGetVideoMode(glfwGetPrimaryMonitor());
    ASSERT_NE(screen, nullptr);
    window->toggleFullscreen();
    EXPECT_TRUE(window->isFullscreen());
    window->pollEvents();
    EXPECT_EQ(window->getWidth(), screen->width);
    EXPECT_EQ(window->getHeight(), screen->height);
    window->toggleFullscreen();
    window->pollEvents();
    EXPECT_FALSE(window->isFullscreen());
    EXPECT_EQ(window->getWidth(), 1600);
    EXPECT_EQ(window->getHeight(), 900);
}

// A HiDPI output of scale 2 gives two framebuffer pixels per window pixel:
// an 800 x 450 frame over the window's 1600 x 900 pixels is that picture.
// It is the 1x picture scaled: each glyph pixel a solid 2 x 2 block, a line
// 2 window pixels wide 4 framebuffer pixels wide.
TEST_F(RealWindow, AtTwoPixelsPerUnitTheGlyphsAreSolidAndLineWidthsScale) {
    std::string error;
    auto window = of::GlfwWindow::create(1600, 900, false, &error);
    ASSERT_TRUE(window) << error;
    of::GLRenderer& r = window->renderer();
    r.setFramebufferSize(1600, 900);
    r.beginFrame(ofColor::fromBytes(200, 200, 200, 255), 800, 450);
    ofStyle text;
    text.color = ofColor::fromBytes(120, 80, 200, 255);
    r.drawBitmapString("120, 80, 200, 255", 150, 430, 0, text);
    ofStyle line;
    line.color = ofColor::fromBytes(0, 0, 0, 255);
    line.lineWidth = 2;
    const ofVec3f points[2] = {{500, 50, 0}, {550, 50, 0}};
    r.drawPolyline(points, 2, false, line);
    r.endFrame();
    std::vector<unsigned char> grab(1600 * 900 * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, 1600, 900, GL_RGB, GL_UNSIGNED_BYTE, grab.data());
    auto at = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(899 - y) * 1600 + x) * 3;
        return Rgb{grab[i], grab[i + 1], grab[i + 2]};
    };

    std::vector<of::font::Pixel> px;
    of::font::textPixels("120, 80, 200, 255", 150, 430, px);
    ASSERT_FALSE(px.empty());
    std::vector<bool> set(17 * 8 * 14, false);
    for (const auto& p : px) set[static_cast<size_t>((p.y - 419) * 17 * 8 + (p.x - 150))] = true;
    int wrong = 0;
    for (int y = 419; y < 419 + 14; ++y)
        for (int x = 150; x < 150 + 17 * 8; ++x) {
            const Rgb want = set[static_cast<size_t>((y - 419) * 17 * 8 + (x - 150))] ? kText : kGrey;
            for (int d = 0; d < 4; ++d) wrong += !(at(2 * x + d % 2, 2 * y + d / 2) == want);
        }
    EXPECT_EQ(wrong, 0) << "framebuffer pixels of the text's cells not as the 1x picture scaled";

    int lineRows = 0;
    for (int y = 90; y < 110; ++y) lineRows += at(1050, y) == (Rgb{0, 0, 0});
    EXPECT_EQ(lineRows, 4) << "a 2-pixel line at scale 2";
}

// What a task bar reads of the window: the class and instance its desktop
// entry's StartupWMClass names, the icon, and the (empty) title.
TEST_F(RealWindow, IsNamedAfterItsDesktopEntryWithTheProgramsIconAndNoTitle) {
    std::string error;
    auto window = of::GlfwWindow::create(1600, 900, false, &error);
    ASSERT_TRUE(window) << error;
    Display* dpy = glfwGetX11Display();
    const ::Window w = glfwGetX11Window(window->handle());

    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(dpy, w, &hint));
    const std::string instance = hint.res_name ? hint.res_name : "", cls = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    EXPECT_EQ(instance, OF_DESKTOP_NAME);
    EXPECT_EQ(cls, OF_DESKTOP_NAME);

    char* name = nullptr;
    ASSERT_TRUE(XFetchName(dpy, w, &name));
    EXPECT_STREQ(name, "");
    XFree(name);

    // _NET_WM_ICON: width, height, then width x height pixels as ARGB, per size.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL,
                                 &type, &format, &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr) << "no _NET_WM_ICON";
    const std::vector<unsigned long> icon(reinterpret_cast<unsigned long*>(data),
                                          reinterpret_cast<unsigned long*>(data) + count);
    XFree(data);
    std::vector<int> sizes;
    const unsigned long* image64 = nullptr;
    for (size_t i = 0; i + 2 <= icon.size();) {
        const unsigned long width = icon[i], height = icon[i + 1];
        ASSERT_EQ(width, height);
        ASSERT_LE(i + 2 + width * height, icon.size());
        sizes.push_back(static_cast<int>(width));
        if (width == 64) image64 = &icon[i + 2];
        i += 2 + width * height;
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64}));
    ASSERT_NE(image64, nullptr);
    auto argb = [&](int x, int y) { return image64[y * 64 + x] & 0xffffffffUL; };
    EXPECT_EQ(argb(0, 0) >> 24, 0u) << "outside the rounded corner: transparent";
    EXPECT_EQ(argb(10, 55), 0xffc8c8c8UL) << "the canvas, light grey as the window";
    EXPECT_EQ(argb(50, 21), 0xffffffffUL) << "the pen's ring, white";
}

// Collects the key codes the loop delivers.
class KeyApp : public ofBaseApp {
public:
    std::vector<int> keys;
    void keyPressed(int key) override { keys.push_back(key); }
};

// A real window, shown, its loop handing keys to a KeyApp.
class RealWindowKeys : public RealWindow {
protected:
    void SetUp() override {
        RealWindow::SetUp();
        if (IsSkipped()) return;
        std::string error;
        window_ = of::GlfwWindow::create(1600, 900, false, &error);
        ASSERT_TRUE(window_) << error;
        loop_ = std::make_unique<of::MainLoop>(*window_);
        app_ = new KeyApp;
        loop_->setup(app_);
        ASSERT_TRUE(loop_->step());  // shows the window
    }
    void TearDown() override {
        if (loop_) loop_->finish();
    }
    unsigned long xid() const { return glfwGetX11Window(window_->handle()); }

    std::unique_ptr<of::GlfwWindow> window_;
    std::unique_ptr<of::MainLoop> loop_;
    KeyApp* app_ = nullptr;  // owned by the loop
};

TEST_F(RealWindowKeys, KeysArriveAsTheCharactersTheyProduceAndEscapeEnds) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    of::MainLoop& loop = *loop_;
    const std::string cmd = "xdotool windowfocus --sync " + std::to_string(xid()) +
                            " key --delay 20 a shift+a 1 shift+1 q space Escape";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The keys are already queued at the X server: until Escape ends the
    // loop (the limit only ends a test that hangs).
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < limit && loop.step()) {
    }
    EXPECT_TRUE(loop.ended()) << "Escape ends the loop";
    EXPECT_EQ(app_->keys, (std::vector<int>{'a', 'A', '1', '!', 'q', ' ', 27}));
}

// The X server repeats a held key itself (XKB auto-repeat): each repeat is a
// further key press event, and each must reach the app as another press.
TEST_F(RealWindowKeys, AHeldSpaceBarRepeatsAsFurtherPresses) {
    of::MainLoop& loop = *loop_;

    // A connection of its own plays the user's hand, so GLFW's stays untouched.
    Display* hand = XOpenDisplay(nullptr);
    ASSERT_NE(hand, nullptr);
    XWindowAttributes attributes{};
    for (int i = 0; i < 500 && XGetWindowAttributes(hand, xid(), &attributes) && attributes.map_state != IsViewable;
         ++i)
        loop.step();
    ASSERT_EQ(attributes.map_state, IsViewable);
    // Auto-repeat is the server's, for every client: set it here and put it back after.
    XKeyboardState before{};
    XGetKeyboardControl(hand, &before);
    unsigned int delay = 0, interval = 0;
    XkbGetAutoRepeatRate(hand, XkbUseCoreKbd, &delay, &interval);
    XAutoRepeatOn(hand);
    XkbSetAutoRepeatRate(hand, XkbUseCoreKbd, 100, 20);  // first repeat after 100 ms, then every 20 ms
    XSetInputFocus(hand, xid(), RevertToParent, CurrentTime);
    const KeyCode space = XKeysymToKeycode(hand, XK_space);
    XTestFakeKeyEvent(hand, space, True, 0);
    XSync(hand, False);
    // Held with the loop running until the press and four repeats are in
    // (about 160 ms on an idle machine).
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (app_->keys.size() < 5 && std::chrono::steady_clock::now() < limit) loop.step();
    XTestFakeKeyEvent(hand, space, False, 0);
    XkbSetAutoRepeatRate(hand, XkbUseCoreKbd, delay, interval);
    if (before.global_auto_repeat != AutoRepeatModeOn) XAutoRepeatOff(hand);
    XSync(hand, False);
    XCloseDisplay(hand);
    for (int i = 0; i < 10; ++i) loop.step();  // events still on their way

    EXPECT_GE(app_->keys.size(), 5u) << "the press and its repeats";
    EXPECT_EQ(std::count(app_->keys.begin(), app_->keys.end(), ' '), static_cast<long>(app_->keys.size()))
        << "every one a space";
}

}  // namespace
