/*
 * Runs a program as a child process in a throw-away folder and talks to it in JSON lines over
 * pipes. Layout builds the folder and an environment pointing into it, so it has to outlive the
 * Headless started there. Two reader threads move the child's output into lines_, raw_ and stderr_
 * under mutex_ and signal changed_, on which the waiting methods sleep. A request goes out with a
 * fresh id, and its answer is found by scanning the collected lines for that id. Ending reaps the
 * child first and then lets the readers empty the pipes, so that the collected output is complete
 * when a test looks at it.
 */
#include "support/headless.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <atomic>

#include "support/programs.h"

extern char** environ;

namespace velmor::test {

// ---------------------------------------------------------------------------------------------

Layout::Layout(const fs::path& exe_dir) {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real name
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / "velmor-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symlinks in the temporary path: the child's getcwd reports the resolved form, and
  // paths built from root_ should compare equal to it.
  root_ = fs::canonical(tmpl);
  home_ = root_ / "home";
  fs::create_directories(home_);
  fs::create_directories(data_home());
  fs::create_directories(config_home());
  fs::create_directories(runtime_dir());
  // create_directories leaves the mode to the umask; replacing it gives exactly 0700, which XDG
  // asks of the runtime folder.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);

  const fs::path source = VELMOR_HEADLESS_EXE;
  fs::create_directories(root_ / exe_dir);
  exe_ = root_ / exe_dir / source.filename();
  std::error_code ec;
  // A link costs no copying but fails when the temporary folder is on another file system; then
  // the file is copied. A linked exe_ shares its contents with the built executable, so a test
  // should replace it, not write into it.
  fs::create_hard_link(source, exe_, ec);
  if (ec) fs::copy_file(source, exe_, fs::copy_options::overwrite_existing);
}

Layout::~Layout() {
  if (std::getenv("VELMOR_KEEP_LAYOUT") != nullptr) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so that everything goes.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory follows symlinks, so without the second check a link to a folder outside the
    // layout would have that folder's mode changed. The mode is widened before the iterator steps
    // on, which lets it enter a folder that was unreadable.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(root_, ec);
}

std::map<std::string, std::string> Layout::environment() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Only the inherited values go: a test can still set these through StartOptions::env, which is
  // applied later.
  env.erase("VELMOR_HEADLESS_PICK");
  env.erase("XDG_DESKTOP_DIR");
  // Fixture servers are on loopback: a proxy of the machine running the tests must not come between.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                           "https_proxy", "all_proxy", "no_proxy"}) {
    env.erase(name);
  }
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = data_home().string();
  env["XDG_CONFIG_HOME"] = config_home().string();
  env["XDG_CACHE_HOME"] = (home_ / ".cache").string();
  env["XDG_STATE_HOME"] = (home_ / ".local/state").string();
  env["XDG_RUNTIME_DIR"] = runtime_dir().string();
  return env;
}

// ---------------------------------------------------------------------------------------------

namespace {

void make_pipe(int fds[2]) {
  // Close-on-exec keeps the original pipe ends out of the child; only the dup2 copies on 0, 1 and
  // 2 survive there. If the child inherited the write end of its own input, it would not see end
  // of file when the harness closes that input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Bytes written into the pipe `fd` that nobody has read yet.
int unread(int fd) {
  // A failing ioctl counts as nothing unread, so a wait for an empty pipe does not hang on it.
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

Headless::Headless(const Layout& layout, StartOptions options) {
  auto env = layout.environment();
  // Removal comes before the additions, so a variable named in both `unset` and `env` ends up set.
  for (const auto& name : options.unset) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  auto envp = c_args(env_strings);

  std::vector<std::string> arg_strings{options.exe.value_or(layout.exe()).string()};
  for (const auto& a : options.args) arg_strings.push_back(a);
  auto argv = c_args(arg_strings);

  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const std::string cwd = options.cwd.value_or(layout.root()).string();
  // Changes the folder in the child only. The file actions run before the program is executed, so
  // a relative `options.exe` is looked up from this folder.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here next, whether or not the start worked. With the write
  // ends of its output still open in this process, the readers would not see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    pid_ = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    throw std::runtime_error(std::string("cannot start velmor-headless: ") + std::strerror(rc));
  }
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The readers use the descriptors at once, so they start only after these are set.
  out_thread_ = std::thread([this] { read_stdout(); });
  err_thread_ = std::thread([this] { read_stderr(); });
  if (options.wait_ready) {
    // A string id cannot collide with the numbers that send() hands out. The answer stays in
    // lines() and raw_lines() like other output. A time-out here is not reported; it shows in the
    // first call instead.
    send_line(R"({"id":"harness-ready","cmd":"__window","args":{"op":"state"}})");
    wait_line([](const nlohmann::json& j) {
      return j.is_object() && j.value("id", nlohmann::json()) == "harness-ready";
    });
  }
}

Headless::~Headless() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    reap(5s);
  }
  // The readers may still be polling a pipe that some other process holds open, so end of file is
  // not enough to end them. They see stop_ within one poll interval, and the descriptors are
  // closed only after both have been joined.
  stop_.store(true);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Headless::pump(int fd, bool& reading, const std::function<void(std::string_view)>& sink) {
  char buf[65536];
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit is what lets the loop look at stop_ while the pipe is silent. A time-out or
    // an interrupted poll just goes round again.
    int n = ::poll(&p, 1, 100);
    if (n <= 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Set before the read: once read() has emptied the pipe, the chunk is in neither the pipe
      // nor the collected output until the sink is done, and this flag covers that gap for
      // taken_all.
      reading = true;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    // Called without the mutex, because the sinks lock it themselves and it is not recursive.
    if (got > 0) sink(std::string_view(buf, static_cast<std::size_t>(got)));
    std::lock_guard lock(mutex_);
    reading = false;
    changed_.notify_all();
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// The caller holds mutex_. As a read is announced under that mutex, `reading` being false means
// that no chunk is in transit, and whatever has not been read still shows in the pipe's count.
bool Headless::taken_all(int fd, bool closed, bool reading) const { return closed || (!reading && unread(fd) == 0); }

void Headless::read_stdout() {
  // Holds the text after the last newline until the rest arrives. The chunks `{"id":1,` and
  // `"ok":2}` with a newline and `{"ev` behind it give one line and leave `{"ev` here.
  std::string partial;
  pump(out_fd_, out_reading_, [&](std::string_view chunk) {
    partial.append(chunk);
    std::size_t start = 0;
    std::vector<nlohmann::json> parsed;
    std::vector<std::string> raw;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = partial.substr(start, nl - start);
      // Parses without exceptions; text that is not JSON comes back discarded and is kept as a
      // JSON string.
      auto j = nlohmann::json::parse(line, nullptr, false);
      parsed.push_back(j.is_discarded() ? nlohmann::json(line) : std::move(j));
      raw.push_back(std::move(line));
    }
    partial.erase(0, start);
    if (parsed.empty()) return;
    // Both vectors grow under one lock, so an index into lines_ names the same line in raw_;
    // wait_answer relies on that.
    std::lock_guard lock(mutex_);
    for (auto& j : parsed) lines_.push_back(std::move(j));
    for (auto& l : raw) raw_.push_back(std::move(l));
  });
  std::lock_guard lock(mutex_);
  out_closed_ = true;
  changed_.notify_all();
}

void Headless::read_stderr() {
  const bool echo = std::getenv("VELMOR_HARNESS_ECHO") != nullptr;
  pump(err_fd_, err_reading_, [&](std::string_view chunk) {
    if (echo) [[maybe_unused]] auto n = ::write(2, chunk.data(), chunk.size());
    std::lock_guard lock(mutex_);
    stderr_.append(chunk);
  });
  std::lock_guard lock(mutex_);
  err_closed_ = true;
  changed_.notify_all();
}

void Headless::send_line(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  // The program may already have ended; a closed pipe must not kill the test.
  static const bool ignore_sigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignore_sigpipe;
  // A pipe may take only part of the text, so the rest is written in further rounds. After
  // finish() in_fd_ is -1 and nothing is sent. A failed write returns silently, and the caller
  // notices by the missing answer.
  while (left > 0 && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::int64_t Headless::send(const std::string& cmd, const nlohmann::json& args) {
  std::int64_t id;
  {
    // Keeps ids distinct when several test threads send at once.
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  nlohmann::json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  send_line(req.dump());
  return id;
}

Reply Headless::wait_answer(std::int64_t id, std::chrono::milliseconds timeout) {
  std::size_t index = 0;
  auto found = wait_line_at(
      [id](const nlohmann::json& j) {
        // The id alone is not enough: a line counts as the answer only if it also carries "ok" or
        // "err".
        return j.is_object() && j.contains("id") && j["id"] == id &&
               (j.contains("ok") || j.contains("err"));
      },
      timeout, &index);
  Reply r;
  if (!found) {
    r.error = running() ? "no answer in time" : "the program ended without answering";
    return r;
  }
  r.answered = true;
  {
    std::lock_guard lock(mutex_);
    // Still the right line after the lock was released in between, since lines are only ever
    // appended.
    r.line = raw_[index];
  }
  if (found->contains("ok")) {
    r.ok = true;
    r.value = (*found)["ok"];
  } else {
    const auto& e = (*found)["err"];
    // A rejection that is not a string is given as its JSON text.
    r.error = e.is_string() ? e.get<std::string>() : e.dump();
  }
  return r;
}

Reply Headless::call(const std::string& cmd, const nlohmann::json& args,
                     std::chrono::milliseconds timeout) {
  return wait_answer(send(cmd, args), timeout);
}

nlohmann::json Headless::ok(const std::string& cmd, const nlohmann::json& args, std::chrono::milliseconds timeout) {
  auto r = call(cmd, args, timeout);
  EXPECT_TRUE(r.answered && r.ok) << cmd << ": " << r.error;
  // A failed expectation does not end the test: without a good answer this is a JSON null.
  return r.value;
}

std::string Headless::rejection(const std::string& cmd, const nlohmann::json& args,
                                std::chrono::milliseconds timeout) {
  auto r = call(cmd, args, timeout);
  EXPECT_TRUE(r.answered && !r.ok) << cmd << " answered " << r.line;
  return r.error;
}

std::vector<nlohmann::json> Headless::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<nlohmann::json> Headless::events(const std::string& name) const {
  std::vector<nlohmann::json> out;
  std::lock_guard lock(mutex_);
  for (const auto& j : lines_) {
    if (j.is_object() && j.contains("event") && (name.empty() || j["event"] == name)) {
      out.push_back(j);
    }
  }
  return out;
}

std::vector<nlohmann::json> Headless::shell_actions() const {
  std::vector<nlohmann::json> out;
  std::lock_guard lock(mutex_);
  for (const auto& j : lines_) {
    if (j.is_object() && j.contains("shell")) out.push_back(j);
  }
  return out;
}

std::vector<std::string> Headless::raw_lines() const {
  std::lock_guard lock(mutex_);
  return raw_;
}

std::optional<nlohmann::json> Headless::wait_line(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  std::size_t index = 0;
  return wait_line_at(match, timeout, &index);
}

std::optional<nlohmann::json> Headless::wait_line_at(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout,
    std::size_t* index) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // The scan starts at the first line ever received, so output from before the call matches too.
  // Waiting twice for the same event gives the same line both times.
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      bool hit = false;
      try {
        // Runs with mutex_ held: a matcher that called lines(), events() or another locking method
        // of this object would deadlock.
        hit = match(lines_[seen]);
      } catch (const nlohmann::json::exception&) {
        // A matcher written for objects met another kind of line: not a match.
      }
      if (hit) {
        *index = seen;
        return lines_[seen];
      }
    }
    // Checked after the scan, so the last lines before the end are still looked at.
    if (out_closed_) return std::nullopt;
    // Lines that arrived just as the time ran out get one more scan before the wait gives up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) {
      return std::nullopt;
    }
  }
}

bool Headless::running() const {
  if (pid_ <= 0) return false;
  std::lock_guard lock(mutex_);
  // A reaped pid may belong to another process, so the stored exit code is asked first.
  if (exit_code_) return false;
  // waitpid takes no WNOWAIT; waitid looks without reaping.
  siginfo_t info{};
  // With WNOHANG, waitid succeeds and leaves si_pid at 0 while the child has not ended.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bool Headless::stop(std::string* why) {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) {
    *why = std::string("kill(SIGSTOP): ") + std::strerror(errno);
    return false;
  }
  // kill() returns before the signal has taken effect, so the state is polled until the stop is
  // reported.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    siginfo_t info{};
    // Looks without reaping: a later wait_exit still finds the end.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
      *why = std::string("waitid: ") + std::strerror(errno);
      return false;
    }
    if (info.si_pid == pid_) {
      if (info.si_code == CLD_STOPPED) return true;
      *why = "it had ended (" + std::string(info.si_code == CLD_EXITED ? "exit code " : "signal ") +
             std::to_string(info.si_status) + "); its error stream:\n" + stderr_text();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "not stopped in time";
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

int Headless::reap(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls get the stored code. Otherwise the result is the
  // exit code, -1 for an end by signal or a failed waitpid, or -2 when time ran out, which leaves
  // the child running.
  if (exit_code_) return *exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::lock_guard lock(mutex_);
      exit_code_ = code;
      return code;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(5ms);
  }
}

int Headless::wait_exit(std::chrono::milliseconds timeout) {
  int code = reap(timeout);
  if (code == -2) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, so that it does not stay behind as a zombie.
    reap(5s);
    return -1;
  }
  // Everything the program wrote is in its pipes now: the readers take it before the caller looks.
  // They are not waited on to see the pipes close, which a process the program left holding them
  // (a daemon it started) would put off.
  std::unique_lock lock(mutex_);
  // Each reader signals changed_ after handing over a chunk, which has this condition looked at
  // again. The 60 s are a limit only; the exit code is returned either way.
  changed_.wait_for(lock, 60s, [this] {
    return taken_all(out_fd_, out_closed_, out_reading_) && taken_all(err_fd_, err_closed_, err_reading_);
  });
  return code;
}

int Headless::finish(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    // Keeps the destructor from closing the descriptor a second time and send_line from writing to
    // it.
    in_fd_ = -1;
  }
  return wait_exit(timeout);
}

std::string Headless::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool Headless::wait_stderr(const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The end of the stream stops the wait early, and the last match decides, so text that arrived
  // right before the end still counts. `match` runs under mutex_ and must not call this object's
  // locking methods.
  return changed_.wait_for(lock, timeout, [&] { return match(stderr_) || err_closed_; }) && match(stderr_);
}

bool Headless::wait_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_stderr([text](std::string_view said) { return said.find(text) != std::string_view::npos; }, timeout);
}

}  // namespace velmor::test
