#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "ofAppRunner.h"
#include "ofClock.h"
#include "ofGraphics.h"
#include "ofHeadlessWindow.h"
#include "ofMainLoop.h"
#include "ofRecordingRenderer.h"

namespace {

// Global because the loop deletes the app: entries made by its destructors have to outlive it.
// Each test relies on the fixture, or its own clear, to start empty.
std::vector<std::string> journal;

// Notes its own destruction, to show the order members go in.
struct Member {
    std::string name;
    ~Member() { journal.push_back("~" + name); }
};

// Journals every call the loop makes into it.
class JournalApp : public ofBaseApp {
public:
    // Braces initialise the members in place with no temporary, so each one journals a single
    // destruction.
    Member first{"first"};
    Member second{"second"};
    // A destructor's body runs before its members are destroyed, and those go in reverse order of
    // declaration, giving "~app", "~second", "~first".
    ~JournalApp() override { journal.push_back("~app"); }
    void setup() override {
        journal.push_back("setup");
        ofSetBackgroundColor(200, 200, 200, 255);
        ofSetFrameRate(60);
    }
    void update() override { journal.push_back("update"); }
    void draw() override {
        journal.push_back("draw " + std::to_string(ofGetWidth()) + "x" + std::to_string(ofGetHeight()));
        ofDrawEllipse(1, 2, 3, 4);
    }
    void keyPressed(int key) override {
        journal.push_back("key " + std::to_string(key));
        if (key == 'f') ofToggleFullscreen();
    }
    void windowResized(int w, int h) override {
        journal.push_back("resized " + std::to_string(w) + "x" + std::to_string(h));
    }
};

class Loop : public ::testing::Test {
protected:
    void SetUp() override { journal.clear(); }
    // Must stay declared before window_, which is built with a reference to it and is destroyed
    // first.
    of::RecordingRenderer rec_;
    of::HeadlessWindow window_{rec_, 1600, 900, 1920, 1080};
};

TEST_F(Loop, SetupOnceThenUpdateDrawPerFrame) {
    of::MainLoop loop(window_);
    loop.setup(new JournalApp);
    EXPECT_EQ(journal, (std::vector<std::string>{"setup"}));
    EXPECT_FALSE(window_.shown()) << "not shown during setup";
    ASSERT_TRUE(loop.step());
    EXPECT_TRUE(window_.shown());
    ASSERT_TRUE(loop.step());
    EXPECT_EQ(journal, (std::vector<std::string>{"setup", "update", "draw 1600x900", "update", "draw 1600x900"}));
    EXPECT_EQ(window_.framesShown(), 2u);
    EXPECT_EQ(loop.frameNumber(), 2u);
    EXPECT_EQ(loop.frameRate(), 60);

    // Each frame starts by clearing to the background at the window's size.
    const auto& calls = rec_.calls();
    // Two frames of two calls each: the frame start and the app's one ellipse. The last-frame list
    // below has size 1, so it leaves the frame start out.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, of::RecordedCall::BeginFrame);
    EXPECT_EQ(calls[0].background, ofColor::fromBytes(200, 200, 200, 255));
    EXPECT_EQ(calls[0].width, 1600);
    EXPECT_EQ(calls[0].height, 900);
    EXPECT_EQ(calls[1].kind, of::RecordedCall::Ellipse);
    EXPECT_EQ(rec_.lastFrame().size(), 1u);
}

TEST_F(Loop, KeysArriveBetweenFramesInOrderAndRepeats) {
    of::MainLoop loop(window_);
    loop.setup(new JournalApp);
    loop.step();
    // Drops "setup" and the first frame, leaving just what the next step adds.
    journal.clear();
    for (int k : {'q', 'Q', ' ', ' ', ' ', '1'}) window_.pressKey(k);
    ASSERT_TRUE(loop.step());
    EXPECT_EQ(journal, (std::vector<std::string>{"key 113", "key 81", "key 32", "key 32", "key 32", "key 49", "update",
                                                 "draw 1600x900"}));
}

TEST_F(Loop, EscapeGoesToTheAppThenEndsTheLoop) {
    of::MainLoop loop(window_);
    loop.setup(new JournalApp);
    loop.step();
    journal.clear();
    window_.pressKey('a');
    window_.pressKey(27);
    // Queued behind Escape to show that the rest of the queue is discarded: "key 98" must not
    // appear.
    window_.pressKey('b');
    EXPECT_FALSE(loop.step());
    EXPECT_TRUE(loop.ended());
    EXPECT_EQ(journal, (std::vector<std::string>{"key 97", "key 27"})) << "no frame and no key after Escape";
    // Stepping an ended loop is allowed and adds nothing to the journal. The app stays alive until
    // finish, which is why the destructor entries appear only after it.
    EXPECT_FALSE(loop.step());
    loop.finish();
    EXPECT_EQ(journal, (std::vector<std::string>{"key 97", "key 27", "~app", "~second", "~first"}))
        << "the app is deleted, its members in reverse order";
    EXPECT_EQ(loop.app(), nullptr);
    EXPECT_EQ(of::MainLoop::current(), nullptr);
    EXPECT_EQ(of::currentRenderer(), nullptr);
    EXPECT_EQ(ofGetWidth(), 0);
}

TEST_F(Loop, CloseButtonEndsTheLoopAndRunDeletesTheApp) {
    // Requested before the loop exists, yet setup still runs. The journal then goes straight to
    // destruction with no update or draw.
    window_.requestClose();
    of::MainLoop loop(window_);
    loop.run(new JournalApp);
    EXPECT_EQ(journal, (std::vector<std::string>{"setup", "~app", "~second", "~first"}));
}

// The X server or compositor gone: the loop ends as on a quit (no frame
// after it, the app deleted, so the Kinect is closed) and keeps what the
// window said, for the runner's line and exit status. A close or a quit
// that comes with it does not hide it; the next setup starts afresh.
TEST_F(Loop, ALostDisplayEndsTheLoopAndIsRemembered) {
    of::MainLoop loop(window_);
    loop.setup(new JournalApp);
    ASSERT_TRUE(loop.step());
    EXPECT_FALSE(loop.displayLost());
    journal.clear();
    window_.loseDisplay("the connection to the X server :9 broke");
    window_.requestClose();
    window_.loseDisplay("a second word");
    EXPECT_FALSE(loop.step());
    EXPECT_TRUE(loop.ended());
    EXPECT_EQ(loop.displayLost(), std::optional<std::string>("the connection to the X server :9 broke"));
    loop.finish();
    EXPECT_EQ(journal, (std::vector<std::string>{"~app", "~second", "~first"})) << "no frame, the app deleted";
    EXPECT_TRUE(loop.displayLost()) << "still known once the app is gone";
    loop.setup(new JournalApp);
    EXPECT_FALSE(loop.displayLost());
    EXPECT_TRUE(loop.step());
}

// A hang-up (the terminal closed, the ssh session dropped) ends the program
// like a kill does: the loop ends and the app is deleted, so the device is
// stopped and closed.
TEST_F(Loop, TerminationSignalsEndTheLoopGracefully) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        journal.clear();
        of::MainLoop loop(window_);
        of::installSignalHandlers();
        loop.setup(new JournalApp);
        ASSERT_TRUE(loop.step());
        std::raise(sig);
        EXPECT_FALSE(loop.step());
        loop.finish();
        EXPECT_EQ(journal.back(), "~first");
    }
    // A new loop is not ended by an old signal.
    of::MainLoop again(window_);
    again.setup(new JournalApp);
    EXPECT_TRUE(again.step());
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

// SIGQUIT (Ctrl-\ at the terminal) is sent for a core dump of the program as
// it is, so the handlers leave it as the process found it: the default, or
// ignored when a shell without job control started it in the background.
TEST(SignalHandlers, LeaveSigquitAsFound) {
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &before), 0);
    for (auto found : {SIG_DFL, SIG_IGN}) {
        SCOPED_TRACE(found == SIG_DFL ? "default" : "ignored");
        std::signal(SIGQUIT, found);
        of::installSignalHandlers();
        struct sigaction quit {};
        EXPECT_EQ(sigaction(SIGQUIT, nullptr, &quit), 0);
        EXPECT_EQ(quit.sa_handler, found);
    }
    sigaction(SIGQUIT, &before, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

TEST_F(Loop, FullScreenSwitchesToTheScreenAndBack) {
    of::MainLoop loop(window_);
    loop.setup(new JournalApp);
    loop.step();
    journal.clear();
    // The app toggles from inside keyPressed, so that same step already draws at 1920x1080, while
    // the resized callback comes one step later. An app therefore can't count on windowResized
    // arriving before the first draw at the new size.
    window_.pressKey('f');
    loop.step();
    EXPECT_TRUE(window_.isFullscreen());
    loop.step();
    window_.pressKey('f');
    loop.step();
    EXPECT_FALSE(window_.isFullscreen());
    loop.step();
    EXPECT_EQ(journal, (std::vector<std::string>{"key 102", "update", "draw 1920x1080", "resized 1920x1080", "update",
                                                 "draw 1920x1080", "key 102", "update", "draw 1600x900",
                                                 "resized 1600x900", "update", "draw 1600x900"}));
}

TEST_F(Loop, UserResizeReachesTheApp) {
    of::MainLoop loop(window_);
    loop.setup(new JournalApp);
    // Resized before the first step, so the event reaches the app ahead of its first update, and
    // the first frame is already cleared at the new size.
    window_.resize(800, 600);
    loop.step();
    EXPECT_EQ(journal, (std::vector<std::string>{"setup", "resized 800x600", "update", "draw 800x600"}));
    EXPECT_EQ(rec_.calls().front().width, 800);
}

// A window whose frames are paced, on a manual clock: it notes when the loop
// polls it (the start of a frame) and when a frame is shown, and its swap can
// be held, as a swap waiting for vertical sync is.
class PacedWindow : public of::HeadlessWindow {
public:
    PacedWindow(of::Renderer& r, of::ManualClock& clock) : HeadlessWindow(r, 1600, 900), clock_(clock) {}
    bool wantsFramePacing() const override { return true; }
    void pollEvents() override {
        polls.push_back(clock_.elapsedSeconds());
        HeadlessWindow::pollEvents();
    }
    void swapBuffers() override {
        // The clock moves before the time is noted, so shown holds the moment the swap finishes,
        // not when it was asked for.
        clock_.advance(swapHeld);
        shown.push_back(clock_.elapsedSeconds());
        HeadlessWindow::swapBuffers();
    }
    double swapHeld = 0;
    std::vector<double> polls, shown;

private:
    of::ManualClock& clock_;
};

// Draws for the time its list says, frame by frame (none after the list).
class TimedApp : public ofBaseApp {
public:
    TimedApp(of::ManualClock& clock, std::vector<double> drawTimes) : clock_(clock), drawTimes_(std::move(drawTimes)) {}
    void setup() override { ofSetFrameRate(60); }
    void draw() override {
        // Advancing the manual clock stands for time spent drawing. No real time passes.
        if (frame_ < drawTimes_.size()) clock_.advance(drawTimes_[frame_]);
        ++frame_;
    }

private:
    of::ManualClock& clock_;
    std::vector<double> drawTimes_;
    size_t frame_ = 0;
};

TEST(LoopPacing, AFrameIsShownWhenDrawnAndTheNextBeginsAPeriodAfterIt) {
    constexpr double p = 1.0 / 60;
    // polls and shown hold the expected start and display time of each frame in seconds, and the
    // length of polls sets how many steps are run.
    struct Case {
        const char* what;
        std::vector<double> drawTimes;
        double swapHeld;
        std::vector<double> polls, shown;
    };
    // In the last case p is about 16.7 ms. Frame 1 starts at 16.7 and ends at 36.7, 3.3 ms past
    // the 33.3 due, so frame 2 starts at once and frame 3 is back on schedule at 50. Frame 3 then
    // ends at 150, over a period past its successor's due time of 66.7, so frame 4 starts at 150
    // and the schedule counts from there: frame 5 at 166.7.
    const Case cases[] = {
        {"instant frames: 60 a second, each shown at once", {}, 0, {0, p, 2 * p, 3 * p}, {0, p, 2 * p, 3 * p}},
        {"drawing and a swap held 10 ms count toward the period",
         {0.004, 0.004, 0.004, 0.004},
         0.010,
         {0, p, 2 * p, 3 * p},
         {0.014, p + 0.014, 2 * p + 0.014, 3 * p + 0.014}},
        {"a swap held to the next refresh of a 60 Hz display: no second wait",
         {0.004, 0.004, 0.004, 0.004},
         p - 0.004,
         {0, p, 2 * p, 3 * p},
         {p, 2 * p, 3 * p, 4 * p}},
        {"a frame late by less than a period is caught up, a longer stall starts afresh",
         {0, 0.020, 0, 0.100, 0, 0},
         0,
         {0, p, p + 0.020, 3 * p, 3 * p + 0.100, 3 * p + 0.100 + p},
         {0, p + 0.020, p + 0.020, 3 * p + 0.100, 3 * p + 0.100, 3 * p + 0.100 + p}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        of::ManualClock clock(0.0);
        of::setClock(&clock);
        of::RecordingRenderer rec;
        PacedWindow window(rec, clock);
        window.swapHeld = c.swapHeld;
        {
            // The inner scope destroys the loop while the manual clock is still installed.
            of::MainLoop loop(window);
            loop.setup(new TimedApp(clock, c.drawTimes));
            for (size_t i = 0; i < c.polls.size(); ++i) ASSERT_TRUE(loop.step());
        }
        // The clock is local to this pass, so the global pointer to it must be dropped before it
        // goes out of scope.
        of::setClock(nullptr);
        ASSERT_EQ(window.polls.size(), c.polls.size());
        ASSERT_EQ(window.shown.size(), c.shown.size());
        for (size_t i = 0; i < c.polls.size(); ++i) {
            // Periods added one by one round differently from multiples of p, hence a tolerance
            // instead of equality.
            EXPECT_NEAR(window.polls[i], c.polls[i], 1e-9) << "frame " << i << " began";
            EXPECT_NEAR(window.shown[i], c.shown[i], 1e-9) << "frame " << i << " shown";
        }
    }
}

// With no loop alive the size reads as 0, and the two setters pass simply by returning.
TEST(LoopWithoutWindow, SizeAndSettingsAreHarmless) {
    EXPECT_EQ(ofGetWidth(), 0);
    EXPECT_EQ(ofGetHeight(), 0);
    ofSetFrameRate(30);
    ofToggleFullscreen();
}

}  // namespace
