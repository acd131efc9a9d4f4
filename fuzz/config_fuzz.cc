// The configuration: the file's text and the page's value. A configuration that reads is the same
// after the file's writing and after the page's form.
#include "core/config.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string_view text = fuzz::text_of(data, size);
  auto config = parse_config(text);
  if (auto node = json::parse(text)) {
    // The page's value of the same text (a repeated key keeps its last value there).
    auto from_value = read_config_value(nlohmann::json(json::to_value(*node)));
    if (from_value) fuzz::expect(from_value->server == ServerConfig{}, "the page's value set a server");
  }
  if (!config) return 0;
  fuzz::expect(config->server == ServerConfig{}, "the text set a server section");

  const std::string file = config_file_text(*config);
  auto reread = parse_config(file);
  fuzz::expect(reread.has_value(), "the written file does not read", file);
  fuzz::expect(*reread == *config, "the written file reads differently", file);

  const nlohmann::ordered_json page = config_to_json(*config);
  auto from_page = read_config_value(nlohmann::json(page));
  fuzz::expect(from_page.has_value() && *from_page == *config, "the page's form reads differently",
               json::dump_compact(page));
  return 0;
}
