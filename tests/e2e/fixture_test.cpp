// The fixture itself: a test whose program cannot be started fails with the
// reason, rather than going on without a program and crashing; one whose
// program ends at once fails at once; the target file of a cross build.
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

// A program that ends before it shows a window fails its test at once, with
// how it ended and its last log lines, not after the wait's limit.
struct EarlyEnd {
    const char* name;
    const char* body;  // of the shell script that stands in for the program
    const char* status;
};
const EarlyEnd kEarlyEnds[] = {
    {"Exits", "echo '[notice ] ofxKinect: about to fail'; echo 'it says why' >&2; exit 3", "exit status 3"},
    {"Crashes", "echo '[notice ] ofxKinect: about to fail'; echo 'it says why' >&2; kill -SEGV $$",
     "killed by signal 11 (Segmentation fault)"},
};

// Run only by the test below, in a child process of this executable; the
// case in CORVALIS_E2E_EARLY_END.
class EarlyEndingProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        const std::string name = std::getenv("CORVALIS_E2E_EARLY_END") ? std::getenv("CORVALIS_E2E_EARLY_END") : "";
        for (const auto& c : kEarlyEnds)
            if (name == c.name) {
                binary_ = (dir_ / "program").string();
                std::ofstream(binary_) << "#!/bin/sh\n" << c.body << "\n";
                std::filesystem::permissions(binary_, std::filesystem::perms::owner_all);
            }
        ASSERT_FALSE(binary_ == target_.program) << "no case " << name;
        windowSeconds_ = 1e6;  // only the program's end ends the wait
    }
};

TEST_F(EarlyEndingProgramTest, DISABLED_WaitsForTheWindow) {
    launchWithScenario("device A00362A04934047A\n");
    std::cout << "went on after the launch" << std::endl;
}

TEST(ProgramTestFixture, AProgramThatEndsAtStartFailsTheTestWithHowItEndedAndItsLog) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display: DISPLAY is unset (scripts/test starts Xvfb for these tests)";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& c : kEarlyEnds) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto child = Process::start({self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=EarlyEndingProgramTest.DISABLED_WaitsForTheWindow"},
                                    {{"CORVALIS_E2E_EARLY_END", c.name}}, {}, &error);
        ASSERT_TRUE(child) << error;
        // Without the watch the child would wait on.
        auto status = child->waitExit(2 * kWaitLimit);
        ASSERT_TRUE(status) << child->transcript();
        EXPECT_EQ(toString(*status), "exit status 1") << child->transcript();
        const auto out = child->lines(Stream::Out);
        auto at = [&](const std::string& text) {
            return std::find_if(out.begin(), out.end(), [&](const std::string& l) {
                       return l.find(text) != std::string::npos;
                   }) - out.begin();
        };
        const auto failure = at(std::string("the program ended before it showed a window: ") + c.status);
        ASSERT_LT(failure, out.size()) << child->transcript();
        // The log follows in the failure's own message, each stream headed.
        EXPECT_EQ(at("--- stdout ---"), failure + 1) << child->transcript();
        EXPECT_EQ(at("[notice ] ofxKinect: about to fail"), failure + 2) << child->transcript();
        EXPECT_EQ(at("--- stderr ---"), failure + 3) << child->transcript();
        EXPECT_EQ(at("it says why"), failure + 4) << child->transcript();
        EXPECT_EQ(at("went on after the launch"), out.size()) << child->transcript();
        EXPECT_EQ(at("showed no window within"), out.size()) << child->transcript();
        EXPECT_LT(at("[  FAILED  ] EarlyEndingProgramTest.DISABLED_WaitsForTheWindow"), out.size())
            << child->transcript();
    }
}

// Every wait of the fixture gives up once the program has ended (the limits
// here are a hang's: only the watch ends them).
TEST_F(ProgramTest, EveryWaitGivesUpOnceTheProgramHasEnded) {
    launchWithScenario(ScenarioText().device("A00362A04934047A").rate(30).str());
    ASSERT_TRUE(waitForMoreFrames(3));
    program_->sendSignal(SIGKILL);
    const double forever = 1e6;
    EXPECT_FALSE(waitForMoreFrames(1, forever));
    EXPECT_LT(waitForPenFrames(kA, 1, forever), 0);
    EXPECT_LT(waitForDrawnAfter(reportNow(), forever), 0);
    EXPECT_FALSE(waitForScreen([](const Image&) { return false; }, nullptr, forever));
    EXPECT_FALSE(x_->waitForSize(window_, 1, 1, forever));
    EXPECT_EQ(x_->findWindow(program_->pid(), forever), 0u);
    EXPECT_LT(program_->waitForLine(Stream::Out, "never", forever), 0);
    const auto status = program_->waitExit(0);
    ASSERT_TRUE(status);
    EXPECT_EQ(toString(*status), "killed by signal 9 (Killed)");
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
