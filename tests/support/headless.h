// Test harness for velmor-headless: a throw-away folder layout with its own copy of the executable
// and its own HOME and XDG folders, and a client for the program's JSON-lines protocol.
//
//   velmor::test::Layout layout;                 // <root>/game/launcher/velmor-headless
//   velmor::test::Headless app(layout);          // started there, cwd <root>
//   auto r = app.call("bootstrap");              // waits for {"id":N,"ok":...} or {"id":N,"err":...}
//   EXPECT_TRUE(r.ok) << r.error;
//   EXPECT_EQ(app.finish(), 0);                  // closes stdin, waits for the exit code
//
// Everything times out (default 30 s) instead of hanging; a time-out shows as answered == false.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace velmor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Layout {
 public:
  // `exe_dir`: where the executable's copy goes, relative to the root.
  explicit Layout(const fs::path& exe_dir = "game/launcher");
  ~Layout();  // removes the whole folder (kept when VELMOR_KEEP_LAYOUT is set)
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& exe() const { return exe_; }  // the copied executable
  fs::path exe_dir() const { return exe_.parent_path(); }
  const fs::path& home() const { return home_; }
  fs::path data_home() const { return home_ / ".local/share"; }  // XDG_DATA_HOME
  fs::path config_home() const { return home_ / ".config"; }     // XDG_CONFIG_HOME
  fs::path runtime_dir() const { return root_ / "run"; }         // XDG_RUNTIME_DIR (0700)
  fs::path path(const fs::path& rel) const { return root_ / rel; }

  // The environment a program started here gets: the test's own, minus VELMOR_HEADLESS_PICK and
  // the proxy variables, with HOME and XDG_* pointed into the layout.
  std::map<std::string, std::string> environment() const;

 private:
  fs::path root_, exe_, home_;
};

// The data root of a launcher started in `layout`: its executable's folder (the default layout puts
// it at <root>/game/launcher, so the game folder is <root>/game).
inline fs::path data_root(const Layout& layout) { return layout.exe_dir(); }

struct Reply {
  bool answered = false;  // false: timed out, or the program ended without answering
  bool ok = false;
  nlohmann::json value;   // the answer, when ok
  std::string error;      // the rejection text, when !ok (or why there is no answer)
  std::string line;       // the answer's whole line, as written
};

struct StartOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the layout's environment
  std::vector<std::string> unset;          // variables removed
  std::vector<std::string> args;           // command-line arguments
  std::optional<fs::path> cwd;             // default: the layout's root
  std::optional<fs::path> exe;             // default: the layout's copy (another: a moved one)
  // Wait in the constructor until the program serves requests (its start-up is done), so that a
  // test may touch its files afterwards without racing it.
  bool wait_ready = true;
};

class Headless {
 public:
  explicit Headless(const Layout& layout, StartOptions options = {});
  ~Headless();  // kills the program if it still runs
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Sends one request and waits for its answer.
  Reply call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
             std::chrono::milliseconds timeout = 30s);
  // A call that is expected to be answered: its value (a failed expectation when it is rejected or
  // not answered), or its rejection text (a failed expectation when it is answered).
  nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                    std::chrono::milliseconds timeout = 30s);
  std::string rejection(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = 30s);
  // Sends one request without waiting; answers its id.
  std::int64_t send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Sends a raw line (a newline is added).
  void send_line(const std::string& line);
  Reply wait_answer(std::int64_t id, std::chrono::milliseconds timeout = 30s);

  // Every output line so far, parsed (unparsable lines appear as strings), and as written.
  std::vector<nlohmann::json> lines() const;
  std::vector<std::string> raw_lines() const;
  // The {"event","payload"} lines so far; optionally only those of one event name.
  std::vector<nlohmann::json> events(const std::string& name = "") const;
  // The {"shell": ...} lines so far.
  std::vector<nlohmann::json> shell_actions() const;
  // Waits until some output line satisfies `match`; answers that line.
  std::optional<nlohmann::json> wait_line(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = 30s);

  // Closes the program's input and waits for it to end. Answers the exit code, or -1 when it did
  // not end in time (it is then killed) or ended by a signal.
  int finish(std::chrono::milliseconds timeout = 30s);
  // Waits for the program to end by itself (without closing its input). Same answers as finish.
  int wait_exit(std::chrono::milliseconds timeout = 30s);
  bool running() const;
  // Stops the program (SIGSTOP) and waits until it is stopped. False, with why in `*why`, when it
  // had ended instead (kill() succeeds on a process that has ended and is not reaped yet): a test
  // that goes on with an ended program sees its files free and blames whatever starts next.
  bool stop(std::string* why);

  std::string stderr_text() const;
  // Waits until the error stream so far satisfies `match` (or, for a text, holds it); answers whether
  // it did in time. The stream is read on a thread of its own, so a line written before an answer
  // may still be on its way when the answer has arrived.
  bool wait_stderr(const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout = 30s);
  bool wait_stderr(std::string_view text, std::chrono::milliseconds timeout = 30s);
  pid_t pid() const { return pid_; }

 private:
  // Reads `fd` until it closes or the harness ends, handing each chunk to `sink`; `reading` is set
  // (under the mutex) from before a read until its chunk has been handed over.
  void pump(int fd, bool& reading, const std::function<void(std::string_view)>& sink);
  // Whether everything written into the pipe `fd` so far has been read and handed over.
  bool taken_all(int fd, bool closed, bool reading) const;
  void read_stdout();
  void read_stderr();
  int reap(std::chrono::milliseconds timeout);
  std::optional<nlohmann::json> wait_line_at(const std::function<bool(const nlohmann::json&)>& match,
                                             std::chrono::milliseconds timeout, std::size_t* index);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::int64_t next_id_ = 1;
  std::thread out_thread_, err_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::string> raw_;
  std::string stderr_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool out_reading_ = false;
  bool err_reading_ = false;
  std::atomic<bool> stop_{false};
  std::optional<int> exit_code_;
};

}  // namespace velmor::test
