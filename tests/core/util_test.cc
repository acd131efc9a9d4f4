#include "core/util.h"

#include <gtest/gtest.h>


namespace velmor::util {
namespace {

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"element/**", "element", true},
      {"element/**", "element/a/b.txt", true},
      {"element/**", "elementx/a", false},
      {"**/*.DDS", "x.dds", true},
      {"**/*.DDS", "a/b/x.dds", true},
      {"*.dds", "a/x.dds", false},
      {"a*a", "a", false},
      {"a*a", "aba", true},
      {"a**b", "axxb", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"launcher.exe", "Launcher.EXE", true},
      {"a\\b", "a/b", false},
      {"a\\b", "A\\B", true},
      {"/element/", "element", true},
      {"a?c", "a?c", true},
      {"a?c", "A?C", true},
      {"a?c", "abc", false},
      {"[ab]", "a", false},
      {"a//b", "a//b", true},
      {"a//b", "a/b", false},
      {"*x*y*", "_x_y_", true},
      {"*ab", "abxab", true},
      {"ab*", "xab", false},
      {"a/**/b/*.txt", "a/b/c.txt", true},
      {"a/**/b/*.txt", "a/x/y/b/c.txt", true},
      {"a/**/b/*.txt", "a/x/y/c.txt", false},
      {"**", "", true},
      {"a/b/**", "a", false},
      {"a/b/**", "A/b", true},
      {"a/B/**", "a/b/c/d", true},
      {"a/b/**", "a/c/b", false},
      {"a/*/**", "a/x/y", true},
      {"**/x", "x", true},
      {"**/x", "a/x/b", false},
      {"**/*.bak", "a/.BAK", true},
      {"**/*.bak", "", false},
      {"a/*.txt", "a/b/c.txt", false},
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      // Many "**" against a deep path that none of them can finish: every way of splitting the
      // path between them fails, which a backtracking matcher would try one by one.
      {"**/**/**/**/**/**/**/**/**/**/**/**/x",
       "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a", false},
      {"**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/x*",
       "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/xa", true},
  };
  GlobSet all;
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
    GlobSet one;  // prepared once, the same answers
    one.add(c.pattern);
    EXPECT_EQ(one.matches(c.path), c.match) << c.pattern << " ~ " << c.path;
    all.add(c.pattern);
  }
  EXPECT_FALSE(GlobSet().matches("a"));
  EXPECT_TRUE(all.matches("a/x/y/b/c.txt"));
}

TEST(FormatBytesHuman, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5ull << 30, "5.0 GB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 50, "1024.0 TB"},
      {18446744073709551615ull, "16777216.0 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes_human(n), text) << n;
}

}  // namespace
}  // namespace velmor::util
