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

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/error_keys.h"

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

namespace {

bool own_or_root(uid_t uid) { return uid == ::geteuid() || uid == 0; }

bool starts_with(const posix::Fd& fd, std::string_view mark) {
  char head[2];
  ssize_t n;
  do {
    n = ::pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && std::string_view(head, 2) == mark;
}

// Pushes the names of `names` so that the first is taken next.
void push_names(std::vector<std::string>& pending, std::string_view names) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= names.size()) {
    std::size_t end = names.find('/', start);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view part = names.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

std::unexpected<Error> foreign(const std::string& at, std::string_view what, uid_t uid) {
  return fail(keyed(err::exe_foreign, at, std::to_string(uid)), Error(std::string(what) + std::to_string(uid)));
}

bool not_there(int e) { return e == ENOENT || e == ENOTDIR; }

bool others_may_write(const struct stat& folder, bool sticky_counts) {
  if (!sticky_counts && (folder.st_mode & S_ISVTX) != 0) return false;
  return !own_or_root(folder.st_uid) || (folder.st_mode & S_IWOTH) != 0 ||
         ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != ::getegid() && folder.st_gid != 0);
}

}  // namespace

bool others_may_write(const fs::path& dir, bool sticky_counts) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return others_may_write(st, sticky_counts);
}

namespace {

// One walk from "/" down to a program, a name at a time, each folder held open by its descriptor.
struct ProgramWalk {
  // The names still to walk, the next one last: those of `top`, an empty mark for "here the
  // folder is reached", then those of `below`. A link's target takes the place of the link.
  std::vector<std::string> pending;
  // The folders open so far, the one reached last at the back, each with the path that reached it
  // (no link in it, so ".." is its lexical parent).
  std::vector<posix::Fd> folders;
  std::vector<std::string> shown{"/"};
  bool checked = false;  // from `top` on
  bool top_shared = false;
  bool swappable = false;
  int links = 0;

  int at_fd() const { return folders.back().get(); }
  std::string path_of(const std::string& name) const {
    return shown.back() == "/" ? "/" + name : shown.back() + "/" + name;
  }
};

// Whether the walk goes on or the name it looked for is not there.
enum class Step { on, absent };

Result<ProgramWalk> start_walk(const fs::path& top, const fs::path& below) {
  ProgramWalk walk;
  push_names(walk.pending, below.native());
  walk.pending.emplace_back();
  push_names(walk.pending, top.native());
  walk.folders.emplace_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!walk.folders.back()) return posix::os_fail("open", "/", errno);
  return walk;
}

// The folder reached is `top`: it must be the player's or root's, and every folder from here on.
Result<> reach_top(ProgramWalk& walk) {
  walk.checked = true;
  struct stat st{};
  if (::fstat(walk.at_fd(), &st) != 0) return posix::os_fail("fstat", walk.shown.back(), errno);
  if (!own_or_root(st.st_uid)) return foreign(walk.shown.back(), "owned by user ", st.st_uid);
  walk.top_shared = others_may_write(st, true);
  return {};
}

void go_up(ProgramWalk& walk) {
  if (walk.folders.size() > 1) {
    walk.folders.pop_back();
    walk.shown.pop_back();
  }
}

// What stands at `name` in the folder reached, its own link not followed, into `st`; and whether
// others may swap the folder's entries.
Result<Step> look_at(ProgramWalk& walk, const std::string& name, const std::string& at, struct stat& st) {
  if (::fstat(walk.at_fd(), &st) != 0) return posix::os_fail("fstat", walk.shown.back(), errno);
  walk.swappable = walk.swappable || others_may_write(st, false);
  if (::fstatat(walk.at_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (not_there(errno)) return Step::absent;
    return posix::os_fail("fstatat", at, errno);
  }
  return Step::on;
}

// The link's target takes its place among the names still to walk; an absolute one starts again
// from "/".
Result<> follow_link(ProgramWalk& walk, const std::string& name, const std::string& at, const struct stat& st) {
  // Another user's link could lead anywhere they like, above the folder as below it.
  if (!own_or_root(st.st_uid)) return foreign(at, "a link of user ", st.st_uid);
  if (++walk.links > 40) return posix::os_fail("readlinkat", at, ELOOP);
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(walk.at_fd(), name.c_str(), target, sizeof target);
  if (n < 0) return posix::os_fail("readlinkat", at, errno);
  if (static_cast<std::size_t>(n) == sizeof target) return posix::os_fail("readlinkat", at, ENAMETOOLONG);
  const std::string_view to(target, static_cast<std::size_t>(n));
  if (to.starts_with('/')) {
    walk.folders.resize(1);
    walk.shown.resize(1);
  }
  push_names(walk.pending, to);
  return {};
}

Result<Step> enter_folder(ProgramWalk& walk, const std::string& name, const std::string& at, struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Step::absent;
  posix::Fd next(::openat(walk.at_fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next) {
    if (not_there(errno)) return Step::absent;
    return posix::os_fail("openat", at, errno);
  }
  if (walk.checked) {
    // The open folder's owner, whatever took the name's place since the look above.
    if (::fstat(next.get(), &st) != 0) return posix::os_fail("fstat", at, errno);
    if (!own_or_root(st.st_uid)) return foreign(at, "owned by user ", st.st_uid);
  }
  walk.folders.push_back(std::move(next));
  walk.shown.push_back(at);
  return Step::on;
}

// The last name of the walk: a regular file of the player's or root's, held open with its folder.
Result<std::optional<HeldProgram>> hold_program(ProgramWalk& walk, fs::path path, std::string name,
                                                const std::string& at, struct stat& st) {
  using Found = std::optional<HeldProgram>;
  if (!S_ISREG(st.st_mode)) return Found();
  // Not blocking, so that a FIFO put in its place meanwhile cannot hold the open.
  posix::Fd file(::openat(walk.at_fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (not_there(errno)) return Found();
    return posix::os_fail("openat", at, errno);
  }
  if (::fstat(file.get(), &st) != 0) return posix::os_fail("fstat", at, errno);
  if (!S_ISREG(st.st_mode)) return Found();
  if (!own_or_root(st.st_uid)) return foreign(at, "owned by user ", st.st_uid);
  struct stat folder{};
  if (::fstat(walk.at_fd(), &folder) != 0) return posix::os_fail("fstat", walk.shown.back(), errno);
  HeldProgram held;
  held.path = std::move(path);
  held.windows = starts_with(file, "MZ");
  held.script = starts_with(file, "#!");
  held.shared_folder = others_may_write(folder, true);
  held.top_shared = walk.top_shared;
  held.swappable = walk.swappable;
  held.folder = std::move(walk.folders.back());
  held.name = std::move(name);
  held.file = std::move(file);
  return Found(std::move(held));
}

}  // namespace

Result<std::optional<HeldProgram>> open_own_program(const fs::path& top, const fs::path& below) {
  using Found = std::optional<HeldProgram>;
  if (below.empty() || below.is_absolute() || !top.is_absolute()) {
    return fail("a program is looked up by its name below an absolute folder");
  }
  auto walk = start_walk(top, below);
  if (!walk) return fail(walk.error());
  while (!walk->pending.empty()) {
    std::string name = std::move(walk->pending.back());
    walk->pending.pop_back();
    if (name.empty()) {
      if (auto r = reach_top(*walk); !r) return fail(r.error());
      continue;
    }
    if (name == "..") {
      go_up(*walk);
      continue;
    }
    const std::string at = walk->path_of(name);
    struct stat st{};
    auto step = look_at(*walk, name, at, st);
    if (!step) return fail(step.error());
    if (*step == Step::absent) return Found();
    if (S_ISLNK(st.st_mode)) {
      if (auto r = follow_link(*walk, name, at, st); !r) return fail(r.error());
      continue;
    }
    if (walk->pending.empty()) return hold_program(*walk, top / below, std::move(name), at, st);
    step = enter_folder(*walk, name, at, st);
    if (!step) return fail(step.error());
    if (*step == Step::absent) return Found();
  }
  return Found();  // `below` named no file
}

Result<> check_startable(const HeldProgram& program) {
  if (!program.windows) return {};
  if (auto wine = find_on_path("wine"); !wine) return fail(wine.error());
  return {};
}

Result<ProcessHandle> start_program(const HeldProgram& program, const std::vector<std::string>& args) {
  // Copies above the standard streams and the child's 3, so that no mapping of the start lands
  // on a descriptor another one still needs.
  posix::Fd folder(::fcntl(program.folder.get(), F_DUPFD_CLOEXEC, 10));
  if (!folder) return posix::os_fail("fcntl(F_DUPFD_CLOEXEC)", errno);
  ChildSpec child;
  child.cwd = program.path.parent_path();
  child.cwd_fd = folder.get();
  posix::Fd file;
  if (program.windows) {
    auto wine = find_on_path("wine");
    if (!wine) return fail(wine.error());
    child.program = *wine;
    child.argv.push_back(wine->string());
    if (program.swappable) {
      // Another user could put a file of theirs at the path before wine opens it.
      child.fds.emplace_back(folder.get(), 3);
      child.argv.push_back("/proc/self/fd/3/" + program.name);
    } else {
      child.argv.push_back(program.path.string());
    }
  } else {
    file = posix::Fd(::fcntl(program.file.get(), F_DUPFD_CLOEXEC, 10));
    if (!file) return posix::os_fail("fcntl(F_DUPFD_CLOEXEC)", errno);
    child.program = program.path;
    child.program_fd = file.get();
    child.program_is_script = program.script;
    child.argv.push_back(program.path.string());
  }
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  return spawn_child(child);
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

Result<PipedProcess> start_piped_process_in(const posix::Fd& folder, const fs::path& folder_path,
                                            const std::string& name, const std::vector<std::string>& args,
                                            const fs::path& cwd) {
  // A copy above the standard streams and the child's 3, so that no mapping of the start lands
  // on a descriptor another one still needs.
  posix::Fd held(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 10));
  if (!held) return posix::os_fail("fcntl(F_DUPFD_CLOEXEC)", errno);
  const posix::Fd file(::openat(held.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const bool windows = starts_with_mz(file);
  // By its path when that is as good as the descriptor, so that nothing started holds the folder.
  if (file && folder_path.is_absolute()) {
    auto by_path = open_own_program(folder_path, name);
    struct stat a{}, b{};
    if (by_path && *by_path && !(*by_path)->swappable && ::fstat(file.get(), &a) == 0 &&
        ::fstat((*by_path)->file.get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      return spawn_piped(folder_path / name, args, cwd, windows, -1);
    }
  }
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
