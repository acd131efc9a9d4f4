// What the window tests share: one private X display per test process, GTK initialised on it,
// and a folder for screenshots.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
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
// ("push button", "entry", "heading", "progress bar", ...), accessible name, text, extents on the
// screen and states (enabled: it takes input now; a disabled button does not).
struct A11yNode {
  std::string role, name, text;
  int x = 0, y = 0, w = 0, h = 0;
  bool showing = false, focused = false, enabled = false;
};
// Every accessible object of the program named `app`, depth first. Nothing when the read failed or
// the program has no objects on the bus: a busy bus can fail a read, and a failed read says
// nothing of what is on screen. Read by a11y.py with Debian's Python and its AT-SPI bindings.
std::optional<std::vector<A11yNode>> a11y_tree(const std::string& app);
// The lines of text, as the page has laid them out, of the innermost object on screen in `app`
// whose text holds `part`: nothing when the read failed, no lines when no object holds it.
std::optional<std::vector<std::string>> text_lines(const std::string& part,
                                                   const std::string& app = "velmor-launcher");

// Driving a program's page as a player does: objects are found in its accessibility tree (only
// those on screen count) and pressed in their middle, where the page has laid them out.
//
// On a busy machine a press can land before its control takes input, and keys can go to whatever
// had the focus before the control that should get them. So a step waits for the state it needs
// (the control shown and enabled, the entry focused), acts, and checks that its action took effect,
// acting again when it did not. The time limits only bound those waits: they are generous, and a
// step that works takes no longer for them.
using Pick = std::function<bool(const A11yNode&)>;
Pick named(const std::string& role, const std::string& name);           // role and name equal
Pick starting(const std::string& role, const std::string& prefix);      // role equal, name begins
Pick saying(const std::string& part);                                   // name or text holds `part`
Pick inside(const A11yNode& box, const Pick& pick);                     // `pick`, laid out within `box`
Pick enabled(const Pick& pick);                                         // `pick`, taking input now
Pick focused(const Pick& pick);                                         // `pick`, with the keyboard focus
// The first object on screen that `pick` finds in `app`, once there is one (up to `seconds`).
std::optional<A11yNode> wait_for(const Pick& pick, double seconds = 180,
                                 const std::string& app = "velmor-launcher");
// Whether no object on screen matches `pick` (up to `seconds`).
bool wait_gone(const Pick& pick, double seconds = 180, const std::string& app = "velmor-launcher");
// Every object on screen that `pick` finds now (none when the tree could not be read).
std::vector<A11yNode> shown(const Pick& pick, const std::string& app = "velmor-launcher");
// Whether the tree was read now and no object on screen in it matches `pick`. A check that
// something went away uses this, not an empty `shown`, which a failed read also gives.
bool gone(const Pick& pick, const std::string& app = "velmor-launcher");

// Presses the object `target` finds (once it is shown and enabled) until `done` holds: when
// `done` does not hold a while after a press and the object is still there to be pressed, it is
// pressed again. Answers whether `done` held within `seconds`. For a press whose effect shows:
// what it opens or closes.
bool press(const Pick& target, const std::function<bool()>& done, double seconds = 180,
           const std::string& modifier = "", const std::string& app = "velmor-launcher");
// Presses the key `name` (to whatever has the focus) until `done` holds, again when it did not a
// while after a press. For a key whose effect shows, and which does no harm when pressed twice.
bool press_key(const std::string& name, const std::function<bool()>& done, double seconds = 180);
// A press that closes its control or what holds it: done once `target` is gone.
bool press_away(const Pick& target, double seconds = 180, const std::string& app = "velmor-launcher");
// Types `text` into the entry `entry` finds, once it has the keyboard focus (pressed into it when
// it has not), and reads the entry back: when it does not hold `text`, everything in it is
// selected and typed again. It holds `text` when it shows exactly that, or, with `shows`, when
// `shows` accepts what it shows (a password entry's marks, an entry that completes what is
// typed). Answers whether the entry held `text` within `seconds`.
bool type_into(const Pick& entry, const std::string& text, const std::function<bool(const std::string&)>& shows = {},
               double seconds = 180, const std::string& app = "velmor-launcher");
// The low-level steps, which check nothing: a press on the middle of the object (modifiers such
// as "ctrl" held), typing into whatever has the focus, and a key press.
void click(const A11yNode& n, const std::string& modifier = "");
void type(const std::string& text);
void key(const std::string& name);

// The X window of the launcher ("Velmor Launcher") once one is mapped (up to `seconds`).
std::optional<unsigned long> launcher_window(double seconds = 180);

// BUILD_DIR/artifacts: screenshots the tests keep.
std::filesystem::path artifacts_dir();

// Runs the GLib main loop for up to `ms` milliseconds without blocking on it.
void pump(int ms = 0);

}  // namespace velmor::test::window
