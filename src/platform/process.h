// Running processes as the launcher sees them.
//
// `process_snapshot` lists the processes of the current user, in the system's order, each with its
// image name: the file name of its executable (never the kernel's 15-character command name). A
// process whose executable cannot be read is named by its first argument, split on "/" and "\".
// Each entry also carries the last component of its first argument on its own, since a program run
// through a compatibility layer (wine) shows the layer's loader as its executable and its own
// Windows path as its first argument. Zombies are left out. Failing to list the processes at all is
// an error, not an empty list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image;       // as the system names it, not lower-cased
  std::string argv0_name;  // the last component of argv[0], split on "/" and "\"; "" when none
  std::uint64_t start_time = 0;  // clock ticks after boot; with the pid, it names one process
};

Result<std::vector<ProcessEntry>> process_snapshot();

// Decides from a process's two names alone whether the snapshot keeps it.
using ProcessNameFilter = std::function<bool(std::string_view image, std::string_view argv0_name)>;

// The snapshot's entries whose names `keep` accepts, in the same order and with the same fields.
// A scan for a few names costs far less this way: the state and start time of a process (its
// /proc stat, the dearest of its files) are read only for the processes kept.
Result<std::vector<ProcessEntry>> process_snapshot(const ProcessNameFilter& keep);

// The last component of a path in either separator style; "" when there is none
// ("a/b/" gives "b", "" and ".." give "").
std::string_view path_file_name(std::string_view path);

}  // namespace velmor::platform
