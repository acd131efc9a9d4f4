// Process handles on pidfds, and the start of game clients (through wine for a Windows program).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
// This glibc's <sys/pidfd.h> declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/linux/child_process.h"
#include "platform/linux/procfs.h"
#include "platform/process_control.h"

namespace velmor::platform {

namespace fs = std::filesystem;

const char* const kNoWineText =
    "this is a Windows program, and no wine was found on PATH to start it";

namespace {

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

namespace {

bool starts_with_mz(const posix::Fd& fd) {
  if (!fd) return false;
  char head[2];
  ssize_t n;
  do {
    n = ::pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace

bool is_windows_program(const fs::path& exe) {
  return starts_with_mz(posix::Fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC)));
}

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
  if (!running()) return posix::os_fail("pidfd_send_signal", ESRCH);  // an ended process, reaped or not
  if (::pidfd_send_signal(fd_->get(), SIGTERM, nullptr, 0) != 0) return posix::os_fail("pidfd_send_signal", errno);
  return {};
}

Result<> ProcessHandle::kill() const {
  if (!running()) return posix::os_fail("pidfd_send_signal", ESRCH);  // an ended process, reaped or not
  if (::pidfd_send_signal(fd_->get(), SIGKILL, nullptr, 0) != 0) return posix::os_fail("pidfd_send_signal", errno);
  return {};
}

int ProcessHandle::wait_fd() const { return fd_ ? fd_->get() : -1; }

namespace {

// start_process, with standard input and output taken from `in` and `out` when they are not -1,
// and the descriptor `folder` as the child's descriptor 3 when it is not -1.
Result<ProcessHandle> spawn(const fs::path& exe, const std::vector<std::string>& args,
                            const fs::path& cwd, int in, int out, bool windows, int folder = -1) {
  ChildSpec child;
  child.program = exe;
  if (windows) {
    auto wine = find_on_path("wine");
    if (!wine) return fail(wine.error());
    child.program = *wine;
    child.argv.push_back(wine->string());
  }
  child.argv.push_back(exe.string());
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.cwd = cwd;
  // No descriptor beyond the three standard streams.
  for (const auto& [from, to] : {std::pair{in, 0}, std::pair{out, 1}, std::pair{folder, 3}})
    if (from >= 0) child.fds.emplace_back(from, to);
  return spawn_child(child);
}

// Two pipes for the child's standard input and output, and the start.
Result<PipedProcess> spawn_piped(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                                 bool windows, int folder) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return posix::os_fail("pipe2", errno);
  posix::Fd child_in(to_child[0]), parent_out(to_child[1]);
  if (::pipe2(from_child, O_CLOEXEC) != 0) return posix::os_fail("pipe2", errno);
  posix::Fd parent_in(from_child[0]), child_out(from_child[1]);
  auto process = spawn(exe, args, cwd, child_in.get(), child_out.get(), windows, folder);
  if (!process) return fail(process.error());
  return PipedProcess{std::move(*process), std::move(parent_out), std::move(parent_in)};
}

}  // namespace

Result<ProcessHandle> start_process(const fs::path& exe, const std::vector<std::string>& args,
                                    const fs::path& cwd) {
  return spawn(exe, args, cwd, -1, -1, is_windows_program(exe));
}

Result<PipedProcess> start_piped_process_in(const posix::Fd& folder, const std::string& name,
                                            const std::vector<std::string>& args, const fs::path& cwd) {
  // A copy above the standard streams and the child's 3, so that no mapping of the start lands
  // on a descriptor another one still needs.
  posix::Fd held(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 10));
  if (!held) return posix::os_fail("fcntl(F_DUPFD_CLOEXEC)", errno);
  const bool windows =
      starts_with_mz(posix::Fd(::openat(held.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
  return spawn_piped(fs::path("/proc/self/fd/3") / name, args, cwd, windows, held.get());
}

Result<ProcessHandle> open_process(const ProcessEntry& entry) {
  posix::Fd handle(::pidfd_open(static_cast<pid_t>(entry.pid), 0));
  if (!handle) return posix::os_fail("pidfd_open", errno);
  // Read after the pidfd is open: when the start time still matches, the process it names was
  // alive throughout, so the pidfd is bound to that process and no other.
  if (!still_running(entry)) return posix::os_fail("pidfd_open", ESRCH);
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
