// The window's page messages: any text is a message or an error, a message is taken only with this
// run's key, and a rejection's reply text is the script's JSON string.
#include "shell/gtk/bridge.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  // The key of the unit tests' messages, so that their texts are seeds.
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  const std::string_view text = fuzz::text_of(data, size);
  auto message = shell::parse_bridge_message(text, kKey);
  if (message) {
    auto node = json::parse(text);
    const json::Node* key = node ? node->find("key") : nullptr;
    fuzz::expect(key != nullptr && key->is_string() && key->text == kKey, "a message taken without the key");
    fuzz::expect(!shell::parse_bridge_message(text, "another key"), "a message taken with another key");
  } else {
    const std::string reply = shell::reply_error(error_chain(message.error()));
    fuzz::expect(reply.starts_with('e') && json::parse(std::string_view(reply).substr(1)).has_value(),
                 "a rejection that is not a JSON string", reply);
  }
  return 0;
}
