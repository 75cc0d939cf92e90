#pragma once
// A window for tests: a chosen size, stepped frame by frame, keys injected.
#include <deque>
#include <string>
#include "ofWindow.h"

namespace of {

class HeadlessWindow : public Window {
public:
    // screenWidth/Height: the size full screen switches to.
    HeadlessWindow(Renderer& renderer, int width, int height, int screenWidth = 1920, int screenHeight = 1080);

    // Queued; delivered at the next pollEvents (the next MainLoop::step).
    void pressKey(int key);
    void resize(int width, int height);  // reported as a resize event
    void requestClose();
    // The display gone, as a real window reports it after its poll.
    void loseDisplay(const std::string& what);

    Renderer& renderer() override { return renderer_; }
    void setListener(WindowListener* listener) override { listener_ = listener; }
    int getWidth() const override { return width_; }
    int getHeight() const override { return height_; }
    void pollEvents() override;
    void show() override { shown_ = true; }
    void swapBuffers() override { ++frames_; }
    void toggleFullscreen() override;
    bool isFullscreen() const override { return fullscreen_; }
    bool wantsFramePacing() const override { return false; }

    bool shown() const { return shown_; }
    unsigned long long framesShown() const { return frames_; }

private:
    struct Event { enum Kind { Key, Resize, Close, DisplayLost } kind; int a, b; std::string what; };
    Renderer& renderer_;
    WindowListener* listener_ = nullptr;
    int width_, height_, screenWidth_, screenHeight_;
    int windowedWidth_, windowedHeight_;
    bool fullscreen_ = false;
    bool shown_ = false;
    unsigned long long frames_ = 0;
    std::deque<Event> events_;
};

}  // namespace of
