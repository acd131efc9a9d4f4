// The URL parser: any text is a URL or an error; a parsed URL's text parses to the same text again.
// The error stream's filter on the same text: it only ever drops, and text that holds no "@" and
// no "=" (so no user information and no query value) passes unchanged.
#include "core/url.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string_view text = fuzz::text_of(data, size);
  const std::string filtered = url::redact_text(text);
  fuzz::expect(filtered.size() <= text.size(), "the filter adds to the text", std::string(text) + " -> " + filtered);
  if (text.find_first_of("@=") == std::string_view::npos)
    fuzz::expect(filtered == text, "the filter changes text without a secret", std::string(text) + " -> " + filtered);
  auto parsed = url::parse(text);
  if (!parsed) return 0;
  const std::string href = parsed->href();
  (void)parsed->origin();
  (void)parsed->pathname();
  auto again = url::parse(href);
  fuzz::expect(again.has_value(), "the serialised URL does not parse", href);
  fuzz::expect(again->href() == href, "the serialised URL changes when parsed again",
               href + " -> " + again->href());
  fuzz::expect(again->origin() == parsed->origin(), "the origin changes when parsed again", href);
  return 0;
}
