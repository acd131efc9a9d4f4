// Serving the embedded page: finding a file for a request path, decompressing it, its media type,
// and the content-security policy sent with it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/gtk/app_context.h"

namespace velmor::shell {

// The entry whose key equals `key` exactly (case-sensitive), or null.
const PageAsset* find_asset(const PageAssets& assets, std::string_view key);

// The entry that answers a request for `path`: an empty path means "/index.html"; otherwise the
// exact key, then `path` + ".html", then `path` + "/index.html", and last "/index.html" itself. The
// table always holds "/index.html" (the build refuses a page without one), so this never fails.
const PageAsset& resolve_asset(const PageAssets& assets, std::string_view path);

// The file's bytes, decompressed anew on every call.
Result<std::string> decompress(const PageAsset& asset);

// The media type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// The policy text sent with the page `page_key`: the directives in their order, separated by "; ",
// each followed by its sources; "script-src" also lists the build's digests for every page and for
// this page.
std::string content_security_policy(const AppContext& context, const PageAssets& assets,
                                    std::string_view page_key);

}  // namespace velmor::shell
