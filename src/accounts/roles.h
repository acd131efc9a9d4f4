// The characters of an account, asked of the account service with the account's device token, in
// the service's order, with ids and levels as the service sent them (unsigned 64-bit).
#pragma once

#include <cstdint>
#include <string_view>

#include <vector>

#include "accounts/auth.h"

namespace velmor::accounts {

// The class id of the service's class number: "warrior", "mage", "shaman", "druid", "werebeast",
// "assassin", "archer", "cleric" for 0 to 7; "" for any other number.
std::string_view class_id(std::uint64_t cls);

// The "roles" request; a reply without roles is "err.auth.server".
Result<std::vector<Role>> request_roles(const AuthClient& client, std::string_view device_token);

}  // namespace velmor::accounts
