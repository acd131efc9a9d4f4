// The characters of an account, the page command account_roles (a task): "id" names the account,
// whose device token authenticates the request. Answers [{"id", "name", "class", "level"}] in the
// service's order, with ids and levels as the service sent them (unsigned 64-bit). A revoked token
// is dropped from the store; every rejection for a missing or revoked token is
// "err.auth.revoked|<login>".
#pragma once

#include <cstdint>
#include <string_view>

#include "core/dispatcher.h"

namespace velmor {

// The class id of the service's class number: "warrior", "mage", "shaman", "druid", "werebeast",
// "assassin", "archer", "cleric" for 0 to 7; "" for any other number.
std::string_view class_id(std::uint64_t cls);

Answer account_roles(App& app, const Args& args);

}  // namespace velmor
