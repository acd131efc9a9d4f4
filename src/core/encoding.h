// Byte encodings and randomness: Base64 (RFC 4648, standard alphabet, with padding), random bytes
// from the operating system's generator (OpenSSL), version-4 UUIDs and lower-case hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::encoding {

std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of four, "=" padding only at the end; no
// white space. The error text is "invalid base64".
Result<std::string> base64_decode(std::string_view text);

// `count` bytes from a cryptographically secure generator.
Result<std::string> random_bytes(std::size_t count);

// A random (version 4) UUID, lower-case and hyphenated: "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
Result<std::string> random_uuid();

std::string hex_lower(std::string_view bytes);

}  // namespace velmor::encoding
