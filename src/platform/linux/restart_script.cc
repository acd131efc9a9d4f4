/*
 * Leaves work that must wait for this process to end to a detached "/bin/sh", and prepares the
 * executable that such a script puts in place. A start function writes a fixed script text to
 * disk, then start_detached_sh runs it with the paths as positional arguments and the read end of
 * a pipe as descriptor 3. The returned ScriptWait owns the write end, so the script goes on once
 * that end is closed. Staging comes before the update script: stage_executable writes a numbered
 * sibling of the executable, and remove_part_files clears siblings that were left behind.
 */
#include "platform/linux/sh_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/encoding.h"
#include "core/file_seam.h"
#include "core/fileio.h"
#include "platform/linux/child_process.h"
#include "platform/tree_move.h"

namespace velmor::platform {
namespace sh {

namespace fs = std::filesystem;

// The order of steps matters: the wait comes first, the comparison decides before either
// executable is deleted, and the locks are released before the launcher starts, so the launcher
// does not inherit them. cmp also fails when one of the files is missing, so a vanished new
// executable leads to the else branch. The variable is unset on success because one inherited from
// an earlier move would otherwise reach the new launcher.
const std::string_view kRelocateText = R"sh(# Finishes moving the launcher once the old launcher has ended (descriptor 3 reads end-of-file
# then). Arguments: the old executable, its folder, the new executable (put in place by the
# launcher before it ended), its folder, the relocation record (empty when no data was copied).
old=$1 old_dir=$2 new=$3 new_dir=$4 record=$5
while read -r _; do :; done <&3
exec 3<&-
# The shell reads on from its open file: the script goes before the launcher starts, so that it
# never takes a script of the same name that the started launcher writes.
rm -f -- "$0"
if cmp -s -- "$old" "$new"; then
  # The new executable holds the old one's bytes: only now may the old one go. The new launcher
  # removes the old data at its start, as the record says.
  rm -f -- "$old"
  start=$new start_dir=$new_dir
  unset VELMOR_MOVE_UNDONE
else
  # The new executable went or changed since the launcher put it there: the old launcher stays
  # and starts again with its data untouched in the old place, and says why; the copy in the new
  # folder is no longer the launcher's data.
  if [ -n "$record" ]; then rm -f -- "$record"; fi
  start=$old start_dir=$old_dir
  VELMOR_MOVE_UNDONE=$new
  export VELMOR_MOVE_UNDONE
fi
# The move has ended: launchers that wait for it (descriptors 4 and 5 hold its locks) go on.
exec 4<&- 5<&-
(cd "$start_dir" && exec "$start") </dev/null >/dev/null 2>&1 &
)sh";

// With 3 attempts that all fail there are two pauses of one second, since none follows the last
// try. The loop also ends when the staged file is gone. In each case the launcher's path is
// started, whichever executable it then holds. -T keeps mv from moving the file into a folder that
// has the target's name.
const std::string_view kApplyUpdateText = R"sh(# Puts the new launcher, which the launcher staged beside its executable, in place of the running
# one once that has ended (descriptor 3 reads end-of-file then) and starts the launcher again.
# Arguments: the staged executable, the launcher's executable, its folder, the number of attempts.
staged=$1 exe=$2 dir=$3 attempts=$4
while read -r _; do :; done <&3
exec 3<&-
i=0
while [ "$i" -lt "$attempts" ] && [ -e "$staged" ]; do
  i=$((i + 1))
  # One rename: the executable is the old one or the new one, never part of either.
  if mv -f -T -- "$staged" "$exe"; then break; fi
  if [ "$i" -lt "$attempts" ]; then sleep 1; fi
done
# Both files go before the launcher starts, so that neither is taken from a next update.
rm -f -- "$staged" "$0"
(cd "$dir" && exec "$exe") </dev/null >/dev/null 2>&1 &
)sh";

namespace {

// A bare file name has an empty parent, and the scripts need a folder they can cd into: "launcher"
// gives "." and "/opt/app/launcher" gives "/opt/app".
std::string folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

// A copy of `fd` numbered 10 or above, so that placing descriptors 0 to 5 in the child never
// overwrites another one that is still needed.
Result<posix::Fd> high(int fd) {
  // The kernel picks the lowest free number from 10 up. The copy is close-on-exec, so it does not
  // stay open in the shell under its high number.
  posix::Fd out(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
  if (!out) return posix::os_fail("fcntl", errno);
  return out;
}

}  // namespace

// The order is that of $1 to $5 in kRelocateText. An empty record is still passed, as an empty
// fifth argument, which the script tests with -n.
std::vector<std::string> relocate_args(const RelocateScript& s) {
  return {s.exe.native(), folder_of(s.exe), s.target.native(), folder_of(s.target), s.record.native()};
}

// The order is that of $1 to $4 in kApplyUpdateText; the attempts go as decimal text because the
// script compares them with -lt.
std::vector<std::string> apply_update_args(const ApplyUpdateScript& s) {
  return {s.update.native(), s.exe.native(), folder_of(s.exe), std::to_string(s.attempts)};
}

Result<ScriptWait> start_detached_sh(const fs::path& script, const std::vector<std::string>& args,
                                     const fs::path& cwd, const std::vector<int>& held) {
  // Held descriptors land on 4 and 5, the two that the relocation script closes before it starts
  // the launcher. A third would land on 6, which neither script closes.
  constexpr std::size_t kMaxHeld = 2;
  if (held.size() > kMaxHeld) return posix::os_fail("start_detached_sh", EINVAL);
  int wait_fds[2];
  // Both ends are close-on-exec from the start. A write end that leaked into the shell would keep
  // descriptor 3 from reaching end-of-file, and the script would wait for itself.
  if (::pipe2(wait_fds, O_CLOEXEC) != 0) return posix::os_fail("pipe2", errno);
  posix::Fd wait_read(wait_fds[0]), wait_write(wait_fds[1]);
  posix::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return posix::os_fail("open", "/dev/null", errno);
  // The child's copies, all numbered above the places they go to.
  std::vector<posix::Fd> copies;
  // The script's path follows the shell's name, so inside the script it is $0, the file the script
  // deletes, and `args` start at $1.
  ChildSpec child{"/bin/sh", {"/bin/sh", script.native()}, cwd, {}, true};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  auto give = [&](int fd, int to) -> Result<> {
    auto copy = high(fd);
    if (!copy) return std::unexpected(copy.error());
    // Only the number is recorded here, so the owner in `copies` has to stay alive until
    // spawn_child has returned.
    child.fds.emplace_back(copy->get(), to);
    copies.push_back(std::move(*copy));
    return {};
  };
  for (int to : {0, 1, 2})
    if (auto r = give(null_fd.get(), to); !r) return std::unexpected(r.error());
  if (auto r = give(wait_read.get(), 3); !r) return std::unexpected(r.error());
  // held[0] becomes descriptor 4 and held[1] becomes descriptor 5.
  for (std::size_t i = 0; i < held.size(); ++i)
    if (auto r = give(held[i], 4 + static_cast<int>(i)); !r) return std::unexpected(r.error());
  // Nothing here waits for the script: it outlives this process, and is reaped here only if it
  // ends first.
  auto started = spawn_child(child);
  if (!started) return std::unexpected(started.error());
  // Only this process keeps the write end; the child's copies go with it.
  return ScriptWait(std::move(wait_write));
}

}  // namespace sh

namespace fs = std::filesystem;

namespace {

// The text is completely in place before the shell opens it, and the script's own folder becomes
// its working folder.
Result<ScriptWait> write_and_start(const std::filesystem::path& script, std::string_view text,
                                   const std::vector<std::string>& args, const std::vector<int>& held = {}) {
  if (auto w = fileio::write_file_atomic(script, text); !w) return std::unexpected(w.error());
  return sh::start_detached_sh(script, args, script.parent_path(), held);
}

}  // namespace

// The script goes into the new executable's folder. The caller must keep the returned ScriptWait
// until it exits: giving it up earlier ends the script's wait while the old launcher still runs.
Result<ScriptWait> start_relocate_script(const RelocateScript& script) {
  return write_and_start(script.target.parent_path() / kRelocateScriptName, sh::kRelocateText,
                         sh::relocate_args(script), script.held);
}

// The script is put beside the staged executable. No locks are handed over, so descriptors 4 and 5
// are not set up.
Result<ScriptWait> start_apply_update_script(const ApplyUpdateScript& script) {
  return write_and_start(script.update.parent_path() / kApplyUpdateScriptName, sh::kApplyUpdateText,
                         sh::apply_update_args(script));
}

namespace {

// "<exe>.part.<random digits>": unique beside exe, and of the form remove_part_files clears.
Result<fs::path> part_sibling(const fs::path& exe) {
  auto bytes = encoding::random_bytes(8);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t n = 0;
  // The cast stops a negative char from being sign-extended over the bytes already gathered: 0x01
  // then 0xFF gives 0x1FF, which is 511.
  for (const char c : *bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return fs::path(exe.native() + ".part." + std::to_string(n));
}

}  // namespace

// Copies the open file `from` to a new sibling of `exe`; `shown` serves only for error messages.
// On success the caller receives both the path and the open descriptor of the copy.
Result<StagedExecutable> stage_executable(int from, const fs::path& shown, const fs::path& exe) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return posix::os_fail("fstat", shown.native(), errno);
  if (!S_ISREG(st.st_mode)) return posix::os_fail("open", shown.native(), EINVAL);
  struct stat exe_st {};
  if (file_seam::unless_refused("stat", exe.native(), [&] { return ::stat(exe.c_str(), &exe_st); }) != 0)
    return posix::os_fail("stat", exe.native(), errno);

  auto part = part_sibling(exe);
  if (!part) return std::unexpected(part.error());
  // The permission bits alone: a set-user-ID or set-group-ID bit never passes to a downloaded file.
  // The copy stays open, read and write: the same descriptor serves the copy's check.
  if (::lseek(from, 0, SEEK_SET) != 0) return posix::os_fail("lseek", shown.native(), errno);
  // The mode comes from the installed executable, not from the source, and the owner can read and
  // run the copy in any case: 0644 becomes 0744.
  auto out = write_new_copy(from, (exe_st.st_mode & 0777) | S_IRUSR | S_IXUSR, *part, shown);
  // write_new_copy leaves its partial file behind on failure, so it is removed here.
  if (!out) {
    ::unlink(part->c_str());
    return std::unexpected(out.error());
  }
  // The bytes are already synced; this makes the new name in the folder durable too.
  fileio::sync_dir(exe.parent_path());
  return StagedExecutable{std::move(*part), std::move(*out)};
}

void remove_part_files(const std::filesystem::path& dir, const std::filesystem::path& exe_name) {
  const std::string prefix = exe_name.native() + ".part.";
  // The folder is opened once, never through a link, and every delete is relative to it.
  posix::Fd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return;
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it gets and closedir closes it. The listing uses a copy so
  // that `held` stays open for the deletes below.
  const int copy = ::fcntl(held.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return;
  }
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    // For an executable "app", "app.part.17" is taken, while "app.part." has no digits and
    // "app.part.17b" fails the digit test below.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    struct stat st {};
    // Links are not followed, so a link with a matching name is removed itself, and a folder with
    // such a name stays.
    if (::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      ::unlinkat(held.get(), name.c_str(), 0);
  }
}

}  // namespace velmor::platform
