#include "e2e/window/window_support.h"

#include <gtk/gtk.h>
#include <stdlib.h>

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
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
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

std::vector<A11yNode> a11y_tree(const std::string& app) {
  // The system's Python: the AT-SPI bindings are Debian packages (python3-gi, gir1.2-atspi-2.0).
  const auto script = std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/e2e/window/a11y.py";
  auto r = x::run({"/usr/bin/python3", "-W", "ignore", script.string(), app}, 60);
  std::vector<A11yNode> out;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || !doc.is_array()) return out;
  for (const auto& n : doc) {
    out.push_back({.role = n.value("role", ""), .name = n.value("name", ""), .text = n.value("text", ""),
                   .x = n.value("x", 0), .y = n.value("y", 0), .w = n.value("w", 0), .h = n.value("h", 0),
                   .showing = n.value("showing", false), .focused = n.value("focused", false)});
  }
  return out;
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

std::vector<A11yNode> shown(const Pick& pick, const std::string& app) {
  std::vector<A11yNode> out;
  for (auto& n : a11y_tree(app))
    if (n.showing && pick(n)) out.push_back(std::move(n));
  return out;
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
  return x::wait_until([&] { return shown(pick, app).empty(); }, seconds);
}

void click(const A11yNode& n, const std::string& modifier) {
  std::vector<std::string> argv = {"xdotool", "mousemove", "--sync", std::to_string(n.x + n.w / 2),
                                   std::to_string(n.y + n.h / 2)};
  if (!modifier.empty()) argv.insert(argv.end(), {"keydown", modifier});
  argv.insert(argv.end(), {"click", "1"});
  if (!modifier.empty()) argv.insert(argv.end(), {"keyup", modifier});
  x::run(argv);
}

void type(const std::string& text) { x::run({"xdotool", "type", "--delay", "40", text}); }

void key(const std::string& name) { x::run({"xdotool", "key", name}); }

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
