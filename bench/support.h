// Pieces the benchmark programs share: a figure of the process's memory, and the served manifest
// read as the update check reads it.
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fileio.h"
#include "patcher/manifest.h"

namespace velmor::bench {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it has none.
inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The manifest in `file`, read and normalised against `base`; with `key_file`, only once FILE.sig
// has verified with the Base64 Ed25519 key in that file. The text goes once it is read, as the
// program lets go of it after its check. nullopt, with the reason on stderr, when any step fails.
inline std::optional<patcher::Manifest> load_manifest(const std::string& file, std::string_view base,
                                                      const std::string& key_file = {}) {
  std::optional<patcher::Manifest> manifest;
  {
    auto text = fileio::read_file(file);
    if (!text) return std::fprintf(stderr, "cannot read %s\n", file.c_str()), std::nullopt;
    if (!key_file.empty()) {
      auto sig = fileio::read_file(file + ".sig");
      auto key_text = fileio::read_file(key_file);
      if (!sig || !key_text) return std::fprintf(stderr, "cannot read the signature or the key\n"), std::nullopt;
      auto key = patcher::decode_public_key(*key_text);
      auto signature = patcher::decode_signature(*sig);
      if (!key || !signature || !patcher::ed25519_verify(*key, *signature, *text))
        return std::fprintf(stderr, "the signature does not verify\n"), std::nullopt;
    }
    auto read = patcher::read_manifest(*text, text->capacity());
    std::string().swap(*text);  // as fetch_manifest lets it go after the read
    if (!read) return std::fprintf(stderr, "bad manifest: %s\n", read.error().message.c_str()), std::nullopt;
    manifest = std::move(*read);
  }
  patcher::normalize_manifest(manifest->files, base, false);
  return manifest;
}

}  // namespace velmor::bench
