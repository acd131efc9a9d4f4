/*
 * Names class numbers through a table and fetches an account's roles with one authenticated
 * request. A failed request passes its error on unchanged.
 */
#include "accounts/roles.h"

#include <array>
#include <string>
#include <utility>

#include "core/error_keys.h"

namespace velmor::accounts {

std::string_view class_id(std::uint64_t cls) {
  // The position in the table is the class number, so entries must not be reordered or removed.
  static constexpr std::array<std::string_view, 8> kClasses = {
      "warrior", "mage", "shaman", "druid", "werebeast", "assassin", "archer", "cleric"};
  return cls < kClasses.size() ? kClasses[cls] : std::string_view();
}

Result<std::vector<Role>> request_roles(const AuthClient& client,
                                        std::string_view device_token) {
  auto reply = auth_request(client, "roles", {}, device_token);
  if (!reply) return fail(reply.error());
  if (!reply->roles) return fail(err::auth_server);
  return std::move(*reply->roles);
}

}  // namespace velmor::accounts
