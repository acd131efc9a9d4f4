// The system's processes as /proc shows them, for tests that look for what a program started (a
// launcher started again by its own script, the clients and wine's processes of a wine prefix).
// Only processes of the test's own user can be read; a process that ends while it is read is
// skipped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmor::test {

// One process, read on demand.
struct ProcessEntry {
  pid_t pid = -1;
  std::filesystem::path exe() const;     // the executable's path as the system records it, or ""
  std::vector<std::string> args() const;  // its command line
  bool has_env(const std::string& name, const std::string& value) const;  // NAME=value in its environment
};

// The running processes (not zombies) that `match` accepts.
std::vector<pid_t> processes(const std::function<bool(const ProcessEntry&)>& match);
// Those running the executable at `exe`.
std::vector<pid_t> running(const std::filesystem::path& exe);
// Those of the wine prefix `prefix` (WINEPREFIX in their environment) that run the Windows program
// named `name`: the last part of the path they show as their first argument, or as the one after
// wine's loader.
std::vector<pid_t> running_under_wine(const std::filesystem::path& prefix, const std::string& name);

// Whether `pid` is a zombie or gone (it no longer runs).
bool process_gone(pid_t pid);
// Whether /proc/<pid> still exists in any state (a zombie too).
bool process_exists(pid_t pid);

}  // namespace velmor::test
