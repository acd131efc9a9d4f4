#include "platform/linux/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
// This glibc's <sys/pidfd.h> declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "core/mutex.h"

extern char** environ;

namespace velmor::platform {

namespace {

// Reaps every child that spawn_child made, as soon as it ends, so that none stays a zombie. One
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
      Lock lock(mutex_);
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
        Lock lock(mutex_);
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
  Mutex mutex_;
  std::vector<posix::Fd> added_ VELMOR_GUARDED_BY(mutex_);
};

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

// Default signal handling and an empty signal mask, whatever this process set for itself, and a
// session of the child's own when asked.
void set_signals(posix_spawnattr_t& attr, bool new_session) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
}

Result<> add_working_folder(posix_spawn_file_actions_t& actions, const ChildSpec& spec) {
  if (spec.cwd_fd >= 0) {
    if (int e = posix_spawn_file_actions_addfchdir_np(&actions, spec.cwd_fd); e != 0) {
      return posix::os_fail("posix_spawn_file_actions_addfchdir_np", spec.cwd.native(), e);
    }
  } else if (int e = posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str()); e != 0) {
    return posix::os_fail("posix_spawn_file_actions_addchdir_np", spec.cwd.native(), e);
  }
  return {};
}

// The descriptors the child is given, then /dev/null as its standard input and this process's
// standard error as its standard output where those are not given. Answers the lowest descriptor
// above 2 that is not given: everything from it on is closed in the child.
Result<int> add_given_fds(posix_spawn_file_actions_t& actions, const ChildSpec& spec) {
  int first_closed = 3;
  bool named[3] = {false, false, false};
  for (const auto& [from, to] : spec.fds) {
    if (int e = posix_spawn_file_actions_adddup2(&actions, from, to); e != 0) return posix::os_fail("posix_spawn_file_actions_adddup2", e);
    if (to >= 0 && to <= 2) named[to] = true;
    first_closed = std::max(first_closed, to + 1);
  }
  if (!named[0]) {
    if (int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); e != 0) {
      return posix::os_fail("posix_spawn_file_actions_addopen", "/dev/null", e);
    }
  }
  if (!named[1]) {
    if (int e = posix_spawn_file_actions_adddup2(&actions, 2, 1); e != 0) return posix::os_fail("posix_spawn_file_actions_adddup2", e);
  }
  return first_closed;
}

// The program goes to the first free place, then (unless a script's interpreter must read it) is
// opened again through it as the next one, close-on-exec: the system starts the program from that
// descriptor and closes it as the program starts. Everything below both is taken, so the new open
// lands on the place asked for and keeps its flag. Answers the name to start the program by, and
// moves `first_closed` past the places taken.
Result<std::string> add_program_fd(posix_spawn_file_actions_t& actions, const ChildSpec& spec, int& first_closed) {
  const int held = first_closed;
  if (int e = posix_spawn_file_actions_adddup2(&actions, spec.program_fd, held); e != 0) return posix::os_fail("posix_spawn_file_actions_adddup2", e);
  first_closed = held + 1;
  std::string program = "/proc/self/fd/" + std::to_string(held);
  if (spec.program_is_script) return program;
  if (int e = posix_spawn_file_actions_addclosefrom_np(&actions, first_closed); e != 0) {
    return posix::os_fail("posix_spawn_file_actions_addclosefrom_np", e);
  }
  if (int e = posix_spawn_file_actions_addopen(&actions, first_closed, program.c_str(), O_RDONLY | O_CLOEXEC, 0);
      e != 0) {
    return posix::os_fail("posix_spawn_file_actions_addopen", program, e);
  }
  if (int e = posix_spawn_file_actions_addclose(&actions, held); e != 0) {
    return posix::os_fail("posix_spawn_file_actions_addclose", e);
  }
  program = "/proc/self/fd/" + std::to_string(first_closed);
  first_closed += 1;
  return program;
}

// Every action that shapes the child's descriptors and working folder, in order. Answers the name
// to start the program by.
Result<std::string> add_file_actions(posix_spawn_file_actions_t& actions, const ChildSpec& spec) {
  if (auto r = add_working_folder(actions, spec); !r) return fail(r.error());
  auto first_closed = add_given_fds(actions, spec);
  if (!first_closed) return fail(first_closed.error());
  std::string program = spec.program.native();
  if (spec.program_fd >= 0) {
    auto by_fd = add_program_fd(actions, spec, *first_closed);
    if (!by_fd) return fail(by_fd.error());
    program = std::move(*by_fd);
  }
  if (int e = posix_spawn_file_actions_addclosefrom_np(&actions, *first_closed); e != 0) {
    return posix::os_fail("posix_spawn_file_actions_addclosefrom_np", e);
  }
  return program;
}

// A handle on the child just started, which is also handed to the reaper. The child stays a zombie
// until reaped here, so its id cannot have been taken by another process before the pidfd is
// opened.
Result<ProcessHandle> hold_child(pid_t pid) {
  posix::Fd handle(::pidfd_open(pid, 0));
  if (!handle) {
    // A child the launcher cannot hold is not reported as started, so it must not run on.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return posix::os_fail("pidfd_open", e);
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

Result<ProcessHandle> spawn_child(const ChildSpec& spec) {
  std::vector<std::string> argv = spec.argv;
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.attr_ok || !setup.actions_ok) return posix::os_fail("posix_spawnattr_init", ENOMEM);
  set_signals(setup.attr, spec.new_session);
  auto program = add_file_actions(setup.actions, spec);
  if (!program) return fail(program.error());

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, raw.data(), environ); e != 0) {
    // A program started from its descriptor is named by the path it was found at.
    return posix::os_fail("posix_spawn", spec.program_fd >= 0 && !spec.argv.empty() ? spec.argv[0] : *program, e);
  }
  return hold_child(pid);
}

}  // namespace velmor::platform
