#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
