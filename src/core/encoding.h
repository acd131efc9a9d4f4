// Byte encodings and randomness: Base64 (RFC 4648, standard alphabet, with padding), random bytes
// from the operating system's generator (OpenSSL), version-4 UUIDs, hex and percent-encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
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

// Overwrites all of `secret`'s buffer (its capacity, so also bytes a shorter value left there) with
// zeros in a way the compiler cannot drop (OPENSSL_cleanse), then empties it: for a password once
// its request is done.
void wipe(std::string& secret);
// The same for bytes held elsewhere (a C library's string, a read buffer).
void wipe(std::span<char> secret);

// A random (version 4) UUID, lower-case and hyphenated: "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
Result<std::string> random_uuid();

// The digits of hex, by value.
inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// Two lower-case hex digits a byte.
std::string hex_lower(std::string_view bytes);
// The value of the hex digit `c` (0-9, a-f, A-F), or -1 for any other character.
constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Pairs of hex digits, either case, as the bytes they give; nullopt for an odd length or any other
// character.
std::optional<std::string> hex_decode(std::string_view hex);

// Appends "%" and the two upper-case hex digits of `byte`.
void append_percent_escape(std::string& out, unsigned char byte);
// Every "%" with two hex digits after it becomes the byte they give; anything else, a "%" without
// them included, stays as it is (the URL standard's percent-decode).
std::string percent_decode(std::string_view text);
// The same, but nullopt when a "%" lacks its two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace velmor::encoding
