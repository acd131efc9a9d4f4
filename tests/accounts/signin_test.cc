#include "accounts/signin.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::accounts {
namespace {

TEST(DeviceName, FromTheComputerNameElseTheHostName) {
  const std::string dot = " \xc2\xb7 Linux";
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
  for (int i = 0; i < 100; ++i) cyrillic += "\xd0\x96";
  EXPECT_EQ(device_name(cyrillic.c_str(), ""), cyrillic.substr(0, 160));
  const std::string name75(75, 'n');
  EXPECT_EQ(device_name(name75.c_str(), ""), name75 + " \xc2\xb7 Li");
}

TEST(NormalizeCode, KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(normalize_code(" 12-34 56 "), "123456");
  EXPECT_EQ(normalize_code("aB-cD"), "aBcD");
  EXPECT_EQ(normalize_code(std::string(30, '9')), std::string(24, '9'));
  EXPECT_EQ(normalize_code("--" + std::string(24, '1') + "x"), std::string(24, '1'));
  EXPECT_EQ(normalize_code("\xd9\xa1\xd9\xa2\xef\xbc\x93"), "");  // Arabic-Indic and full-width digits
  EXPECT_EQ(normalize_code(""), "");
}

}  // namespace
}  // namespace velmor::accounts
