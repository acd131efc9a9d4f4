#include "core/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

namespace velmor::encoding {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes) << text;
  }
}

TEST(Base64, RejectsAnythingButTheStrictForm) {
  for (const char* text : {"Zg=", "Zg", "Zm9v YmFy", "Zm9v\n", "Zg==Zg==", "Z===", "Zm9v!A==",
                           "=AAA", "Zm-_", "Zg=a"}) {
    auto r = base64_decode(text);
    EXPECT_FALSE(r) << text;
  }
}

TEST(RandomUuid, IsVersionFourLowerCaseAndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = random_uuid();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Hex, DecodesPairsOfEitherCaseAndRefusesAnythingElse) {
  struct Case {
    std::string_view hex;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"AbCd", "\xab\xcd"},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"0x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_decode(c.hex), c.bytes) << c.hex;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(hex_decode(hex_lower(all)), all);
  EXPECT_EQ(hex_lower("\x01\xab"), "01ab");
}

TEST(Percent, DecodesLenientlyOrStrictly) {
  struct Case {
    std::string_view text;
    std::string lenient;
    std::optional<std::string> strict;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a%41b%2f%2F", "aAb//", "aAb//"},
      {"%c3%BC", "\xc3\xbc", "\xc3\xbc"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%", "%", std::nullopt},
      {"100%", "100%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"%zz1", "%zz1", std::nullopt},
      {"%%41", "%A", std::nullopt},
      {"%4%41", "%4A", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.lenient) << c.text;
    EXPECT_EQ(percent_decode_strict(c.text), c.strict) << c.text;
  }
  std::string escaped;
  for (unsigned char b : {0x00, 0x20, 0x2F, 0xAB, 0xFF}) append_percent_escape(escaped, b);
  EXPECT_EQ(escaped, "%00%20%2F%AB%FF");
  EXPECT_EQ(percent_decode(escaped), std::string("\x00\x20\x2f\xab\xff", 5));
}

}  // namespace
}  // namespace velmor::encoding
