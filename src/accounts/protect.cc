/*
 * Turns a device token into text fit for the accounts file and back, binding the seal to one fixed
 * label. The two functions mirror each other, so prefix, Base64 step and label must change
 * together.
 */
#include "accounts/protect.h"

#include "core/text.h"
#include "core/encoding.h"
#include "platform/protect.h"

namespace velmor::accounts {

namespace {

constexpr std::string_view kPrefix = "dpapi:";
// Bound into every sealed token; a token sealed under another label does not open.
constexpr std::string_view kLabel = "velmor-launcher/device-token/v1";
// Catches an accidental edit of the label that changes its length.
static_assert(kLabel.size() == 31);


}  // namespace

std::string protect_device_token(std::string_view plain) {
  if (plain.empty()) return {};
  auto sealed = platform::protect_data(plain, kLabel);
  if (!sealed || sealed->empty()) return {};
  return std::string(kPrefix) + encoding::base64_encode(*sealed);
}

std::string unprotect_device_token(std::string_view stored) {
  if (!stored.starts_with(kPrefix)) return {};
  auto sealed = encoding::base64_decode(stored.substr(kPrefix.size()));
  if (!sealed || sealed->empty()) return {};
  auto plain = platform::unprotect_data(*sealed, kLabel);
  // Opened bytes still have to be non-empty valid UTF-8 before they count as a token.
  if (!plain || plain->empty() || !text::valid_utf8(*plain)) return {};
  return std::move(*plain);
}

}  // namespace velmor::accounts
