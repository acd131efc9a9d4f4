#include "core/error_stream.h"

#include <gtest/gtest.h>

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
       "download of https://host/a.bin?X-Amz-Signature=&n= failed\n"},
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

}  // namespace
}  // namespace velmor
