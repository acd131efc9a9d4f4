#include "game/launched_client.h"

#include "core/text.h"

namespace velmor::game {

std::optional<std::string> launched_account(const LaunchedClients& table, std::uint32_t pid,
                                            std::string_view login) {
  auto it = table.find(pid);
  if (it == table.end()) return std::nullopt;
  const LaunchedClient& entry = it->second;
  if (entry.account.empty() || !text::iequals_ascii(entry.login, login)) return std::nullopt;
  // The peer has this id, and the process started under it still runs: so it is that process.
  if (!entry.process.running()) return std::nullopt;
  return entry.account;
}

bool launched_process(const LaunchedClients& table, std::uint32_t pid) {
  auto it = table.find(pid);
  return it != table.end() && !it->second.account.empty() && it->second.process.running();
}

}  // namespace velmor::game
