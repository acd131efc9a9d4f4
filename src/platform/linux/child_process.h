// The one way the launcher starts another program (a game client, wine, a helper script):
// posix_spawn with the child's descriptors named one by one, default signal handling and an empty
// signal mask, and a pidfd handle on the child, which is reaped as soon as it ends.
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
  // lowest one above 2 that is not named as a `second` is closed in the child; a standard stream
  // not named stays this process's. A `first` must not be any pair's `second`.
  std::vector<std::pair<int, int>> fds;
  bool new_session = false;       // a session and process group of its own, with no terminal
};

// Starts the child with this process's environment, whatever signal mask and handlers this process
// set for itself (it ignores SIGPIPE) replaced by the defaults. Answers a handle bound to the child,
// which is reaped when it ends whether or not anyone keeps the handle. Errors: the system's message
// for the failed step (a missing folder or program included).
Result<ProcessHandle> spawn_child(const ChildSpec& spec);

}  // namespace velmor::platform
