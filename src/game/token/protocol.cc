/*
 * Turns the bytes of a request into a login, and an answer into its reply line.
 */
#include "game/token/protocol.h"

#include "core/text.h"

namespace velmor::game {

namespace {
constexpr std::string_view kRequestPrefix = VELMOR_TOKEN_REQUEST_PREFIX;
}  // namespace

std::optional<std::string> token_request_login(std::string_view bytes) {
  const std::string decoded = text::utf8_lossy(bytes);
  std::string_view line = decoded;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Trimming comes before the prefix test, so "TOKEN \n" shrinks to "TOKEN" and gives nothing,
  // while " TOKEN  bob \r\n" gives "bob". A returned login is therefore never empty.
  line = text::trim_unicode_space(line);
  if (!line.starts_with(kRequestPrefix)) return std::nullopt;
  return std::string(text::trim_unicode_space(line.substr(kRequestPrefix.size())));
}

std::string_view refusal_word(TokenRefusal refusal) {
  switch (refusal) {
    case TokenRefusal::bad_request: return "bad_request";
    case TokenRefusal::unknown: return "unknown";
    case TokenRefusal::revoked: return "revoked";
    case TokenRefusal::code: return "code";
    case TokenRefusal::server: return "server";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled one.
  return "server";
}

std::string token_reply(const TokenAnswer& answer) {
  if (const auto* token = std::get_if<std::string>(&answer)) return "OK " + *token + "\n";
  return "ERR " + std::string(refusal_word(std::get<TokenRefusal>(answer))) + "\n";
}

}  // namespace velmor::game
