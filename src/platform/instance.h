// The single-instance rule. The first process to take the lock "velmor-launcher.lock" (beside the
// socket local_socket_path(kInstanceSocketName), so both follow the same folder rule) is the
// launcher for as long as it lives: the lock goes only with its process. It listens on the socket
// and takes the reports of later starts there (serve_second_starts).
//
// A later start finds the lock taken, which means a launcher lives, and is never a second one (two
// writers of the same files lose data): it reports to the launcher and answers `forwarded` once
// the launcher has taken the report. When the report is not taken within kReportWait (no socket
// yet or any more, a queue that stays full, no answer) the claim fails saying so, and the caller
// ends without writing anything. Should the launcher end meanwhile, the later start takes the lock
// and is the first.
//
// A report: one line of at most kReportLimit bytes with its line feed, a JSON object
// {"cwd": <the start's working folder>}; the launcher takes it by answering kReportTaken, and only
// then counts it as a second start. Only a report of the same user counts.
//
//   auto claim = claim_single_instance();
//   if (!claim) { ...say claim.error(), end with a non-zero code... }
//   if (claim->instance == Instance::forwarded) return 0;
//   serve_second_starts(runtime.io(), std::move(claim->listener), [] { ...bring the window... });
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/posix.h"

namespace asio {
class io_context;
}

namespace velmor::platform {

// The name of the socket where the launcher takes the reports of later starts.
inline constexpr std::string_view kInstanceSocketName = "velmor-launcher.sock";
inline constexpr std::chrono::milliseconds kReportWait{1000};
inline constexpr std::size_t kReportLimit = 32 * 1024;
inline constexpr std::string_view kReportTaken = "ok\n";

// `gone` (claim_data_folder only): the data folder itself went away before its lock was taken (the
// launcher that moved its data tidied it); the caller resolves its folders anew.
enum class Instance { primary, forwarded, gone };

struct Claim {
  Instance instance = Instance::primary;
  posix::Fd listener;  // primary: the listening socket, for serve_second_starts
};

// Takes the lock or reports to its holder, in at most about kReportWait. Fails when the lock or
// the socket cannot be made, and when a live launcher does not take the report.
Result<Claim> claim_single_instance();

// One writer per data folder, whatever the environment chooses for the socket and its lock: the
// launcher also holds kDataLockName in its data folder for the life of its process. The file holds
// the path of the holder's report socket, so that a start whose runtime folder differs (another
// XDG_RUNTIME_DIR, none at all) still finds the launcher that writes this data folder.
inline constexpr std::string_view kDataLockName = "launcher.lock";

// How long a start waits for the holder of the data folder's lock to take reports: its start-up
// may wait for a move (at most 90 s) before it listens.
inline constexpr std::chrono::milliseconds kHolderStartWait{120'000};

// Takes the lock kDataLockName in `data_root` for the life of this process (never through a link;
// 0600 when created) and answers `primary`; publish_data_folder then writes where the launcher
// takes reports. When another open file holds it, the start reports to the socket path written
// there (a peer of this user only) and answers `forwarded` once the report is taken; while no
// server is at that path (the holder is still starting, and an earlier launcher's path may stand
// there), it waits, with one line on standard error, up to kHolderStartWait. Should the holder end
// meanwhile, the lock is taken; one whose lock file was removed meanwhile is opened anew, and a
// folder that is gone is answered `gone`. A data folder this process cannot write (read-only, or not its
// own) is answered `primary` without a lock, with a line on standard error. Fails at once when the
// lock file is not a regular file of this user, and when it cannot be opened otherwise, and, saying so and that no second launcher starts, when the holder
// does not take the report within about kReportWait, or does not start in time.
Result<Instance> claim_data_folder(const std::filesystem::path& data_root);

// Writes this user's report socket path (local_socket_path) into the data folder's lock that
// claim_data_folder took, once this launcher takes reports there.
void publish_data_folder();

// Lets go of the data folder's lock that claim_data_folder took (a start that waits for a move
// holds nothing meanwhile, and claims the folder again afterwards).
void release_data_folder();

struct ReportSettings {
  // The whole exchange of one connection: the report line and the answer. A connection that has
  // not sent a whole report by then is closed, uncounted.
  std::chrono::milliseconds deadline = kReportWait;
  std::size_t line_limit = kReportLimit;
  std::chrono::milliseconds accept_pause{200};  // after a failed accept (out of descriptors)
};

// Takes reports on `listener` for as long as `io` runs: connections side by side, each with its own
// deadline, none holding up another; a peer of another user is closed unread. `on_second` runs on
// one of `io`'s threads for each report taken and must not block. Fails only when `listener`
// cannot be served (it is then closed).
Result<> serve_second_starts(asio::io_context& io, posix::Fd listener,
                             std::function<void()> on_second, ReportSettings settings = {});

}  // namespace velmor::platform
