// The account service's wire format: the reply record every answer carries, how a reply body is
// read, how a failed status becomes an error key, and how request bodies are written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace velmor::accounts {

enum class ChallengeReason { new_device, new_ip };

// "newDevice" or "newIp".
std::string_view reason_name(ChallengeReason reason);

struct AccountRef {
  std::string login;
};

struct Challenge {
  std::string ticket;
  ChallengeReason reason = ChallengeReason::new_device;
};

struct Role {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t cls = 0;
  std::uint64_t level = 0;
};

// One reply. Every member is optional; null on the wire reads as absent.
struct Reply {
  std::optional<std::string> device_token;
  std::optional<AccountRef> account;
  std::optional<Challenge> challenge;
  std::optional<std::string> token;
  std::optional<std::vector<Role>> roles;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_after;

  static constexpr auto fields() {
    return std::tuple{velmor::json::field("deviceToken", &Reply::device_token),
                      velmor::json::field("account", &Reply::account),
                      velmor::json::field("challenge", &Reply::challenge),
                      velmor::json::field("token", &Reply::token),
                      velmor::json::field("roles", &Reply::roles),
                      velmor::json::field("error", &Reply::error),
                      velmor::json::field("retryAfter", &Reply::retry_after)};
  }
};

// Reads a reply body strictly: one JSON object, or an array read positionally in member order
// (deviceToken, account, challenge, token, roles, error, retryAfter). Unknown members are skipped; a
// repeated member, a wrong type, a nested record with a missing member, an unknown challenge reason
// or trailing text makes it unreadable. A challenge reason is a string or {"newDevice": null} /
// {"newIp": null}.
Result<Reply> parse_reply(std::string_view body);

// The error key of a reply that came with a status outside 200..299: "err.auth.revoked",
// "err.auth.badCode", "err.auth.codeExpired", "err.auth.rateLimited|<seconds, 60 by default>",
// "err.auth.badCredentials"; any other or no code gives "err.auth.server".
std::string status_error(const Reply& reply);

// A request body: string members, written compact in ascending byte order of their names.
using Body = std::map<std::string, std::string>;
std::string write_body(const Body& body);

}  // namespace velmor::accounts

// The nested records: every member required, as an object or an array of exactly that many values.
namespace velmor::json {
template <>
struct Codec<accounts::ChallengeReason> {
  static Result<void> read(const Node& n, accounts::ChallengeReason& out, Path& path);
  static nlohmann::ordered_json write(accounts::ChallengeReason v);
};
template <>
struct Codec<accounts::AccountRef> {
  static Result<void> read(const Node& n, accounts::AccountRef& out, Path& path);
  static nlohmann::ordered_json write(const accounts::AccountRef& v);
};
template <>
struct Codec<accounts::Challenge> {
  static Result<void> read(const Node& n, accounts::Challenge& out, Path& path);
  static nlohmann::ordered_json write(const accounts::Challenge& v);
};
template <>
struct Codec<accounts::Role> {
  static Result<void> read(const Node& n, accounts::Role& out, Path& path);
  static nlohmann::ordered_json write(const accounts::Role& v);
};
}  // namespace velmor::json
