// A private X display for window tests: Xvfb on a free display number with openbox managing it,
// and small helpers that look at windows from outside, as a user's tools would (xwininfo, xprop,
// xdotool, ImageMagick's import).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::test::x {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program could not run or was killed
  std::string out;  // standard output
};

// Runs a program (searched in PATH) and waits for it, at most `timeout` seconds.
RunResult run(const std::vector<std::string>& argv, double timeout = 20);

// A child process started with extra environment variables; its output goes to `log`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once it has ended within `timeout` seconds.
  std::optional<int> wait(double timeout);
  bool running();
  void stop();  // SIGTERM, then SIGKILL

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb + openbox. DISPLAY is set for this process (and so for its children) while it lives.
class XSession {
 public:
  XSession();
  ~XSession();
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string display_, error_;
  bool ok_ = false;
};

// A private session bus (dbus-daemon), through which the accessibility bus is reached. Its
// address is put in DBUS_SESSION_BUS_ADDRESS for this process and its children while it lives.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string address_, error_;
};

struct WindowInfo {
  bool viewable = false;  // mapped, and every ancestor mapped
  int x = 0, y = 0;       // absolute position of the window's inside
  int width = 0, height = 0;
};
std::optional<WindowInfo> window_info(unsigned long xid);

// `xprop -id XID NAME`: the value after " = " (or ": " for hint lists), empty when unset.
std::string property(unsigned long xid, const std::string& name);

// The client windows whose title equals `title` exactly.
std::vector<unsigned long> windows_named(const std::string& title);

// Saves the whole screen as a PNG file.
bool screenshot(const std::filesystem::path& file);

// Polls `done` every 20 ms for up to `seconds`, calling `pump` (if any) between polls.
bool wait_until(const std::function<bool()>& done, double seconds,
                const std::function<void()>& pump = {});

}  // namespace velmor::test::x
