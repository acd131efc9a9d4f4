// Small shared helpers that no module owns: the glob of protected and seed patterns, and sizes (a
// saturating sum, the human form). Nothing here keeps state or looks at the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::util {

// Glob over "/"-separated relative paths: "**" as a whole component matches any number of
// components, "*" any run of bytes within one component; letters compare under ASCII case folding;
// leading and trailing "/" are ignored; a backslash and every other character are literal.
bool glob_match(std::string_view pattern, std::string_view path);

// a + b, or the largest value when the sum does not fit: totals of declared sizes never wrap.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// "512 B", "1.5 KB", "1024.0 KB", "1.0 MB" ... up to "TB"; one decimal, ties to even.
std::string format_bytes_human(std::uint64_t bytes);

}  // namespace velmor::util
