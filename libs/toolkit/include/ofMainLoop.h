#pragma once
// The frame loop. Each frame: wait until a frame period has passed since the
// previous frame began; hand the window's queued keys to keyPressed; update,
// clear to the background colour and set up window-pixel coordinates, draw,
// show at once. Escape (27) is passed to the app and then ends the loop, as do
// the close button, SIGINT, SIGTERM, SIGHUP and the loss of the display.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include "ofBaseApp.h"
#include "ofWindow.h"

namespace of {

class MainLoop : public WindowListener {
public:
    explicit MainLoop(Window& window);
    ~MainLoop() override;  // deletes the app if still owned

    // Takes ownership of app, makes this loop current (ofGetWidth, ofToggleFullscreen,
    // ofSetFrameRate and drawing go to it) and calls app->setup().
    void setup(ofBaseApp* app);
    // Waits for the frame period, delivers pending events (keys to the app;
    // Escape, close or a signal end the loop), then, unless the loop has ended,
    // runs one frame. Returns false once the loop has ended.
    bool step();
    // setup(app), step() until it returns false, then finish().
    void run(ofBaseApp* app);
    // Deletes the app (its members are destroyed in reverse order) and releases
    // the current-loop registration.
    void finish();

    bool ended() const { return ended_; }
    // What the window said when the display was lost, if that ended the loop.
    const std::optional<std::string>& displayLost() const { return displayLost_; }
    void requestExit() { ended_ = true; }
    void setFrameRate(int fps);
    int frameRate() const { return frameRate_; }
    unsigned long long frameNumber() const { return frameNumber_; }
    Window& window() { return window_; }
    ofBaseApp* app() { return app_.get(); }

    // WindowListener
    void onKey(int key) override;
    void onResize(int width, int height) override;
    void onCloseRequest() override;
    void onDisplayLost(const std::string& what) override;

    static MainLoop* current();

private:
    void pace();
    void frame();

    Window& window_;
    std::unique_ptr<ofBaseApp> app_;
    // Window events queued while the window polls, handed to the app after the
    // poll (so the app is never re-entered from inside a window call).
    struct Pending { enum Kind { Key, Resize } kind; int a, b; };
    std::deque<Pending> pending_;
    bool ended_ = false;
    std::optional<std::string> displayLost_;
    bool shown_ = false;
    int frameRate_ = 60;
    unsigned long long frameNumber_ = 0;
    std::optional<double> nextFrameTime_;  // on the toolkit clock; none before the first frame
};

// Installs SIGINT, SIGTERM and SIGHUP handlers that make the current loop end
// gracefully (SIGQUIT is left as the process found it).
void installSignalHandlers();

}  // namespace of
