/*
 * Starts and ends outside programs with posix_spawn and looks at X windows through command-line
 * tools. XSession and SessionBus each start a daemon, read the one line it announces and put the
 * result into this process's environment. Programs started afterwards inherit it, so a session has
 * to exist before anything that needs its display or bus. The window helpers go through run and
 * pick their values out of the printed text. Child and both sessions keep -1 as the pid when there
 * is no process to end.
 */
#include "e2e/window/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/programs.h"

extern char** environ;

namespace velmor::test::x {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `pid` up to `timeout` seconds; kills it when it does not end.
int reap(pid_t pid, double timeout) {
  const auto end = Clock::now() + std::chrono::duration<double>(timeout);
  int status = 0;
  // With WNOHANG, waitpid answers 0 while the child still runs, so the loop polls every 10 ms
  // instead of blocking past the deadline.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void terminate(pid_t pid) {
  // kill reads 0 as the caller's own process group and -1 as every process it may signal, so a
  // child that never started must not get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (reap(pid, 5) == -1) ::kill(pid, SIGKILL);
}

// The match is case-sensitive and takes the first hit. atoi skips the blanks after the label and
// stops at the first non-digit: "Width: 1600" gives 1600. A missing label gives 0.
int int_after(const std::string& text, const std::string& label) {
  auto p = text.find(label);
  return p == std::string::npos ? 0 : std::atoi(text.c_str() + p + label.size());
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, double timeout) {
  RunResult result;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the program; the dup2 below gives it only the copy
  // on descriptor 1. Standard error is left as inherited.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto args = c_args(argv);
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return result;
  }
  const auto end = Clock::now() + std::chrono::duration<double>(timeout);
  char buf[4096];
  // Reads until end of file, which can come only because this process has closed its own write
  // end.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Computed anew each round, so the timeout bounds the whole run and not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // What is left of the same timeout goes to waiting for the exit: output that ends after 3 of 20
  // seconds leaves 17. Once time is up the program gets about 10 ms before SIGKILL; the status is
  // then -1, but the output read so far is kept.
  const auto left = std::chrono::duration<double>(end - Clock::now()).count();
  result.status = reap(pid, left > 0 ? left : 0.01);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // An inherited variable that `env` also names is dropped, so that its name does not appear
    // twice with two values.
    if (!env.contains(kv.substr(0, kv.find('=')))) vars.push_back(kv);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The log is opened on descriptor 1 first and then copied to 2. In the other order, errors would
  // go to this process's standard output. O_APPEND keeps what the log already holds.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto args = c_args(argv);
  auto envp = c_args(vars);
  // Unlike run, this does not search PATH, so argv[0] has to be a path to the program.
  if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() { stop(); }

std::optional<int> Child::wait(double timeout) {
  // A child can be reaped only once, so its status is kept for later calls.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto end = Clock::now() + std::chrono::duration<double>(timeout);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // Running out of time leaves the child alive, unlike reap, and wait can be called again.
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The system may reuse a reaped pid; forgetting it keeps stop from signalling a stranger.
  pid_ = -1;
  // Death by a signal is told apart as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

bool Child::running() { return pid_ > 0 && !wait(0); }

// The status is not recorded here, so a wait after stopping a running child answers nothing.
void Child::stop() {
  if (pid_ <= 0) return;
  terminate(pid_);
  pid_ = -1;
}

namespace {

// Starts a daemon that announces itself with one line on descriptor 3 (a display number, a bus
// address), its standard streams on /dev/null. Answers the line, or "" with `pid` at -1 when it
// could not be started; "" with a pid when it started but said nothing within a minute (a bound for
// a busy machine).
std::string spawn_announcing(const std::vector<std::string>& argv, pid_t& pid) {
  pid = -1;
  int fds[2];
  if (::pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The read end is closed before the write end is copied to 3. Should the read end itself be
  // descriptor 3, the reverse order would close the copy just made.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto args = c_args(argv);
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // Read byte by byte up to the newline, since a daemon that stays up may never close the pipe.
  // The minute applies to each byte.
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (pid > 0 && ::poll(&p, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  return line;
}

}  // namespace

XSession::XSession() {
  // Xvfb picks a free display itself and writes its number to the descriptor we hand it.
  const std::string number = spawn_announcing(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}, xvfb_);
  if (xvfb_ < 0) {
    error_ = "cannot start Xvfb";
    return;
  }
  if (number.empty()) {
    error_ = "Xvfb gave no display number";
    return;
  }
  // "5" becomes ":5". DISPLAY must be set before openbox and xprop start, as they find the server
  // through it.
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);

  std::vector<std::string> wm = {"openbox", "--sm-disable"};
  auto wm_args = c_args(wm);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (::posix_spawnp(&wm_, "openbox", &fa, nullptr, wm_args.data(), environ) != 0) wm_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (wm_ < 0) {
    error_ = "cannot start openbox";
    return;
  }
  // The window manager is ready once it has announced itself on the root window (up to a minute on
  // a busy machine).
  ok_ = wait_until(
      [] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos; },
      60);
  if (!ok_) error_ = "openbox did not come up";
}

XSession::~XSession() {
  // The window manager goes first, while its display still exists.
  terminate(wm_);
  terminate(xvfb_);
}

SessionBus::SessionBus() {
  const std::string address =
      spawn_announcing({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, pid_);
  if (pid_ < 0) {
    error_ = "cannot start dbus-daemon";
    return;
  }
  if (address.empty()) {
    error_ = "dbus-daemon gave no address";
    return;
  }
  address_ = address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  // The variable is removed only if this object set it.
  if (!address_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  terminate(pid_);
}

std::optional<WindowInfo> window_info(unsigned long xid) {
  auto r = run({"xwininfo", "-id", std::to_string(xid)});
  if (r.status != 0) return std::nullopt;
  WindowInfo info;
  info.viewable = r.out.find("Map State: IsViewable") != std::string::npos;
  info.x = int_after(r.out, "Absolute upper-left X:");
  info.y = int_after(r.out, "Absolute upper-left Y:");
  info.width = int_after(r.out, "Width:");
  info.height = int_after(r.out, "Height:");
  return info;
}

std::string property(unsigned long xid, const std::string& name) {
  auto r = run({"xprop", "-id", std::to_string(xid), name});
  // xprop can report a missing property and still exit with 0, so the text is checked too.
  if (r.status != 0 || r.out.find("not found") != std::string::npos ||
      r.out.find("no such atom") != std::string::npos) {
    return {};
  }
  auto eq = r.out.find(" = ");
  // Skips the three characters of " = ". Quotes and the final newline stay: `WM_NAME(STRING) =
  // "Hi"` gives `"Hi"` and a newline.
  if (eq != std::string::npos) return r.out.substr(eq + 3);
  auto colon = r.out.find(":");
  return colon == std::string::npos ? r.out : r.out.substr(colon + 1);
}

std::vector<unsigned long> windows_named(const std::string& title) {
  // xdotool takes a regular expression; the anchors keep out titles that merely contain this one.
  auto r = run({"xdotool", "search", "--name", "^" + title + "$"});
  std::vector<unsigned long> out;
  std::istringstream in(r.out);
  for (unsigned long id; in >> id;) out.push_back(id);
  return out;
}

bool screenshot(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return run({"import", "-window", "root", file.string()}, 30).status == 0 &&
         std::filesystem::file_size(file, ec) > 0;
}

bool wait_until(const std::function<bool()>& done, double seconds, const std::function<void()>& pump) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Tested before the clock, so `done` runs at least once even with 0 seconds, and a change
    // during the last sleep still counts.
    if (done()) return true;
    if (Clock::now() > end) return false;
    if (pump) pump();
    // With a pump the pause is only 2 ms, so that its events are not held up.
    std::this_thread::sleep_for(std::chrono::milliseconds(pump ? 2 : 20));
  }
}

}  // namespace velmor::test::x
