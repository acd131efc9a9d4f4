#include "accounts/protect.h"

#include "core/encoding.h"
#include <unicode/utf8.h>
#include "platform/protect.h"

namespace velmor {

namespace {

constexpr std::string_view kPrefix = "dpapi:";
// Bound into every sealed token; a token sealed under another label does not open.
constexpr std::string_view kLabel = "velmor-launcher/device-token/v1";
static_assert(kLabel.size() == 31);

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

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
  if (!plain || plain->empty() || !is_valid_utf8(*plain)) return {};
  return std::move(*plain);
}

}  // namespace velmor
