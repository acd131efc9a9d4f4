// Absolute URLs of the schemes the launcher opens or compares: http, https and mailto, parsed and
// serialised by the WHATWG URL rules (no base URL). Hosts of http and https go through IDNA UTS-46
// (ICU) and the IPv4 and IPv6 parsers; a mailto URL keeps its opaque path or opaque host as written,
// percent-encoded where the rules say so. Any other scheme is refused, as is anything the rules call
// a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded, as serialised
  std::string password;
  std::optional<std::string> host;  // serialised: domain, dotted IPv4, "[IPv6]" or opaque host
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
  // Either an opaque path (mailto:a@b) or a list of segments (serialised as "/" + each segment).
  bool opaque_path = false;
  std::string opaque;
  std::vector<std::string> segments;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const { return scheme == "http" || scheme == "https"; }
  std::string pathname() const;
  // "scheme://host[:port]" of an http or https URL (the port only when it is not the default);
  // "" for other schemes, which have no origin of their own.
  std::string origin() const;
  // The URL serialiser's text, e.g. "https://example.com/a%20b".
  std::string href() const;
};

// Fails with err::url_invalid or, for a well-formed address of another scheme,
// err::url_unsupported_scheme (core/error_keys.h).
Result<Url> parse(std::string_view input);

// An absolute "http://" or "https://" address is answered unchanged; otherwise the base without its
// trailing "/", then "/", then the path (leading "/" dropped, "\" turned into "/") with each segment
// percent-encoded (all but A-Z a-z 0-9 - . _ ~, as upper-case %XX).
std::string join_url(std::string_view base, std::string_view path);

// What may be written to the error stream or a log of an address: `address` (taken as text, as
// redact_text) without its user information and without its query's values
// ("https://u:p@h/f?X-Sig=1&a" -> "https://h/f?X-Sig=").
std::string redact(std::string_view address);

// Free text (a library's or the system's message) with every secret an address may hold dropped.
// The text is taken as the one line it becomes on the error stream (a line break ends nothing a
// space would not). An address starts at a scheme and its separator, broken or not ("://", " ://",
// ":/", ":\\", ":///", a full-width colon). Its user information runs to the last "@" before the
// next well-formed address that starts after a space (or the text's end), whatever stands in it
// ("/", "?", quotes and spaces of a mistyped password). The address itself ends at a space or a
// quote (the closing one if it was quoted), without the punctuation that ends it (". , : ; )").
// Its query loses everything from the first "=" to the query's end ("&" and "#" included), which
// is the first space or quote past which it does not go on: a query goes on past a quote inside a
// word ("a=x'y") and past a space or quote before a word that still reads as query, one holding
// "=" or beginning with "&", ";" or "=" ("?a=x y&b=z", "? a=x"), so "<url>?a=x y&b=z: <cause>"
// keeps its cause; a value that opens with a quote ('a="x y"') goes to the next quote of its kind.
// A value without a scheme, as programs write a proxy value ('alice:pw@host', alice:pw@host,
// proxy=alice:pw@host), loses everything from its start to its last "@". An "@" after a query's
// "=" may be the value's own: the address goes whole, to where that query ends. Text with no "@"
// and no query value is answered unchanged. Linear in the text's length.
std::string redact_text(std::string_view text);

}  // namespace velmor::url
