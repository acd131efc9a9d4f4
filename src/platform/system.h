// Facts about the running process and its machine: the executable, the working folder, the
// environment, the host name, the user's home folder and the mount points.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/http.h"

namespace velmor::platform {

// The running executable's path, links resolved (the system's own record of it).
Result<std::filesystem::path> self_exe();
// Replaces this process by the program `exe`, started without arguments in its own folder with
// this environment and standard streams. Answers only when that fails: the system's message.
Result<> run_instead(const std::filesystem::path& exe);
// The working folder, when it can be read.
std::optional<std::filesystem::path> current_dir();
// The machine's host name ("" when it cannot be read).
std::string host_name();
// The environment variable `name`, when it is set (the one place the launcher reads its
// environment, besides the known folders of xdg.h and the program search of process_control.h).
std::optional<std::string> env(const char* name);
// env(), and the variable is unset, so that no process this one starts inherits it.
std::optional<std::string> take_env(const char* name);
// The proxies of the usual variables (http_proxy, https_proxy, all_proxy, no_proxy, the lower-case
// name first, then the upper-case one; an empty value counts as unset), for http::ClientBuilder.
http::Proxies env_proxies();
// $COMPUTERNAME (the machine's name as Windows gives it, which a player may have set), when set.
std::optional<std::string> computer_name();
// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home_dir();

// The allocator of a long-lived process whose jobs run on pool threads, set once at start: a few
// arenas, shared by every thread, so that the memory one job freed serves the next whichever thread
// runs it (one arena per thread keeps each thread's high-water mark for good).
void bound_memory_arenas();
// Gives the memory that the finished job freed back to the system, so that the process's size after
// a job is what it keeps, not what the job once held.
void release_free_memory();
// Keeps this process out of core dumps (prctl PR_SET_DUMPABLE 0): a dump would hold what is in
// memory, a password during its request and the device tokens. The kernel then writes none at all,
// whatever the core size limit or a crash handler behind core_pattern would do, and no other process
// of the user may trace it or read its memory. The process itself still reads its own /proc/self
// files, and a program it starts gets the usual setting back, so the clients it launches (and
// their memory, which the wine relay reads) are as before. The system's error when refused.
Result<> forbid_core_dumps();

// The mount point of the filesystem that holds `path` (the top of `path`'s ancestors on the same
// device); empty when `path` cannot be examined.
std::filesystem::path filesystem_root(const std::filesystem::path& path);

// Where a new game folder is proposed: `home` when it lies on the filesystem that holds `exe_dir`
// (the usual case, and a folder the user may write), else that filesystem's mount point; empty
// when `exe_dir` cannot be examined.
std::filesystem::path install_root(const std::filesystem::path& exe_dir,
                                   const std::optional<std::filesystem::path>& home);

}  // namespace velmor::platform
