// Running processes as the launcher sees them.
//
// `process_snapshot` lists the processes of the current user, in the system's order, each with its
// image name: the file name of its executable (never the kernel's 15-character command name). A
// process whose executable cannot be read is named by its first argument, split on "/" and "\".
// Zombies are left out. Failing to list the processes at all is an error, not an empty list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image;  // as the system names it, not lower-cased
};

Result<std::vector<ProcessEntry>> process_snapshot();

// The last component of a path in either separator style; "" when there is none
// ("a/b/" gives "b", "" and ".." give "").
std::string_view path_file_name(std::string_view path);

}  // namespace velmor::platform
