// Process handles on pidfds, process start with posix_spawn, and the reaper of started children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// This glibc's <sys/pidfd.h> declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/linux/procfs.h"
#include "platform/process_control.h"

extern char** environ;

namespace velmor::platform {

namespace fs = std::filesystem;

const char* const kNoWineText =
    "this is a Windows program, and no wine was found on PATH to start it";

namespace {

// Reaps every child that start_process made, as soon as it ends, so that none stays a zombie. One
// thread for the life of the process waits on a pidfd of each child (its own duplicate) and on an
// event descriptor that announces new children. It never touches other children of the process.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: the thread runs until the process ends.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void watch(posix::Fd pidfd) {
    {
      std::lock_guard lock(mutex_);
      added_.push_back(std::move(pidfd));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<posix::Fd> children;
    std::vector<pollfd> polled;
    for (;;) {
      polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
      for (const auto& c : children) polled.push_back(pollfd{c.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;  // nothing sensible is left to do; children end up reaped by init
      }
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        for (auto& fd : added_) children.push_back(std::move(fd));
        added_.clear();
      }
      // Walk back to front so that erasing keeps the earlier indexes valid.
      for (std::size_t i = polled.size() - 1; i >= 1; --i) {
        if (polled[i].revents == 0) continue;
        siginfo_t info{};
        int r = ::waitid(P_PIDFD, static_cast<id_t>(children[i - 1].get()), &info, WEXITED | WNOHANG);
        // Not ended after all (no pid), or interrupted: keep watching. ECHILD: reaped elsewhere.
        if ((r == 0 && info.si_pid == 0) || (r < 0 && errno == EINTR)) continue;
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }

  posix::Fd wake_;
  std::mutex mutex_;
  std::vector<posix::Fd> added_;
};

// The first executable "name" in the folders of PATH. Only absolute folders count: an empty or
// relative entry would make the answer depend on the current folder.
Result<fs::path> find_on_path(std::string_view name) {
  std::string path;
  if (const char* env = std::getenv("PATH"); env != nullptr) {
    path = env;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view dir(path.data() + start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return fail(kNoWineText);
}

}  // namespace

Result<> check_startable(const fs::path& exe) {
  if (!is_windows_program(exe)) return {};
  if (auto wine = find_on_path("wine"); !wine) return fail(wine.error());
  return {};
}

bool is_windows_program(const fs::path& exe) {
  posix::Fd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char head[2];
  ssize_t n;
  do {
    n = ::pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  SpawnSetup() {
    attr_ok = ::posix_spawnattr_init(&attr) == 0;
    actions_ok = ::posix_spawn_file_actions_init(&actions) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok) ::posix_spawnattr_destroy(&attr);
    if (actions_ok) ::posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

ProcessHandle::ProcessHandle(std::uint32_t pid, posix::Fd handle)
    : pid_(pid), fd_(std::make_shared<const posix::Fd>(std::move(handle))) {}

bool ProcessHandle::running() const {
  if (!fd_) return false;
  pollfd p{fd_->get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

Result<> ProcessHandle::ask_to_close() const {
  if (!running()) return posix::os_fail(ESRCH);  // an ended process, reaped or not
  if (::pidfd_send_signal(fd_->get(), SIGTERM, nullptr, 0) != 0) return posix::os_fail(errno);
  return {};
}

Result<> ProcessHandle::kill() const {
  if (!running()) return posix::os_fail(ESRCH);  // an ended process, reaped or not
  if (::pidfd_send_signal(fd_->get(), SIGKILL, nullptr, 0) != 0) return posix::os_fail(errno);
  return {};
}

int ProcessHandle::wait_fd() const { return fd_ ? fd_->get() : -1; }

namespace {

// start_process, with standard input and output taken from `in` and `out` when they are not -1.
Result<ProcessHandle> spawn(const fs::path& exe, const std::vector<std::string>& args,
                            const fs::path& cwd, int in, int out) {
  std::vector<std::string> argv;
  fs::path program = exe;
  if (is_windows_program(exe)) {
    auto wine = find_on_path("wine");
    if (!wine) return fail(wine.error());
    program = *wine;
    argv.push_back(wine->string());
  }
  argv.push_back(exe.string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.attr_ok || !setup.actions_ok) return posix::os_fail(ENOMEM);
  // The client gets default signal handling and an empty signal mask whatever the launcher set
  // for itself (it ignores SIGPIPE), and no descriptor beyond the three standard streams.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (int e = posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str()); e != 0) {
    return posix::os_fail(e);
  }
  for (const auto& [from, to] : {std::pair{in, 0}, std::pair{out, 1}}) {
    if (from < 0) continue;
    if (int e = posix_spawn_file_actions_adddup2(&setup.actions, from, to); e != 0) {
      return posix::os_fail(e);
    }
  }
  if (int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); e != 0) {
    return posix::os_fail(e);
  }

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, raw.data(), environ);
      e != 0) {
    return posix::os_fail(e);
  }
  // The child stays a zombie until reaped here, so its id cannot have been taken by another
  // process before the pidfd is opened.
  posix::Fd handle(::pidfd_open(pid, 0));
  if (!handle) {
    // A client the launcher cannot hold is not reported as started, so it must not run on.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return posix::os_fail(e);
  }
  posix::Fd for_reaper(::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0));
  if (!for_reaper) {
    // Without the reaper's copy the child would stay a zombie; wait for it on a thread instead.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } else {
    Reaper::instance().watch(std::move(for_reaper));
  }
  return ProcessHandle(static_cast<std::uint32_t>(pid), std::move(handle));
}

}  // namespace

Result<ProcessHandle> start_process(const fs::path& exe, const std::vector<std::string>& args,
                                    const fs::path& cwd) {
  return spawn(exe, args, cwd, -1, -1);
}

Result<PipedProcess> start_piped_process(const fs::path& exe, const std::vector<std::string>& args,
                                         const fs::path& cwd) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return posix::os_fail(errno);
  posix::Fd child_in(to_child[0]), parent_out(to_child[1]);
  if (::pipe2(from_child, O_CLOEXEC) != 0) return posix::os_fail(errno);
  posix::Fd parent_in(from_child[0]), child_out(from_child[1]);
  auto process = spawn(exe, args, cwd, child_in.get(), child_out.get());
  if (!process) return fail(process.error());
  return PipedProcess{std::move(*process), std::move(parent_out), std::move(parent_in)};
}

Result<ProcessHandle> open_process(const ProcessEntry& entry) {
  posix::Fd handle(::pidfd_open(static_cast<pid_t>(entry.pid), 0));
  if (!handle) return posix::os_fail(errno);
  // Read after the pidfd is open: when the start time still matches, the process it names was
  // alive throughout, so the pidfd is bound to that process and no other.
  if (!still_running(entry)) return posix::os_fail(ESRCH);
  return ProcessHandle(entry.pid, std::move(handle));
}

bool still_running(const ProcessEntry& entry) {
  auto stat = procfs::read_stat("/proc/" + std::to_string(entry.pid));
  return stat && stat->start_time == entry.start_time && stat->state != 'Z' && stat->state != 'X';
}

bool wait_until_ended(std::span<const ProcessHandle> processes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    for (const auto& p : processes) {
      if (p.running()) polled.push_back(pollfd{p.wait_fd(), POLLIN, 0});
    }
    if (polled.empty()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // One wake-up per ended process at most; the loop then looks again at those still running.
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace velmor::platform
