// One game client that this launcher started, as the launched-client table keeps it (keyed by
// process id). Memory only. Each entry holds a handle on its process, so that an entry is never
// taken for a later process that reuses the id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/process_control.h"

namespace velmor::game {

struct LaunchedClient {
  std::string account;  // id of the account it was started for; empty without an account
  std::string login;    // that account's login at launch time
  std::string nick;     // that account's nick at launch time
  platform::ProcessHandle process;
};

using LaunchedClients = std::unordered_map<std::uint32_t, LaunchedClient>;

// The account id to answer the token request of process `pid` for `login`: the table has an entry
// for that very process (still running), with an account id, and a login equal to `login` with
// ASCII letters compared without regard to case (other bytes exactly). Nothing otherwise.
std::optional<std::string> launched_account(const LaunchedClients& table, std::uint32_t pid,
                                            std::string_view login);

// Whether `pid` is a launched client that may ask at all, whatever its login: the table has an
// entry for that very process (still running) with an account id.
bool launched_process(const LaunchedClients& table, std::uint32_t pid);

}  // namespace velmor::game
