/*
 * Checks the sign-in helpers at two levels. device_name and normalize_code are run on plain text,
 * without a service; after that, sign_in and verify_code go through the whole dialogue with a
 * FakeAccountService that plays the demo scenario. That dialogue has state: a first sign-in yields
 * a ticket, the right code turns it into a device token, and later sign-ins succeed at once, so
 * its steps cannot be reordered.
 */
#include "accounts/signin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "accounts/fake_service.h"

namespace velmor::accounts {
namespace {

// The computer name is used if it is valid UTF-8 and not blank, else the host name, else "Linux".
// Invalid UTF-8 discards the whole name, while control characters, U+0085 among them, are only
// taken out.
TEST(DeviceName, FromTheComputerNameElseTheHostName) {
  const std::string dot = " \xc2\xb7 Linux";
  // The "controls dropped" literal is split before D and E because a hex escape would take those
  // letters as further digits.
  struct Case {
    const char* name;
    const char* computer;
    std::string host;
    std::string expected;
  } cases[] = {
      {"unset, host name", nullptr, "box", "box" + dot},
      {"unset, no host name", nullptr, "", "Linux" + dot},
      {"blank, blank host", " \t ", " ", "Linux" + dot},
      {"computer name wins", "DESKTOP-1", "box", "DESKTOP-1" + dot},
      {"trimmed", "  DESKTOP-1  ", "", "DESKTOP-1" + dot},
      {"controls dropped", "A\tB\nC\x7f" "D\xc2\x85" "E", "", "ABCDE" + dot},
      {"not UTF-8", "PC\xff", "", "Linux" + dot},
      {"not UTF-8, host name", "PC\xff", "box", "box" + dot},
      {"non-ASCII kept", "\xd0\x9f\xd0\x9a", "", "\xd0\x9f\xd0\x9a" + dot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_name(c.computer, c.host), c.expected);
  }
  // 80 scalar values, not bytes: a long name leaves no room for the suffix.
  std::string cyrillic;
  // Each letter takes two bytes, so 80 of the 100 letters are the 160 bytes expected below.
  for (int i = 0; i < 100; ++i) cyrillic += "\xd0\x96";
  EXPECT_EQ(device_name(cyrillic.c_str(), ""), cyrillic.substr(0, 160));
  // 75 letters leave room for five more characters of the suffix: space, dot, space, L, i.
  const std::string name75(75, 'n');
  EXPECT_EQ(device_name(name75.c_str(), ""), name75 + " \xc2\xb7 Li");
}

// The limit of 24 counts what is kept: the two hyphens use up no room, and only the final x is
// cut.
TEST(NormalizeCode, KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(normalize_code(" 12-34 56 "), "123456");
  EXPECT_EQ(normalize_code("aB-cD"), "aBcD");
  EXPECT_EQ(normalize_code(std::string(30, '9')), std::string(24, '9'));
  EXPECT_EQ(normalize_code("--" + std::string(24, '1') + "x"), std::string(24, '1'));
  EXPECT_EQ(normalize_code("\xd9\xa1\xd9\xa2\xef\xbc\x93"), "");  // Arabic-Indic and full-width digits
  EXPECT_EQ(normalize_code(""), "");
}

// The demo's account service (scripts/demo/accounts.json) knows two sample logins; each is asked
// for the code on its first sign-in only, and a wrong code or password is refused.
TEST(DemoAccountService, KnowsTwoLoginsAndAsksForTheCodeOnceEach) {
  testing::FakeAccountService service;
  std::ifstream file(std::string(VELMOR_SOURCE_DIR) + "/scripts/demo/accounts.json");
  // parse throws if the file is missing or malformed, which fails the test at this point.
  service.scenario(nlohmann::json::parse(file));
  auto client = auth_client(service.http_url(), true);
  ASSERT_TRUE(client);
  const char* install = "7f3c2a10-5b7e-4c1d-9e2f-0a1b2c3d4e5f";
  auto sign_in_as = [&](const char* login, const char* password) {
    return sign_in(*client, install, login, password, "demo-pc \xc2\xb7 Linux");
  };
  // An outcome of another kind gives an empty string, so it fails a comparison and does not throw
  // from std::get.
  auto ticket_of = [](const auto& outcome) {
    return outcome && std::holds_alternative<Challenge>(*outcome) ? std::get<Challenge>(*outcome).ticket : std::string();
  };
  auto signed_in_as = [](const auto& outcome) {
    return outcome && std::holds_alternative<SignedIn>(*outcome) ? std::get<SignedIn>(*outcome).login : std::string();
  };

  // Comes before the loop to show that a refused password does not use up the first sign-in of
  // "demo".
  EXPECT_EQ(sign_in_as("demo", "wrong").error().message, "err.auth.badCredentials");
  for (const std::string login : {"demo", "demo2"}) {
    SCOPED_TRACE(login);
    // In the demo the password equals the login.
    const std::string ticket = ticket_of(sign_in_as(login.c_str(), login.c_str()));
    ASSERT_FALSE(ticket.empty());
    EXPECT_EQ(verify_code(*client, ticket, "000000", login).error().message, "err.auth.badCode");
    // Until the code is given, the service still asks for it.
    EXPECT_EQ(ticket_of(sign_in_as(login.c_str(), login.c_str())), ticket);
    // The space in the code must make no difference.
    auto verified = verify_code(*client, ticket, "123 456", login);
    // Success has two layers, the result and the optional outcome inside it; both are checked
    // before ** reads through them.
    ASSERT_TRUE(verified && verified->has_value());
    EXPECT_EQ(std::get<SignedIn>(**verified).login, login);
    EXPECT_EQ(std::get<SignedIn>(**verified).device_token.size(), 43u);
    // From then on the same device signs in at once.
    EXPECT_EQ(signed_in_as(sign_in_as(login.c_str(), login.c_str())), login);
  }
  EXPECT_EQ(sign_in_as("demo2", "demo").error().message, "err.auth.badCredentials");
}

}  // namespace
}  // namespace velmor::accounts
