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

// Secrets of random printable characters, "/ ? @ : & = # % \", spaces and quotes among them, in
// every shape an address or a proxy value takes on the error stream: no piece of one shows (4
// characters or more that the shape's own text does not hold), and the cause after the address
// stays. Each secret begins and ends with a marker of capitals and holds one in its middle, so a
// filter that ends it too early or starts it too late is seen. In a query value, what follows a
// space reads as query (holds "=" or begins with "&", ";" or "="): before a plain word a space ends
// the address, as "<address>: <cause>" must stay readable.
TEST(ErrorLine, GeneratedAddressesNeverShowTheirPassword) {
  const struct {
    const char* text;
    bool query;         // the password is a query value
    const char* cause;  // what must end the line
  } shapes[] = {
      {"err.connect|https://{u}:{p}@cdn.example.com/a/b.pck: timed out", false, ": timed out"},
      {"GET http://{u}:{p}@127.0.0.1:3128/x?k=1", false, ""},
      {"Unsupported proxy scheme for 'htps://{u}:{p}@127.0.0.1:3128'", false, "'"},
      {"Unsupported proxy syntax in \"http://{u}:{p}@127.0.0.1:3128\"", false, "\""},
      {"proxy \"{u}:{p}@proxy.example:8080\" refused", false, "\" refused"},
      {"proxy '{u}:{p}@proxy.example:8080' refused", false, "' refused"},
      {"Could not resolve proxy: {u}:{p}@proxy.example", false, ""},
      {"https_proxy={u}:{p}@proxy.example:3128 is not used", false, " is not used"},
      {"http ://{u}:{p}@h.example/x failed", false, " failed"},
      {"http:/{u}:{p}@h.example/x failed", false, " failed"},
      {"http:\\\\{u}:{p}@h.example/x failed", false, " failed"},
      {"http:///{u}:{p}@h.example/x failed", false, " failed"},
      {"http\xEF\xBC\x9A//{u}:{p}@h.example/x failed", false, " failed"},
      // The mail address's "@" is the last one: all before it may be user information.
      {"socks5h://{u}:{p}@h.example:1080 then mail bob@example.com", false, ""},
      {"first try http://h.example/a, then http://{u}:{p}@h.example/b: refused", false, ": refused"},
      {"a line\nproxy http://{u}:{p}@h.example/\nanother line", false, " another line"},
      {"(proxy {u}:{p}@h.example)", false, ")"},
      {"value=\"http://{u}:{p}@h.example\" in config", false, "\" in config"},
      {"err.file|https://cdn.example.com/f.pck?X-Sig={p}&X-Date=1: refused", true, ": refused"},
      {"GET https://cdn.example.com/f?sig={p}", true, ""},
      {"GET 'https://cdn.example.com/f?a=1&token={p}' failed", true, "' failed"},
      {"err.connect|https://{u}:{p}@cdn.example.com/m.json?token={p}: refused (see http://h.example/)", true,
       ": refused (see http://h.example/)"},
      {"err.connect|https://cdn.example.com/p?a=x y&sig={p}: Connection refused", true,
       ": Connection refused"},
      {"GET https://cdn.example.com/f? sig={p} failed", true, " failed"},
      {"download of \"https://cdn.example.com/f?token={p}&n=1\" failed", true, "\" failed"},
      {"open(https://cdn.example.com/f?sig={p}): Could not resolve host", true, "): Could not resolve host"},
      {"GET https://cdn.example.com/f?token=\"{p}\"&k=v: refused", true, ": refused"},
      {"GET https://cdn.example.com/f?sig={p}#top failed", true, " failed"},
  };
  std::mt19937 random(20261218);
  const auto pick = [&](std::string_view from) { return from[random() % from.size()]; };
  const auto marker = [&] {
    std::string m;
    for (int i = 0; i < 5; ++i) m += pick("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    return m;
  };
  const auto filler = [&] {
    std::string f;
    const int n = static_cast<int>(random() % 7);
    while (static_cast<int>(f.size()) < n)
      f += random() % 2 ? pick("/?@:&=#%\\ '\"`;") : static_cast<char>(' ' + random() % 95);
    return f;
  };
  // A space in a query value is followed by more query: "&" goes after one before a plain word.
  const auto as_query_value = [](std::string value) {
    for (std::size_t at = value.find(' '); at != std::string::npos; at = value.find(' ', at + 1)) {
      const std::string_view after = std::string_view(value).substr(at + 1);
      const std::string_view word = after.substr(0, after.find(' '));
      const bool query = word.find('=') != std::string_view::npos ||
                         (!word.empty() && std::string_view("&;=").find(word[0]) != std::string_view::npos);
      if (!query) value.insert(at + 1, "&");
    }
    return value;
  };
  // Whether `line` shows a piece of `secret` of 4 characters that `harmless` does not hold.
  const auto shows = [](const std::string& line, const std::string& secret, const std::string& harmless) {
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
      const std::string piece = secret.substr(at, 4);
      if (line.find(piece) != std::string::npos && harmless.find(piece) == std::string::npos) return true;
    }
    return false;
  };
  const auto fill = [](std::string text, const std::string& user, const std::string& password) {
    for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, password);
    for (std::size_t at; (at = text.find("{u}")) != std::string::npos;) text.replace(at, 3, user);
    return text;
  };
  int shown = 0, lost = 0;
  for (int n = 0; n < 10000; ++n) {
    const auto& shape = shapes[static_cast<std::size_t>(n) % std::size(shapes)];
    std::string password = marker() + filler() + marker() + filler() + marker();
    if (shape.query) password = as_query_value(password);
    std::string user;
    for (int i = 0; i < 5; ++i) user += pick("abcdefghijklmnopqrstuvwxyz");
    const std::string text = fill(shape.text, user, password);
    const std::string harmless = fill(shape.text, "", "");
    const std::string line = error_line(text);
    if ((shows(line, user, harmless) || shows(line, password, harmless)) && shown++ < 5)
      ADD_FAILURE() << "shows the secret: " << text << "\n-> " << line;
    if (!line.ends_with(error_line(shape.cause)) && lost++ < 5)
      ADD_FAILURE() << "loses the cause: " << text << "\n-> " << line;
  }
  EXPECT_EQ(shown, 0) << "of 10000";
  EXPECT_EQ(lost, 0) << "of 10000";
}

}  // namespace
}  // namespace velmor
