/*
 * Builds and tests texts made of a key and arguments.
 */
#include "core/error_keys.h"

namespace velmor {

std::string keyed(std::string_view key, std::initializer_list<std::string_view> args) {
  std::string out(key);
  for (std::string_view a : args) {
    out += '|';
    out += a;
  }
  return out;
}

bool is(std::string_view message, std::string_view key) {
  // Without the "|" test, "err.readX" would pass for "err.read".
  return message.starts_with(key) && (message.size() == key.size() || message[key.size()] == '|');
}

bool is(const Error& error, std::string_view key) { return is(std::string_view(error.message), key); }

}  // namespace velmor
