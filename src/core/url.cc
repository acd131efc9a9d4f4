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

constexpr std::size_t npos = std::string_view::npos;

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool scheme_char(char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
bool quote_char(char c) { return c == '\'' || c == '"' || c == '`'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where a word may start: the line's start, or after a space, a quote or a bracket or sign that
// opens a value ("proxy=...", "(see ...", "err.x|...").
bool word_start(std::string_view line, std::size_t i) {
  return i == 0 || std::string_view(" \t\r\n'\"`([{<=,;|").find(line[i - 1]) != npos;
}

// A user name as it stands before the ":" of "user:password@host".
bool user_char(char c) {
  return c > ' ' && c != 0x7f && std::string_view("'\"`:/\\@?#=()[]{}<>,;|").find(c) == npos;
}

// An address that starts at `i` (a word start): its scheme and the separator, which may be broken
// as people and programs break it ("://", " ://", ":/", ":\\", ":///", a full-width colon). `scheme`
// is where the first letter of the scheme stands, `authority` what follows the separator; false
// when no address starts here.
bool address_at(std::string_view line, std::size_t i, std::size_t& scheme, std::size_t& authority) {
  if (!word_start(line, i)) return false;
  std::size_t p = i;
  while (p < line.size() && scheme_char(line[p])) ++p;
  scheme = i;
  while (scheme < p && !alpha(line[scheme])) ++scheme;
  if (scheme == p) return false;
  if (p < line.size() && line[p] == ' ') ++p;
  if (line.substr(p).starts_with(':')) {
    p += 1;
  } else if (line.substr(p).starts_with("\xEF\xBC\x9A")) {  // U+FF1A FULLWIDTH COLON
    p += 3;
  } else {
    return false;
  }
  const std::size_t slashes = p;
  while (p < line.size() && (line[p] == '/' || line[p] == '\\')) ++p;
  if (p == slashes) return false;
  authority = p;
  return true;
}

// Where an address starts that no password would make: a well-formed "scheme://" after a space
// (or a quote or bracket after one), or at the text's start. The user information of an address
// before it ends there at the latest, so a mistyped password may hold anything else.
bool clear_start(std::string_view text, std::size_t begin) {
  if (begin == 0 || space(text[begin - 1])) return true;
  return std::string_view("'\"`([<").find(text[begin - 1]) != npos && (begin == 1 || space(text[begin - 2]));
}

// The last "@" before the next clear address start, for positions asked in growing order.
class LastAt {
 public:
  explicit LastAt(std::string_view text) {
    std::size_t segment = 0;
    for (std::size_t sep = text.find("://"); sep != npos; sep = text.find("://", sep + 1)) {
      std::size_t begin = sep;
      while (begin > segment && scheme_char(text[begin - 1])) --begin;
      std::size_t scheme, authority;
      if (begin == sep || !clear_start(text, begin) || !address_at(text, begin, scheme, authority)) continue;
      add(text, segment, begin);
      segment = begin;
    }
    add(text, segment, text.size());
  }

  // The last "@" from the text's start to the first clear address start at or after `p`.
  std::size_t before_next(std::size_t p) {
    while (ends_[next_] < p) ++next_;
    return last_at_[next_];
  }

 private:
  void add(std::string_view text, std::size_t from, std::size_t to) {
    const std::size_t at = text.substr(from, to - from).rfind('@');
    ends_.push_back(to);
    last_at_.push_back(at != npos ? from + at : last_at_.empty() ? npos : last_at_.back());
  }

  std::vector<std::size_t> ends_, last_at_;
  std::size_t next_ = 0;
};

// A text that may be a query with a value ("?" and then "=").
bool holds_query_value(std::string_view text) {
  const std::size_t q = text.find('?');
  return q != npos && text.find('=', q) != npos;
}

// Where the user information of a value without a scheme starts at `i`, as programs write a proxy
// value: after an opening quote when the quoted text up to the "@" holds a ":" ('alice:pw@host'),
// or at a user name followed by ":" and the start of a password (alice:pw@host). `at` is the last
// "@" before the next address, `colon` the first ":" after `i`. npos when nothing starts here.
std::size_t plain_userinfo_at(std::string_view text, std::size_t i, std::size_t at, std::size_t colon) {
  if (at == npos || at <= i) return npos;
  if (quote_char(text[i]) && word_start(text, i)) {
    // A quoted address is the address's own to redact.
    std::size_t scheme, authority;
    if (i + 1 < text.size() && address_at(text, i + 1, scheme, authority)) return npos;
    return colon != npos && colon < at ? i + 1 : npos;
  }
  if (!word_start(text, i) || !user_char(text[i])) return npos;
  std::size_t p = i;
  while (p < text.size() && user_char(text[p])) ++p;
  if (p + 1 >= text.size() || text[p] != ':' || space(text[p + 1])) return npos;
  return at > p ? i : npos;
}

// Where the address whose host part starts at `host` ends before a query can say otherwise: at a
// space or a quote, or at the closing `quote` of a quoted one.
std::size_t first_stop(std::string_view text, std::size_t host, char quote) {
  std::size_t end = host;
  while (end < text.size() && (quote != '\0' ? text[end] != quote : !quote_char(text[end]) && !space(text[end])))
    ++end;
  return end;
}

// Without the punctuation that ends a sentence or joins a cause ("<url>: <cause>", "open(<url>): ...").
std::size_t without_closing_punctuation(std::string_view text, std::size_t host, std::size_t end) {
  while (end > host && std::string_view(".,:;)").find(text[end - 1]) != npos) --end;
  return end;
}

// Whether a query goes on past the space or quote at `s`: the quote stands inside a word ("ab'cd"),
// or what follows the spaces and quotes from there, up to the next space, still reads as query (holds
// a "=" or begins with "&", ";" or "="). A plain word ends it: "<url>: <cause>" stays readable.
// Answers where the query goes on (all before it is the query's), npos where it ends at `s`.
std::size_t query_goes_on(std::string_view text, std::size_t s) {
  const std::size_t n = text.size();
  std::size_t p = s;
  if (quote_char(text[s])) {
    ++p;
    while (p < n && (quote_char(text[p]) || std::string_view(".,:;)]}>").find(text[p]) != npos)) ++p;
    if (p < n && !space(text[p])) return p;
  }
  while (p < n && (space(text[p]) || quote_char(text[p]))) ++p;
  if (p == n) return npos;
  if (text[p] == '&' || text[p] == ';' || text[p] == '=') return p;
  for (std::size_t w = p; w < n && !space(text[w]); ++w) {
    if (text[w] == '=') return p;
  }
  return npos;
}

// Spaces and quotes, then a query key that holds nothing an address or user information is made of.
bool lone_key(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size() && (space(text[p]) || quote_char(text[p]))) ++p;
  for (; p < text.size(); ++p) {
    if (space(text[p]) || quote_char(text[p]) || std::string_view(":/\\@").find(text[p]) != npos) return false;
  }
  return true;
}

// Where a query that has begun before `p` ends, `p` being at or before its first possible end: at
// the first space or quote (the closing `quote` of a quoted address) past which it does not go on.
// A value that opens with a quote ('a="x y"') runs to the next quote of its kind when one follows;
// `last` holds the last place of each kind of quote in the text, so no search runs in vain.
std::size_t query_end(std::string_view text, std::size_t p, char quote, const std::size_t (&last)[3]) {
  const std::size_t n = text.size();
  while (p < n) {
    const char c = text[p];
    if (quote != '\0' ? c != quote : !space(c) && !quote_char(c)) {
      ++p;
      continue;
    }
    if (quote == '\0' && quote_char(c) && p > 0 && text[p - 1] == '=') {
      const std::size_t kind = c == '\'' ? 0 : c == '"' ? 1 : 2;
      if (last[kind] != npos && last[kind] > p) {
        p = text.find(c, p + 1);
        const std::size_t on = query_goes_on(text, p);
        if (on == npos) return p + 1;
        p = on;
        continue;
      }
    }
    const std::size_t on = query_goes_on(text, p);
    if (on == npos) return p;
    p = on;
  }
  return n;
}

}  // namespace

std::string redact_text(std::string_view text) {
  LastAt last_at(text);
  const std::size_t last_quote[3] = {text.rfind('\''), text.rfind('"'), text.rfind('`')};
  std::string out;
  std::size_t done = 0;  // text before this is in `out`
  std::size_t colon = text.find(':');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t word = i;
    if (colon != npos && colon <= i) colon = text.find(':', i + 1);
    std::size_t scheme = npos, drop = npos;
    if (!address_at(text, i, scheme, drop)) {
      scheme = npos;
      drop = plain_userinfo_at(text, i, last_at.before_next(i + 1), colon);
      if (drop == npos) {
        ++i;
        continue;
      }
    }
    // The user information goes whole, up to the last "@" before the next address, whatever stands
    // in it ("/", "?", quotes and spaces of a mistyped password).
    const std::size_t at = last_at.before_next(drop);
    const bool userinfo = at != npos && at >= drop;
    out += text.substr(done, drop - done);
    const std::size_t host = userinfo ? at + 1 : drop;
    const char quote = scheme != npos ? (word > 0 && quote_char(text[word - 1]) ? text[word - 1] : '\0')
                                      : (quote_char(text[word]) ? text[word] : '\0');
    const auto ends_at = [&](std::size_t end) {
      return quote != '\0' ? end : without_closing_punctuation(text, host, end);
    };
    // An "@" after a query's "=" may be a value's own: what follows it is no host to show, and the
    // address goes whole, to where that query ends.
    if (userinfo && holds_query_value(text.substr(drop, at - drop))) {
      done = i = ends_at(query_end(text, host, quote, last_quote));
      continue;
    }
    done = i = host;
    if (scheme == npos) continue;
    // A query loses its values: from its first "=" to its end, whatever stands there ("a=x&b=y#f",
    // "a=x y&b=y", "a=x'y" -> "a=").
    const std::size_t stop = first_stop(text, host, quote);
    std::size_t end = ends_at(stop), keep = end;
    if (const std::size_t q = text.substr(host, stop - host).find('?'); q != npos) {
      const std::size_t query = ends_at(query_end(text, stop, quote, last_quote));
      if (const std::size_t eq = text.substr(host + q, query - host - q).find('='); eq != npos) {
        end = query;
        keep = host + q + eq + 1;
        // A key after the first space shows only as one word of a key's characters ("? sig=x"):
        // anything else there may be another address, with user information of its own.
        if (keep > stop && !lone_key(text.substr(stop, keep - 1 - stop))) keep = stop;
      }
    }
    out += text.substr(host, keep - host);
    done = i = end;
  }
  out += text.substr(done);
  return out;
}

std::string redact(std::string_view address) { return redact_text(address); }

}  // namespace velmor::url
