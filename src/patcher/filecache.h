// The file cache ("filecache.json"): per game-folder-relative path the size and modification time
// last seen, with the SHA-256 (and chunk digests) computed or verified then; plus the game version
// last applied and the overlay labels last merged.
//
// A Cache is owned by one operation at a time and is not thread-safe by itself (the update run puts
// it behind a mutex). Loading never fails: a missing or damaged file is the empty cache. Saving
// writes only after a change, compact, through a temporary sibling and a rename; a failed save
// leaves the previous file in place and says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace velmor::patcher {

struct CacheEntry {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // milliseconds since 1970
  std::string sha256;
  std::vector<std::string> chunks;
  std::uint64_t chunk = 0;

  bool operator==(const CacheEntry&) const = default;
};

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // milliseconds since 1970; 0 for earlier times
};

// Size and modification time of a regular file, following links; nothing for anything else.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

class Cache {
 public:
  // Looked up by string_view without a copy of the key.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Files = std::unordered_map<std::string, CacheEntry, PathHash, std::equal_to<>>;

  static Cache load(const std::filesystem::path& file);
  // The cache from its JSON text; an error when any place of it is invalid.
  static Result<Cache> parse(std::string_view text);
  // The compact JSON text: "version", "overlay", "files" (entries: "size", "mtime", "sha256", then
  // "chunks" and "chunk" only when not empty / not 0).
  std::string to_json() const;

  // Writes the file when something changed since loading or the last save. On failure the file
  // keeps what it held, the cache stays changed (the next save tries again) and the error is the
  // failed write's.
  [[nodiscard]] Result<> save(const std::filesystem::path& file);

  void set_version(std::string_view version);
  void set_overlay(std::string_view overlay);
  void insert(std::string path, CacheEntry entry);
  void remove(std::string_view path);
  // Drops every entry (and marks the cache changed even when it held none); version and overlay stay.
  void clear();

  const std::string& version() const { return version_; }
  const std::string& overlay() const { return overlay_; }
  const Files& files() const { return files_; }
  const CacheEntry* find(std::string_view path) const;
  bool dirty() const { return dirty_; }

 private:
  std::string version_, overlay_;
  Files files_;
  bool dirty_ = false;
};

}  // namespace velmor::patcher
