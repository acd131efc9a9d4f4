#include "core/encoding.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmor::encoding
