// Small text documents from the update server: one GET, a success status, the body decoded to UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"

namespace velmor::patcher {

// Size caps of the documents (bytes received).
inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxSignatureBytes = 64ull << 10;
inline constexpr std::uint64_t kMaxOverlayBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxContentBytes = 8ull << 20;

// How long one small document from a server may take in all. The stall rule alone (under a byte a
// second for a while) would let a server that trickles just above it hold a fetch, and the command
// waiting for it, for days. A document of a few KiB (the news, a signature, an overlay) arrives in
// well under a second; a minute is met by a server that is slow but works.
inline constexpr std::chrono::milliseconds kDocumentFetchTimeout{60'000};
// The manifest lists every file of the client: a few MiB, 64 MiB at most. Three minutes carry a
// 10 MiB manifest at half a megabit a second.
inline constexpr std::chrono::milliseconds kManifestFetchTimeout{180'000};

// GET `url` exactly as given, with "cache-control: no-cache". Errors: "err.connect|<url>" when the
// request could not be sent, "err.httpStatus|<url>|<code>" for a status outside 200-299 (the body is
// not read), "err.cancelled" when the client's cancel flag ended it, otherwise the client's own text
// (a broken or over-long body, a stall, the time limit). `timeout` (0: none) bounds the whole fetch,
// however slowly the data comes in.
Result<std::string> fetch_text(http::Client& client, std::string_view url, std::uint64_t max_bytes,
                               std::chrono::milliseconds timeout = {});

// Decodes a body: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) first and removed, else the charset
// of `content_type`, else UTF-8; unknown names mean UTF-8; invalid sequences become U+FFFD.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

// The part of `url` before its last "/" (the whole text without one). Not parsed.
std::string_view url_dir(std::string_view url);

// The base address of a document's files: its folder, or "baseUrl" taken as absolute when it starts
// with "http", or folder + "/" + baseUrl with the slashes between them trimmed.
std::string resolve_url(std::string_view doc_url, std::string_view base);

}  // namespace velmor::patcher
