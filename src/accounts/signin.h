// Sign-in and code confirmation with the account service.
//
// A sign-in with a password either answers a device token (the account is then stored with it) or a
// challenge whose ticket waits, without the password, until a confirmation code is sent with
// verify_code. No password is ever kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "accounts/auth.h"
#include "accounts/pending.h"
#include "accounts/store.h"

namespace velmor::accounts {

// The readable name of this computer sent with a sign-in: "<name> · Linux", the name being the
// value of COMPUTERNAME (`computer_name`, null when unset), else the host name, each trimmed and used
// only when not blank and valid UTF-8 ("Linux" when neither is); control characters dropped, at most
// 80 characters in all.
std::string device_name(const char* computer_name, std::string_view host_name);

// A typed confirmation code as it is sent: its ASCII letters and digits, at most the first 24.
std::string normalize_code(std::string_view code);

// The page's account form: an object (or array) of "id", "login", "nick", "password", "note",
// "profile", "class"; "login" is required. The error text names what is wrong with it.
Result<AccountInput> read_account_form(const nlohmann::json& value);

// "signin" with the password: a device token or a challenge.
Result<SignInOutcome> sign_in(const AuthClient& client, std::string_view install_id,
                              std::string_view login, std::string_view password,
                              std::string_view device);

// "verify" with the ticket and the normalised code. The outcome is empty when the service confirmed
// without a device token (a launch's challenge). `login` is the caller's when the reply names none.
Result<std::optional<SignInOutcome>> verify_code(const AuthClient& client,
                                                 std::string_view ticket, std::string_view code,
                                                 std::string_view login);

// Tells the service that the device token is given up. Its answer, even a failure, changes nothing.
void tell_signed_out(const ServerConfig& server, std::string_view device_token);

}  // namespace velmor::accounts
