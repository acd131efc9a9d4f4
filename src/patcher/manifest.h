// The update server's documents: the signed manifest with its file entries and launcher record, and
// the overlay documents. Every record reads from its JSON object form or from an array of its values
// in field order; types are strict, unknown keys are skipped, a repeated key or a null (except for
// "launcher") makes the whole document invalid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace velmor::patcher {

struct LauncherUpdate {
  std::string version, url, sha256;
  std::uint64_t size = 0;
  std::string notes;
  bool required = false;

  static constexpr auto fields() {
    using L = LauncherUpdate;
    return std::tuple{velmor::json::field("version", &L::version), velmor::json::field("url", &L::url),
                      velmor::json::field("sha256", &L::sha256), velmor::json::field("size", &L::size),
                      velmor::json::field("notes", &L::notes), velmor::json::field("required", &L::required)};
  }
};

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string url;
  std::string enc;
  std::uint64_t enc_size = 0;
  std::string enc_sha256;
  std::uint64_t chunk = 0;
  std::vector<std::string> chunks;
  bool optional = false;

  // Set by normalize_manifest, never read from a document.
  std::string resolved_base;
  bool from_overlay = false;

  static constexpr auto fields() {
    using F = FileEntry;
    return std::tuple{velmor::json::field("path", &F::path),       velmor::json::field("size", &F::size),
                      velmor::json::field("sha256", &F::sha256),   velmor::json::field("url", &F::url),
                      velmor::json::field("enc", &F::enc),         velmor::json::field("encSize", &F::enc_size),
                      velmor::json::field("encSha256", &F::enc_sha256), velmor::json::field("chunk", &F::chunk),
                      velmor::json::field("chunks", &F::chunks),   velmor::json::field("optional", &F::optional)};
  }
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version, generated, base_url;
  std::optional<LauncherUpdate> launcher;
  std::vector<std::string> remove;  // "delete"
  std::vector<std::string> protect, seed, dirs;
  std::vector<FileEntry> files;
  std::string notes;
  bool required = false;
  std::vector<std::string> overlays;

  // The comma-joined labels of the overlays merged by the check; never read from a document.
  std::string overlay;

  static constexpr auto fields() {
    using M = Manifest;
    return std::tuple{velmor::json::field("format", &M::format),     velmor::json::field("version", &M::version),
                      velmor::json::field("generated", &M::generated), velmor::json::field("baseUrl", &M::base_url),
                      velmor::json::field("launcher", &M::launcher), velmor::json::field("delete", &M::remove),
                      velmor::json::field("protect", &M::protect),   velmor::json::field("seed", &M::seed),
                      velmor::json::field("dirs", &M::dirs),         velmor::json::field("files", &M::files),
                      velmor::json::field("notes", &M::notes),       velmor::json::field("required", &M::required),
                      velmor::json::field("overlays", &M::overlays)};
  }
};

struct Overlay {
  std::uint32_t format = 0;
  std::uint64_t revision = 0;
  std::string generated, base_url;
  std::vector<std::string> remove;  // "delete"
  std::vector<FileEntry> files;

  static constexpr auto fields() {
    using O = Overlay;
    return std::tuple{velmor::json::field("format", &O::format),       velmor::json::field("revision", &O::revision),
                      velmor::json::field("generated", &O::generated), velmor::json::field("baseUrl", &O::base_url),
                      velmor::json::field("delete", &O::remove),       velmor::json::field("files", &O::files)};
  }
};

// The one normal form of a manifest-relative path, used before every guard, glob and lookup:
// "\" read as "/", empty and "." segments dropped ("./a//b\c" gives "a/b/c"). nullopt when the
// text is empty, starts with "/", holds ":", a ".." segment, NUL or any other control character,
// or names nothing but the folder it is relative to ("./").
std::optional<std::string> normal_path(std::string_view relative);

// `root` joined with the normal form of a manifest-relative path; the root itself for a text of only
// "." and empty segments; nullopt for every other text that normal_path refuses.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               std::string_view relative);

// The readers. The error text is the reader's own and is not meant for the page. `room`: how many
// bytes from text.data() may be read (the capacity of the string holding it); with
// json::kReadAhead more than the text, the text is read where it is, else copied once.
Result<Manifest> read_manifest(std::string_view text, std::size_t room = 0);
Result<Overlay> read_overlay(std::string_view text, std::size_t room = 0);

// Drops entries whose path is empty or white space only; brings every path to its normal form
// (normal_path; a path without one only gets "/" for "\" and is skipped by the scan);
// lower-cases the digests; records the base address and where the entries came from.
void normalize_manifest(std::vector<FileEntry>& files, std::string_view resolved_base,
                        bool from_overlay);

// A guild icon: "element/surfaces/iconset/<digits>_<digits>.dds" (1 to 10 digits each, letters in
// any ASCII case).
bool is_iconset_file(std::string_view path);

// "gzip" in any ASCII letter case, nothing around it.
bool is_gzip(std::string_view enc);

// The detached signature text: trimmed of white space, strict standard Base64 of exactly 64 bytes.
Result<std::string> decode_signature(std::string_view text);
// The built-in key text: trimmed, Base64 of exactly 32 bytes.
Result<std::string> decode_public_key(std::string_view text);
// Ed25519 verification of `message` with a 32-byte public key and a 64-byte signature. False as well
// when the key is not a valid point encoding.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace velmor::patcher
