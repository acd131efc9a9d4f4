// The Linux helper scripts: fixed "/bin/sh" texts that take every path as a positional argument,
// and the detached start. File descriptor 3 of a script is the read end of a pipe whose only write
// end is the launcher's ScriptWait, so it reads end-of-file exactly when the launcher has ended.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/restart_script.h"

namespace velmor::platform::sh {

// Arguments: old executable, its folder, new executable, its folder, the relocation record (empty
// when no data was copied). Descriptors 4 and 5: the move's locks, when held.
extern const std::string_view kRelocateText;
// Arguments: the staged new executable (beside the launcher's), the launcher's executable, its folder,
// attempts.
extern const std::string_view kApplyUpdateText;

std::vector<std::string> relocate_args(const RelocateScript& script);
std::vector<std::string> apply_update_args(const ApplyUpdateScript& script);

// Runs "/bin/sh <script> <args...>" in a new session (spawn_child; nothing waits for it), with
// `cwd` as its working folder, standard streams on /dev/null, default signal handling, descriptor 3
// as described above, `held` (at most two) as descriptors 4 and 5, and no other inherited
// descriptor. Answers once the shell has been executed, or the system's message of the step that
// failed.
Result<ScriptWait> start_detached_sh(const std::filesystem::path& script,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& cwd, const std::vector<int>& held = {});

}  // namespace velmor::platform::sh
