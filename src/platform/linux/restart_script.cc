#include "platform/linux/restart_script.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/fileio.h"

extern char** environ;

namespace velmor::platform {
namespace sh {

namespace fs = std::filesystem;

const std::string_view kRelocateText = R"sh(# Finishes moving the launcher once the old launcher has ended (descriptor 3 reads end-of-file
# then). Arguments: the old executable, its folder, the new executable, its folder, the number of
# copy attempts, the relocation record (empty when no data was copied).
old=$1 old_dir=$2 new=$3 new_dir=$4 attempts=$5 record=$6
while read -r _; do :; done <&3
exec 3<&-
part="$new.part.$$"
copied=
i=0
while [ "$i" -lt "$attempts" ]; do
  i=$((i + 1))
  if cp -- "$old" "$part" && cmp -s -- "$old" "$part" && sync -- "$part" &&
      mv -f -T -- "$part" "$new"; then
    copied=yes
    break
  fi
  rm -f -- "$part"
  if [ "$i" -lt "$attempts" ]; then sleep 1; fi
done
# The shell reads on from its open file: the script goes before the launcher starts, so that it
# never takes a script of the same name that the started launcher writes.
rm -f -- "$0"
if [ -n "$copied" ]; then
  # The new executable is complete: only now may the old one go. The new launcher removes the
  # old data at its start, as the record says.
  sync -- "$new_dir" 2>/dev/null
  rm -f -- "$old"
  (cd "$new_dir" && exec "$new") </dev/null >/dev/null 2>&1 &
else
  # The old launcher stays and starts again with its data untouched in the old place; the copy
  # in the new folder is no longer the launcher's data.
  if [ -n "$record" ]; then rm -f -- "$record"; fi
  (cd "$old_dir" && exec "$old") </dev/null >/dev/null 2>&1 &
fi
)sh";

const std::string_view kApplyUpdateText = R"sh(# Puts a downloaded launcher in place of the running one once that has ended (descriptor 3 reads
# end-of-file then) and starts the launcher again. Arguments: the downloaded executable, the
# launcher's executable, its folder, the number of copy attempts.
update=$1 exe=$2 dir=$3 attempts=$4
while read -r _; do :; done <&3
exec 3<&-
part="$exe.part.$$"
install_copy() {
  cp -- "$update" "$part" || return 1
  chmod --reference="$exe" -- "$part" 2>/dev/null || chmod 755 -- "$part" || return 1
  chmod u+x -- "$part" && cmp -s -- "$update" "$part" && sync -- "$part" &&
      mv -f -T -- "$part" "$exe"
}
i=0
while [ "$i" -lt "$attempts" ]; do
  i=$((i + 1))
  if install_copy; then break; fi
  rm -f -- "$part"
  if [ "$i" -lt "$attempts" ]; then sleep 1; fi
done
# Both files go before the launcher starts, so that neither is taken from a next update.
rm -f -- "$update" "$0"
(cd "$dir" && exec "$exe") </dev/null >/dev/null 2>&1 &
)sh";

namespace {

std::string folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

// A copy of `fd` numbered 10 or above, so that placing descriptors 0 to 3 in the child never
// overwrites another one that is still needed.
Result<posix::Fd> high(posix::Fd fd) {
  posix::Fd out(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
  if (!out) return posix::os_fail(errno);
  return out;
}

[[noreturn]] void child_fail(int report_fd) {
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> relocate_args(const RelocateScript& s) {
  return {s.exe.native(),    folder_of(s.exe), s.target.native(), folder_of(s.target),
          std::to_string(s.attempts), s.record.native()};
}

std::vector<std::string> apply_update_args(const ApplyUpdateScript& s) {
  return {s.update.native(), s.exe.native(), folder_of(s.exe), std::to_string(s.attempts)};
}

Result<ScriptWait> start_detached_sh(const fs::path& script, const std::vector<std::string>& args,
                                     const fs::path& cwd) {
  int wait_fds[2], report_fds[2];
  if (::pipe2(wait_fds, O_CLOEXEC) != 0) return posix::os_fail(errno);
  posix::Fd wait_read(wait_fds[0]), wait_write(wait_fds[1]);
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return posix::os_fail(errno);
  posix::Fd report_read(report_fds[0]), report_write(report_fds[1]);
  posix::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return posix::os_fail(errno);
  auto child_wait = high(std::move(wait_read));
  auto child_report = high(std::move(report_write));
  auto child_null = high(std::move(null_fd));
  if (!child_wait) return std::unexpected(child_wait.error());
  if (!child_report) return std::unexpected(child_report.error());
  if (!child_null) return std::unexpected(child_null.error());

  // Everything the children use is made before fork: after it only async-signal-safe calls run.
  std::string shell = "/bin/sh", script_text = script.native(), cwd_text = cwd.native();
  std::vector<char*> argv{shell.data(), script_text.data()};
  std::vector<std::string> arg_copies = args;
  for (std::string& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int in_wait = child_wait->get(), in_report = child_report->get(), in_null = child_null->get();

  const pid_t middle = ::fork();
  if (middle < 0) return posix::os_fail(errno);
  if (middle == 0) {
    if (::setsid() < 0) child_fail(in_report);
    const pid_t script_pid = ::fork();
    if (script_pid < 0) child_fail(in_report);
    if (script_pid > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::chdir(cwd_text.c_str()) != 0) child_fail(in_report);
    if (::dup2(in_null, 0) < 0 || ::dup2(in_null, 1) < 0 || ::dup2(in_null, 2) < 0 ||
        ::dup2(in_wait, 3) < 0)
      child_fail(in_report);
    // Descriptors the launcher opened without close-on-exec stay out of the script and of the
    // launcher it starts (the report pipe closes at exec as well).
    ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    child_fail(in_report);
  }

  // Only this process keeps the write end; the children's copies go with them.
  child_wait->reset();
  child_null->reset();
  child_report->reset();
  // The report pipe decides: it ends empty once the shell has been executed, or carries the errno
  // of the step that failed. (The middle child's status may have been reaped by someone else.)
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return posix::os_fail(errno);
  if (n == static_cast<ssize_t>(sizeof err)) return posix::os_fail(err);
  return ScriptWait(std::move(wait_write));
}

}  // namespace sh

namespace {

Result<ScriptWait> write_and_start(const std::filesystem::path& script, std::string_view text,
                                   const std::vector<std::string>& args) {
  if (auto w = fileio::write_file_atomic(script, text); !w) return std::unexpected(w.error());
  return sh::start_detached_sh(script, args, script.parent_path());
}

}  // namespace

Result<ScriptWait> start_relocate_script(const RelocateScript& script) {
  return write_and_start(script.target.parent_path() / kRelocateScriptName, sh::kRelocateText,
                         sh::relocate_args(script));
}

Result<ScriptWait> start_apply_update_script(const ApplyUpdateScript& script) {
  return write_and_start(script.update.parent_path() / kApplyUpdateScriptName, sh::kApplyUpdateText,
                         sh::apply_update_args(script));
}

}  // namespace velmor::platform
