// The token socket: a game client that the launcher started asks it for a fresh game token.
//
// One local stream socket for this user's session (platform/local_socket.h). Each connection carries
// one request line, "TOKEN <login>\n" (at most 128 bytes with the line feed; a carriage return
// before it and white space around the line and the login are allowed), and gets at most one reply
// line: "OK <token>\n" or "ERR <reason>\n" with reason "bad_request", "unknown", "revoked", "code" or
// "server". Who is calling is settled at accept, from the kernel's record of the peer: a peer of
// another user is closed, and a process that the peer check refuses (not a running launched client)
// is answered "ERR unknown\n" and closed, both before anything is read, so neither takes a place.
// A read that waits longer than the read time-out, an exchange longer than the exchange time-out,
// and an over-long line are closed without a reply. Up to `max_exchanges` admitted connections are
// served at once; later ones wait for a place. One peer process holds at most
// `max_exchanges_per_peer` of them: a connection beyond that is closed at accept, unread and without
// a reply, so that no client can keep another waiting. The server runs until the runtime stops; a failed
// accept is retried after a pause.
//
//   TokenLookups lookups{...};                       // the application's state, as hooks
//   auto path = platform::token_socket_path();
//   start_token_server(runtime, {.socket = *path}, token_peer_check(lookups),
//                      token_answerer(runtime, lookups));
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "accounts/auth.h"
#include "core/config.h"
#include "core/error.h"
#include "core/runtime.h"

namespace velmor::game {

// Why a request gets no token. The answer step gives the last four; a line without the prefix is
// the transport's "bad_request".
enum class TokenRefusal { bad_request, unknown, revoked, code, server };
// "bad_request", "unknown", "revoked", "code", "server".
std::string_view refusal_word(TokenRefusal refusal);

// A game token, or why there is none.
using TokenAnswer = std::variant<std::string, TokenRefusal>;

// Answers one request of process `pid` for `login`. `expired` turns true when the exchange has run
// out of time; its reply is then never sent, and nothing more should be changed for it.
using TokenAnswerer = std::function<asio::awaitable<TokenAnswer>(
    std::uint32_t pid, std::string login, std::shared_ptr<const std::atomic<bool>> expired)>;

// Whether process `pid` (of this user) may ask at all. Called at accept on the server's strand, so
// it must be quick and never wait.
using TokenPeerCheck = std::function<bool(std::uint32_t pid)>;

struct TokenServerSettings {
  std::filesystem::path socket;
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds exchange_timeout{30000};
  std::chrono::milliseconds accept_pause{200};
  std::size_t max_exchanges = 15;
  std::size_t max_exchanges_per_peer = 3;  // places one peer process may hold at once
};

// Listens at `settings.socket` (mode 0600; a stale socket file is replaced) and serves on the
// runtime's workers until the runtime stops. Fails when the socket cannot be made, also when a live
// process holds its path (answering or not; the check is bounded in time); nothing is served then.
Result<> start_token_server(Runtime& runtime, TokenServerSettings settings, TokenPeerCheck admit,
                            TokenAnswerer answer);

// The login of a request line as it arrived (up to and with its line feed; bytes after it are not
// looked at): the text after "TOKEN ", ill-formed UTF-8 replaced and white space around the line and
// the login trimmed; nothing when the line lacks the prefix.
std::optional<std::string> token_request_login(std::string_view bytes);

// The reply line for an answer: "OK <token>\n" or "ERR <reason>\n".
std::string token_reply(const TokenAnswer& answer);

// What the token answer needs of the application's state. Each hook takes its own lock for a short
// step; none is called with another held.
struct AccountToken {
  std::string plain;   // the device token to send
  std::string stored;  // its stored (protected) form, to tell it from one stored later
};
struct TokenLookups {
  // The account id recorded at launch for the running process `pid`, when its login matches
  // (launched_account over the launched-client table).
  std::function<std::optional<std::string>(std::uint32_t pid, std::string_view login)> launched_account;
  // Whether the running process `pid` is a launched client with an account, whatever its login
  // (launched_process over the launched-client table): the check before anything is read.
  std::function<bool(std::uint32_t pid)> launched_process;
  // The account's usable device token; nothing when the account is gone, signed out, or its token
  // cannot be made plain.
  std::function<std::optional<AccountToken>(std::string_view account_id)> device_token;
  // A copy of the server section of the configuration.
  std::function<ServerConfig()> server;
  // The service refused `stored` as revoked: empty the account's token if it still holds that one,
  // and save the store (run on the blocking pool; a failed save is the hook's to ignore).
  std::function<void(const std::string& account_id, const std::string& stored)> drop_refused_token;
  // The game-token request (run on the blocking pool).
  std::function<Result<accounts::GameTokenOutcome>(const accounts::AuthClient&, const std::string&)>
      request_token = [](const accounts::AuthClient& c, const std::string& device) {
        return accounts::request_game_token(c, device);
      };
};

// The application's answer to one request: "unknown" unless the process is a launched client of
// that login; "revoked" without a usable device token (no request is made) or when the service
// refuses it as revoked (the token is then dropped); "code" for a challenge (dropped); "server" when
// the client cannot be built or the request fails otherwise; else the game token.
asio::awaitable<TokenAnswer> token_for_client(Runtime& runtime, const TokenLookups& lookups,
                                              std::uint32_t pid, std::string login,
                                              std::shared_ptr<const std::atomic<bool>> expired);

// token_for_client as the server's answerer; `lookups` is kept by the answerer.
TokenAnswerer token_answerer(Runtime& runtime, TokenLookups lookups);

// The peer check of the application: lookups.launched_process (a copy of the hook). Without that
// hook nobody is admitted.
TokenPeerCheck token_peer_check(const TokenLookups& lookups);

}  // namespace velmor::game
