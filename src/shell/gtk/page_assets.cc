/*
 * Finds the page's embedded files, unpacks them, names their content types and writes the page's
 * content-security policy. resolve_asset() turns a path into an asset by trying several keys
 * through find_asset(), and decompress() yields that asset's bytes. The functions only read the
 * tables they are given and keep no state between calls.
 */
#include "shell/gtk/page_assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace velmor::shell {

const PageAsset* find_asset(const PageAssets& assets, std::string_view key) {
  // A binary search: the entries must be sorted by key in byte order, or present files are missed.
  // It stops at the first key not less than the one sought, hence the equality test after it.
  auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                             [](const PageAsset& a, std::string_view k) { return a.key < k; });
  if (it == assets.entries.end() || it->key != key) return nullptr;
  return &*it;
}

const PageAsset& resolve_asset(const PageAssets& assets, std::string_view path) {
  static constexpr std::string_view kIndex = "/index.html";
  if (path.empty()) path = kIndex;
  // "/about" is tried as "/about", "/about.html" and "/about/index.html", then answered with
  // "/index.html". That last key must be in the table, because its result is dereferenced
  // unchecked.
  if (const PageAsset* a = find_asset(assets, path)) return *a;
  const std::string p(path);
  if (const PageAsset* a = find_asset(assets, p + ".html")) return *a;
  if (const PageAsset* a = find_asset(assets, p + std::string(kIndex))) return *a;
  return *find_asset(assets, kIndex);
}

Result<std::string> decompress(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  // Holds the room available going in and the bytes written coming out. Data longer than
  // asset.size fails for lack of room; shorter data is caught by the size comparison.
  std::size_t size = out.size();
  // A zero-length output buffer must still be a valid pointer for the decoder.
  uint8_t empty = 0;
  uint8_t* dest = out.empty() ? &empty : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, dest) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size) {
    return fail("embedded file " + std::string(asset.key) + " does not decompress");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must stand in the last path segment: in "/v1.2/data" it is at 3 and the slash at 5, so
  // there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the last extension counts, in ASCII lower case: "/app.JS.MAP" gives ".map" and so
  // application/json.
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.mime;
  }
  return "application/octet-stream";
}

std::string content_security_policy(const AppContext& context, const PageAssets& assets,
                                    std::string_view page_key) {
  std::string out;
  for (const CspDirective& d : context.csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (std::string_view s : d.sources) {
      out += ' ';
      out += s;
    }
    // Script digests join the script-src directive alone, the global ones first, then those listed
    // for `page_key`. A page without an entry gets just the global ones.
    if (d.name != "script-src") continue;
    for (std::string_view s : assets.global_scripts) {
      out += ' ';
      out += s;
    }
    for (const PageScripts& p : assets.page_scripts) {
      if (p.page != page_key) continue;
      for (std::string_view s : p.digests) {
        out += ' ';
        out += s;
      }
    }
  }
  return out;
}

}  // namespace velmor::shell
