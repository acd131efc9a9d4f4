// The URL parser: any text is a URL or an error; a parsed URL's text parses to the same text again.
#include "core/url.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto parsed = url::parse(fuzz::text_of(data, size));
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
