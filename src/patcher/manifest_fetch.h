// The update check's documents: the signed manifest fetched and verified, then read, normalised and
// merged with the overlays it names. The scan of the game folder against it is patcher/scan.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "patcher/fetch.h"
#include "patcher/manifest.h"

namespace velmor::patcher {

// The manifest fetched from `manifest_url`, verified against `public_key` (Base64 text of the
// Ed25519 key), read, normalised and merged with its overlays. `warnings` receives one text per
// overlay that failed ("<address>: <reason>"). Errors: "err.badSignature", "err.noSignature",
// fetch_text's errors, "manifest.json is not valid JSON", "err.manifestTooNew|<format>". Each
// document has its own time limit, however slowly its bytes come (a signature or overlay past its
// limit counts as missing), so a check never waits on a server for good.
struct ManifestDeadlines {
  std::chrono::milliseconds manifest = kManifestFetchTimeout;
  std::chrono::milliseconds signature = kDocumentFetchTimeout;
  std::chrono::milliseconds overlay = kDocumentFetchTimeout;
};

// A merged manifest with what it was made from: the addresses and SHA-256 digests of the texts
// read (manifest, then each overlay, or the failure of one).
struct HeldManifest {
  std::shared_ptr<const Manifest> manifest;
  std::string source;
};

// `held` is the manifest of an earlier check (or none): when every text fetched now is the one it
// was made from, the answer is that very manifest, shared, and the texts are not read again. The
// signature is verified over the text fetched now either way, and the warnings are those of now.
Result<HeldManifest> fetch_manifest(http::Client& client, std::string_view manifest_url,
                                    std::string_view public_key, std::vector<std::string>& warnings,
                                    const HeldManifest& held = {}, const ManifestDeadlines& deadlines = {});

// Merges one overlay (already read) into `manifest` after the icon-set filter; answers its label.
// `address` is where it came from.
std::string merge_overlay(Manifest& manifest, Overlay overlay, std::string_view address);

}  // namespace velmor::patcher
