/*
 * Fixes the wire format of the account service at both ends: parse_reply reads a body into a
 * Reply, status_error turns a Reply's error word into a key, and write_body builds the request
 * text. The tests call these directly with literal text and need no service. Reading is all or
 * nothing: one flaw, even in a nested record, makes the whole body unreadable.
 */
#include "accounts/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmor::accounts {
namespace {

// One row of the table. A row that passes nullptr leaves the std::function empty, which tests as
// false in the loop.
struct ReadCase {
  const char* name;
  std::string body;
  std::function<void(const Reply&)> check;  // empty: the body must be unreadable
};

// A reply is an object with named members or an array by position: device token, account,
// challenge, token, roles, error, retryAfter. The array may stop early, leaving the rest absent,
// but eight entries are one too many. Records inside it must have their exact length. Null means
// absent for a member of the reply, yet is refused inside a record. 18446744073709551615 is the
// largest 64-bit value and is read exactly, while one more is refused and not rounded.
TEST(ParseReply, ReadsStrictlyInBothForms) {
  const ReadCase cases[] = {
      {"empty object", "{}",
       [](const Reply& r) {
         // Each optional counts as true when it is present, so one expression covers all seven
         // members; an empty error text would count as present too.
         EXPECT_FALSE(r.device_token || r.account || r.challenge || r.token || r.roles || r.error ||
                      r.retry_after);
       }},
      {"white space around", " \n{\"token\":\"t\"}\t\r\n", [](const Reply& r) { EXPECT_EQ(*r.token, "t"); }},
      {"every member",
       R"({"deviceToken":"d","account":{"login":"Bob"},"challenge":{"ticket":"t","reason":"newIp"},)"
       R"("token":"g","roles":[{"id":1,"name":"n","cls":2,"level":3}],"error":"e","retryAfter":30})",
       [](const Reply& r) {
         EXPECT_EQ(*r.device_token, "d");
         EXPECT_EQ(r.account->login, "Bob");
         EXPECT_EQ(r.challenge->ticket, "t");
         EXPECT_EQ(r.challenge->reason, ChallengeReason::new_ip);
         EXPECT_EQ(*r.token, "g");
         // ASSERT leaves only this lambda, which is enough to guard the index below.
         ASSERT_EQ(r.roles->size(), 1u);
         EXPECT_EQ((*r.roles)[0].id, 1u);
         EXPECT_EQ((*r.roles)[0].name, "n");
         EXPECT_EQ((*r.roles)[0].cls, 2u);
         EXPECT_EQ((*r.roles)[0].level, 3u);
         EXPECT_EQ(*r.error, "e");
         EXPECT_EQ(*r.retry_after, 30u);
       }},
      {"null is absent", R"({"deviceToken":null,"challenge":null,"roles":null,"retryAfter":null})",
       [](const Reply& r) { EXPECT_FALSE(r.device_token || r.challenge || r.roles || r.retry_after); }},
      {"unknown members skipped", R"({"x":[1,{"y":-2.5}],"z":null,"token":"t"})",
       [](const Reply& r) { EXPECT_EQ(*r.token, "t"); }},
      {"reason as an object", R"({"challenge":{"ticket":"t","reason":{"newDevice":null}}})",
       [](const Reply& r) { EXPECT_EQ(r.challenge->reason, ChallengeReason::new_device); }},
      {"largest retryAfter", R"({"retryAfter":18446744073709551615})",
       [](const Reply& r) { EXPECT_EQ(*r.retry_after, 18446744073709551615u); }},
      {"largest role numbers", R"({"roles":[{"id":18446744073709551615,"name":"","cls":9,"level":0}]})",
       [](const Reply& r) { EXPECT_EQ((*r.roles)[0].id, 18446744073709551615u); }},
      {"positional reply and records",
       R"(["d",["bob"],["t","newDevice"],null,[[7,"n",1,80]],null,5])",
       [](const Reply& r) {
         // The nulls in the fourth and sixth place leave token and error absent. The role
         // [7,"n",1,80] is read as id, name, cls, level, so its level is 80.
         EXPECT_EQ(*r.device_token, "d");
         EXPECT_EQ(r.account->login, "bob");
         EXPECT_EQ(r.challenge->ticket, "t");
         EXPECT_FALSE(r.token);
         EXPECT_EQ((*r.roles)[0].level, 80u);
         EXPECT_EQ(*r.retry_after, 5u);
       }},
      {"positional reply cut short", R"([null,null,null,"g"])", [](const Reply& r) { EXPECT_EQ(*r.token, "g"); }},
      {"empty body", "", nullptr},
      {"html page", "<html><body>Internal error</body></html>", nullptr},
      {"repeated member", R"({"token":"a","token":"b"})", nullptr},
      {"repeated nested member", R"({"account":{"login":"a","login":"b"}})", nullptr},
      {"trailing text", "{} {}", nullptr},
      {"not an object", "\"text\"", nullptr},
      {"unknown reason", R"({"challenge":{"ticket":"t","reason":"newPhone"}})", nullptr},
      {"reason in other case", R"({"challenge":{"ticket":"t","reason":"newip"}})", nullptr},
      {"reason object with a value", R"({"challenge":{"ticket":"t","reason":{"newIp":1}}})", nullptr},
      {"reason object with two members", R"({"challenge":{"ticket":"t","reason":{"newIp":null,"newDevice":null}}})", nullptr},
      {"challenge without reason", R"({"challenge":{"ticket":"t"}})", nullptr},
      {"null inside a record", R"({"challenge":{"ticket":null,"reason":"newIp"}})", nullptr},
      {"negative retryAfter", R"({"retryAfter":-1})", nullptr},
      {"fractional retryAfter", R"({"retryAfter":1.5})", nullptr},
      {"retryAfter beyond 64 bits", R"({"retryAfter":18446744073709551616})", nullptr},
      {"number for a text", R"({"error":401})", nullptr},
      {"role without level", R"({"roles":[{"id":1,"name":"a","cls":2}]})", nullptr},
      {"positional record too long", R"({"account":["a","b"]})", nullptr},
      {"positional record too short", R"({"challenge":["t"]})", nullptr},
      {"positional reply too long", "[null,null,null,null,null,null,null,null]", nullptr},
      {"invalid UTF-8", "{\"error\":\"\xff\"}", nullptr},
      {"nesting too deep", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = parse_reply(c.body);
    if (!c.check) {
      EXPECT_FALSE(reply.has_value());
      // There is no reply to look at, so the row ends here.
      continue;
    }
    // c.check dereferences the reply, so a refusal has to stop the test, and with it the remaining
    // rows.
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    c.check(*reply);
  }
}

TEST(StatusError, MapsEveryCodeExactly) {
  // Builds a Reply with only the two members that matter here; the retry count is absent unless
  // given.
  auto with = [](std::optional<std::string> error, std::optional<std::uint64_t> retry = {}) {
    Reply r;
    r.error = std::move(error);
    r.retry_after = retry;
    return status_error(r);
  };
  EXPECT_EQ(with("revoked"), "err.auth.revoked");
  EXPECT_EQ(with("bad_code"), "err.auth.badCode");
  EXPECT_EQ(with("code_expired"), "err.auth.codeExpired");
  EXPECT_EQ(with("bad_credentials"), "err.auth.badCredentials");
  // The seconds follow the key after "|". 30 is passed on, an absent value becomes 60, and a given
  // 0 stays 0, so it is absence and not zero that selects the default.
  EXPECT_EQ(with("rate_limited", 30), "err.auth.rateLimited|30");
  EXPECT_EQ(with("rate_limited"), "err.auth.rateLimited|60");
  EXPECT_EQ(with("rate_limited", 0), "err.auth.rateLimited|0");
  // Words are matched by exact case. An unknown, empty or absent word falls back to the server
  // key.
  EXPECT_EQ(with("Revoked"), "err.auth.server");
  EXPECT_EQ(with("banned"), "err.auth.server");
  EXPECT_EQ(with(""), "err.auth.server");
  EXPECT_EQ(with(std::nullopt), "err.auth.server");
}

// The fields come out sorted by name whatever order they are given in: password, login, installId,
// deviceName is written in reverse. Quotes, backslashes and line breaks are escaped, while UTF-8
// text goes out as its own bytes.
TEST(WriteBody, CompactInByteOrderOfNames) {
  EXPECT_EQ(write_body({}), "{}");
  EXPECT_EQ(write_body({{"password", " p\"w\\"},
                        {"login", "jos\xc3\xa9"},
                        {"installId", "i"},
                        {"deviceName", "PC \xc2\xb7 Windows\n"}}),
            "{\"deviceName\":\"PC \xc2\xb7 Windows\\n\",\"installId\":\"i\",\"login\":\"jos\xc3\xa9\","
            "\"password\":\" p\\\"w\\\\\"}");
  EXPECT_EQ(write_body({{"ticket", "T"}, {"code", "12ab"}}), "{\"code\":\"12ab\",\"ticket\":\"T\"}");
}


}  // namespace
}  // namespace velmor::accounts
