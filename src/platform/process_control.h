// Starting game clients and acting on running processes through handles that stay bound to one
// process: a handle never reaches a later process that happens to reuse the id.
//
//   auto client = start_process(exe, {"startbypatcher", "user:bob"}, exe.parent_path());
//   if (!client) failed.push_back(client.error().message);   // the system's text
//   ...
//   auto target = open_process(entry);        // an entry of process_snapshot(), checked again
//   if (target) (void)target->ask_to_close();
//   wait_until_ended(targets, 2500ms);
//
// Linux: a pidfd per handle; "ask to close" is SIGTERM, "kill" is SIGKILL, both sent through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/posix.h"
#include "platform/process.h"

namespace velmor::platform {

// A shared handle on one process (copies share it). An empty handle names no process.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(std::uint32_t pid, posix::Fd handle);

  std::uint32_t pid() const { return pid_; }
  bool empty() const { return !fd_; }
  // True until the process has ended (whether or not it has been reaped yet); false when empty.
  bool running() const;
  // Asks the process to close (SIGTERM), or ends it at once (SIGKILL). Fails with the system's
  // text; a process that has ended is an error too.
  Result<> ask_to_close() const;
  Result<> kill() const;
  // The descriptor that becomes readable when the process ends; -1 when empty.
  int wait_fd() const;

 private:
  std::uint32_t pid_ = 0;
  std::shared_ptr<const posix::Fd> fd_;
};

// Starts `exe` with `args` as its arguments after argv[0] (which is the executable's path), in the
// folder `cwd`, with the launcher's environment, standard input from /dev/null, its output on the
// launcher's standard error, and no other descriptor; no
// shell is involved. A Windows program (a file that begins with "MZ") is started through the first
// `wine` on PATH, given the executable's path and then the same arguments, in the same folder; the
// error says so when there is no wine. Every process started here is reaped when it ends, whether
// or not anyone keeps its handle. The error text is the system's message for the failed step.
Result<ProcessHandle> start_process(const std::filesystem::path& exe,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd);

// A program opened for its start, reached by descriptor from the folder it was looked up in down
// to the file: nothing put in the way after the open changes what starts.
struct HeldProgram {
  std::filesystem::path path;  // where it was looked up (the child's argv[0], and in messages)
  posix::Fd folder;            // the folder that holds it
  std::string name;            // its name in that folder
  posix::Fd file;              // the program itself, a regular file
  bool windows = false;        // it begins with "MZ": started through wine
  bool script = false;         // it begins with "#!"
  bool shared_folder = false;  // a user other than this one (or root) may write its folder
  bool top_shared = false;     // ... or the folder it was looked up in (others_may_write)
  // Another user could put something else at its path: a folder on the way, from the root down,
  // lets them replace its entries (others_may_write without the sticky bit).
  bool swappable = false;
};

// Opens the program `below` (a relative path; "" is invalid) under the folder `top`, each step by
// descriptor without following a link blindly: links of this user and of root are followed, by
// name, one at a time. From `top` on, every folder passed and the file must belong to this user or
// root, and no link of another user is followed on the whole way: such a step fails with
// "err.exeForeign|<the step's path>|<its owner's uid>", caused by "owned by user N" or "a link of
// user N". Nothing when
// the program is not there (a missing step, a step that is no folder, a file that is no regular
// file); any other refusal of the system fails naming its call and path.
Result<std::optional<HeldProgram>> open_own_program(const std::filesystem::path& top,
                                                    const std::filesystem::path& below);

// Starts the held program as start_process would, in its own folder (by descriptor), from its
// descriptor: the child runs that very file. A Windows program is started through wine, which
// opens it again by a name: its path, or "/proc/self/fd/3/<name>" with the folder as the child's
// descriptor 3 when another user could put something else at the path (wine and every process it
// starts then hold that descriptor).
Result<ProcessHandle> start_program(const HeldProgram& program, const std::vector<std::string>& args);

// Whether a user other than this one (or root) may put or change files in the folder `dir` (links
// followed): it is theirs, anyone may write it, or a group other than this user's own may. False
// when there is no such folder. A folder that only lets each user remove their own files (the
// sticky bit) counts only when `sticky_counts`: another user cannot replace what is there, only add.
bool others_may_write(const std::filesystem::path& dir, bool sticky_counts = true);

// check_startable for a held program.
Result<> check_startable(const HeldProgram& program);

// Whether start_process has what it needs to start `exe`: for a Windows program, a wine on PATH
// (else the error of start_process, kNoWineText). Nothing is started.
Result<> check_startable(const std::filesystem::path& exe);

// Whether the file at `exe` begins with "MZ", the mark of a Windows program (which start_process
// starts through wine).
bool is_windows_program(const std::filesystem::path& exe);

// A process started with pipes for its standard input and output (both close-on-exec here).
struct PipedProcess {
  ProcessHandle process;
  posix::Fd input;   // written by us, read by the process as its standard input
  posix::Fd output;  // its standard output, read by us
};
// start_process for the program `name` in the folder held open as `folder`, found at
// `folder_path`, with the process's standard input and output on pipes held by the caller (standard
// error stays the launcher's). It is started by that path only while the path leads to the very file
// in the held folder and no other user could put something else there (as for start_program); else
// through the descriptor (the child gets the folder as its descriptor 3 and is started as
// "/proc/self/fd/3/<name>", or wine is given that path), which wine and every process it starts,
// its own servers among them, then hold.
Result<PipedProcess> start_piped_process_in(const posix::Fd& folder, const std::filesystem::path& folder_path,
                                            const std::string& name, const std::vector<std::string>& args,
                                            const std::filesystem::path& cwd);

// The error text of start_process for a Windows program when no wine is found.
extern const char* const kNoWineText;

// A handle on the process that `entry` (from process_snapshot) describes, when that very process
// still runs: the id is opened and then checked against the entry's start time, so a process that
// took over the id since the snapshot is never opened. Fails when the process is gone.
Result<ProcessHandle> open_process(const ProcessEntry& entry);

// Whether the process that `entry` describes still runs (same id, same start time, no zombie).
bool still_running(const ProcessEntry& entry);

// Waits until none of `processes` runs, or until `timeout` has passed. Answers whether none runs.
// Blocks the calling thread; empty handles count as ended.
bool wait_until_ended(std::span<const ProcessHandle> processes, std::chrono::milliseconds timeout);

}  // namespace velmor::platform
