// One game client that this launcher started, as the launched-client table keeps it (keyed by
// process id). Memory only.
#pragma once

#include <string>

namespace velmor {

struct LaunchedClient {
  std::string account;  // id of the account it was started for; empty without an account
  std::string login;    // that account's login at launch time
  std::string nick;     // that account's nick at launch time
};

}  // namespace velmor
