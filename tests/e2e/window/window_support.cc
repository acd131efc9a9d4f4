#include "e2e/window/window_support.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "e2e/window/x_session.h"
#include "support/fixtures.h"

#include <nlohmann/json.hpp>

namespace velmor::test::window {

bool ensure_display(std::string* why) {
  static std::unique_ptr<TempDir> home;
  static std::unique_ptr<x::XSession> session;
  static bool ready = false;
  static std::string error;
  if (!session) {
    home = std::make_unique<TempDir>();
    const auto h = home->path();
    for (const char* d : {"config", "data", "cache", "run"}) std::filesystem::create_directories(h / d);
    std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (h / "run").c_str(), 1);
    // Nothing tells the web engine how to draw: the shell chooses that as for a player.
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    session = std::make_unique<x::XSession>();
    if (!session->ok()) {
      error = "no X display: " + session->error();
    } else if (!gtk_init_check(nullptr, nullptr)) {
      error = "gtk_init failed on " + session->display();
    } else {
      ready = true;
    }
  }
  if (why) *why = error;
  return ready;
}

bool ensure_session_bus(std::string* why) {
  static std::unique_ptr<x::SessionBus> bus;
  if (!bus) bus = std::make_unique<x::SessionBus>();
  if (why) *why = bus->error();
  return bus->ok();
}

std::optional<std::vector<A11yNode>> a11y_tree(const std::string& app) {
  // The system's Python: the AT-SPI bindings are Debian packages (python3-gi, gir1.2-atspi-2.0).
  const auto script = std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/e2e/window/a11y.py";
  auto r = x::run({"/usr/bin/python3", "-W", "ignore", script.string(), app}, 120);
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || !doc.is_array() || doc.empty()) return std::nullopt;
  std::vector<A11yNode> out;
  for (const auto& n : doc) {
    out.push_back({.role = n.value("role", ""), .name = n.value("name", ""), .text = n.value("text", ""),
                   .x = n.value("x", 0), .y = n.value("y", 0), .w = n.value("w", 0), .h = n.value("h", 0),
                   .showing = n.value("showing", false), .focused = n.value("focused", false),
                   .enabled = n.value("enabled", false)});
  }
  return out;
}

std::optional<std::vector<std::string>> text_lines(const std::string& part, const std::string& app) {
  const auto script = std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/e2e/window/a11y.py";
  auto r = x::run({"/usr/bin/python3", "-W", "ignore", script.string(), app, "--lines", part}, 120);
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || !doc.is_array()) return std::nullopt;
  return doc.get<std::vector<std::string>>();
}

Pick named(const std::string& role, const std::string& name) {
  return [=](const A11yNode& n) { return n.role == role && n.name == name; };
}

Pick starting(const std::string& role, const std::string& prefix) {
  return [=](const A11yNode& n) { return n.role == role && n.name.rfind(prefix, 0) == 0; };
}

Pick saying(const std::string& part) {
  return [=](const A11yNode& n) {
    return n.name.find(part) != std::string::npos || n.text.find(part) != std::string::npos;
  };
}

Pick inside(const A11yNode& box, const Pick& pick) {
  return [=](const A11yNode& n) {
    return n.x >= box.x && n.y >= box.y && n.x + n.w <= box.x + box.w && n.y + n.h <= box.y + box.h && pick(n);
  };
}

Pick enabled(const Pick& pick) {
  return [=](const A11yNode& n) { return n.enabled && pick(n); };
}

Pick focused(const Pick& pick) {
  return [=](const A11yNode& n) { return n.focused && pick(n); };
}

std::vector<A11yNode> shown(const Pick& pick, const std::string& app) {
  std::vector<A11yNode> out;
  auto tree = a11y_tree(app);
  if (!tree) return out;
  for (auto& n : *tree)
    if (n.showing && pick(n)) out.push_back(std::move(n));
  return out;
}

bool gone(const Pick& pick, const std::string& app) {
  auto tree = a11y_tree(app);
  return tree && std::none_of(tree->begin(), tree->end(), [&](const A11yNode& n) { return n.showing && pick(n); });
}

std::optional<A11yNode> wait_for(const Pick& pick, double seconds, const std::string& app) {
  std::optional<A11yNode> found;
  x::wait_until([&] {
    auto all = shown(pick, app);
    if (!all.empty()) found = all.front();
    return found.has_value();
  }, seconds);
  return found;
}

bool wait_gone(const Pick& pick, double seconds, const std::string& app) {
  return x::wait_until([&] { return gone(pick, app); }, seconds);
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a step waits for its action to take effect before it takes the action again: longer
// than a busy machine's page takes to answer a press or show typed keys, and two reads of the
// page at least (on a loaded machine one read of the accessibility tree took 20 s), so that an
// action is not taken twice because its effect was slow.
constexpr double kAgainSeconds = 15;

Clock::time_point deadline(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double left(Clock::time_point end) { return std::chrono::duration<double>(end - Clock::now()).count(); }

// Waits for `done` after an action: true once it holds; false when it still does not hold after
// kAgainSeconds and two looks at least, or at `end`.
bool took_effect(const std::function<bool()>& done, Clock::time_point end) {
  const auto again = deadline(kAgainSeconds);
  for (int looks = 0;; ++looks) {
    if (done()) return true;
    if (Clock::now() > end || (looks >= 1 && Clock::now() > again)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool press(const Pick& target, const std::function<bool()>& done, double seconds, const std::string& modifier,
           const std::string& app) {
  const auto end = deadline(seconds);
  const Pick ready = enabled(target);
  for (bool pressed = false;; pressed = true) {
    // The control, ready for a press; or, once pressed, the press's effect, however late.
    std::optional<A11yNode> control;
    const bool found = x::wait_until([&] {
      if (pressed && done()) return true;
      auto all = shown(ready, app);
      if (!all.empty()) control = all.front();
      return control.has_value();
    }, std::max(left(end), 0.0));
    if (!found) return false;
    if (!control) return true;
    click(*control, modifier);
    if (took_effect(done, end)) return true;
    if (left(end) <= 0) return false;
  }
}

bool press_key(const std::string& name, const std::function<bool()>& done, double seconds) {
  const auto end = deadline(seconds);
  for (;;) {
    key(name);
    if (took_effect(done, end)) return true;
    if (left(end) <= 0) return false;
  }
}

bool press_away(const Pick& target, double seconds, const std::string& app) {
  return press(target, [&] { return gone(target, app); }, seconds, "", app);
}

bool type_into(const Pick& entry, const std::string& text, const std::function<bool(const std::string&)>& shows,
               double seconds, const std::string& app) {
  const auto end = deadline(seconds);
  for (bool first = true;; first = false) {
    if (!first && left(end) <= 0) return false;
    auto field = wait_for(entry, left(end), app);
    if (!field) return false;
    if (!field->focused) {
      // Keys go where the focus is: the entry gets it first.
      click(*field);
      if (!took_effect([&] { return !shown(focused(entry), app).empty(); }, end)) continue;
    }
    if (!first || !field->text.empty()) key("ctrl+a");  // what it holds goes with the first key typed
    type(text);
    if (took_effect([&] {
          auto now = shown(entry, app);
          return !now.empty() && (shows ? shows(now.front().text) : now.front().text == text);
        }, end))
      return true;
    if (left(end) <= 0) return false;
  }
}

void click(const A11yNode& n, const std::string& modifier) {
  std::vector<std::string> argv = {"xdotool", "mousemove", "--sync", std::to_string(n.x + n.w / 2),
                                   std::to_string(n.y + n.h / 2)};
  if (!modifier.empty()) argv.insert(argv.end(), {"keydown", modifier});
  argv.insert(argv.end(), {"click", "1"});
  if (!modifier.empty()) argv.insert(argv.end(), {"keyup", modifier});
  x::run(argv, 60);
}

// xdotool ends only once every key went out; on a busy machine that takes more than its delay a key.
void type(const std::string& text) {
  x::run({"xdotool", "type", "--delay", "40", text}, 60 + 0.5 * static_cast<double>(text.size()));
}

void key(const std::string& name) { x::run({"xdotool", "key", name}, 60); }

std::optional<unsigned long> launcher_window(double seconds) {
  std::optional<unsigned long> found;
  x::wait_until([&] {
    for (unsigned long id : x::windows_named("Velmor Launcher")) {
      auto info = x::window_info(id);
      if (info && info->viewable) found = id;
    }
    return found.has_value();
  }, seconds);
  return found;
}

std::filesystem::path artifacts_dir() {
  auto dir = std::filesystem::path(VELMOR_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

void pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace velmor::test::window
