#pragma once
// The real window: GLFW, OpenGL 2.1 context, vertical sync, resizable, drawn
// by of::GLRenderer, on X11 or native Wayland (glfw_platform.h). Main thread only.
#include <memory>
#include <optional>
#include <string>
#include "ofGLRenderer.h"
#include "ofWindow.h"

struct GLFWwindow;

namespace of {

class GlfwPlatform;

class GlfwWindow : public Window {
public:
    // Opens a hidden window (shown by show()) with its context current. Returns
    // null with a one-line reason in *error when there is no display or no
    // OpenGL 2.1 context.
    static std::unique_ptr<GlfwWindow> create(int width, int height, bool fullscreen, std::string* error);
    ~GlfwWindow() override;
    GlfwWindow(const GlfwWindow&) = delete;
    GlfwWindow& operator=(const GlfwWindow&) = delete;

    GLRenderer& renderer() override { return renderer_; }
    void setListener(WindowListener* listener) override { listener_ = listener; }
    int getWidth() const override { return width_; }
    int getHeight() const override { return height_; }
    void pollEvents() override;
    void show() override;
    void swapBuffers() override;
    // Full screen on or off, as the user sees it: the window manager's full
    // screen counts (X11), and leaving it gives back the window it had.
    void toggleFullscreen() override;
    bool isFullscreen() const override;

    GLFWwindow* handle() const { return window_; }

private:
    GlfwWindow() = default;
    void refreshSize();
    static GlfwWindow* self(GLFWwindow* w);
    static void onChar(GLFWwindow* w, unsigned int codepoint);
    static void onKey(GLFWwindow* w, int key, int scancode, int action, int mods);
    static void onWindowSize(GLFWwindow* w, int width, int height);
    static void onFramebufferSize(GLFWwindow* w, int width, int height);
    static void onClose(GLFWwindow* w);

    GLFWwindow* window_ = nullptr;
    std::unique_ptr<GlfwPlatform> platform_;  // what X11 and Wayland do differently
    GLRenderer renderer_;
    WindowListener* listener_ = nullptr;
    int width_ = 0, height_ = 0;
    int windowedX_ = 0, windowedY_ = 0, windowedWidth_ = 0, windowedHeight_ = 0;
    bool displayLost_ = false;  // reported to the listener
};

}  // namespace of
