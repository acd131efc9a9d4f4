#include "core/json_direct.h"

#include <cstring>
#include <memory>

namespace velmor::json::detail {

bool parse_dom(simdjson::dom::parser& parser, std::string_view text, std::size_t room,
               simdjson::dom::element& root) {
  if (parser.allocate(text.size(), kMaxDepth) != simdjson::SUCCESS) return false;
  // With room enough past its end the text is parsed where it is; else simdjson copies it.
  const bool copy = room < text.size() + kReadAhead;
  return parser.parse(text.data(), text.size(), copy).get(root) == simdjson::SUCCESS;
}

}  // namespace velmor::json::detail
