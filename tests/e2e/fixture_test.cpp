// The fixture itself: a test whose program cannot be started fails with the
// reason, rather than going on without a program and crashing.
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

}  // namespace
}  // namespace e2e
