// Helper scripts that finish a relocation or a self-update after the launcher has ended: they put an
// executable in place, start the launcher again and delete themselves. A script runs detached (a
// session of its own, standard streams on /dev/null) and touches no executable before this process
// has ended. Every path reaches it as an argument; no path is ever part of a script's text.
//
// Linux: "/bin/sh" scripts (platform/linux/sh_scripts.h has their texts).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/posix.h"

namespace velmor::platform {

// How often a script tries to put an executable in place, a second apart.
inline constexpr unsigned kCopyAttempts = 40;

inline constexpr std::string_view kRelocateScriptName = "relocate.sh";
inline constexpr std::string_view kApplyUpdateScriptName = "apply-update.sh";

// What a started script waits on: it goes on once this handle is dropped and every process that
// holds it has ended. keep_until_exit() hands it to the end of this process, which is what the
// launcher does before it exits.
class ScriptWait {
 public:
  ScriptWait() = default;
  explicit ScriptWait(posix::Fd fd) : fd_(std::move(fd)) {}
  void keep_until_exit() { (void)fd_.release(); }
  // The descriptor that holds the script back (close-on-exec), for a test that passes it on.
  int fd() const { return fd_.get(); }

 private:
  posix::Fd fd_;
};

struct RelocateScript {
  std::filesystem::path exe;     // the running executable
  std::filesystem::path target;  // its copy, already in place; its folder becomes the working folder
  std::filesystem::path record;  // the relocation record of the copied data, or empty
  // Descriptors of the move's locks (at most two), which the script holds until the move has
  // ended, the started launcher never.
  std::vector<int> held = {};
};

// The variable that the relocation script sets for an old launcher it starts again: the path of
// the copy that was not found as it was left. That launcher says on the error stream that the move
// did not happen, and drops the variable.
inline constexpr std::string_view kMoveUndoneVariable = "VELMOR_MOVE_UNDONE";

// Writes kRelocateScriptName into the target's folder and starts it. The launcher has put its copy
// at target before (tree_move.h: place_copy). Once this process has ended, the script compares exe
// with target: when they hold the same bytes it deletes exe and starts target in target's folder,
// whose start-up then removes the old data (the record). Otherwise (target went or changed) exe and
// its data stay as they are, the record goes, and exe is started again in its own folder with
// kMoveUndoneVariable set. The move has then ended: the script lets go of the held locks, and only
// then starts that launcher. The script deletes itself before it starts one; a kill at any moment
// leaves at most the script, which the next start deletes. Errors: the system's message of the
// write or of the start.
Result<ScriptWait> start_relocate_script(const RelocateScript& script);

// A new executable put beside the one it replaces, as "<exe name>.part.<digits>" (a name that
// remove_part_files clears after a kill), held open so that the caller checks the very file that was
// written.
struct StagedExecutable {
  std::filesystem::path path;
  posix::Fd fd;
};

// Copies the open regular file `from` (from its start; `shown` names it in errors) to a fresh
// sibling of `exe` (O_EXCL), with exe's permission bits and executable by its owner, written whole and
// flushed, and exe's folder flushed. On failure nothing is left beside exe; the error names the
// system call and its path.
Result<StagedExecutable> stage_executable(int from, const std::filesystem::path& shown,
                                          const std::filesystem::path& exe);

struct ApplyUpdateScript {
  std::filesystem::path update;  // the verified new executable, staged beside exe (stage_executable)
  std::filesystem::path exe;     // the running executable, to be replaced
  unsigned attempts = kCopyAttempts;
};

// Writes kApplyUpdateScriptName beside `update` and starts it. Once this process has ended, the
// script renames update onto exe (one rename, so exe is never half-written), up to `attempts` times
// a second apart while update is there; then deletes update (if it is still there) and itself and
// starts exe (new, or old when no rename succeeded) in exe's folder. It reads no other file.
Result<ScriptWait> start_apply_update_script(const ApplyUpdateScript& script);

// Deletes the copies "<exe_name>.part.<digits>" that a killed script or update left in `dir` while
// it put the executable named `exe_name` in place (files and links; folders and look-alike names stay). The
// folder is opened once, never through a link, and each delete is made relative to it.
void remove_part_files(const std::filesystem::path& dir, const std::filesystem::path& exe_name);

}  // namespace velmor::platform
