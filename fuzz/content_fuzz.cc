// The news document: any text is a document or the one error; the page's form of a document reads
// back as the same document.
#include "patcher/content.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto content = patcher::parse_content(fuzz::text_of(data, size));
  if (!content) {
    fuzz::expect(content.error().message == "content.json is not valid JSON", "another error text",
                 content.error().message);
    return 0;
  }
  const std::string page = json::dump_compact(patcher::content_to_json(*content));
  auto again = patcher::parse_content(page);
  fuzz::expect(again.has_value(), "the page's form does not read", page);
  fuzz::expect(json::dump_compact(patcher::content_to_json(*again)) == page, "the page's form reads differently",
               page);
  return 0;
}
