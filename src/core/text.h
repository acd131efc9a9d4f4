// Small text helpers: Unicode white space and lower case (ICU), UTF-8 validity and repair, UTF-16,
// ASCII folding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::text {

// `s` without leading and trailing Unicode White_Space (a view into `s`).
std::string_view trim_unicode_space(std::string_view s);
// Whether `s` is empty or only Unicode White_Space ("blank").
inline bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }
// Full Unicode lower case of UTF-8 text (invalid bytes become U+FFFD); ASCII text takes a fast path.
std::string lower_unicode(std::string_view s);
// A-Z to a-z only.
std::string lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Whether `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// `s` as valid UTF-8: every ill-formed sequence becomes U+FFFD, one per maximal ill-formed subpart
// (as a browser's decoder does).
std::string utf8_lossy(std::string_view s);
// Little-endian UTF-16 code units as UTF-8: an odd last byte is dropped, an unpaired surrogate
// becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

// The pieces of `text` between each `sep`, empty ones included: "a//b" gives "a", "", "b"; the views
// point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep);

}  // namespace velmor::text
