/*
 * Redacts a text, flattens it to one line and writes it to standard error.
 */
#include "core/error_stream.h"

#include <cstdio>

#include "core/url.h"

namespace velmor {

std::string error_line(std::string_view text) {
  std::string line = url::redact_text(text);
  for (char& c : line) {
    // Uncast, UTF-8 bytes could count as negative, hence below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  line += '\n';
  return line;
}

void say(std::string_view text) {
  const std::string line = error_line(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmor
