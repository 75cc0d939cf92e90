// The fixture itself: a test whose program cannot be started fails with the
// reason, rather than going on without a program and crashing; the target
// file of a cross build.
#include "fixture.h"

namespace e2e {
namespace {

// Run only by the test below, in a child process of this executable.
class UnstartableProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        binary_ = (dir_ / "no-such-program").string();
    }
};

TEST_F(UnstartableProgramTest, DISABLED_UsesTheProgramAfterLaunching) {
    launchWithScenario("device A00362A04934047A\n");
    std::cout << "went on after the launch" << std::endl;
    program_->waitForLineCount(Stream::Out, 1, 1.0);
}

TEST(ProgramTestFixture, AProgramThatCannotStartFailsTheTestWithoutACrash) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: DISPLAY is unset (scripts/test starts Xvfb for these tests)";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string(), error;
    auto child = Process::start({self, "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=UnstartableProgramTest.DISABLED_UsesTheProgramAfterLaunching"},
                                {}, {}, &error);
    ASSERT_TRUE(child) << error;
    auto status = child->waitExit(kWaitLimit);
    ASSERT_TRUE(status) << child->transcript();
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal << "\n" << child->transcript();
    EXPECT_EQ(status->code, 1) << child->transcript();
    auto has = [&](const std::string& text) {
        return child->waitForLine(Stream::Out, [&](const std::string& l) { return l.find(text) != std::string::npos; },
                                  kWaitLimit) >= 0;
    };
    EXPECT_TRUE(has("the program did not start: exec ")) << child->transcript();
    EXPECT_TRUE(has("[  FAILED  ] UnstartableProgramTest.DISABLED_UsesTheProgramAfterLaunching"))
        << child->transcript();
    EXPECT_FALSE(has("went on after the launch")) << child->transcript();
}

// A cross build's CTest names its program, drop-ins and emulator in a file;
// a file that is not what the harness reads stops the test before any launch.
TEST(ProgramTestFixture, ATargetFileNamesTheProgramTheDropInsAndTheEmulator) {
    const auto dir = std::filesystem::path(E2E_WORK_DIR) / "ProgramTestFixture.TargetFile";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "target.txt").string();
    const char* before = std::getenv("CORVALIS_E2E_TARGET");
    const std::string saved = before ? before : "";
    ::setenv("CORVALIS_E2E_TARGET", file.c_str(), 1);
    std::string error;

    std::ofstream(file) << "program /b/corvalis\nsim /b/sim/lib\nsim-usb /b/sim/usb\ndrawn /b/sim/preload/d.so\n\nemulator /usr/bin/qemu-aarch64 -E A=1\n";
    auto t = testTarget(&error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->program, "/b/corvalis");
    EXPECT_EQ(t->simDir, "/b/sim/lib");
    EXPECT_EQ(t->simUsbDir, "/b/sim/usb");
    EXPECT_EQ(t->drawnPreload, "/b/sim/preload/d.so");
    EXPECT_EQ(t->emulator, (std::vector<std::string>{"/usr/bin/qemu-aarch64", "-E", "A=1"}));

    std::ofstream(file) << "program /b/corvalis\nemulatr qemu-aarch64\n";
    EXPECT_FALSE(testTarget(&error));
    EXPECT_EQ(error, file + ": unknown key 'emulatr'");
    std::filesystem::remove(file);
    EXPECT_FALSE(testTarget(&error));
    EXPECT_EQ(error, "cannot read CORVALIS_E2E_TARGET's file " + file);

    // Unset: this build's program, natively.
    ::unsetenv("CORVALIS_E2E_TARGET");
    t = testTarget(&error);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->program, CORVALIS_BINARY);
    EXPECT_TRUE(t->emulator.empty());
    if (before) ::setenv("CORVALIS_E2E_TARGET", saved.c_str(), 1);
}

}  // namespace
}  // namespace e2e
