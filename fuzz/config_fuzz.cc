// The configuration: the file's text and the page's value. A configuration that reads is the same
// after the file's writing and after the page's form.
#include "core/config.h"
#include "fuzz.h"

namespace {

bool repeats_a_key(const velmor::json::Node& n) {
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (n.members[j].key == n.members[i].key) return true;
    if (repeats_a_key(n.members[i].value)) return true;
  }
  for (const auto& item : n.items)
    if (repeats_a_key(item)) return true;
  return false;
}

}  // namespace

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string_view text = fuzz::text_of(data, size);
  auto config = parse_config(text);
  if (auto node = json::parse(text)) {
    // The page's value of the same text (a repeated key keeps its last value there).
    auto from_value = read_config_value(nlohmann::json(json::to_value(*node)));
    if (from_value) fuzz::expect(from_value->server == ServerConfig{}, "the page's value set a server");
    // Without repeated keys the text and its value are the same configuration.
    if (!repeats_a_key(*node))
      fuzz::expect(from_value.has_value() == config.has_value() &&
                       (!config || *from_value == *config),
                   "the text and its value read differently",
                   config ? "" : config.error().message);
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
