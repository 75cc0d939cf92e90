#pragma once
// What the window systems behind GLFW differ in, kept in one place: the
// window's name for the desktop (X11 class and instance, Wayland app id), its
// icon (X11 only: Wayland takes it from the desktop entry), and the window
// manager's own full screen (X11: the EWMH state, which GLFW does not
// report). Main thread only.
#include <optional>

struct GLFWwindow;

namespace of::platform {

// Window hints that name the next window after the desktop entry (`name`,
// its file name without .desktop), so task bars and docks tie the window to
// its menu entry. After glfwDefaultWindowHints, before glfwCreateWindow.
void hintDesktopName(const char* name);

// Gives the window the program's icon where the platform shows one.
void setIcon(GLFWwindow* window);

// Whether the window manager has the window in full screen, as it says; no
// answer where it says nothing of it (no EWMH window manager, Wayland, the
// window not shown).
std::optional<bool> managerFullscreen(GLFWwindow* window);

// Waits, up to a second, until the window manager says the window's full
// screen is `fullscreen` and, out of it, the window has left the screen's
// size (screenWidth x screenHeight): another client answers a request for
// either, and the next look at them (a held `f` repeats) must see the
// answer. Returns at once where the manager says nothing.
void awaitManagerFullscreen(GLFWwindow* window, bool fullscreen, int screenWidth, int screenHeight);

// Asks the window manager to end a full screen it made itself; it puts the
// window back as it was before.
void leaveManagerFullscreen(GLFWwindow* window);

}  // namespace of::platform
