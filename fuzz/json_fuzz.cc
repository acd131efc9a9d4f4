// The strict JSON reader: any text gives a tree or an error; a tree written compact reads back as the
// same value, and the value built from a parsed nlohmann tree is the same again.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fuzz.h"

namespace {

bool all_finite(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!all_finite(e)) return false;
  return true;
}

}  // namespace

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto node = json::parse(fuzz::text_of(data, size));
  if (!node) {
    const std::string& message = node.error().message;
    fuzz::expect(!message.empty(), "an error without a text");
    // The place of the error lies within the text.
    unsigned line = 0, column = 0;
    if (auto at = message.rfind(" at line "); at != std::string::npos &&
        std::sscanf(message.c_str() + at, " at line %u column %u", &line, &column) == 2) {
      const std::string_view text = fuzz::text_of(data, size);
      std::size_t lines = 1, start = 0;
      for (std::size_t i = 0; i < text.size() && lines < line; ++i)
        if (text[i] == '\n') {
          ++lines;
          start = i + 1;
        }
      const std::size_t end = std::min(text.find('\n', start), text.size());
      fuzz::expect(line >= 1 && lines == line && column >= 1 && column <= end - start + 1,
                   "an error placed outside the text", message);
    }
    return 0;
  }
  const nlohmann::ordered_json value = json::to_value(*node);
  const std::string compact = json::dump_compact(value);
  // Numbers too large for a double read as infinity, which JSON cannot write.
  if (!all_finite(value)) return 0;

  auto again = json::parse(compact);
  fuzz::expect(again.has_value(), "the compact form does not read", compact);
  fuzz::expect(json::to_value(*again) == value, "the compact form reads as another value", compact);

  const nlohmann::json sorted(value);
  fuzz::expect(json::check_depth(sorted).has_value(), "a parsed value is too deep");
  fuzz::expect(json::to_value(json::from_value(sorted)) == nlohmann::ordered_json(sorted),
               "from_value changes the value", compact);
  auto pretty = json::parse(json::dump_pretty(sorted));
  fuzz::expect(pretty.has_value() && nlohmann::json(json::to_value(*pretty)) == sorted,
               "the pretty form reads as another value", compact);
  return 0;
}
