/*
 * Exercises the account client's exchange with its service: address checks, the request as sent,
 * the mapping of replies to error keys, and the choice between a token, a challenge and a finished
 * sign-in. Tests that need a peer use the AuthExchange fixture, which starts a FakeAccountService.
 * Such a test writes a scenario, sends through auth_request or request_game_token, and then
 * compares the returned key or the service's request log. The scenario has to be written before
 * the request it should answer. The address, AuthResult and IsRevokedError tests call the
 * functions directly and start no service.
 */
#include "accounts/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/fake_service.h"
#include "core/config.h"
#include "support/env.h"

namespace velmor::accounts {
namespace {

using nlohmann::json;
using velmor::testing::FakeAccountService;
using test::ScopedEnv;

// 43 characters is the length auth_result takes; the AuthResult cases show 42 and 44 refused.
const std::string kDevice(43, 'D');

// Folds both outcomes into one string, so a table can compare them in one expectation. An
// unexpected success reads "<success>", which equals no error key, and error() is read only when
// there is one.
std::string error_of(const auto& result) {
  return result ? std::string("<success>") : result.error().message;
}

TEST(AuthClient, ChecksTheAccountAddress) {
  struct Case {
    const char* url;
    bool allow_http;
    const char* result;  // the base address, or the error key
  } cases[] = {
      {"", false, "err.auth.server"},
      {" \t\n", true, "err.auth.server"},
      {"not an address", true, "err.auth.server"},
      {"https://", false, "err.auth.server"},
      {"ftp://files.example/api", true, "err.auth.insecure"},
      {"mailto:a@b.example", true, "err.auth.insecure"},
      {"http://auth.example/api", false, "err.auth.insecure"},
      {"http://auth.example/api", true, "http://auth.example/api"},
      {"HTTPS://AUTH.EXAMPLE/API", false, "HTTPS://AUTH.EXAMPLE/API"},
      {"\xe2\x80\x83 https://auth.example/api/// \n", false, "https://auth.example/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = auth_client(c.url, c.allow_http);
    EXPECT_EQ(client ? client->base : client.error().message, c.result);
  }
}

// A client that cannot be set up keeps the key for the page and says why behind it.
TEST(AuthClient, AFailedSetUpKeepsItsCause) {
  ClientSettings settings;
  // An unreadable CA file makes auth_client itself fail, so no request is needed to see the error.
  settings.extra_ca_file = "/nonexistent/velmor-ca.pem";
  auto client = auth_client("https://auth.example/api", false, settings);
  ASSERT_FALSE(client);
  // error_to_string gives the outer key alone, while error_chain appends the cause after ": ".
  EXPECT_EQ(error_to_string(client.error()), "err.httpClient");
  EXPECT_EQ(error_chain(client.error()), "err.httpClient: cannot read the CA file /nonexistent/velmor-ca.pem");
}

// GoogleTest builds a new fixture object for each test, so the scenario, the ports and the request
// log are not shared between tests.
class AuthExchange : public ::testing::Test {
 protected:
  // Both listeners are asked for, each on a free port; the constructor's default would leave https
  // out.
  FakeAccountService service{0, 0};

  // An empty url stands for the fixture's own service. Plain http is allowed because that address
  // is http.
  AuthClient client(std::string_view url = {}, ClientSettings settings = {}) {
    // The conditional yields a string_view into the temporary string from http_url, which lives
    // until this full expression ends, so auth_client can read it.
    auto c = auth_client(url.empty() ? service.http_url() : url, true, settings);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a client.
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

TEST_F(AuthExchange, SendsTheRequestExactly) {
  // One "*" entry answers both paths used below, signin and roles.
  service.scenario({{"*", {{"json", json::object()}}}});
  ServerConfig server;
  // The extra slashes must go before the method name is joined on: the log has to show
  // /api/launcher/signin.
  server.authUrl = service.http_url("/api/launcher///");
  server.allowHttpAuth = true;
  server.headers = {{"X-Configured", "1"}};  // meant for the update server only
  auto c = auth_client(server);
  ASSERT_TRUE(c);
  ASSERT_TRUE(auth_request(*c, "signin", {{"login", "bob"}, {"password", "pw"}}));
  // No fields but a bearer, the reverse of the call above: the body becomes "{}" and the
  // authorization header appears.
  ASSERT_TRUE(auth_request(*c, "roles", {}, kDevice));

  auto log = service.requests();
  // ASSERT, since the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/launcher/signin");
  EXPECT_EQ(log[0]["body"], R"({"login":"bob","password":"pw"})");
  EXPECT_EQ(FakeAccountService::header(log[0], "content-type"), "application/json");
  EXPECT_EQ(FakeAccountService::header(log[0], "user-agent"), "VelmorLauncher/1.0.9");
  EXPECT_FALSE(FakeAccountService::header(log[0], "authorization"));
  EXPECT_EQ(log[1]["path"], "/api/launcher/roles");
  EXPECT_EQ(log[1]["body"], "{}");
  EXPECT_EQ(FakeAccountService::header(log[1], "authorization"), "Bearer " + kDevice);
  for (const auto& r : log) EXPECT_FALSE(FakeAccountService::header(r, "x-configured"));
}

// A second fake service plays the proxy. For plain http a client sends the proxy the absolute
// address, so the proxy logs the whole URL as its path, while the real service must see nothing.
TEST_F(AuthExchange, GoesThroughTheProxyOfTheEnvironment) {
  FakeAccountService proxy;
  proxy.scenario({{"*", {{"json", json::object()}}}});
  ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr), all_proxy("all_proxy", nullptr),
      all_proxy_upper("ALL_PROXY", nullptr), http_proxy_upper("HTTP_PROXY", nullptr),
      http_proxy("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.http_port())).c_str());
  ASSERT_TRUE(auth_request(client(), "signin", {}));
  EXPECT_TRUE(service.requests().empty());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0]["path"], service.http_url("/api/launcher/signin"));
}

// Outside success the error word in the body picks the key, and a redirect counts as a refusal
// like any other. A missing or null retryAfter becomes 60, but -5 makes the whole reply unreadable
// and gives the server key. With status 200 the error member is not looked at here, so that row
// succeeds.
TEST_F(AuthExchange, MapsStatusAndReplyToKeys) {
  struct Case {
    const char* name;
    // A scenario entry: "json" is a value to serialise, "raw" is the body's exact text. The
    // repeated "token" needs "raw", since a json object cannot hold the same name twice.
    json reply;
    const char* result;
  } cases[] = {
      {"revoked", {{"status", 401}, {"json", {{"error", "revoked"}}}}, "err.auth.revoked"},
      {"code case counts", {{"status", 401}, {"json", {{"error", "Revoked"}}}}, "err.auth.server"},
      {"bad code", {{"status", 400}, {"json", {{"error", "bad_code"}}}}, "err.auth.badCode"},
      {"code expired", {{"status", 410}, {"json", {{"error", "code_expired"}}}}, "err.auth.codeExpired"},
      {"rate limited", {{"status", 429}, {"json", {{"error", "rate_limited"}, {"retryAfter", 30}}}},
       "err.auth.rateLimited|30"},
      {"rate limited, no seconds", {{"status", 429}, {"json", {{"error", "rate_limited"}}}},
       "err.auth.rateLimited|60"},
      {"rate limited, null seconds",
       {{"status", 429}, {"json", {{"error", "rate_limited"}, {"retryAfter", nullptr}}}},
       "err.auth.rateLimited|60"},
      {"rate limited, negative seconds",
       {{"status", 429}, {"json", {{"error", "rate_limited"}, {"retryAfter", -5}}}}, "err.auth.server"},
      {"bad credentials", {{"status", 403}, {"json", {{"error", "bad_credentials"}}}},
       "err.auth.badCredentials"},
      {"unknown word", {{"status", 403}, {"json", {{"error", "banned"}}}}, "err.auth.server"},
      {"no error word", {{"status", 503}, {"json", json::object()}}, "err.auth.server"},
      {"500 with a page", {{"status", 500}, {"raw", "<html><b>oops</b></html>"}}, "err.auth.server"},
      {"200 empty", {{"status", 200}, {"raw", ""}}, "err.auth.server"},
      {"200 duplicate member", {{"status", 200}, {"raw", R"({"token":"a","token":"b"})"}, {"type", "application/json"}},
       "err.auth.server"},
      {"200 carrying an error", {{"status", 200}, {"json", {{"error", "revoked"}}}}, "<success>"},
      {"redirect", {{"status", 302}, {"json", json::object()}, {"headers", {{"Location", "/elsewhere"}}}},
       "err.auth.server"},
      {"redirect with a code", {{"status", 307}, {"json", {{"error", "revoked"}}}, {"headers", {{"Location", "/x"}}}},
       "err.auth.revoked"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The scenario is replaced for each row, while the one client is used for all of them.
    service.scenario({{"signin", k.reply}});
    EXPECT_EQ(error_of(auth_request(c, "signin", {})), k.result);
  }
}

TEST_F(AuthExchange, RedirectIsNotFollowedAndTheTokenStaysHome) {
  // Same port but another host name, so a client that followed the redirect would cross hosts and
  // still show up in this log. The entry for it is a readable reply, so following would end in
  // "<success>".
  const std::string elsewhere = "http://localhost:" + std::to_string(service.http_port()) + "/elsewhere";
  service.scenario({{"roles", {{"status", 302}, {"raw", ""}, {"headers", {{"Location", elsewhere}}}}},
                    {"elsewhere", {{"json", {{"roles", json::array()}}}}}});
  EXPECT_EQ(error_of(auth_request(client(), "roles", {}, kDevice)), "err.auth.server");
  auto log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/launcher/roles");
}

TEST_F(AuthExchange, RefusesABearerThatIsNoHeaderValue) {
  // CR LF would end the header line and start a second one. The refusal comes before anything is
  // sent, which the empty log proves.
  EXPECT_EQ(error_of(auth_request(client(), "roles", {}, "abc\r\nX-Injected: 1")), "err.auth.server");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AuthExchange, BoundsReplySizeAndTime) {
  ClientSettings quick;
  quick.request_timeout = std::chrono::milliseconds(700);
  quick.max_reply = 4096;
  auto c = client({}, quick);
  // "big" sends 5000 characters against a limit of 4096, and "announced" states a length of 100000
  // for 10. The body of "slow" would parse, so only the time limit can refuse it.
  service.scenario({{"big", {{"fill", {{"text", " "}, {"count", 5000}}}}},
                    {"announced", {{"fill", {{"text", " "}, {"count", 10}}}, {"length", 100000}}},
                    {"slow", {{"delay", 3}, {"json", json::object()}}},
                    {"fits", {{"fill", {{"text", " "}, {"count", 4000}}}}}});
  EXPECT_EQ(error_of(auth_request(c, "big", {})), "err.auth.server");
  EXPECT_EQ(error_of(auth_request(c, "announced", {})), "err.auth.server");
  EXPECT_EQ(error_of(auth_request(c, "slow", {})), "err.auth.server");
  EXPECT_EQ(error_of(auth_request(c, "fits", {})), "err.auth.server");  // blank body: unreadable
  // 4000 spaces and "{}" make 4002 bytes, below 4096, and leading white space is allowed. So the
  // refusal just above came from the blank body and not from its size.
  service.scenario({{"fits", {{"raw", std::string(4000, ' ') + "{}"}}}});
  EXPECT_TRUE(auth_request(c, "fits", {}));
}

TEST_F(AuthExchange, NoServerListening) {
  // Relies on nothing listening on port 1; a failed connection gives the same key as an unreadable
  // reply.
  auto c = client("http://127.0.0.1:1/api");
  EXPECT_EQ(error_of(auth_request(c, "signin", {})), "err.auth.server");
}

TEST_F(AuthExchange, HttpsWithTheTestAuthority) {
  service.scenario({{"game-token", {{"json", {{"token", "abcDEF0123456789wxyz"}}}}}});
  auto https = auth_client(service.https_url(), false);
  ASSERT_TRUE(https);
  auto token = request_game_token(*https, kDevice);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(std::get<GameToken>(*token).token, "abcDEF0123456789wxyz");
  EXPECT_EQ(service.requests().at(0)["scheme"], "https");

  // Without the authority the certificate is not trusted.
  ClientSettings system_roots;
  // The default settings name an extra CA file; clearing it leaves the test certificate without
  // its authority.
  system_roots.extra_ca_file.clear();
  auto untrusted = auth_client(service.https_url(), false, system_roots);
  // Set-up still succeeds here: the certificate is judged only when a request connects.
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(error_of(request_game_token(*untrusted, kDevice)), "err.auth.server");

  // https only: a plain address is refused without allowHttpAuth.
  EXPECT_EQ(error_of(auth_client(service.http_url(), false)), "err.auth.insecure");
}

// A game token is exactly 20 ASCII letters or digits. The non-ASCII row has 19 of them and a
// two-byte letter, which makes 20 characters but 21 bytes. A challenge beats a valid token in the
// same reply.
TEST_F(AuthExchange, GameTokenForms) {
  struct Case {
    const char* name;
    json reply;
    const char* result;  // the token, "challenge", or the error key
  } cases[] = {
      {"token", {{"token", "0123456789abcdefghij"}}, "0123456789abcdefghij"},
      {"challenge wins", {{"token", "0123456789abcdefghij"}, {"challenge", {{"ticket", "T"}, {"reason", "newIp"}}}},
       "challenge"},
      {"hyphen", {{"token", "0123456789-bcdefghij"}}, "err.auth.server"},
      {"non-ASCII letter", {{"token", "0123456789abcdefghi\xc3\xa9"}}, "err.auth.server"},
      {"19 characters", {{"token", "0123456789abcdefghi"}}, "err.auth.server"},
      {"21 characters", {{"token", "0123456789abcdefghijk"}}, "err.auth.server"},
      {"no token", json::object(), "err.auth.server"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    service.scenario({{"game-token", {{"json", k.reply}}}});
    auto r = request_game_token(c, kDevice);
    // The error is tested first because *r may be read only on success.
    std::string got = !r ? r.error().message
                         : std::holds_alternative<Challenge>(*r) ? "challenge"
                                                                 : std::get<GameToken>(*r).token;
    EXPECT_EQ(got, k.result);
  }
  service.scenario({{"game-token", {{"status", 401}, {"json", {{"error", "revoked"}}}}}});
  auto revoked = request_game_token(c, kDevice);
  ASSERT_FALSE(revoked);
  // The key set by the status mapping must be one that is_revoked_error recognises.
  EXPECT_TRUE(is_revoked_error(revoked.error()));
}

TEST(AuthResult, ChoosesTheOutcome) {
  // Dereferences the parse result at once, so the inputs must be readable replies; a refusal below
  // then comes from auth_result and not from the parser.
  auto reply = [](json j) { return *parse_reply(j.dump()); };
  // Holds a valid device token as well, to show that the challenge wins.
  auto challenge = auth_result(
      reply({{"deviceToken", kDevice}, {"challenge", {{"ticket", "T"}, {"reason", "newDevice"}}}}), "bob");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(std::get<Challenge>(*challenge).ticket, "T");

  // Without an account in the reply, the login passed in is kept.
  auto fallback = auth_result(reply({{"deviceToken", kDevice}}), "bob");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(std::get<SignedIn>(*fallback).login, "bob");
  EXPECT_EQ(std::get<SignedIn>(*fallback).device_token, kDevice);

  // The service's spelling of the login replaces the one passed in.
  auto theirs = auth_result(reply({{"deviceToken", kDevice}, {"account", {{"login", "Bob.Main"}}}}), "bob");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(std::get<SignedIn>(*theirs).login, "Bob.Main");

  // The rows with a control character are 43 characters long, for example 21 + 1 + 21, so only the
  // character can be what refuses them. The last two have no device token at all.
  for (const json& bad : {json{{"deviceToken", std::string(42, 'D')}}, json{{"deviceToken", std::string(44, 'D')}},
                          json{{"deviceToken", std::string(42, 'D') + "\r"}},
                          json{{"deviceToken", std::string(21, 'D') + "\n" + std::string(21, 'D')}},
                          json{{"deviceToken", std::string(42, 'D') + "\x7f"}},
                          json{{"error", "revoked"}}, json::object()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(error_of(auth_result(reply(bad), "bob")), "err.auth.server");
  }
}

// The match is on the start of the outer message, so a "|bob" suffix is fine, but a revoked error
// that is only the cause of another does not count.
TEST(IsRevokedError, ByPrefix) {
  EXPECT_TRUE(is_revoked_error(Error("err.auth.revoked")));
  EXPECT_TRUE(is_revoked_error(Error("err.auth.revoked|bob")));
  EXPECT_FALSE(is_revoked_error(Error("err.auth.server")));
  EXPECT_FALSE(is_revoked_error(Error("err.auth.rateLimited|60")));
  EXPECT_FALSE(is_revoked_error(Error("wrapped", Error("err.auth.revoked"))));
}

}  // namespace
}  // namespace velmor::accounts
