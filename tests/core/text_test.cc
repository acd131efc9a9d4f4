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

// One U+FFFD for each maximal ill-formed subpart, as a browser's decoder gives.
TEST(Text, Utf8LossyReplacesEachIllFormedSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a\xc3\xa9\xf0\x9f\x98\x80", "a\xc3\xa9\xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xff" "b", "a" + R + "b"},
      {"\xf0\x9f\x98", R},                // a four-byte sequence cut short
      {"\xf0\x9f\x98z", R + "z"},
      {"\xed\xa0\x80", R + R + R},         // a surrogate
      {"\xc0\x80", R + R},                 // an overlong form
      {"\xe0\x80\x80", R + R + R},
      {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\x80\xbf", R + R},
  };
  for (const Case& c : cases) EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, Utf16LittleEndianToUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII and a NUL", std::string("a\0\0\0", 4), std::string("a\0", 2)},
      {"two and three bytes", "\x16\x04\xac\x20\xff\xff", "\xd0\x96\xe2\x82\xac\xef\xbf\xbf"},
      {"an odd last byte is dropped", std::string("a\0b", 3), "a"},
      {"a surrogate pair", std::string("\x3d\xd8\x00\xde", 4), "\xf0\x9f\x98\x80"},
      {"a high surrogate at the end", std::string("a\0\x3d\xd8", 4), "a" + R},
      {"a high surrogate before no low one", std::string("\x3d\xd8x\0", 4), R + "x"},
      {"a low surrogate alone", std::string("\x00\xdex\0", 4), R + "x"},
      {"two high surrogates, then a low one", std::string("\x3d\xd8\x3d\xd8\x00\xde", 6),
       R + "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::utf16le_to_utf8(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace velmor
