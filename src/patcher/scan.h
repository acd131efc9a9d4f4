// The update check's scan: compare the game folder with the merged manifest (patcher/manifest_fetch.h)
// through the file cache, hashing and chunk repair ranges, find the files to delete, and answer the
// UpdatePlan that the update run carries out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "patcher/progress.h"
#include "patcher/manifest.h"
#include "patcher/plan.h"

namespace velmor::patcher {

// What the scan reads of the configuration.
struct CheckSettings {
  std::uint64_t hash_jobs = 4;  // 0 counts as 1
  bool partial_files = true;
  bool prune_unknown = true;
  std::vector<std::string> protect;
};

struct PlanRequest {
  std::shared_ptr<const Manifest> manifest;  // merged and normalised; the plan shares it
  CheckMode mode = CheckMode::normal;
  CheckSettings settings;
  std::filesystem::path game_dir, data_dir;
  // Where the data folder is reached: through its hold (core/paths.h data_root()), data_dir when
  // empty. The file cache is read and saved there, and nothing is deleted where it really lies,
  // even once its name leads elsewhere.
  std::filesystem::path data_root;
  std::optional<std::filesystem::path> exe;  // the running executable, never deleted
  std::vector<std::string> launch_exes;       // the launch profiles' `exe`: what they start is never deleted
  std::shared_ptr<std::atomic<bool>> cancel;
  // Called on the check's own thread right after a file was queued for hashing (tests act there).
  std::function<void()> on_hash_queued;
};

// Scans the game folder against the manifest (progress through an UpdateJob of its own, phase
// "scan" then "idle", or "cancelled"/"error" on failure), saves the refreshed file cache and answers
// the plan. Fails with "err.cancelled", or "err.holdsClient|<game folder>|<folder to choose>" when
// the game folder holds the client's files directly (core/paths.h `holds_client_directly`): there
// nothing is deleted or fetched. Deletions never reach into the data root, the running executable or
// a file a launch profile starts, leave existing seed files alone, and are not planned at all when
// the game folder held no game client.
Result<UpdatePlan> plan_update(Runtime& runtime, const Emitter& emit, const PlanRequest& request);

}  // namespace velmor::patcher
