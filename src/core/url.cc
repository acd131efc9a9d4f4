#include "core/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <unicode/uidna.h>

#include "core/encoding.h"
#include "core/error_keys.h"
#include "core/text.h"

namespace velmor::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return encoding::hex_value(c) >= 0; }
using encoding::hex_value;
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, innermost first; each includes the ones above it. Bytes of non-ASCII code
// points are always encoded, so the sets work byte by byte on UTF-8.
enum class Set { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::c0) return false;
  if (set == Set::fragment) return std::strchr(" \"<>`", c) != nullptr;
  if (std::strchr(" \"#<>", c) != nullptr) return true;
  switch (set) {
    case Set::query: return false;
    case Set::special_query: return c == '\'';
    case Set::path: return std::strchr("?`{}", c) != nullptr;
    default: return std::strchr("?`{}/:;=@[\\]^|", c) != nullptr;
  }
}

void encode_into(std::string& out, unsigned char c, Set set) {
  if (in_set(c, set)) encoding::append_percent_escape(out, c);
  else out += static_cast<char>(c);
}

bool forbidden_host(unsigned char c) {
  return c == 0 || std::strchr("\t\n\r #/:<>?@[\\]^|", c) != nullptr;
}
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. Values past 2^32 saturate, which
// is enough to refuse them.
std::optional<uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char ch : in) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (is_digit(ch) && ch - '0' < radix) d = ch - '0';
    else return std::nullopt;
    value = value > (uint64_t{1} << 40) ? value : value * radix + d;
  }
  return value;
}

// The labels of a host, empty ones included ("a..b." gives "a", "", "b", "").
std::vector<std::string_view> split_on_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_on_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char ch : last) digits = digits && is_digit(ch);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_on_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(err::url_invalid);
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(err::url_invalid);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(err::url_invalid);
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(err::url_invalid);
  uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

using Ipv6Address = std::array<uint16_t, 8>;

int char_at(std::string_view in, std::size_t i) {
  return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
}

// The dotted IPv4 tail of an IPv6 address ("::ffff:192.0.2.1"): from `p` to the end of `in`, two
// more pieces from `piece` on.
Result<> read_ipv4_in_ipv6(std::string_view in, std::size_t p, Ipv6Address& address, int& piece) {
  auto at = [&](std::size_t i) { return char_at(in, i); };
  if (piece > 6) return fail(err::url_invalid);
  int seen = 0;
  while (at(p) != kEof) {
    int v = -1;
    if (seen > 0) {
      if (at(p) == '.' && seen < 4) ++p;
      else return fail(err::url_invalid);
    }
    if (!is_digit(at(p))) return fail(err::url_invalid);
    while (is_digit(at(p))) {
      const int d = at(p) - '0';
      if (v == -1) v = d;
      else if (v == 0) return fail(err::url_invalid);
      else v = v * 10 + d;
      if (v > 255) return fail(err::url_invalid);
      ++p;
    }
    address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v);
    ++seen;
    if (seen == 2 || seen == 4) ++piece;
  }
  if (seen != 4) return fail(err::url_invalid);
  return {};
}

// The eight pieces of the text between "[" and "]", the "::" run filled with zero pieces.
Result<Ipv6Address> read_ipv6(std::string_view in) {
  Ipv6Address address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return char_at(in, i); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(err::url_invalid);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail(err::url_invalid);
    if (at(p) == ':') {
      if (compress != -1) return fail(err::url_invalid);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(err::url_invalid);
      if (auto tail = read_ipv4_in_ipv6(in, p - length, address, piece); !tail) {
        return std::unexpected(std::move(tail.error()));
      }
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail(err::url_invalid);
    } else if (at(p) != kEof) {
      return fail(err::url_invalid);
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(err::url_invalid);
  }
  return address;
}

// "[...]" in lower-case hexadecimal without leading zeros; the first longest run of two or more zero
// pieces is written as "::".
std::string format_ipv6(const Ipv6Address& address) {
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char digits[4];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), address[i], 16);
    out.append(digits, written.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_ipv6(std::string_view in) {
  auto address = read_ipv6(in);
  if (!address) return std::unexpected(std::move(address.error()));
  return format_ipv6(*address);
}

const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                         UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                     &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

// UTS-46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
Result<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail(err::url_invalid);
  // Errors that the URL rules do not check.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return fail(err::url_invalid);
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return fail(err::url_invalid);
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(err::url_invalid);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    std::string out;
    for (unsigned char c : input) {
      if (forbidden_host(c)) return fail(err::url_invalid);
      encode_into(out, c, Set::c0);
    }
    return out;
  }
  std::string domain = text::utf8_lossy(encoding::percent_decode(input));
  if (domain.starts_with("\xEF\xBB\xBF")) domain.erase(0, 3);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return fail(err::url_invalid);
  for (unsigned char c : *ascii) {
    if (forbidden_domain(c)) return fail(err::url_invalid);
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::origin() const {
  if (!special() || !host) return {};
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere; ill-formed
// UTF-8 becomes U+FFFD.
std::string clean_input(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string s;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  return text::utf8_lossy(s);
}

// The basic URL parser's state machine without a base URL, one step a code point (or the end,
// kEof). A step may move the position back (`--p_`) so that the next state sees the same code point
// again, or forward past one it has looked ahead at.
class Parser {
 public:
  explicit Parser(std::string input) : s_(std::move(input)), n_(static_cast<long>(s_.size())) {}

  Result<Url> run() {
    for (p_ = 0; p_ <= n_; ++p_) {
      if (auto r = step(at(p_)); !r) return std::unexpected(std::move(r.error()));
    }
    // Input that ends inside the scheme ("https") never reached its ":".
    if (url_.scheme.empty()) return fail(err::url_invalid);
    return std::move(url_);
  }

 private:
  enum class State {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
    path_or_authority, authority, host, port, path_start, path, opaque_path, query, fragment
  };

  int at(long i) const { return i >= 0 && i < n_ ? static_cast<unsigned char>(s_[i]) : kEof; }

  // Where the authority, the host and the port end.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\');
  }

  // "?" opens the query and "#" the fragment; answers whether `c` was one of them.
  bool open_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  Result<> step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (!is_alpha(c)) return fail(err::url_invalid);
        buffer_ += lower(static_cast<char>(c));
        state_ = State::scheme;
        return {};
      case State::scheme:
        return scheme(c);
      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && at(p_ + 1) == '/') ++p_;
        else --p_;
        return {};
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        return {};
      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --p_;
        }
        return {};
      case State::authority:
        return authority(c);
      case State::host:
        return host(c);
      case State::port:
        return port(c);
      case State::path_start:
        path_start(c);
        return {};
      case State::path:
        path(c);
        return {};
      case State::opaque_path:
        if (!open_query_or_fragment(c) && c != kEof) {
          encode_into(url_.opaque, static_cast<unsigned char>(c), Set::c0);
        }
        return {};
      case State::query:
        query(c);
        return {};
      case State::fragment:
        if (c != kEof) encode_into(*url_.fragment, static_cast<unsigned char>(c), Set::fragment);
        return {};
    }
    return {};
  }

  Result<> scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += lower(static_cast<char>(c));
      return {};
    }
    if (c != ':') return fail(err::url_invalid);  // no scheme, and there is no base to resolve against
    url_.scheme = buffer_;
    buffer_.clear();
    if (url_.special()) {
      state_ = State::special_authority_slashes;
    } else if (url_.scheme == "mailto") {
      if (at(p_ + 1) == '/') {
        state_ = State::path_or_authority;
        ++p_;
      } else {
        url_.opaque_path = true;
        state_ = State::opaque_path;
      }
    } else {
      return fail(err::url_unsupported_scheme);
    }
    return {};
  }

  // Collects the user information up to the last "@", then goes back to the host's first code point.
  Result<> authority(int c) {
    if (c == '@') {
      if (at_sign_) buffer_.insert(0, "%40");
      at_sign_ = true;
      for (unsigned char ch : buffer_) {
        if (ch == ':' && !password_token_) {
          password_token_ = true;
          continue;
        }
        encode_into(password_token_ ? url_.password : url_.username, ch, Set::userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_ && buffer_.empty()) return fail(err::url_invalid);
      p_ -= static_cast<long>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  // Up to a ":" outside brackets (a port follows) or the end of the authority.
  Result<> host(int c) {
    if (c == ':' && !brackets_) {
      if (buffer_.empty()) return fail(err::url_invalid);
      if (auto r = take_host(); !r) return r;
      state_ = State::port;
    } else if (ends_authority(c)) {
      --p_;
      if (url_.special() && buffer_.empty()) return fail(err::url_invalid);
      if (auto r = take_host(); !r) return r;
      state_ = State::path_start;
    } else {
      if (c == '[') brackets_ = true;
      if (c == ']') brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return {};
  }

  Result<> take_host() {
    auto parsed = parse_host(buffer_, !url_.special());
    if (!parsed) return fail(parsed.error());
    url_.host = std::move(*parsed);
    buffer_.clear();
    return {};
  }

  // Decimal digits up to 65535; the scheme's default port is not kept.
  Result<> port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_authority(c)) return fail(err::url_invalid);
    if (!buffer_.empty()) {
      unsigned long value = 0;
      for (char d : buffer_) {
        value = value * 10 + static_cast<unsigned long>(d - '0');
        if (value > 65535) return fail(err::url_invalid);
      }
      const unsigned long def = url_.scheme == "http" ? 80 : url_.scheme == "https" ? 443 : 0;
      if (def == 0 || value != def) url_.port = static_cast<std::uint16_t>(value);
      else url_.port.reset();
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
    return {};
  }

  void path_start(int c) {
    if (url_.special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') --p_;
    } else if (!open_query_or_fragment(c) && c != kEof) {
      state_ = State::path;
      if (c != '/') --p_;
    }
  }

  // One segment a "/" (or "\" in http and https); "." and ".." segments are resolved as they end.
  void path(int c) {
    const bool slash = c == '/' || (url_.special() && c == '\\');
    if (c != kEof && !slash && c != '?' && c != '#') {
      encode_into(buffer_, static_cast<unsigned char>(c), Set::path);
      return;
    }
    if (double_dot(buffer_)) {
      if (!url_.segments.empty()) url_.segments.pop_back();
      if (!slash) url_.segments.emplace_back();
    } else if (single_dot(buffer_)) {
      if (!slash) url_.segments.emplace_back();
    } else {
      url_.segments.push_back(buffer_);
    }
    buffer_.clear();
    open_query_or_fragment(c);
  }

  // The query is encoded whole once it ends, by the scheme's set.
  void query(int c) {
    if (c != '#' && c != kEof) {
      buffer_ += static_cast<char>(c);
      return;
    }
    const Set set = url_.special() ? Set::special_query : Set::query;
    for (unsigned char ch : buffer_) encode_into(*url_.query, ch, set);
    buffer_.clear();
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    }
  }

  const std::string s_;
  const long n_;
  long p_ = 0;
  Url url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool at_sign_ = false, password_token_ = false, brackets_ = false;
};

}  // namespace

Result<Url> parse(std::string_view raw) { return Parser(clean_input(raw)).run(); }

std::string join_url(std::string_view base, std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  for (unsigned char c : path) {
    if (c == '\\' || c == '/') {
      out += '/';
    } else if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      encoding::append_percent_escape(out, c);
    }
  }
  return out;
}

namespace {

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool quote_char(char c) { return c == '\'' || c == '"' || c == '`'; }

// The query "a=1&b" with its values dropped: "a=&b".
std::string query_keys(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view item = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t eq = item.find('=');
    out += eq == std::string_view::npos ? item : item.substr(0, eq + 1);
    if (amp == std::string_view::npos) return out;
    out += '&';
    start = amp + 1;
  }
}

}  // namespace

std::string redact(std::string_view address) {
  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::string(address);
  const std::size_t start = sep + 3;
  std::size_t authority_end = address.find_first_of("/?", start);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  const std::size_t at = address.substr(start, authority_end - start).rfind('@');
  std::string out(address.substr(0, start));
  out += address.substr(at == std::string_view::npos ? start : start + at + 1,
                        authority_end - (at == std::string_view::npos ? start : start + at + 1));
  const std::string_view rest = address.substr(authority_end);
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return out += rest;
  out += rest.substr(0, q + 1);
  const std::size_t hash = rest.find('#', q);
  out += query_keys(rest.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1));
  if (hash != std::string_view::npos) out += rest.substr(hash);
  return out;
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The "@" that ends the user information of an address whose authority starts at `start`: the
// last one before the authority has surely ended ("/", "?", a line end, the next "://" or the end
// of the text); npos when there is none. A mistyped password may hold quotes and spaces, so they
// end nothing here.
std::size_t userinfo_end(std::string_view text, std::size_t start) {
  const std::size_t stop = std::min({text.find_first_of("/?\n\r", start), text.find("://", start), text.size()});
  const std::size_t at = text.substr(start, stop - start).rfind('@');
  return at == npos ? npos : start + at;
}

// A quote that opens a quoted text: at the start, or after a space or an opening bracket.
bool opening_quote(std::string_view text, std::size_t i) {
  return quote_char(text[i]) && (i == 0 || std::string_view(" \t([{=:").find(text[i - 1]) != npos);
}

// Addresses without a scheme, as a program quotes a proxy value it could not use ("'user:pw@host'",
// broken or not): from the opening quote before an "@" on its line up to that "@" (the last one
// of the value), the text goes when it holds a ":" (a user and a password) and no "://" (an
// address already redacted).
std::string drop_quoted_userinfo(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find('@'); at != npos; at = text.find('@', at + 1)) {
    std::size_t open = at;
    while (open > 0 && text[open - 1] != '\n' && text[open - 1] != '\r' && !opening_quote(text, open - 1)) --open;
    if (open == 0 || !opening_quote(text, open - 1)) continue;
    const std::string_view dropped = text.substr(open, at - open);
    if (dropped.find(':') == npos || dropped.find("://") != npos) continue;
    // A second "@" in the same quoted value: the drop goes on to it.
    if (open > done) out += text.substr(done, open - done);
    done = at + 1;
  }
  out += text.substr(done);
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string out;
  std::size_t done = 0;  // text before this is in `out`
  std::size_t from = 0;
  for (;;) {
    const std::size_t sep = text.find("://", from);
    if (sep == npos) break;
    std::size_t begin = sep;
    while (begin > done && scheme_char(text[begin - 1], false)) --begin;
    while (begin < sep && !scheme_char(text[begin], true)) ++begin;
    if (begin == sep) {
      from = sep + 3;
      continue;
    }
    // The user information goes whole, up to its last "@", before the address's end is looked for.
    const std::size_t at = userinfo_end(text, sep + 3);
    const std::size_t host = at == npos ? sep + 3 : at + 1;
    std::size_t end;
    if (begin > 0 && quote_char(text[begin - 1])) {
      end = text.find(text[begin - 1], host);
    } else {
      end = host;
      while (end < text.size() && !quote_char(text[end]) && text[end] != ' ' && text[end] != '\t' &&
             text[end] != '\n' && text[end] != '\r')
        ++end;
      // Punctuation that ends the sentence, or joins a cause ("<url>: <cause>"), is not the address's.
      while (end > host && std::string_view(".,:;)").find(text[end - 1]) != npos) --end;
    }
    if (end == npos) end = text.size();
    out += text.substr(done, begin - done);
    out += redact(std::string(text.substr(begin, sep + 3 - begin)) + std::string(text.substr(host, end - host)));
    done = from = end;
  }
  out += text.substr(done);
  return drop_quoted_userinfo(out);
}

}  // namespace velmor::url
