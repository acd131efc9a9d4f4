// The update run: carries out the plan of the last check. Downloads every planned file in parallel
// (at most max(1, concurrency) at once, one shared speed limit, one shared file cache), deletes the
// obsolete files, records the new state in the file cache and "version.json", and reports progress.
//
// The first failing file, in plan order, stops the rest and is the run's answer ("err.file|<path>");
// the user's cancel answers "err.cancelled". Either way the files already in place stay, with their
// cache entries, and partial downloads stay for the next run to resume.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http.h"
#include "core/json_fwd.h"
#include "patcher/plan.h"
#include "patcher/progress.h"

namespace velmor {
class Runtime;
}

namespace velmor::patcher {

struct UpdateResult {
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t bytes = 0;  // the planned transfer total
  std::string version;
  std::uint64_t elapsed_ms = 0;

  static constexpr auto fields() {
    using R = UpdateResult;
    using velmor::json::field;
    return std::tuple{field("updated", &R::updated), field("deleted", &R::deleted),
                      field("bytes", &R::bytes),     field("version", &R::version),
                      field("elapsedMs", &R::elapsed_ms)};
  }
};

// The text of "version.json": pretty, keys "appliedAt", "files", "generated", "updated", "version",
// no line end after the closing brace.
std::string version_json_text(const Manifest& manifest, std::uint64_t updated, std::uint64_t applied_at);

// The bytes a run of `plan` still has to bring to disk: every entry's transfer size, less what a
// whole-file entry's download file (a regular file) already holds; saturating. The space check
// compares this with the free space.
std::uint64_t bytes_to_fetch(const UpdatePlan& plan, const std::filesystem::path& game_dir);

// What one run works with; the caller has already passed the guard, the running-client check and
// the space check.
struct UpdateRunSetup {
  std::shared_ptr<http::Client> client;
  std::shared_ptr<std::atomic<bool>> cancel;  // the shared cancel flag; the run raises it to stop
  Emitter emit;
  std::uint64_t concurrency = 0;
  std::uint64_t speed_limit_kib = 0;
  std::filesystem::path game_dir, cache_file, version_file;
};

// Runs a plan that has work. Blocks the calling thread; downloads run on the runtime's blocking pool.
Result<UpdateResult> run_update(Runtime& runtime, const UpdatePlan& plan, const UpdateRunSetup& setup);

}  // namespace velmor::patcher
