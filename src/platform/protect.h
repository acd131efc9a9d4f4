// User-scope data protection: bytes sealed so that only the same user of this machine can open
// them again, with an associated label that must match on opening.
//
// Linux: AES-256-GCM under a random 32-byte key kept in
// $XDG_CONFIG_HOME/velmor-launcher/device.key (~/.config when unset; folder 0700, file 0600). The key
// is made on first use by `protect_data`; `unprotect_data` never makes one. A sealed blob is the
// 12-byte nonce, the cipher text and the 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::platform {

Result<std::string> protect_data(std::string_view plain, std::string_view label);
Result<std::string> unprotect_data(std::string_view sealed, std::string_view label);

}  // namespace velmor::platform
