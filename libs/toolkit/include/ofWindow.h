#pragma once
// The window interface: the loop gets frames, keys and size changes only
// through it. Implementations: of::GlfwWindow (real), of::HeadlessWindow (tests).
#include <string>
#include "ofRenderer.h"

namespace of {

// What a window reports to (events go one way: window -> loop -> app).
class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The character code of a key press (each auto-repeat is another call).
    virtual void onKey(int key) = 0;
    virtual void onResize(int width, int height) = 0;
    virtual void onCloseRequest() = 0;
    // The connection to the display is gone (`what` says how, for the user):
    // nothing more can be shown, so the loop ends as on a quit.
    virtual void onDisplayLost(const std::string& what) = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual Renderer& renderer() = 0;
    virtual void setListener(WindowListener* listener) = 0;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // Delivers the queued events to the listener.
    virtual void pollEvents() = 0;
    // Shows the window (after the first update) and presents a finished frame.
    virtual void show() {}
    virtual void swapBuffers() = 0;
    // Full screen at the screen's resolution, and back to the previous windowed size.
    virtual void toggleFullscreen() = 0;
    virtual bool isFullscreen() const = 0;
    // Whether the loop should wait for the frame period (false for headless stepping).
    virtual bool wantsFramePacing() const { return true; }
};

}  // namespace of
