// What the window tests share: one private X display per test process, GTK initialised on it,
// and a folder for screenshots.
#pragma once

#include <filesystem>
#include <string>

namespace velmor::test::window {

// Starts Xvfb + openbox (once per process), points HOME and the XDG folders at a private
// temporary folder, and initialises GTK. False, with the reason in `why`, when that fails.
bool ensure_display(std::string* why = nullptr);

// BUILD_DIR/artifacts: screenshots the tests keep.
std::filesystem::path artifacts_dir();

// Runs the GLib main loop for up to `ms` milliseconds without blocking on it.
void pump(int ms = 0);

}  // namespace velmor::test::window
