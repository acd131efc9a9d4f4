/*
 * Fetches the manifest, verifies its signature, merges the overlays it names and returns the
 * result with a source text describing what it was built from. On the next call that source text
 * shows whether the held manifest can be returned again without parsing or merging. A failure of
 * the manifest or its signature ends the call, while a failed overlay only adds a warning, unless
 * it was cancelled. merge_overlay confines what an overlay changes in the file and delete lists to
 * guild icons.
 */
#include "patcher/manifest_fetch.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/error_stream.h"
#include "core/error_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "patcher/fetch.h"
#include "patcher/hashing.h"

namespace velmor::patcher {

namespace {

// An address without a slash is returned whole; one that ends in a slash gives an empty text.
std::string_view after_last_slash(std::string_view address) {
  const auto at = address.rfind('/');
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

// The overlay read from its text, its base address resolved and its entries normalised.
Result<Overlay> read_fetched_overlay(std::string_view text, const std::string& address) {
  auto overlay = read_overlay(text);
  if (!overlay) return fail(address + " is not valid JSON");
  // Formats 0 (also the value when the key is absent) and 1 are accepted.
  if (overlay->format >= 2) return fail(keyed(err::overlay_too_new, std::to_string(overlay->format)));
  // Must come before normalize_manifest, which copies the resolved base into every entry.
  overlay->base_url = resolve_url(address, overlay->base_url);
  normalize_manifest(overlay->files, overlay->base_url, true);
  return overlay;
}

}  // namespace

// Applies one overlay to `manifest` in place and returns its label: an address ending in
// "/icons.json" with revision 7 gives "icons.json:7".
std::string merge_overlay(Manifest& manifest, Overlay overlay, std::string_view address) {
  constexpr std::uint64_t kMaxIconBytes = 65536;
  std::size_t dropped = 0;
  // An icon of exactly 65536 bytes is still accepted.
  std::erase_if(overlay.files, [&](const FileEntry& f) {
    const bool drop = !is_iconset_file(f.path) || f.size > kMaxIconBytes;
    dropped += drop;
    return drop;
  });
  std::vector<std::string> removals;
  for (const auto& d : overlay.remove) {
    // normalize_manifest covers only the file entries, so the delete list is still raw text and is
    // normalised here.
    auto path = normal_path(d);
    if (path && is_iconset_file(*path)) removals.push_back(std::move(*path));
    else ++dropped;
  }
  if (dropped != 0) {
    say(std::string(address) + ": ignored " + std::to_string(dropped) + " overlay entries outside the guild icon set");
  }

  // Every entry that an overlay names is a guild icon: the manifest's icons, found by their place
  // in ASCII case, are the only entries it can replace or remove.
  static constexpr std::string_view kIcons = "element/surfaces/iconset/";
  auto maybe_icon = [](std::string_view path) {
    return path.size() > kIcons.size() && text::iequals_ascii(path.substr(0, kIcons.size()), kIcons);
  };
  std::unordered_map<std::string, std::size_t> icons;  // lower-cased path: the first entry with it
  for (std::size_t i = 0; i < manifest.files.size(); ++i)
    if (maybe_icon(manifest.files[i].path)) icons.emplace(text::lower_ascii(manifest.files[i].path), i);
  for (auto& f : overlay.files) {
    // The index offered is where push_back will put a new entry: with 10 files, a new icon is
    // recorded as 10 and lands there. A second overlay entry with the same path then finds 10 and
    // overwrites it, so the last one wins. The indexes hold because nothing is erased before this
    // loop ends.
    auto [at, fresh] = icons.emplace(text::lower_ascii(f.path), manifest.files.size());
    if (fresh) manifest.files.push_back(std::move(f));
    else manifest.files[at->second] = std::move(f);
  }
  std::unordered_set<std::string> removed;
  for (const auto& path : removals) removed.insert(text::lower_ascii(path));
  // Runs after the additions, so an icon that one overlay both lists and deletes ends up deleted.
  // It shifts the entries, after which the indexes in `icons` no longer apply.
  if (!removed.empty())
    std::erase_if(manifest.files, [&](const FileEntry& m) {
      return maybe_icon(m.path) && removed.contains(text::lower_ascii(m.path));
    });
  for (auto& path : removals) {
    // The manifest's own delete entries are raw, so they are normalised for the comparison. Paths
    // pushed by earlier passes are seen too, which keeps repeats within the overlay out.
    const bool listed = std::any_of(manifest.remove.begin(), manifest.remove.end(), [&](const std::string& r) {
      auto normal = normal_path(r);
      return normal && text::iequals_ascii(*normal, path);
    });
    if (!listed) manifest.remove.push_back(std::move(path));
  }
  return std::string(after_last_slash(address)) + ":" + std::to_string(overlay.revision);
}

Result<HeldManifest> fetch_manifest(http::Client& client, std::string_view manifest_url,
                                    std::string_view public_key, std::vector<std::string>& warnings,
                                    const HeldManifest& held, const ManifestDeadlines& deadlines) {
  const std::string url(manifest_url);
  auto text = fetch_text(client, url, kMaxManifestBytes, deadlines.manifest);
  if (!text) return std::unexpected(text.error());

  // A manifest is used only once its signature over the text exactly as fetched has verified.
  auto key = decode_public_key(public_key);
  // An undecodable key is reported as a bad signature, before the signature is requested.
  if (!key) return fail(err::bad_signature);
  auto sig_text = fetch_text(client, url + ".sig", kMaxSignatureBytes, deadlines.signature);
  if (!sig_text) {
    // Cancellation is passed on as itself; any other fetch failure counts as a missing signature.
    if (is(sig_text.error(), err::cancelled)) return std::unexpected(sig_text.error());
    return fail(err::no_signature);
  }
  auto sig = decode_signature(*sig_text);
  if (!sig || !ed25519_verify(*key, *sig, *text)) return fail(err::bad_signature);

  // The source names every text by its address and digest; the address counts, since the base
  // addresses resolve against it.
  std::string source = url + " " + sha256_hex(*text) + "\n";
  // The compared prefix includes the digest and line end, so it matches only a complete first
  // record.
  const bool same_text = held.manifest && held.source.starts_with(source);
  std::shared_ptr<Manifest> manifest;
  // Empties `text`, so it may run only once: the later call is made only while `manifest` is still
  // null. The digest in `source` was taken before this.
  auto read = [&]() -> Result<> {
    auto m = read_manifest(*text, text->capacity());
    // The records hold what the check needs of the text: it goes now (a swap frees it, where
    // assigning an empty string would keep its buffer).
    std::string().swap(*text);
    if (!m) return fail("manifest.json is not valid JSON");
    if (m->format >= 2) return fail(keyed(err::manifest_too_new, std::to_string(m->format)));
    m->base_url = resolve_url(url, m->base_url);
    normalize_manifest(m->files, m->base_url, false);
    manifest = std::make_shared<Manifest>(std::move(*m));
    return {};
  };
  if (!same_text)
    if (auto r = read(); !r) return std::unexpected(std::move(r.error()));

  const std::string_view dir = url_dir(url);
  std::vector<std::pair<Overlay, std::string>> overlays;  // read, with its address
  // When the text is unchanged, the held manifest supplies the overlay list, which merging never
  // alters.
  for (const auto& entry : (manifest ? *manifest : *held.manifest).overlays) {
    if (text::trim_unicode_space(entry).empty()) continue;
    const std::string address = url::join_url(dir, entry);
    auto overlay_text = fetch_text(client, address, kMaxOverlayBytes, deadlines.overlay);
    Result<Overlay> overlay = overlay_text ? read_fetched_overlay(*overlay_text, address)
                                           : Result<Overlay>(std::unexpected(overlay_text.error()));
    if (!overlay) {
      if (is(overlay.error(), err::cancelled)) return std::unexpected(overlay.error());
      warnings.push_back(address + ": " + overlay.error().message);
      // "-" stands in for the digest, so an overlay that fails now and loads next time changes the
      // source and forces a new merge.
      source += address + " -\n";
      continue;
    }
    source += address + " " + sha256_hex(*overlay_text) + "\n";
    overlays.emplace_back(std::move(*overlay), address);
  }
  // Equal only if the manifest and every overlay, in order, gave the same digest or failed again;
  // the held object is then shared as it is.
  if (same_text && source == held.source) return HeldManifest{held.manifest, std::move(source)};
  // Only an overlay outcome changed. The held manifest already contains the old merge, so a fresh
  // one is parsed from the text.
  if (!manifest)
    if (auto r = read(); !r) return std::unexpected(std::move(r.error()));

  std::vector<std::string> labels;
  // Merged in the manifest's order, so for the same icon a later overlay overrides an earlier one.
  for (auto& [overlay, address] : overlays) labels.push_back(merge_overlay(*manifest, std::move(overlay), address));
  for (std::size_t i = 0; i < labels.size(); ++i) manifest->overlay += (i ? "," : "") + labels[i];
  return HeldManifest{std::move(manifest), std::move(source)};
}

}  // namespace velmor::patcher
