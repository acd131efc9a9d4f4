/*
 * Walks UTF-8 in place with ICU's U8_ macros to trim and validate, and goes through a UTF-16
 * icu::UnicodeString where text has to be rewritten. The costly conversion is kept for input that
 * needs it: pure ASCII is folded bytewise, and valid UTF-8 is copied as is. The functions share no
 * state.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velmor::text {

std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t at = begin;
    UChar32 c;
    U8_NEXT(p, at, n, c);
    // An ill-formed sequence gives a negative `c` and stops the trim, so broken bytes stay in the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = at;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t at = end;
    UChar32 c;
    U8_PREV(p, begin, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = at;
  }
  return s.substr(std::size_t(begin), std::size_t(end - begin));
}

std::string lower_unicode(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) ascii = false;
  if (ascii) return lower_ascii(s);
  std::string out;
  // The root locale keeps the result independent of the machine's language settings, such as
  // Turkish rules for "I".
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves `i` past the sequence it reads, which is why the loop has no increment.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);  // the usual case, and the same text
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUTF8String(out);
  return out;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  // Going through unsigned char prevents sign extension: bytes E9 00 give 0x00E9, not 0xFFE9.
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  std::string out;
  // This constructor aliases `units` instead of copying, so the buffer must outlive the
  // conversion.
  icu::UnicodeString(false, units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    // With no separator left, `at` is npos and substr takes the rest, so empty text still gives
    // one empty piece.
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace velmor::text
