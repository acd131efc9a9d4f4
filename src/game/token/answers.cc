/*
 * Works out the answer to a token request in steps: the launched account, its device token, the
 * service client, then the request itself. The first step that fails ends it with a logged
 * refusal, so nothing is sent to the service for a process or account that does not qualify. The
 * request and the dropping of a revoked token run on the blocking pool, and the coroutine resumes
 * after each.
 */
#include "game/token/answers.h"

#include "core/async.h"
#include "core/error_stream.h"

namespace velmor::game {

namespace {

// token_for_client takes the lookups by reference; the shared pointer in this coroutine's frame
// keeps them alive until the answer is done, even if the answerer is destroyed meanwhile.
asio::awaitable<TokenAnswer> answer_with(Runtime& runtime,
                                         std::shared_ptr<const TokenLookups> lookups,
                                         std::uint32_t pid, std::string login,
                                         std::shared_ptr<const std::atomic<bool>> expired) {
  co_return co_await token_for_client(runtime, *lookups, pid, std::move(login), std::move(expired));
}

// One line on the error stream for a request that gets no token: whose, the refusal and why. The
// login is the client's own text (say() keeps it one line); no token is ever part of it.
TokenRefusal refused(std::uint32_t pid, std::string_view login, TokenRefusal refusal, std::string_view why) {
  say("token request of process " + std::to_string(pid) + " for \"" + std::string(login) + "\" refused (" +
      std::string(refusal_word(refusal)) + "): " + std::string(why));
  return refusal;
}

}  // namespace

asio::awaitable<TokenAnswer> token_for_client(Runtime& runtime, const TokenLookups& lookups,
                                              std::uint32_t pid, std::string login,
                                              std::shared_ptr<const std::atomic<bool>> expired) {
  const std::optional<std::string> account = lookups.launched_account(pid, login);
  if (!account) co_return refused(pid, login, TokenRefusal::unknown, "no running client was launched for this login");
  const std::optional<AccountToken> device = lookups.device_token(*account);
  if (!device || device->plain.empty()) {
    co_return refused(pid, login, TokenRefusal::revoked, "the account has no usable device token");
  }
  auto client = accounts::auth_client(lookups.server());
  if (!client) co_return refused(pid, login, TokenRefusal::server, error_chain(client.error()));

  const accounts::AuthClient& service = *client;
  // The device token is copied into the closure, while the lookups and the client are borrowed:
  // both must stay alive until the awaited call returns.
  auto request = [&lookups, &service, plain = device->plain] {
    return lookups.request_token(service, plain);
  };
  auto outcome = co_await on_blocking_pool(runtime, std::move(request));
  if (outcome) {
    // A challenge arrives as a successful outcome, so it is ruled out before std::get, which would
    // throw on it.
    if (std::holds_alternative<accounts::Challenge>(*outcome)) {
      co_return refused(pid, login, TokenRefusal::code, "the account service asks for a code");
    }
    co_return std::get<accounts::GameToken>(*outcome).token;
  }
  // Only a revoked error goes on to the drop below; after other failures the stored token stays,
  // so a later request can use it again.
  if (!accounts::is_revoked_error(outcome.error())) {
    co_return refused(pid, login, TokenRefusal::server, error_chain(outcome.error()));
  }
  (void)refused(pid, login, TokenRefusal::revoked, error_chain(outcome.error()));
  // An exchange that ran out of time changes nothing more.
  if (!expired->load()) {
    // The stored form is the one read before the request, which lets the hook tell it from a token
    // saved while the request ran.
    auto drop = [&lookups, id = *account, stored = device->stored]() -> Result<> {
      lookups.drop_refused_token(id, stored);
      return {};
    };
    co_await on_blocking_pool(runtime, std::move(drop));
  }
  co_return TokenRefusal::revoked;
}

TokenAnswerer token_answerer(Runtime& runtime, TokenLookups lookups) {
  auto shared = std::make_shared<const TokenLookups>(std::move(lookups));
  return [&runtime, shared](std::uint32_t pid, std::string login,
                            std::shared_ptr<const std::atomic<bool>> expired) {
    return answer_with(runtime, shared, pid, std::move(login), std::move(expired));
  };
}

TokenPeerCheck token_peer_check(const TokenLookups& lookups) {
  // The hook is copied, so the caller may move the lookups away afterwards. Calling an empty
  // std::function would throw, hence the test first.
  return [known = lookups.launched_process](std::uint32_t pid) { return known && known(pid); };
}

}  // namespace velmor::game
