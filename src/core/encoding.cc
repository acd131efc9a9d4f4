/*
 * Converts bytes to and from Base64, hex and percent-escapes, and draws random bytes and UUIDs
 * from OpenSSL's generator. The decoders answer an error or nullopt for malformed text, except
 * percent_decode, which keeps what it can't decode; percent_decode_strict checks first and then
 * uses it. random_uuid takes its bits from random_bytes and its digits from hex_lower.
 */
#include "core/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace velmor::encoding {

std::string base64_encode(std::string_view bytes) {
  // Four characters for each group of three bytes, the last one rounded up: 5 bytes give 4 * (7 /
  // 3) = 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock takes an int length; encode in slices that keep whole 3-byte groups.
  constexpr std::size_t kSlice = 3 * (1u << 28);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    std::size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // The upper bound keeps the cast to int below from overflowing.
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX))
    return fail("invalid base64");
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=') {
      ++padding;
    } else if (!alphabet || padding > 0) {
      // Any character after the first "=" other than another "=" ends here, so padding can stand
      // only at the end. White space is refused too, which EVP_DecodeBlock would trim at the ends.
      return fail("invalid base64");
    }
  }
  if (padding > 2) return fail("invalid base64");
  if (text.empty()) return std::string();
  // "YQ==" takes 3 bytes here; less its two padding bytes, one is left.
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return fail("invalid base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  while (count > 0) {
    // RAND_bytes takes an int, so a larger count is filled in several rounds; a count of 0 never
    // asks the generator.
    int n = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
    if (RAND_bytes(p, n) != 1) return fail("the random number generator failed");
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return out;
}

void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

void wipe(std::span<char> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

Result<std::string> random_uuid() {
  auto bytes = random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& b = *bytes;
  // Keeps the low four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexLower[c >> 4];
    out += kHexLower[c & 0x0F];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexUpper[byte >> 4];
  out += kHexUpper[byte & 0x0F];
}

namespace {

// The byte of the escape at `text[i]` ("%" and two hex digits), or -1 when there is none.
int escaped_byte(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: for "%4", i + 2 is 2, the size, so there is no escape.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = escaped_byte(text, i);
    if (byte < 0) {
      out += text[i];
    } else {
      out += static_cast<char>(byte);
      // Steps over the digits, so decoded output is not decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '%' && escaped_byte(text, i) < 0) return std::nullopt;
  return percent_decode(text);
}

}  // namespace velmor::encoding
