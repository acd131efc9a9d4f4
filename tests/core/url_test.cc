// The URL parser against a table that Node's built-in URL produced (tests/fixtures/url_table/gen.mjs).
#include "core/url.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmor::url {
namespace {

nlohmann::json load_table() {
  std::ifstream in(VELMOR_SOURCE_DIR "/tests/core/url_cases.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(Url, AgreesWithNodeTable) {
  const auto table = load_table();
  ASSERT_GT(table.size(), 100u);
  for (const auto& c : table) {
    const std::string input = c.at("input");
    SCOPED_TRACE("input: " + nlohmann::json(input).dump());
    auto u = parse(input);
    const bool ours = c.contains("protocol") &&
                      (c["protocol"] == "http:" || c["protocol"] == "https:" ||
                       c["protocol"] == "mailto:");
    if (!ours) {
      ASSERT_FALSE(u.has_value()) << "parsed as " << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->href(), c["href"].get<std::string>());
    EXPECT_EQ(u->scheme + ":", c["protocol"].get<std::string>());
    EXPECT_EQ(u->username, c["username"].get<std::string>());
    EXPECT_EQ(u->password, c["password"].get<std::string>());
    EXPECT_EQ(u->host.value_or(""), c["hostname"].get<std::string>());
    EXPECT_EQ(u->port ? std::to_string(*u->port) : "", c["port"].get<std::string>());
    EXPECT_EQ(u->pathname(), c["pathname"].get<std::string>());
    EXPECT_EQ(u->query && !u->query->empty() ? "?" + *u->query : "", c["search"].get<std::string>());
    EXPECT_EQ(u->fragment && !u->fragment->empty() ? "#" + *u->fragment : "", c["hash"].get<std::string>());

    // A serialised URL parses to itself.
    auto again = parse(u->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, RefusesOtherSchemesByName) {
  for (const char* input : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "ws://x/"}) {
    auto u = parse(input);
    ASSERT_FALSE(u.has_value()) << input;
    EXPECT_EQ(u.error().message, "unsupported scheme") << input;
  }
  EXPECT_EQ(parse("no scheme").error().message, "invalid URL");
}

TEST(JoinUrl, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"https://cdn/files//", "/dir\\my file.bin", "https://cdn/files/dir/my%20file.bin"},
      {"https://cdn/files", "https://mirror/x.bin", "https://mirror/x.bin"},
      {"https://cdn/files", "http://mirror/x.bin", "http://mirror/x.bin"},
      {"https://cdn/files", "HTTP://mirror/x.bin", "https://cdn/files/HTTP%3A//mirror/x.bin"},
      {"https://cdn", "", "https://cdn/"},
      {"https://cdn", "a//b", "https://cdn/a//b"},
      {"https://cdn", "\xC3\xA9%-._~+?#", "https://cdn/%C3%A9%25-._~%2B%3F%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.url) << c.path;
}

}  // namespace
}  // namespace velmor::url

namespace velmor::url {
namespace {

// No user information and no query value survives, whatever the address looks like; everything that
// names where it was (scheme, host, port, path, the query's keys) stays.
TEST(Redact, DropsUserInformationAndQueryValues) {
  const struct {
    const char* address;
    const char* written;
  } cases[] = {
      {"https://alice:S3cret@cdn.example.com:8443/a/b.pck?X-Amz-Signature=abc&X-Amz-Date=1&flag",
       "https://cdn.example.com:8443/a/b.pck?X-Amz-Signature="},
      {"htps://alice:Pr0xyS3cret@127.0.0.1:3128", "htps://127.0.0.1:3128"},
      {"http://alice:Pr0#xyS3cret@127.0.0.1:3128/", "http://127.0.0.1:3128/"},
      {"http://alice:Pr0 xy@S3cret@127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://token@host/p?q=1#frag", "http://host/p?q="},
      {"https://host/p?flag", "https://host/p?flag"},
      {"https://host/path/", "https://host/path/"},
      {"https://host?", "https://host?"},
      {"no address at all", "no address at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.address), c.written) << c.address;
}

TEST(Redact, FindsAddressesInFreeText) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"Unsupported proxy scheme for 'htps://alice:Pr0xyS3cret@127.0.0.1:3128'",
       "Unsupported proxy scheme for 'htps://127.0.0.1:3128'"},
      {"Unsupported proxy syntax in \"http://alice:Pr0 xyS3cret@127.0.0.1:3128\"",
       "Unsupported proxy syntax in \"http://127.0.0.1:3128\""},
      {"err.file|a.pck: refused redirect from https to http: http://u:p@h/f?Sig=1 (twice: ftp://x@y/)",
       "err.file|a.pck: refused redirect from https to http: http://h/f?Sig= (twice: ftp://y/)"},
      {"a://b then ://c and 9x://u@v", "a://b then ://c and 9x://v"},
      {"err.connect|http://u:p@h/m.json?t=1: no route (see http://h/?k=v).",
       "err.connect|http://h/m.json?t=: no route (see http://h/?k=)."},
      {"err.connect|http://u:p@h/m.json: no route (see http://h/a, or ftp://x@y).",
       "err.connect|http://h/m.json: no route (see http://h/a, or ftp://y)."},
      {"Connection reset by peer", "Connection reset by peer"},
      // Quotes and spaces in the user information, with a scheme or without one.
      {"in 'http://alice:Pr0'xy S3cret@[::1' here", "in 'http://[::1' here"},
      {"in 'alice:Pr0'x@y S3cret@127.0.0.1:9'", "in '127.0.0.1:9'"},
      {"no password: 'bob@example.com', mail bob@example.com", "no password: 'bob@example.com', mail bob@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.written) << c.text;
}

// The shapes in which a secret hides from a filter that ends the user information or a query value
// too early, and text that only looks like them, which stays readable.
TEST(Redact, DropsSecretsInEveryShapeAndKeepsHarmlessText) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      // "/", "?" and a line break in the password.
      {"GET https://alice:S3/cret@cdn.example/f: timed out", "GET https://cdn.example/f: timed out"},
      {"GET https://alice:S3?cret@cdn.example/f: timed out", "GET https://cdn.example/f: timed out"},
      {"proxy http://alice:S3\ncret@h:1 refused", "proxy http://h:1 refused"},
      // An address in the password that does not start after a space ends nothing.
      {"proxy http://alice:S3,x://cret@h:1 refused", "proxy http://h:1 refused"},
      // A "?" and "=" before the last "@": what follows may be a query value, so no host is shown,
      // and the address goes to where that query ends.
      {"GET https://alice:S3?c=ret@cdn.example/f: timed out", "GET https://: timed out"},
      {"GET https://h/f?mail=S3@cret failed", "GET https:// failed"},
      {"GET https://h/f?mail=S3@cr et&x=1: refused", "GET https://: refused"},
      // A query value holding an unencoded "&", "=", "?", "/", "#" or "%" goes to the query's end.
      {"GET https://h/f?a=1&sig=S3cret&b: refused", "GET https://h/f?a=: refused"},
      {"GET 'https://h/f?sig=S3&c=r/e?t#x' refused", "GET 'https://h/f?sig=' refused"},
      {"GET https://h/f?sig=S3%20c#r et&x=1 failed", "GET https://h/f?sig= failed"},
      // A space or quote ends a query only before a word that does not read as query.
      {"err.connect|https://h/p?a=x y&sig=S3cret: Connection refused",
       "err.connect|https://h/p?a=: Connection refused"},
      {"GET https://h/p?a=x =S3 ;cret failed", "GET https://h/p?a= failed"},
      {"GET https://h/p?a=x y&b=1", "GET https://h/p?a="},
      {"GET https://h/p?token=\"ab cd\"&k=v: refused", "GET https://h/p?token=: refused"},
      {"GET https://h/p?token=\"S3 cret\": refused", "GET https://h/p?token=: refused"},
      {"GET https://h/p?sig=S3'cret", "GET https://h/p?sig="},
      {"GET https://h/p?sig=S3''.cret: refused", "GET https://h/p?sig=: refused"},
      {"GET https://h/p?sig=S3' &cret' refused", "GET https://h/p?sig=' refused"},
      {"open(https://h/f?sig=S3 c&r=et): Could not resolve host",
       "open(https://h/f?sig=): Could not resolve host"},
      {"GET https://h/f? sig=S3cret failed", "GET https://h/f? sig= failed"},
      {"GET https://h/f?flag &sig=S3cret failed", "GET https://h/f?flag &sig= failed"},
      // A query without a value before another address shows nothing of that one.
      {"GET https://h/f?flag https://alice:S3cret@h/g?a=1 failed", "GET https://h/f?flag failed"},
      {"GET https://h/f? https://alice:S3cret@h/g?a=1 failed", "GET https://h/f? failed"},
      // A quoted address goes to the quote of its kind that ends it.
      {"GET \"https://h/p?sig=S3 cret\" failed", "GET \"https://h/p?sig=\" failed"},
      {"GET 'https://h/p?sig=S3'cr\"et' failed", "GET 'https://h/p?sig=' failed"},
      {"GET 'https://h/p?sig=S3' &cret' failed: 'x'", "GET 'https://h/p?sig=' failed: 'x'"},
      // No scheme: unquoted, after "=", with a space in the password.
      {"Could not resolve proxy: alice:S3cret@proxy.example:3128", "Could not resolve proxy: proxy.example:3128"},
      {"https_proxy=alice:S3 cret@proxy.example is not used", "https_proxy=proxy.example is not used"},
      // Broken separators.
      {"proxy http ://alice:S3cret@h:1 refused", "proxy http ://h:1 refused"},
      {"proxy http:/alice:S3cret@h:1 refused", "proxy http:/h:1 refused"},
      {"proxy http:\\\\alice:S3cret@h:1 refused", "proxy http:\\\\h:1 refused"},
      {"proxy http:///alice:S3cret@h:1 refused", "proxy http:///h:1 refused"},
      {"proxy http\xEF\xBC\x9A//alice:S3cret@h:1 refused", "proxy http\xEF\xBC\x9A//h:1 refused"},
      {"proxy https:/h/f?sig=S3cret", "proxy https:/h/f?sig="},
      // Harmless text stays as it is.
      {"note: mail bob@example.com at 12:30", "note: mail bob@example.com at 12:30"},
      {"open(C:\\Games\\Velmor\\game.exe): No such file or directory",
       "open(C:\\Games\\Velmor\\game.exe): No such file or directory"},
      {"see https://h/help? or https://h/f?flag", "see https://h/help? or https://h/f?flag"},
      {"GET https://h/f?x=1 failed; set retries=3", "GET https://h/f?x= failed; set retries=3"},
      {"retry with a=b, then c = d", "retry with a=b, then c = d"},
      {"note: bob@example.com", "note: bob@example.com"},
      {"start(C:\\Program Files\\Velmor\\game.exe --lang=en): Permission denied",
       "start(C:\\Program Files\\Velmor\\game.exe --lang=en): Permission denied"},
      {"err.file|a.pck: 12:30: rename(/g/a.pck): Permission denied",
       "err.file|a.pck: 12:30: rename(/g/a.pck): Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(c.text), c.written) << c.text;
    EXPECT_EQ(redact(c.text), c.written) << c.text;
  }
}

}  // namespace
}  // namespace velmor::url
