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

// What may be written to the error stream or a log of an address: `address` (taken as one URL,
// well-formed or not) without its user information and with every query value dropped, the keys
// kept ("https://u:p@h/f?X-Sig=1&a" -> "https://h/f?X-Sig=&a"). The authority runs from "://" to the
// first "/" or "?", so a password holding an unencoded "#", "@" or space goes whole. Text without
// "://" is answered unchanged.
std::string redact(std::string_view address);

// Free text (a library's or the system's message) with every address in it redacted as above. An
// address starts at a scheme and "://"; its user information runs to the last "@" before a "/", a
// "?", a line end or the next address, quotes and spaces included (a mistyped password may hold
// them). After it, an address that follows a quote (' " `) runs to the closing quote, any other to
// the first space or quote, without the punctuation that ends it (". , : ; )"). An address without
// a scheme is known by its quotes, as programs quote a value they could not use: from an opening
// quote to an "@" on its line, the text goes when it holds a ":" ('alice:pw@host' -> 'host').
std::string redact_text(std::string_view text);

}  // namespace velmor::url
