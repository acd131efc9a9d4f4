#include "accounts/auth.h"

#include <algorithm>
#include <utility>

#include <velmor/build_config.h>

#include "core/config.h"
#include "core/encoding.h"
#include "core/error_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/system.h"

namespace velmor::accounts {
namespace {

bool alnum_ascii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

ClientSettings::ClientSettings() : extra_ca_file(build::kExtraCaFile) {}

Result<AuthClient> auth_client(std::string_view auth_url, bool allow_http,
                               const ClientSettings& settings) {
  std::string base(text::trim_unicode_space(auth_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parsed = url::parse(base);
  if (!parsed) {
    // The parser tells a well-formed address of another scheme from one that does not parse.
    if (is(parsed.error(), err::url_unsupported_scheme)) return fail(err::auth_insecure);
    return fail(err::auth_server);
  }
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && allow_http))
    return fail(err::auth_insecure);

  http::ClientBuilder builder;
  http::set_user_agent(builder);
  builder.connect_timeout = settings.connect_timeout;
  builder.request_timeout = settings.request_timeout;
  builder.max_redirects = 0;
  builder.allow_http = allow_http;
  builder.proxies = platform::env_proxies();
  builder.extra_ca_file = settings.extra_ca_file;
  auto http = builder.build();
  if (!http) return fail(err::http_client, std::move(http.error()));
  return AuthClient{std::move(base), std::move(*http), settings.max_reply};
}

Result<AuthClient> auth_client(const ServerConfig& server) {
  return auth_client(server.authUrl, server.allowHttpAuth);
}

Result<Reply> auth_request(const AuthClient& client, std::string_view path, const Body& body,
                           std::optional<std::string_view> bearer) {
  auto address = url::parse(client.base + "/" + std::string(path));
  if (!address || !address->host || address->host->empty()) return fail(err::auth_server);

  http::Request request;
  request.method = http::Request::Method::post;
  request.url = address->href();
  request.body = write_body(body);
  request.max_body = client.max_reply;
  request.headers.emplace_back("Content-Type", "application/json");
  if (bearer) {
    // A token that is not a valid header value is never put on the wire.
    if (bearer->empty() || !http::valid_header_value(*bearer)) return fail(err::auth_server);
    request.headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
  }

  // The transfer's failure names no header and no body: it may go on as the cause. The reader's
  // would quote the reply, which may hold a token, so it is dropped.
  auto fetched = client.http->fetch(request);
  encoding::wipe(request.body);  // it may hold a password
  if (!fetched) return fail(err::auth_server, std::move(fetched.error()));
  auto reply = parse_reply(fetched->second);
  if (!reply) return fail(err::auth_server);
  const long status = fetched->first.status;
  if (status < 200 || status > 299) return fail(status_error(*reply));
  return std::move(*reply);
}

Result<SignInOutcome> auth_result(Reply reply, std::string_view login) {
  if (reply.challenge) return SignInOutcome(std::move(*reply.challenge));
  // A token that could never go out as a header value would leave the account signed in but
  // unusable: the service sent something it should not have.
  if (reply.device_token && reply.device_token->size() == 43 && http::valid_header_value(*reply.device_token)) {
    std::string who = reply.account ? std::move(reply.account->login) : std::string(login);
    return SignInOutcome(SignedIn{std::move(*reply.device_token), std::move(who)});
  }
  return fail(err::auth_server);
}

Result<GameTokenOutcome> request_game_token(const AuthClient& client, std::string_view device_token) {
  auto reply = auth_request(client, "game-token", Body{}, device_token);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->challenge) return GameTokenOutcome(std::move(*reply->challenge));
  if (reply->token && reply->token->size() == 20 &&
      std::all_of(reply->token->begin(), reply->token->end(), alnum_ascii))
    return GameTokenOutcome(GameToken{std::move(*reply->token)});
  return fail(err::auth_server);
}

bool is_revoked_error(const Error& error) {
  return is(error, err::auth_revoked);
}

}  // namespace velmor::accounts
