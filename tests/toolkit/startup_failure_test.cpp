#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "ofAppRunner.h"

namespace {

// With no display the program says so on one line of stderr and exits with 1.
TEST(StartupDeathTest, NoDisplayIsOneLineAndStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            ofSetupOpenGL(1600, 900, OF_WINDOW);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^corvalis: [^\n]*\n$");
}

// Where neither an X server nor a Wayland compositor answers, whatever the
// session claims, the start is still one line naming the X11 failure (and,
// where GLFW has Wayland, that one too), and status 1.
struct NoServer {
    const char* display;
    const char* waylandDisplay;
    const char* sessionType;
    const char* xdgRuntimeDir;
};
std::ostream& operator<<(std::ostream& os, const NoServer& c) {
    auto var = [&](const char* name, const char* value) { os << name << "=" << (value ? value : "(unset)") << " "; };
    var("DISPLAY", c.display);
    var("WAYLAND_DISPLAY", c.waylandDisplay);
    var("XDG_SESSION_TYPE", c.sessionType);
    var("XDG_RUNTIME_DIR", c.xdgRuntimeDir);
    return os;
}

class StartupNoServerDeathTest : public ::testing::TestWithParam<NoServer> {};

void setOrUnset(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

TEST_P(StartupNoServerDeathTest, IsOneLineAndStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NoServer c = GetParam();
    EXPECT_EXIT(
        {
            setOrUnset("DISPLAY", c.display);
            setOrUnset("WAYLAND_DISPLAY", c.waylandDisplay);
            setOrUnset("XDG_SESSION_TYPE", c.sessionType);
            setOrUnset("XDG_RUNTIME_DIR", c.xdgRuntimeDir);
            ofSetupOpenGL(1600, 900, OF_WINDOW);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^corvalis: cannot open a display \\(X11: [^\n]*\\)\n$");
}

// Sockets under a folder that does not exist, and a display number no
// server takes: nothing answers.
INSTANTIATE_TEST_SUITE_P(
    Sessions, StartupNoServerDeathTest,
    ::testing::Values(NoServer{nullptr, nullptr, nullptr, nullptr},         // ssh, CI: nothing at all
                      NoServer{nullptr, nullptr, "wayland", "/nonexistent"},  // a Wayland session named, no compositor
                      NoServer{nullptr, "/nonexistent/wayland-0", "wayland", "/nonexistent"},
                      NoServer{nullptr, "wayland-0", nullptr, "/nonexistent"},
                      NoServer{":65000", nullptr, "x11", nullptr}));

}  // namespace
