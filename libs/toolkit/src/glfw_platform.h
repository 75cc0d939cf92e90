#pragma once
// What the window systems behind GLFW differ in, kept in one place: the
// window's name for the desktop (X11 class and instance, Wayland app id), its
// icon (X11 only: Wayland takes it from the desktop entry). Main thread only.

struct GLFWwindow;

namespace of::platform {

// Window hints that name the next window after the desktop entry (`name`,
// its file name without .desktop), so task bars and docks tie the window to
// its menu entry. After glfwDefaultWindowHints, before glfwCreateWindow.
void hintDesktopName(const char* name);

// Gives the window the program's icon where the platform shows one.
void setIcon(GLFWwindow* window);

}  // namespace of::platform
