// window.h — the installer and uninstaller windows (Dear ImGui on GLFW and OpenGL 3).
//
// GLFW must run on the main thread, so the toolkit's event loop and the drawing are one loop on
// the main thread; the flow runs on a worker thread that shares only the InstallerGUI record.
// Frames are drawn only on demand: the loop sleeps in glfwWaitEvents, and the record's writers
// post an empty event; each wake draws a few frames so the toolkit settles hover and press states.
#pragma once

#include <string>

namespace vorn::gui {

// runGUIInstaller opens the installer window (560 × 440) and runs its worker; it ends the process
// (exit code 0 after a normal close, 1 after a window failure).
[[noreturn]] void runGUIInstaller();
// runGUIUninstaller does the same for the uninstaller window (560 × 360).
[[noreturn]] void runGUIUninstaller();

// openBrowser hands the address to the desktop's URL handler and returns at once.
void openBrowser(const std::string& address);

// stderrLine writes one diagnostic line to standard error, with the local date and time in front
// ("2006/01/02 15:04:05 ").
void stderrLine(const std::string& text);

}  // namespace vorn::gui
