// The answering rules of the token service, the same on the socket and on the wine relay: who may
// ask (a running launched client) and what it gets (a game token for its own login). They read the
// application's state through hooks, so that the transports know nothing of it.
//
//   TokenLookups lookups{...};                       // the application's state, as hooks
//   TokenPeerCheck admit = token_peer_check(lookups);
//   TokenAnswerer answer = token_answerer(runtime, std::move(lookups));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "accounts/auth.h"
#include "core/config.h"
#include "core/error.h"
#include "core/runtime.h"
#include "game/token/protocol.h"

namespace velmor::game {

// Answers one request of process `pid` for `login`. `expired` turns true when the exchange has run
// out of time; its reply is then never sent, and nothing more should be changed for it.
using TokenAnswerer = std::function<asio::awaitable<TokenAnswer>(
    std::uint32_t pid, std::string login, std::shared_ptr<const std::atomic<bool>> expired)>;

// Whether process `pid` (of this user) may ask at all. Called when a client connects, on the
// transport's strand, so it must be quick and never wait.
using TokenPeerCheck = std::function<bool(std::uint32_t pid)>;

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
