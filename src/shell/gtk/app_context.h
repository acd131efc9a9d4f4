// The window program's fixed context, generated at build time from app-config/ and icons/ (the
// application's identity, the window "main", the page's security policy, the asset scope and the
// shell operations open to the page), and the embedded page files, generated from the page build.
// Nothing here changes at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmor::shell {

struct WindowSettings {
  std::string_view label;
  std::string_view url;  // the page, relative to the page origin
  std::string_view title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // never smaller than this
  bool center = false, resizable = false, maximizable = false, minimizable = false;
  bool closable = false, decorations = false, transparent = false, visible = false;
  bool focus = false, zoom_hotkeys = false;
};

struct CspDirective {
  std::string_view name;
  std::span<const std::string_view> sources;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view page_origin;   // "scheme://host" of the embedded page
  std::string_view asset_origin;  // "scheme://host" of the local-file protocol
  WindowSettings window;
  std::span<const CspDirective> csp;              // in the order they are sent
  std::span<const std::string_view> asset_scope;  // "$APPDATA/…", "$RESOURCE/…" or a glob
  std::span<const std::string_view> grants;       // shell operations window "main" may call
  std::span<const unsigned char> icon_rgba;       // icon_size² pixels, 8-bit RGBA, unpremultiplied
  int icon_size = 0;
};

// One embedded file: its key (path under the page origin, "/" first) and its bytes as one Brotli
// stream; `size` is the decompressed length.
struct PageAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
  std::size_t size = 0;
};

// The script digests ("'sha256-…'") of the inline scripts that the build found in one page.
struct PageScripts {
  std::string_view page;
  std::span<const std::string_view> digests;
};

struct PageAssets {
  std::span<const PageAsset> entries;                // sorted by key, byte order
  std::span<const std::string_view> global_scripts;  // digests allowed in every page
  std::span<const PageScripts> page_scripts;         // per page key, sorted by key
};

// Generated: app_context.cc from app-config/ and icons/, page_assets.cc from the page build.
const AppContext& app_context();
const PageAssets& page_assets();

}  // namespace velmor::shell
