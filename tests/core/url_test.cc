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
