// The account-service client. Every request to the account service goes through here: an
// AuthClient holds the checked base address and an HTTP client of its own (10 s to connect, 20 s for
// the whole exchange, no redirects followed, https only unless plain http is allowed, the launcher's
// user agent, proxies from the environment, no other default header). Failures are error keys:
// "err.auth.server", "err.auth.insecure", "err.httpClient" or a key of status_error(); transport
// details are dropped. Secrets (password, tokens) never appear in an error.
//
// auth_request and request_game_token block the calling thread for the exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/protocol.h"
#include "core/error.h"
#include "core/http.h"

namespace velmor {
struct ServerConfig;
}

namespace velmor::accounts {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{20'000};
  std::uint64_t max_reply = 1 << 20;  // a larger reply body is unreadable
  std::string extra_ca_file;          // added to the system roots; the build's file by default
  ClientSettings();
};

struct AuthClient {
  std::string base;  // the account address, trimmed, without trailing "/"
  std::shared_ptr<http::Client> http;
  std::uint64_t max_reply = 0;
};

// Checks the address: blank or unparsable gives "err.auth.server"; a scheme other than https (or
// http while `allow_http` is false) gives "err.auth.insecure".
Result<AuthClient> auth_client(std::string_view auth_url, bool allow_http,
                               const ClientSettings& settings = {});
// The same for the server section's `authUrl` and `allowHttpAuth` (its headers are not used).
Result<AuthClient> auth_client(const ServerConfig& server);

// One exchange: POST <base>/<path> with the body as JSON and, when given, the bearer token. A 2xx
// status answers the reply; any other status fails with status_error(reply).
Result<Reply> auth_request(const AuthClient& client, std::string_view path, const Body& body,
                           std::optional<std::string_view> bearer = std::nullopt);

struct SignedIn {
  std::string device_token;  // 43 bytes
  std::string login;         // the reply's account login, else the caller's
};
using SignInOutcome = std::variant<SignedIn, Challenge>;

// A "signin" or "verify" reply: its challenge when it has one, else a 43-byte device token that is a
// valid header value; else "err.auth.server".
Result<SignInOutcome> auth_result(Reply reply, std::string_view login);

struct GameToken {
  std::string token;  // 20 ASCII letters or digits
};
using GameTokenOutcome = std::variant<GameToken, Challenge>;

Result<GameTokenOutcome> request_game_token(const AuthClient& client, std::string_view device_token);

// The error of a revoked device token: its text begins with "err.auth.revoked".
bool is_revoked_error(const Error& error);

}  // namespace velmor::accounts
