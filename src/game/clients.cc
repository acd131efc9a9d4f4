/*
 * Lists, stops and watches game client processes found by a scan. The list pairs scanned ids with
 * the launched-client table, and the stop works on process handles opened from scan entries. The
 * watcher coroutine repeats a pause and a check until the check ends it or the exit hook is
 * called.
 */
#include "game/clients.h"

#include <algorithm>

#include "core/async.h"
#include "platform/process_control.h"

namespace velmor::game {

std::vector<Client> join_clients(const Result<std::vector<std::uint32_t>>& scanned,
                                 LaunchedClients& table) {
  if (!scanned) return {};
  const std::vector<std::uint32_t>& pids = *scanned;
  // Pruning comes before the lookups below, so a reused id cannot pick up an ended client's
  // account.
  std::erase_if(table, [](const auto& entry) { return !entry.second.process.running(); });
  std::vector<Client> out;
  out.reserve(pids.size());
  for (std::uint32_t pid : pids) {
    auto it = table.find(pid);
    if (it == table.end()) {
      out.push_back(Client{pid, {}, {}, {}});
    } else {
      out.push_back(Client{pid, it->second.account, it->second.login, it->second.nick});
    }
  }
  return out;
}

std::uint32_t stop_clients(const std::vector<platform::ProcessEntry>& scanned,
                           const std::vector<std::uint32_t>& requested,
                           const StopSettings& settings) {
  std::uint32_t gone = 0;
  std::vector<platform::ProcessHandle> targets;
  for (const platform::ProcessEntry& entry : scanned) {
    if (!requested.empty() &&
        std::find(requested.begin(), requested.end(), entry.pid) == requested.end()) {
      continue;
    }
    // An entry that cannot be opened but still runs is neither a target nor counted. With three
    // entries, one already ended and one of two opened targets surviving the kill, the answer is
    // 2.
    auto process = platform::open_process(entry);
    if (process) {
      targets.push_back(std::move(*process));
    } else if (!platform::still_running(entry)) {
      ++gone;
    }
  }
  if (targets.empty()) return gone;

  for (const auto& p : targets) (void)p.ask_to_close();
  if (!platform::wait_until_ended(targets, settings.grace)) {
    for (const auto& p : targets) {
      if (p.running()) (void)p.kill();
    }
    platform::wait_until_ended(targets, settings.kill_wait);
  }
  // Counted from the final state, so failed close or kill requests need no handling above.
  for (const auto& p : targets) {
    if (!p.running()) ++gone;
  }
  return gone;
}

WatchStep watch_step(std::optional<bool> window_visible,
                     const Result<std::vector<std::uint32_t>>& scanned) {
  if (!window_visible || *window_visible) return WatchStep::end;
  if (!scanned || !scanned->empty()) return WatchStep::wait;
  return WatchStep::exit_program;
}

asio::awaitable<void> watch_clients(Runtime& runtime, WatchHooks hooks) {
  // The window query may wait for the window's thread and the scan reads /proc: both run on the
  // blocking pool, and only the pause is spent on the runtime's workers.
  auto check = [&hooks]() -> Result<WatchStep> {
    // The window is asked first, so a visible or absent one spares the scan.
    const std::optional<bool> visible = hooks.window_visible();
    if (!visible || *visible) return WatchStep::end;
    return watch_step(visible, hooks.scan());
  };
  for (;;) {
    co_await pause(hooks.interval);
    Result<WatchStep> step = co_await on_blocking_pool(runtime, check);
    // A failed pool call ends the watcher, whereas a failed scan inside the check only means
    // another pause.
    if (!step || *step == WatchStep::end) co_return;
    if (*step == WatchStep::exit_program) {
      hooks.exit(0);
      co_return;
    }
  }
}

}  // namespace velmor::game
