// The command-argument readers over arbitrary values: each answers a value or an error naming its key
// and command, and none throws.
#include "accounts/signin.h"
#include "app/dispatcher.h"
#include "fuzz.h"

namespace {

template <class T>
void check(const velmor::Result<T>& r, std::string_view key) {
  if (r) return;
  // The command name has to be the one Args is built with in the target below. Only the start of
  // the message is compared, so each reader may word the rest its own way.
  const std::string prefix = velmor::app::invalid_argument_text("fuzz_command", key, "");
  velmor::fuzz::expect(r.error().message.starts_with(prefix), "an argument error without its key",
                       r.error().message);
}

}  // namespace

// The fixed keys are tried even when the value is no object or lacks them; an object's own keys
// join them, so the readers also meet present values of whatever type.
VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto node = json::parse(fuzz::text_of(data, size));
  if (!node) return 0;
  const nlohmann::json value(json::to_value(*node));

  std::vector<std::string> keys = {"path", "ids", "pids", "mode", ""};
  if (value.is_object())
    for (const auto& [k, v] : value.items()) keys.push_back(k);

  const app::Args args("fuzz_command", value);
  for (const std::string& key : keys) {
    check(args.value(key), key);
    check(args.text(key), key);
    check(args.boolean(key), key);
    check(args.texts(key), key);
    check(args.pids(key), key);
    check(args.one_of(key, {"quick", "normal", "full"}), key);
    // The form's result is dropped: only an escaping exception or a crash counts here.
    if (auto v = args.value(key)) (void)accounts::read_account_form(*v);
  }
  (void)accounts::read_account_form(value);
  return 0;
}
