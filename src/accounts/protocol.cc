/*
 * Converts between the account service's JSON and the reply types, and maps a failed reply to an
 * error key. parse_reply first builds a node tree, then reads it into a Reply, whose nested
 * records go through the Codec specialisations here. The record codecs share read_required, which
 * handles the object and the array form, while each codec decides how the member at a given index
 * is read.
 */
#include "accounts/protocol.h"

#include <array>
#include <utility>

#include "core/encoding.h"
#include "core/error_keys.h"
#include "core/json.h"

namespace velmor::json {
namespace {

// Reads a record whose members are all required. `read_member(i, node, path)` reads member i.
template <std::size_t N, class F>
Result<void> read_required(const Node& n, Path& path, const std::array<const char*, N>& keys,
                           F&& read_member) {
  // In the array form the position stands in for the key. Both length checks come before the loop,
  // so every index below N is valid in it.
  if (n.is_array()) {
    // A surplus is reported at the first extra value, which is items[N].
    if (n.items.size() > N) return std::unexpected(detail::too_many_values(n.items[N], path, N));
    if (n.items.size() < N)
      return std::unexpected(error_at(n, path, "expected " + std::to_string(N) + " values"));
    for (std::size_t i = 0; i < N; ++i) {
      path.push_index(i);
      auto r = read_member(i, n.items[i], path);
      // The pop comes before the error return, so the path is balanced on either outcome.
      path.pop();
      if (!r) return r;
    }
    return {};
  }
  if (!n.is_object()) return std::unexpected(wrong_kind(n, path, "an object or an array"));
  std::array<bool, N> seen{};
  for (const auto& m : n.members) {
    std::size_t i = 0;
    while (i < N && m.key != keys[i]) ++i;
    if (i == N) continue;
    // Checked before the member is read, so a repeat never overwrites the first value.
    if (seen[i]) return std::unexpected(detail::repeated_key(m, path));
    seen[i] = true;
    path.push_key(m.key);
    auto r = read_member(i, m.value, path);
    path.pop();
    if (!r) return r;
  }
  // Gaps are reported in the order of `keys`, not of the input: a role with only "id" and "level"
  // fails on "name", and "cls" is not mentioned.
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return std::unexpected(error_at(n, path, std::string("missing \"") + keys[i] + "\""));
  return {};
}

}  // namespace

Result<void> Codec<accounts::ChallengeReason>::read(const Node& n, accounts::ChallengeReason& out,
                                                    Path& path) {
  // Leaves `out` untouched when the name is unknown.
  auto by_name = [&](std::string_view name) -> Result<void> {
    if (name == "newDevice") {
      out = accounts::ChallengeReason::new_device;
    } else if (name == "newIp") {
      out = accounts::ChallengeReason::new_ip;
    } else {
      return std::unexpected(error_at(n, path, "unknown challenge reason"));
    }
    return {};
  };
  if (n.is_string()) return by_name(n.text);
  // The object form needs exactly one member with a null value: {"newIp": null} is read by its
  // key, {"newIp": 1} is the wrong kind, and {"other": null} is an unknown reason.
  if (n.is_object() && n.members.size() == 1 && n.members[0].value.is_null())
    return by_name(n.members[0].key);
  return std::unexpected(wrong_kind(n, path, "a challenge reason"));
}

// Writes only the string form, which read accepts through its first branch.
nlohmann::ordered_json Codec<accounts::ChallengeReason>::write(accounts::ChallengeReason v) {
  return std::string(accounts::reason_name(v));
}

Result<void> Codec<accounts::AccountRef>::read(const Node& n, accounts::AccountRef& out, Path& path) {
  return read_required<1>(n, path, {"login"}, [&](std::size_t, const Node& v, Path& p) {
    return Codec<std::string>::read(v, out.login, p);
  });
}

nlohmann::ordered_json Codec<accounts::AccountRef>::write(const accounts::AccountRef& v) {
  return {{"login", v.login}};
}

Result<void> Codec<accounts::Challenge>::read(const Node& n, accounts::Challenge& out, Path& path) {
  // The index is the place in the key list, so the list and this choice must keep the same order.
  return read_required<2>(n, path, {"ticket", "reason"}, [&](std::size_t i, const Node& v, Path& p) {
    return i == 0 ? Codec<std::string>::read(v, out.ticket, p)
                  : Codec<accounts::ChallengeReason>::read(v, out.reason, p);
  });
}

nlohmann::ordered_json Codec<accounts::Challenge>::write(const accounts::Challenge& v) {
  return {{"ticket", v.ticket}, {"reason", std::string(accounts::reason_name(v.reason))}};
}

Result<void> Codec<accounts::Role>::read(const Node& n, accounts::Role& out, Path& path) {
  return read_required<4>(n, path, {"id", "name", "cls", "level"},
                          [&](std::size_t i, const Node& v, Path& p) -> Result<void> {
                            switch (i) {
                              case 0: return Codec<std::uint64_t>::read(v, out.id, p);
                              case 1: return Codec<std::string>::read(v, out.name, p);
                              case 2: return Codec<std::uint64_t>::read(v, out.cls, p);
                              // Only index 3, "level", gets here, because read_required passes
                              // indices below 4.
                              default: return Codec<std::uint64_t>::read(v, out.level, p);
                            }
                          });
}

nlohmann::ordered_json Codec<accounts::Role>::write(const accounts::Role& v) {
  return {{"id", v.id}, {"name", v.name}, {"cls", v.cls}, {"level", v.level}};
}

}  // namespace velmor::json

namespace velmor::accounts {

// Text that is not valid JSON fails in the first step; a well-formed body of the wrong shape fails
// in the second.
Result<Reply> parse_reply(std::string_view body) {
  auto node = json::parse(body);
  if (!node) return std::unexpected(std::move(node.error()));
  return json::read<Reply>(*node);
}

// These names must stay equal to the ones the reason codec accepts, or a written reason could not
// be read back.
std::string_view reason_name(ChallengeReason reason) {
  return reason == ChallengeReason::new_ip ? "newIp" : "newDevice";
}

// "rate_limited" is handled outside the table because its key carries an argument: a retry_after
// of 30 gives 30 seconds, an absent one gives 60.
std::string status_error(const Reply& reply) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKeys = {{
      {"revoked", err::auth_revoked},
      {"bad_code", err::auth_bad_code},
      {"code_expired", err::auth_code_expired},
      {"bad_credentials", err::auth_bad_credentials},
  }};
  if (!reply.error) return err::auth_server;
  if (*reply.error == "rate_limited")
    return keyed(err::auth_rate_limited, std::to_string(reply.retry_after.value_or(60)));
  for (const auto& [code, key] : kKeys)
    if (*reply.error == code) return std::string(key);
  return err::auth_server;
}

std::string write_body(const Body& body) {
  // nlohmann's json keeps object members in a std::map: ascending byte order of the names.
  nlohmann::json object = nlohmann::json::object();
  // Every value in the object is a string, which the get_ref in the wiping loop relies on; it
  // throws for another type.
  for (const auto& [name, value] : body) object[name] = value;
  // The text has to be made before the loop below wipes the values it is made from.
  std::string text = json::dump_compact(object);
  // The values may hold a password; the text is the caller's to wipe.
  for (auto& value : object) encoding::wipe(value.get_ref<std::string&>());
  return text;
}


}  // namespace velmor::accounts
