#include "ofMainLoop.h"

#include <atomic>
#include <csignal>

#include "ofAppRunner.h"
#include "ofClock.h"
#include "ofGraphics.h"

namespace of {
namespace {

MainLoop* currentLoop = nullptr;  // main thread only

// Set by the signal handler, read by the loop between frames.
std::atomic<bool> quitSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal flag must be lock-free");

extern "C" void onQuitSignal(int) { quitSignalled.store(true); }

}  // namespace

// A hang-up (the terminal closed, the ssh session dropped) ends the loop like
// a kill, so the device is still stopped and closed. SIGQUIT is left as the
// process found it (its default, or ignored when a shell without job control
// started it in the background): it is sent for a core dump of the program as
// it is.
void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

MainLoop::MainLoop(Window& window) : window_(window) {
    // A signal that ended an earlier loop in this process must not end this one.
    quitSignalled.store(false);
    window_.setListener(this);
}

MainLoop::~MainLoop() {
    finish();
    window_.setListener(nullptr);
}

MainLoop* MainLoop::current() { return currentLoop; }

void MainLoop::setup(ofBaseApp* app) {
    app_.reset(app);
    currentLoop = this;
    setCurrentRenderer(&window_.renderer());
    ofResetGraphicsState();
    ended_ = false;
    displayLost_.reset();
    shown_ = false;
    frameNumber_ = 0;
    nextFrameTime_.reset();
    pending_.clear();
    if (app_) app_->setup();
}

bool MainLoop::step() {
    if (ended_ || !app_) return false;
    pace();
    window_.pollEvents();
    while (!pending_.empty() && !ended_) {
        const Pending e = pending_.front();
        pending_.pop_front();
        if (e.kind == Pending::Key) {
            // The app sees Escape first; then the loop ends.
            app_->keyPressed(e.a);
            if (e.a == OF_KEY_ESC) ended_ = true;
        } else {
            app_->windowResized(e.a, e.b);
        }
    }
    pending_.clear();
    if (quitSignalled.load()) ended_ = true;
    if (ended_) return false;
    frame();
    return true;
}

void MainLoop::frame() {
    app_->update();
    if (!shown_) {
        window_.show();
        shown_ = true;
    }
    Renderer& r = window_.renderer();
    r.beginFrame(ofGetBackgroundColor(), window_.getWidth(), window_.getHeight());
    app_->draw();
    r.endFrame();
    window_.swapBuffers();
    ++frameNumber_;
}

// Frames begin at most frameRate_ times a second. The wait comes before a
// frame, not between its drawing and its swap, so a drawn frame is shown at
// once. It is measured from when the previous frame began, so the time that
// frame spent drawing and in a swap held for vertical sync counts toward it:
// the loop never waits twice.
void MainLoop::pace() {
    if (!window_.wantsFramePacing() || frameRate_ <= 0) return;
    const double period = 1.0 / frameRate_;
    const double now = elapsedSecondsNow();
    // A frame late by less than a period keeps the schedule (the next one
    // catches up); after a longer stall a fresh schedule starts, rather than a
    // burst of frames racing to catch up.
    if (!nextFrameTime_ || now > *nextFrameTime_ + period) {
        nextFrameTime_ = now;
    } else if (now < *nextFrameTime_) {
        sleepUntilElapsed(*nextFrameTime_);
    }
    *nextFrameTime_ += period;
}

void MainLoop::run(ofBaseApp* app) {
    setup(app);
    while (step()) {
    }
    finish();
}

void MainLoop::finish() {
    if (app_) {
        app_->exit();
        app_.reset();  // members go in reverse order, while the renderer is still current
    }
    if (currentLoop == this) {
        currentLoop = nullptr;
        if (currentRenderer() == &window_.renderer()) setCurrentRenderer(nullptr);
    }
    ended_ = true;
}

void MainLoop::setFrameRate(int fps) {
    frameRate_ = fps;
    nextFrameTime_.reset();
}

void MainLoop::onKey(int key) { pending_.push_back({Pending::Key, key, 0}); }
void MainLoop::onResize(int width, int height) { pending_.push_back({Pending::Resize, width, height}); }
void MainLoop::onCloseRequest() { ended_ = true; }
void MainLoop::onDisplayLost(const std::string& what) {
    if (!displayLost_) displayLost_ = what;
    ended_ = true;
}

}  // namespace of

void ofSetFrameRate(int fps) {
    if (of::MainLoop* l = of::MainLoop::current()) l->setFrameRate(fps);
}

void ofToggleFullscreen() {
    if (of::MainLoop* l = of::MainLoop::current()) l->window().toggleFullscreen();
}

int ofGetWidth() {
    of::MainLoop* l = of::MainLoop::current();
    return l ? l->window().getWidth() : 0;
}

int ofGetHeight() {
    of::MainLoop* l = of::MainLoop::current();
    return l ? l->window().getHeight() : 0;
}
