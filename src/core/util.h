// Small shared helpers for paths, addresses and sizes. Paths are native Linux paths ("/"
// separators, bytes kept as they are); nothing here keeps state, and only `free_space` looks at the
// file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Drops a leading "\\?\" (the rest is kept unchanged); otherwise rebuilds the path lexically from its
// components with "/": repeated and trailing separators and "." components go (a leading "." of a
// relative path stays), the root and ".." stay.
std::filesystem::path strip_verbatim(const std::filesystem::path& path);

}  // namespace velmor::util
