#include "patcher/update_run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/error_stream.h"
#include "core/error_keys.h"
#include "core/json.h"
#include "core/fileio.h"
#include "core/mutex.h"
#include "core/blocking.h"
#include "core/runtime.h"
#include "core/util.h"
#include "patcher/download.h"
#include "patcher/filecache.h"
#include "patcher/rate_limit.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;

// Entries that land on the same target would write the same partial file at once: the later entry
// (an overlay's, say) wins and takes the earlier one's place in the order. Answers pointers into
// `entries`, which must outlive them.
std::vector<const PlanEntry*> merge_colliding(const std::vector<PlanEntry>& entries, const fs::path& game_dir) {
  std::vector<const PlanEntry*> out;
  out.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> by_target;
  for (const PlanEntry& e : entries) {
    auto target = safe_join(game_dir, e.file.path);
    if (!target) {
      out.push_back(&e);  // refused later by the task itself, with its own error
      continue;
    }
    auto [it, fresh] = by_target.emplace(target->lexically_normal().string(), out.size());
    if (fresh) {
      out.push_back(&e);
    } else {
      out[it->second] = &e;
    }
  }
  return out;
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::uint64_t bytes_to_fetch(const UpdatePlan& plan, const fs::path& game_dir) {
  std::uint64_t total = 0;
  for (const PlanEntry& e : plan.entries) {
    std::uint64_t needed = e.transfer;
    if (e.ranges.empty())
      if (auto target = safe_join(game_dir, e.file.path)) {
        if (auto partial = fileio::regular_file_size(download_file_path(*target)))
          needed -= std::min(needed, *partial);
      }
    total = util::add_saturating(total, needed);
  }
  return total;
}

namespace {

// What "version.json" holds.
struct VersionRecord {
  std::uint64_t applied_at = 0, files = 0;
  std::string generated;
  std::uint64_t updated = 0;
  std::string version;
  static constexpr auto fields() {
    return std::tuple{json::field("appliedAt", &VersionRecord::applied_at), json::field("files", &VersionRecord::files),
                      json::field("generated", &VersionRecord::generated),
                      json::field("updated", &VersionRecord::updated), json::field("version", &VersionRecord::version)};
  }
};

}  // namespace

std::string version_json_text(const Manifest& manifest, std::uint64_t updated, std::uint64_t applied_at) {
  const VersionRecord record{applied_at, manifest.files.size(), manifest.generated, updated, manifest.version};
  return json::dump_pretty(json::to_sorted_json(record));
}

namespace {

// How the downloads of a run ended: the files brought into place, and the first failure in plan
// order with whether the cancel flag was already up (the user's) when it was reached.
struct Downloaded {
  std::uint64_t updated = 0;
  std::optional<Error> first_error;
  bool user_cancelled = false;
};

// Download tasks: `permits` workers on the blocking pool take the entries in plan order. Outcomes
// are joined in plan order as they become known: the join moves past an entry only once every
// entry before it has ended, so the first failure it meets is the earliest in plan order, and only
// then is the cancel flag raised to stop the entries after it.
//
// What waits to be joined costs a byte per entry: only the error of the earliest failure not yet
// joined is kept, since every failure after it comes too late to be the answer.
Downloaded download_all(Runtime& runtime, const std::vector<const PlanEntry*>& entries,
                        const UpdateRunSetup& setup, DownloadShared& shared, SharedCache& cache) {
  const std::size_t permits = std::max<std::uint64_t>(1, setup.concurrency);
  const std::size_t n = entries.size();
  enum Ended : std::uint8_t { running, succeeded, failed };
  struct Join {
    Mutex mutex;
    std::vector<Ended> ended VELMOR_GUARDED_BY(mutex);
    std::size_t next VELMOR_GUARDED_BY(mutex) = 0;  // the first entry not yet joined
    // At or after `next`.
    std::optional<std::pair<std::size_t, Error>> earliest_failure VELMOR_GUARDED_BY(mutex);
    Downloaded outcome VELMOR_GUARDED_BY(mutex);
  } join;
  {
    Lock lock(join.mutex);
    join.ended.assign(n, running);
  }
  auto record = [&](std::size_t i, Result<> r) {
    Lock lock(join.mutex);
    join.ended[i] = r ? succeeded : failed;
    if (!r && (!join.earliest_failure || i < join.earliest_failure->first))
      join.earliest_failure.emplace(i, std::move(r.error()));
    for (; join.next < n && join.ended[join.next] != running; ++join.next) {
      if (join.ended[join.next] == succeeded) {
        ++join.outcome.updated;
      } else if (join.earliest_failure && join.earliest_failure->first == join.next) {
        if (!join.outcome.first_error) {
          // A flag that is already up when the first failure is reached is the user's.
          join.outcome.user_cancelled = setup.cancel->exchange(true);
          join.outcome.first_error = std::move(join.earliest_failure->second);
        }
        join.earliest_failure.reset();
      }
    }
  };
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      auto download = [&] { return download_plan_entry(shared, *entries[i], setup.game_dir, cache); };
      record(i, catch_as_error(download));
    }
  };
  std::vector<std::future<void>> workers;
  for (std::size_t k = 0; k < std::min(permits, n); ++k) workers.push_back(runtime.spawn_blocking(worker));
  for (auto& w : workers) w.wait();
  Lock lock(join.mutex);
  return std::move(join.outcome);
}

// Deletes the plan's obsolete files and their cache entries; answers how many went. Non-recursive:
// a file or link goes, a folder only when empty (one that is not stays, and the error stream says
// so). A deletion the system refuses ends the run, naming the path.
Result<std::uint64_t> remove_obsolete(const UpdatePlan& plan, const UpdateRunSetup& setup, UpdateJob& job,
                                      SharedCache& cache) {
  std::uint64_t deleted = 0;
  for (const std::string& rel : plan.remove) {
    auto path = safe_join(setup.game_dir, rel);
    if (!path) continue;
    job.set_file(rel);
    auto removed = fileio::remove_entry(*path);
    if (!removed && (removed.error().code == ENOTEMPTY || removed.error().code == EEXIST)) {
      say("update run: the folder " + path->string() + " is not empty and stays: " + error_chain(removed.error()));
      continue;
    }
    if (!removed) {
      std::string message = keyed(err::remove, path->string(), removed.error().message);
      return fail(std::move(message), std::move(removed.error()));
    }
    if (*removed) {
      Lock lock(cache.mutex);
      ++deleted;
      cache.cache.remove(rel);
    }
  }
  return deleted;
}

// The save of a run that stops early: when it fails, the entries left in the file belong to files
// whose stamps the fetch changed, so no check trusts them.
void save_on_the_way(Cache& cache, const fs::path& file) {
  if (auto saved = cache.save(file); !saved) {
    say("update run: file cache " + file.string() + " not saved: " + error_chain(saved.error()));
  }
}

// Records the new state: the manifest's version and overlay in the file cache, then "version.json";
// an error when either cannot be written.
Result<> record_state(const UpdatePlan& plan, const UpdateRunSetup& setup, SharedCache& cache,
                      std::uint64_t updated) {
  {
    Lock lock(cache.mutex);
    cache.cache.set_version(plan.manifest->version);
    cache.cache.set_overlay(plan.manifest->overlay);
    if (auto saved = cache.cache.save(setup.cache_file); !saved) return fail(std::move(saved.error()));
  }
  return fileio::write_file_in_place(setup.version_file, version_json_text(*plan.manifest, updated, unix_seconds_now()));
}

// The manifest's folders, made before any download; one that cannot be made fails the run.
Result<> make_manifest_folders(const UpdatePlan& plan, const UpdateRunSetup& setup) {
  for (const std::string& dir : plan.manifest->dirs) {
    auto path = safe_join(setup.game_dir, dir);
    if (!path) continue;
    if (auto made = fileio::create_folders(*path); !made)
      return fail(keyed(err::write, path->string()), std::move(made.error()));
  }
  return {};
}

// After the downloads: the obsolete files go, then the new state is recorded. Answers how many
// files went.
Result<std::uint64_t> apply_plan(const UpdatePlan& plan, const UpdateRunSetup& setup, UpdateJob& job,
                                 SharedCache& cache, std::uint64_t updated) {
  auto deleted = remove_obsolete(plan, setup, job, cache);
  if (!deleted) {
    // The folder does not match the manifest: the cache keeps what the downloads learned, and
    // neither it nor "version.json" records the manifest's version.
    Lock lock(cache.mutex);
    save_on_the_way(cache.cache, setup.cache_file);
    return deleted;
  }
  if (auto w = record_state(plan, setup, cache, updated); !w) return fail(std::move(w.error()));
  return deleted;
}

}  // namespace

Result<UpdateResult> run_update(Runtime& runtime, const UpdatePlan& plan, const UpdateRunSetup& setup) {
  const auto started = std::chrono::steady_clock::now();
  UpdateJob job(setup.emit);
  ProgressTicker ticker = spawn_progress_reporter(runtime, job);
  auto finish = [&](std::string_view final_phase) {
    ticker.finish();
    job.set_phase(final_phase);
  };
  if (auto made = make_manifest_folders(plan, setup); !made) {
    finish(phase::error);
    return fail(std::move(made.error()));
  }

  const std::vector<const PlanEntry*> entries = merge_colliding(plan.entries, setup.game_dir);
  std::uint64_t total = 0;
  for (const PlanEntry* e : entries) total = util::add_saturating(total, e->transfer);
  job.begin_phase(entries.size(), total);
  job.set_phase(phase::download);

  DownloadShared shared{setup.client, setup.cancel, job, RateLimiter::create(setup.speed_limit_kib)};

  // The file cache is written once: at the end of a run that succeeds, or when it stops early. Until
  // then the file keeps the entries that the check left, none of them for a planned file.
  SharedCache cache;
  {
    Lock lock(cache.mutex);
    cache.cache = Cache::load(setup.cache_file);
    for (const PlanEntry* e : entries) cache.cache.remove(e->file.path);
  }

  Downloaded downloaded = download_all(runtime, entries, setup, shared, cache);
  const bool stopped = downloaded.first_error || setup.cancel->load();
  if (stopped) {
    Lock lock(cache.mutex);
    save_on_the_way(cache.cache, setup.cache_file);
  }

  if (downloaded.first_error) {
    if (downloaded.user_cancelled) {
      finish(phase::cancelled);
      return fail(err::cancelled, std::move(*downloaded.first_error));
    }
    finish(phase::error);
    return fail(std::move(*downloaded.first_error));
  }
  if (setup.cancel->load()) {
    finish(phase::cancelled);
    return fail(err::cancelled);
  }

  job.set_phase(phase::apply);
  const auto deleted = apply_plan(plan, setup, job, cache, downloaded.updated);
  if (!deleted) {
    finish(setup.cancel->load() ? phase::cancelled : phase::error);
    return fail(std::move(deleted.error()));
  }

  UpdateResult result;
  result.updated = downloaded.updated;
  result.deleted = *deleted;
  result.bytes = total;
  result.version = plan.manifest->version;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  finish(phase::done);
  return result;
}

}  // namespace velmor::patcher
