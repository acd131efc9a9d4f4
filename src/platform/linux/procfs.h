// Reading the kernel's per-process files under /proc, shared by the process snapshot and the process
// handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::platform::procfs {

enum class Until { end, first_nul };

// What a /proc file holds, or less: a process that ends while it is read leaves its files
// unreadable mid-way (ESRCH), which is not an error here. With `Until::first_nul` the reading stops
// at the first NUL byte, which is left out (the first argument of a command line).
std::string read_small(const std::string& path, Until until = Until::end);

struct Stat {
  char state = '?';              // 'R', 'S', 'Z', ...
  std::uint64_t start_time = 0;  // clock ticks after boot
};

// /proc/<pid>/stat of the process folder `dir` ("/proc/123"); nothing when it cannot be read.
std::optional<Stat> read_stat(const std::string& dir);

}  // namespace velmor::platform::procfs
