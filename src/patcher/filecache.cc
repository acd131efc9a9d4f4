#include "patcher/filecache.h"

#include <map>
#include <tuple>

#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"

namespace velmor::patcher {
namespace {

struct EntryRecord {
  std::uint64_t size = 0, mtime = 0;
  std::string sha256;
  std::vector<std::string> chunks;
  std::uint64_t chunk = 0;
  static constexpr auto fields() {
    using E = EntryRecord;
    return std::tuple{json::field("size", &E::size), json::field("mtime", &E::mtime),
                      json::field("sha256", &E::sha256), json::field("chunks", &E::chunks),
                      json::field("chunk", &E::chunk)};
  }
};

struct CacheRecord {
  std::string version, overlay;
  std::map<std::string, EntryRecord> files;
  static constexpr auto fields() {
    using C = CacheRecord;
    return std::tuple{json::field("version", &C::version), json::field("overlay", &C::overlay),
                      json::field("files", &C::files)};
  }
};

// An entry must name its size, modification time and digest; the record reader alone would let
// them default.
bool entries_complete(const json::Node& root) {
  const json::Node* files = nullptr;
  if (root.is_object()) files = root.find("files");
  else if (root.is_array() && root.items.size() >= 3) files = &root.items[2];
  if (files == nullptr || !files->is_object()) return true;  // the reader decides
  for (const auto& m : files->members) {
    const json::Node& e = m.value;
    if (e.is_object()) {
      if (!e.find("size") || !e.find("mtime") || !e.find("sha256")) return false;
    } else if (e.is_array() && e.items.size() < 3) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  const auto version = fileio::version_of(path);
  if (!version || !*version || !(*version)->regular) return std::nullopt;
  const fileio::FileVersion& v = **version;
  FileStamp s;
  s.size = v.size;
  if (v.modified_sec >= 0) s.mtime = std::uint64_t(v.modified_sec) * 1000 + std::uint64_t(v.modified_nsec) / 1000000;
  return s;
}

Result<Cache> Cache::parse(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  if (!entries_complete(*node)) return fail("a cache entry lacks size, mtime or sha256");
  auto rec = json::read<CacheRecord>(*node);
  if (!rec) return std::unexpected(rec.error());
  Cache c;
  c.version_ = std::move(rec->version);
  c.overlay_ = std::move(rec->overlay);
  c.files_.reserve(rec->files.size());
  for (auto& [path, e] : rec->files)
    c.files_.emplace(path, CacheEntry{e.size, e.mtime, std::move(e.sha256), std::move(e.chunks), e.chunk});
  return c;
}

Cache Cache::load(const std::filesystem::path& file) {
  auto text = fileio::read_file(file);
  if (!text || !text::valid_utf8(*text)) return Cache{};
  auto c = parse(*text);
  return c ? std::move(*c) : Cache{};
}

std::string Cache::to_json() const {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, e] : files_) {
    nlohmann::ordered_json o;
    o["size"] = e.size;
    o["mtime"] = e.mtime;
    o["sha256"] = e.sha256;
    if (!e.chunks.empty()) o["chunks"] = e.chunks;
    if (e.chunk != 0) o["chunk"] = e.chunk;
    files[path] = std::move(o);
  }
  nlohmann::ordered_json root;
  root["version"] = version_;
  root["overlay"] = overlay_;
  root["files"] = std::move(files);
  return json::dump_compact(root);
}

Result<> Cache::save(const std::filesystem::path& file) {
  if (!dirty_) return {};
  // The writer makes the missing folders itself and names the step that failed.
  if (auto written = fileio::write_file_atomic(file, to_json()); !written) return fail(std::move(written.error()));
  dirty_ = false;
  return {};
}

void Cache::set_version(std::string_view version) {
  if (version_ == version) return;
  version_ = std::string(version);
  dirty_ = true;
}

void Cache::set_overlay(std::string_view overlay) {
  if (overlay_ == overlay) return;
  overlay_ = std::string(overlay);
  dirty_ = true;
}

void Cache::insert(std::string path, CacheEntry entry) {
  files_.insert_or_assign(std::move(path), std::move(entry));
  dirty_ = true;
}

void Cache::remove(std::string_view path) {
  auto it = files_.find(std::string(path));
  if (it == files_.end()) return;
  files_.erase(it);
  dirty_ = true;
}

void Cache::clear() {
  files_.clear();
  dirty_ = true;
}

const CacheEntry* Cache::find(std::string_view path) const {
  auto it = files_.find(std::string(path));
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace velmor::patcher
