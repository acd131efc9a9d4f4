// The error stream (standard error) is what a desktop session keeps in its journal, and what a
// player pastes into a report. Everything the launcher writes there goes through say(), so one
// filter holds for every line: an address loses its user information and its query's values,
// whoever quoted it (our own messages, curl's error buffer, the system's texts), and a line stays
// one line whatever a server or a file name holds.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// `text` as one line of the error stream: addresses redacted (url::redact_text), control characters
// turned into spaces, and a line end.
std::string error_line(std::string_view text);

// Writes error_line(text) to standard error in one write, so that lines of several threads never mix.
void say(std::string_view text);

}  // namespace velmor
