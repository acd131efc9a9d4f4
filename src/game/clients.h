// Game clients that already run, whoever started them: the client list joined with the
// launched-client table, the stop, and the watcher that ends the program after the last client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/config.h"
#include "core/error.h"
#include "core/runtime.h"
#include "game/launched_client.h"
#include "platform/process.h"

namespace velmor::game {

struct Client {
  std::uint32_t pid = 0;
  std::string account;  // from the launched-client entry; empty without one
  std::string login;
  std::string nick;
};

// The scanned clients in scan order, each joined with its launched-client entry. The table loses
// every entry whose process has ended (another process may have its id now). An entry whose
// process runs but was not scanned stays: a client started through wine shows its own name only
// once wine's loader has handed over to it. A failed scan is not "no client": it answers no
// clients and leaves the table as it is.
std::vector<Client> join_clients(const Result<std::vector<std::uint32_t>>& scanned,
                                 LaunchedClients& table);

struct StopSettings {
  std::chrono::milliseconds grace{2500};      // after asking to close, before killing
  std::chrono::milliseconds kill_wait{5000};  // for killed processes to be gone
};

// Stops running game clients, given the scan's entries (find_running_client_entries): every
// scanned one when `requested` is empty, else the scanned ones whose id is requested; any other id
// is never touched. Each target is opened as the process the scan found (one that has ended since
// counts as gone, and whatever took its id is left alone), asked to close, given up to `grace`
// (less when all are gone sooner), then killed if it still runs. Answers how many targets are gone
// at the end. Blocks the calling thread: run it on the blocking pool.
std::uint32_t stop_clients(const std::vector<platform::ProcessEntry>& scanned,
                           const std::vector<std::uint32_t>& requested,
                           const StopSettings& settings = {});

// One check of the close-after-launch watcher.
enum class WatchStep {
  wait,          // check again after the next pause
  end,           // the watcher ends; the program stays
  exit_program,  // end the program with exit code 0
};
// `window_visible`: nothing when there is no window (or it cannot be asked). A scan that failed
// keeps the watcher waiting.
WatchStep watch_step(std::optional<bool> window_visible,
                     const Result<std::vector<std::uint32_t>>& scanned);

struct WatchHooks {
  std::function<std::optional<bool>()> window_visible;        // run on the blocking pool
  std::function<Result<std::vector<std::uint32_t>>()> scan;  // run on the blocking pool
  std::function<void(int code)> exit;
  std::chrono::milliseconds interval{5000};
};
// Pauses, checks, and so on until the watcher ends or ends the program.
asio::awaitable<void> watch_clients(Runtime& runtime, WatchHooks hooks);

}  // namespace velmor::game
