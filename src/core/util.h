// Small shared helpers that no module owns: the glob of protected and seed patterns, and sizes (a
// saturating sum, the human form). Nothing here looks at the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::util {

// Glob over "/"-separated relative paths: "**" as a whole component matches any number of
// components, "*" any run of bytes within one component; letters compare under ASCII case folding;
// leading and trailing "/" are ignored; a backslash and every other character are literal.
bool glob_match(std::string_view pattern, std::string_view path);

// A path folded and split once, for matching against many globs.
class GlobPath {
 public:
  explicit GlobPath(std::string_view path);
  GlobPath(const GlobPath&) = delete;
  GlobPath& operator=(const GlobPath&) = delete;

 private:
  friend class GlobSet;
  std::string folded_;
  std::vector<std::string_view> parts_;  // into folded_
};

// Globs prepared once (folded and split) for many paths: matches(p) is whether glob_match(g, p)
// holds for any of them.
struct GlobPart;

class GlobSet {
 public:
  GlobSet();
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  void add(std::string_view pattern);
  bool empty() const { return patterns_.empty(); }
  bool matches(const GlobPath& path) const;
  bool matches(std::string_view path) const { return !empty() && matches(GlobPath(path)); }

 private:
  // How a pattern is matched: the common shapes ("a/b/**", "**/*.x", no "**" at all) directly,
  // the others through the table of glob_match.
  enum class Shape : unsigned char { general, exact, prefix, last };
  std::vector<std::vector<GlobPart>> patterns_;  // each pattern's components, folded
  std::vector<Shape> shapes_;                    // one per pattern
};

// a + b, or the largest value when the sum does not fit: totals of declared sizes never wrap.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// "512 B", "1.5 KB", "1024.0 KB", "1.0 MB" ... up to "TB"; one decimal, ties to even.
std::string format_bytes_human(std::uint64_t bytes);

}  // namespace velmor::util
