#include "core/text.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(Text, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(text::trim_unicode_space(""), "");
  EXPECT_EQ(text::trim_unicode_space(" \t\r\n"), "");
  EXPECT_EQ(text::trim_unicode_space("\xe2\x80\x83\xc2\xa0" "a b\xe3\x80\x80\x0b"), "a b");  // em space, NBSP, ideographic, VT
  EXPECT_EQ(text::trim_unicode_space("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is not white space
  EXPECT_EQ(text::trim_unicode_space("\xff "), "\xff");
}

TEST(Text, ValidUtf8) {
  EXPECT_TRUE(text::valid_utf8(""));
  EXPECT_TRUE(text::valid_utf8("a\xc3\xa9\xe2\x82\xac"));
  EXPECT_FALSE(text::valid_utf8("\xff"));
  EXPECT_FALSE(text::valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(text::valid_utf8("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace velmor
