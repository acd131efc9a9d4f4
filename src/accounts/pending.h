// The argument of a sign-in, and what the pending sign-in table keeps of it while a confirmation
// code is awaited (keyed by the service's ticket). Memory only; no password is ever kept.
#pragma once

#include <optional>
#include <string>

namespace velmor::accounts {

// The page's account form. `password` absent (or null) saves without signing in.
struct AccountInput {
  std::string id;  // empty for a new account
  std::string login;
  std::string nick;
  std::optional<std::string> password;
  std::string note;
  std::string profile;
  std::string klass;  // JSON key "class"
};

struct PendingSignIn {
  // The sign-in's input with the normalised login and without its password; empty for a
  // launch's challenge, which only lets the code be confirmed.
  std::optional<AccountInput> input;
};

}  // namespace velmor::accounts
