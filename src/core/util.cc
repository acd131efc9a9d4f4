#include "core/util.h"
#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

namespace velmor::util {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

std::vector<std::string_view> glob_components(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return velmor::text::split(text, '/');
}

}  // namespace

// One pattern component, folded to ASCII lower case, with its pieces between "*" when it holds one.
struct GlobPart {
  std::string text;
  std::vector<std::string> pieces;
  bool any_path() const { return text == "**"; }
};

namespace {

std::vector<GlobPart> glob_pattern(std::string_view folded) {
  std::vector<GlobPart> out;
  for (auto part : glob_components(folded)) {
    GlobPart p{std::string(part), {}};
    if (part.find('*') != std::string_view::npos)
      for (auto piece : velmor::text::split(part, '*')) p.pieces.emplace_back(piece);
    out.push_back(std::move(p));
  }
  return out;
}

// One pattern component against one path component, both already folded to ASCII lower case.
bool component_match(const GlobPart& pattern, std::string_view name) {
  if (pattern.pieces.empty()) return pattern.text == name;
  const auto& pieces = pattern.pieces;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    std::size_t found = name.find(piece, pos);
    if (found == std::string_view::npos) return false;
    if (i == 0 && found != 0) return false;
    pos = found + piece.size();
    if (i + 1 == pieces.size() && !name.ends_with(piece)) return false;
  }
  return true;
}

// Whether pattern[p..] matches path[q..], for every q, computed from the last pattern component
// to the first: each (p, q) pair is decided once, so the cost is the product of the two lengths
// however many "**" the pattern holds.
// `next` and `row` are room for the two rows of the table, reused from call to call.
bool glob_parts(const std::vector<GlobPart>& pattern, const std::vector<std::string_view>& path,
                std::vector<char>& next, std::vector<char>& row) {
  const std::size_t n = path.size();
  next.assign(n + 1, 0);
  row.assign(n + 1, 0);
  next[n] = 1;  // no pattern left: only the end of the path matches
  for (std::size_t p = pattern.size(); p-- > 0;) {
    if (pattern[p].any_path()) {
      // Skip no component (the rest of the pattern here) or one more (this "**" again further on).
      row[n] = next[n];
      for (std::size_t q = n; q-- > 0;) row[q] = next[q] || row[q + 1];
    } else {
      row[n] = 0;
      for (std::size_t q = 0; q < n; ++q) row[q] = next[q + 1] && component_match(pattern[p], path[q]);
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  // Folding whole texts first is the same as folding each compared byte: only A-Z change.
  const std::string lower_pattern = ascii_lower(pattern), lower_path = ascii_lower(path);
  std::vector<char> next, row;
  return glob_parts(glob_pattern(lower_pattern), glob_components(lower_path), next, row);
}

GlobPath::GlobPath(std::string_view path) : folded_(ascii_lower(path)), parts_(glob_components(folded_)) {}

GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

void GlobSet::add(std::string_view pattern) {
  std::vector<GlobPart> parts = glob_pattern(ascii_lower(pattern));
  const auto any = std::count_if(parts.begin(), parts.end(), [](const GlobPart& g) { return g.any_path(); });
  Shape shape = Shape::general;
  if (any == 0) shape = Shape::exact;
  else if (any == 1 && parts.back().any_path() &&
           std::all_of(parts.begin(), parts.end() - 1, [](const GlobPart& g) { return g.pieces.empty(); }))
    shape = Shape::prefix;
  else if (any == 1 && parts.size() == 2 && parts.front().any_path())
    shape = Shape::last;
  patterns_.push_back(std::move(parts));
  shapes_.push_back(shape);
}

bool GlobSet::matches(const GlobPath& path) const {
  const auto& names = path.parts_;
  std::vector<char> next, row;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    const auto& p = patterns_[i];
    switch (shapes_[i]) {
      case Shape::exact:  // one component for each of the path's
        if (p.size() == names.size() &&
            std::equal(p.begin(), p.end(), names.begin(),
                       [](const GlobPart& g, std::string_view n) { return component_match(g, n); }))
          return true;
        break;
      case Shape::prefix:  // literal components, then "**": the path's first ones, or the path itself
        if (names.size() + 1 >= p.size() &&
            std::equal(p.begin(), p.end() - 1, names.begin(),
                       [](const GlobPart& g, std::string_view n) { return g.text == n; }))
          return true;
        break;
      case Shape::last:  // "**" and one component: the path's last one
        if (!names.empty() && component_match(p.back(), names.back())) return true;
        break;
      case Shape::general:
        if (glob_parts(p, names, next, row)) return true;
        break;
    }
  }
  return false;
}

std::string format_bytes_human(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes);
  int divisions = 0;
  do {
    x /= 1024;
    ++divisions;
  } while (x >= 1024 && divisions < 4);
  // printf rounds the exact binary value to the nearest tenth, an exact tie to the even digit.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", x, kUnits[divisions - 1]);
  return buf;
}

}  // namespace velmor::util
