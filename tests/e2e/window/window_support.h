// What the window tests share: one private X display per test process, GTK initialised on it,
// and a folder for screenshots.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::test::window {

// Starts Xvfb + openbox (once per process), points HOME and the XDG folders at a private
// temporary folder, and initialises GTK. False, with the reason in `why`, when that fails.
bool ensure_display(std::string* why = nullptr);

// Starts a private session bus (once per process) for the programs started afterwards, so that
// their windows can be read through the accessibility bus. False, with the reason, when it fails.
bool ensure_session_bus(std::string* why = nullptr);

// One object of a running program's accessibility tree, as a screen reader sees it: its role
// ("push button", "entry", "heading", "progress bar", ...), accessible name, text and extents on
// the screen.
struct A11yNode {
  std::string role, name, text;
  int x = 0, y = 0, w = 0, h = 0;
  bool showing = false, focused = false;
};
// Every accessible object of the program named `app`, depth first (empty while it has none on
// the bus). Read by a11y.py with Debian's Python and its AT-SPI bindings.
std::vector<A11yNode> a11y_tree(const std::string& app);

// BUILD_DIR/artifacts: screenshots the tests keep.
std::filesystem::path artifacts_dir();

// Runs the GLib main loop for up to `ms` milliseconds without blocking on it.
void pump(int ms = 0);

}  // namespace velmor::test::window
