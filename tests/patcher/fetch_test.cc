/*
 * Checks how a downloaded body becomes UTF-8 text and how addresses are cut and joined. In the
 * decoding table a byte-order mark outranks the declared charset, a known charset comes next, and
 * UTF-8 is the fallback, with each bad byte turned into U+FFFD. The address tables show plain text
 * handling, with no real URL parsing.
 */
#include "patcher/fetch.h"

#include <gtest/gtest.h>

namespace velmor::patcher {
namespace {

using namespace std::string_literals;

TEST(FetchDecode, ByteOrderMarkThenCharsetThenUtf8) {
  struct Case {
    // The UTF-16 rows need the s suffix: their zero bytes would end a plain literal at the first
    // one.
    std::string body;
    std::optional<std::string> type;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBF{}", std::nullopt, "{}"},
      {"\xEF\xBB\xBF{}", "text/plain; charset=windows-1251", "{}"},  // the mark wins
      {"\xFF\xFE{\0}\0"s, std::nullopt, "{}"},
      {"\xFE\xFF\0{\0}"s, "application/json; charset=utf-8", "{}"},
      {"\xcf\xf0\xe8", "text/plain; charset=windows-1251", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"\xcf\xf0\xe8", "text/plain;charset=\"Windows-1251\"", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"\xcf\xf0\xe8", std::nullopt, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xffz", "text/plain; charset=no-such-charset", "a\xef\xbf\xbdz"},
      {"\xd0\x9f", "text/plain", "\xd0\x9f"},
      {"", "application/json", ""},
  };
  for (const auto& c : cases) {
    auto type = c.type ? std::optional<std::string_view>(*c.type) : std::nullopt;
    EXPECT_EQ(decode_body(c.body, type), c.text) << c.body << " / " << c.type.value_or("-");
  }
}

TEST(FetchUrls, DirAndResolve) {
  struct Dir {
    const char* url;
    const char* dir;
  } dirs[] = {{"http://h/a/", "http://h/a"},
              {"noslash", "noslash"},
              {"http://host", "http:/"},
              {"http://h/g/m.json?x=a/b", "http://h/g/m.json?x=a"}};
  // The cut is at the last slash anywhere, even inside a query or the scheme's "//"; without a
  // slash the text comes back whole.
  for (const auto& d : dirs) EXPECT_EQ(url_dir(d.url), d.dir) << d.url;

  const std::string m = "https://cdn.example/game/manifest.json";
  struct Resolve {
    std::string base, out;
  } cases[] = {{"files", "https://cdn.example/game/files"},
               {"/files/", "https://cdn.example/game/files"},
               {"", "https://cdn.example/game"},
               {"https://mirror/x//", "https://mirror/x"},
               {"httpdocs", "httpdocs"},  // begins with "http": taken as absolute
               {"a/../b", "https://cdn.example/game/a/../b"}};
  for (const auto& c : cases) EXPECT_EQ(resolve_url(m, c.base), c.out) << c.base;
}

}  // namespace
}  // namespace velmor::patcher
