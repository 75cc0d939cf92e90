/*
 * Simulates a window in memory: key, resize, close and display-loss calls only join a queue, and
 * pollEvents later hands them to the listener in the order queued. Sizes from a resize take effect
 * at that poll, while a full-screen switch changes them at once.
 */
#include "ofHeadlessWindow.h"

namespace of {

HeadlessWindow::HeadlessWindow(Renderer& renderer, int width, int height, int screenWidth, int screenHeight)
    : renderer_(renderer),
      width_(width),
      height_(height),
      screenWidth_(screenWidth),
      screenHeight_(screenHeight),
      windowedWidth_(width),
      windowedHeight_(height) {}

void HeadlessWindow::pressKey(int key) { events_.push_back({Event::Key, key, 0, {}}); }
void HeadlessWindow::resize(int width, int height) { events_.push_back({Event::Resize, width, height, {}}); }
void HeadlessWindow::requestClose() { events_.push_back({Event::Close, 0, 0, {}}); }
void HeadlessWindow::loseDisplay(const std::string& what) { events_.push_back({Event::DisplayLost, 0, 0, what}); }

void HeadlessWindow::pollEvents() {
    // Take the queue first: a listener may queue more (a full-screen switch
    // reports its resize), and those belong to the next poll, as in a real window.
    std::deque<Event> now;
    now.swap(events_);
    for (const Event& e : now) {
        switch (e.kind) {
            case Event::Key:
                if (listener_) listener_->onKey(e.a);
                break;
            case Event::Resize:
                width_ = e.a;
                height_ = e.b;
                // The resize queued by entering full screen arrives here with the screen's size;
                // saving it would lose the size to return to. An 800x600 window on a 1920x1080
                // screen thus keeps 800x600 for the next toggle.
                if (!fullscreen_) {
                    windowedWidth_ = e.a;
                    windowedHeight_ = e.b;
                }
                if (listener_) listener_->onResize(e.a, e.b);
                break;
            case Event::Close:
                if (listener_) listener_->onCloseRequest();
                break;
            case Event::DisplayLost:
                if (listener_) listener_->onDisplayLost(e.what);
                break;
        }
    }
}

void HeadlessWindow::toggleFullscreen() {
    fullscreen_ = !fullscreen_;
    if (fullscreen_) {
        windowedWidth_ = width_;
        windowedHeight_ = height_;
        width_ = screenWidth_;
        height_ = screenHeight_;
    } else {
        width_ = windowedWidth_;
        height_ = windowedHeight_;
    }
    // The getters' size is already new here; the listener hears of it at the next poll, even when
    // the size is unchanged.
    events_.push_back({Event::Resize, width_, height_, {}});
}

}  // namespace of
