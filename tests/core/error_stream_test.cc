#include "core/error_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace velmor {
namespace {

// Whatever a line quotes, it reaches the error stream as one line without an address's secrets.
TEST(ErrorLine, KeepsTheCauseAndDropsSecretsAndLineBreaks) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"check_updates rejected: err.connect: Unsupported proxy scheme for 'htps://alice:S3cret@127.0.0.1:9'",
       "check_updates rejected: err.connect: Unsupported proxy scheme for 'htps://127.0.0.1:9'\n"},
      {"download of https://bob:S3cret@host/a.bin?X-Amz-Signature=S3cret&n=1 failed",
       "download of https://host/a.bin?X-Amz-Signature= failed\n"},
      {"proxy http://alice:S3\ncret@host:1 refused", "proxy http://host:1 refused\n"},
      {"open(/tmp/a\nforged line): No such file or directory",
       "open(/tmp/a forged line): No such file or directory\n"},
      {"plain text\twith a tab\r", "plain text with a tab \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string line = error_line(c.text);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find("S3cret"), std::string::npos);
  }
}

// Passwords of random printable characters, "/ ? @ : & = # \", spaces and quotes among them, in
// every shape an address or a proxy value takes on the error stream: no piece of one shows. Each
// password begins and ends with a marker of capitals that no shape's text holds, and holds one in
// its middle, so a filter that ends a secret too early or starts it too late is seen. A query value
// holds no space or quote: there they end the address ("<address>: <cause>" must stay readable).
TEST(ErrorLine, GeneratedAddressesNeverShowTheirPassword) {
  const struct {
    const char* text;
    bool query;  // the password is a query value
  } shapes[] = {
      {"err.connect|https://{u}:{p}@cdn.example.com/a/b.pck: timed out", false},
      {"GET http://{u}:{p}@127.0.0.1:3128/x?k=1", false},
      {"Unsupported proxy scheme for 'htps://{u}:{p}@127.0.0.1:3128'", false},
      {"Unsupported proxy syntax in \"http://{u}:{p}@127.0.0.1:3128\"", false},
      {"proxy \"{u}:{p}@proxy.example:8080\" refused", false},
      {"proxy '{u}:{p}@proxy.example:8080' refused", false},
      {"Could not resolve proxy: {u}:{p}@proxy.example", false},
      {"https_proxy={u}:{p}@proxy.example:3128 is not used", false},
      {"http ://{u}:{p}@h.example/x failed", false},
      {"http:/{u}:{p}@h.example/x failed", false},
      {"http:\\\\{u}:{p}@h.example/x failed", false},
      {"http:///{u}:{p}@h.example/x failed", false},
      {"http\xEF\xBC\x9A//{u}:{p}@h.example/x failed", false},
      {"socks5h://{u}:{p}@h.example:1080 then mail bob@example.com", false},
      {"first try http://h.example/a, then http://{u}:{p}@h.example/b: refused", false},
      {"a line\nproxy http://{u}:{p}@h.example/\nanother line", false},
      {"(proxy {u}:{p}@h.example)", false},
      {"value=\"http://{u}:{p}@h.example\" in config", false},
      {"err.file|https://cdn.example.com/f.pck?X-Sig={p}&X-Date=1: refused", true},
      {"GET https://cdn.example.com/f?sig={p}", true},
      {"GET 'https://cdn.example.com/f?a=1&token={p}' failed", true},
      {"err.connect|https://{u}:{p}@cdn.example.com/m.json?token={p}: refused (see http://h.example/)", true},
  };
  std::mt19937 random(20261218);
  const auto pick = [&](std::string_view from) { return from[random() % from.size()]; };
  const auto marker = [&] {
    std::string m;
    for (int i = 0; i < 5; ++i) m += pick("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    return m;
  };
  const auto filler = [&](bool query) {
    std::string f;
    const int n = static_cast<int>(random() % 7);
    while (static_cast<int>(f.size()) < n) {
      const char c = random() % 2 ? pick("/?@:&=#\\ '\"`") : static_cast<char>(' ' + random() % 95);
      if (!query || (c != ' ' && c != '\'' && c != '"' && c != '`')) f += c;
    }
    return f;
  };
  int shown = 0;
  for (int n = 0; n < 10000; ++n) {
    const auto& shape = shapes[static_cast<std::size_t>(n) % std::size(shapes)];
    const std::vector<std::string> markers = {marker(), marker(), marker()};
    const std::string password = markers[0] + filler(shape.query) + markers[1] + filler(shape.query) + markers[2];
    std::string user;
    for (int i = 0; i < 5; ++i) user += pick("abcdefghijklmnopqrstuvwxyz");
    std::string text = shape.text;
    for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, password);
    for (std::size_t at; (at = text.find("{u}")) != std::string::npos;) text.replace(at, 3, user);
    const std::string line = error_line(text);
    bool leaked = line.find(user) != std::string::npos;
    for (const auto& m : markers) leaked = leaked || line.find(m) != std::string::npos;
    if (leaked && shown++ < 5) ADD_FAILURE() << text << "\n-> " << line;
  }
  EXPECT_EQ(shown, 0) << "of 10000";
}

}  // namespace
}  // namespace velmor
