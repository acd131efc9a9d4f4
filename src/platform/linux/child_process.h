// The one way the launcher starts another program (a game client, wine, a helper script):
// posix_spawn with the child's descriptors named one by one, default signal handling and an empty
// signal mask, and a pidfd handle on the child, which is reaped as soon as it ends. No child reads
// the launcher's standard input (which may carry the headless shell's commands) or writes into its
// standard output: a standard stream not named is /dev/null for input, the launcher's standard
// error for output.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/process_control.h"

namespace velmor::platform {

struct ChildSpec {
  std::filesystem::path program;  // started as it is named (no PATH search)
  std::vector<std::string> argv;  // argv[0] first
  std::filesystem::path cwd;      // the child's working folder
  // Descriptors the child gets: each `first` here becomes `second` there. Every descriptor from the
  // lowest one above 2 that is not named as a `second` is closed in the child; standard input not
  // named is /dev/null, standard output not named is this process's standard error, standard
  // error not named stays this process's. A `first` must not be any pair's `second`.
  std::vector<std::pair<int, int>> fds;
  bool new_session = false;       // a session and process group of its own, with no terminal
  // Instead of `program`: the program open as this descriptor, started from it (nothing put at
  // its name meanwhile changes what starts). It is gone from the child once the program runs,
  // unless the program is a script, whose interpreter reads it by that descriptor's name.
  int program_fd = -1;
  bool program_is_script = false;
  int cwd_fd = -1;  // instead of `cwd`: the folder open as this descriptor (`cwd` names it in errors)
};

// Starts the child with this process's environment, whatever signal mask and handlers this process
// set for itself (it ignores SIGPIPE) replaced by the defaults. Answers a handle bound to the child,
// which is reaped when it ends whether or not anyone keeps the handle. Errors: the system's message
// for the failed step (a missing folder or program included).
Result<ProcessHandle> spawn_child(const ChildSpec& spec);

}  // namespace velmor::platform
