// The update plan: what a check found to fetch and delete, as the update run takes it from
// AppState and as the page sees its summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "patcher/manifest.h"

namespace velmor::patcher {

enum class CheckMode { quick, normal, full };
std::optional<CheckMode> parse_check_mode(std::string_view text);

// Inclusive byte range of a chunk repair.
struct ByteRange {
  std::uint64_t start = 0, end = 0;
  bool operator==(const ByteRange&) const = default;
};

// One file to fetch: whole (no ranges) or by ascending, non-touching ranges.
struct PlanEntry {
  FileEntry file;
  std::vector<ByteRange> ranges;
  std::uint64_t transfer = 0;  // bytes the download is expected to move
};

// The summary that the page receives as `Plan` (answer of check_updates, payload of "update:plan").
struct PlanSummary {
  bool up_to_date = true;
  std::string version, local_version;
  std::uint64_t files = 0, bytes = 0;
  std::string bytes_human;
  std::uint64_t remove = 0;  // number of deletion paths
  std::string notes;
  bool required = false;
  std::optional<LauncherUpdate> launcher;  // absent when none is offered or it is this launcher
  std::vector<std::string> sample;         // paths of the first 12 entries

  static constexpr auto fields() {
    using P = PlanSummary;
    using velmor::json::field;
    return std::tuple{field("upToDate", &P::up_to_date), field("version", &P::version),
                      field("localVersion", &P::local_version), field("files", &P::files),
                      field("bytes", &P::bytes),         field("bytesHuman", &P::bytes_human),
                      field("delete", &P::remove),       field("notes", &P::notes),
                      field("required", &P::required),   field("launcher", &P::launcher),
                      field("sample", &P::sample)};
  }
};

// The stored plan (AppState::plan): what the update run fetches and deletes, for which game folder.
struct UpdatePlan {
  std::vector<PlanEntry> entries;      // in manifest order
  std::vector<std::string> remove;     // game-folder-relative paths with "/" separators
  // The merged manifest, its `overlay` labels included.
  std::shared_ptr<const Manifest> manifest = std::make_shared<const Manifest>();
  PlanSummary summary;                 // summary.bytes is the transfer total
  std::filesystem::path game_dir;      // the folder the check compared; the run refuses another
};

}  // namespace velmor::patcher
