// Bringing one planned file into place: a whole download into a partial file beside the target
// (resumed from an earlier run, gzip payloads inflated), or a repair of damaged chunks of the existing
// file by byte ranges, falling back to the whole download. Size and SHA-256 are verified before a
// file takes the target's place by a rename.
//
// Every function here blocks: the update run calls them on the runtime's blocking pool. Bodies go to
// disk as they arrive; a body is never longer than the size the manifest announces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/http.h"
#include "core/mutex.h"
#include "patcher/plan.h"
#include "patcher/filecache.h"
#include "patcher/hashing.h"
#include "patcher/progress.h"
#include "patcher/rate_limit.h"

namespace velmor::patcher {

// Room left free on the filesystem of a download: a body or an inflated payload of unknown length
// stops before it would take this.
inline constexpr std::uint64_t kSpaceReserve = 64ull << 20;

// What the downloads of one run (or one self-update) share.
struct DownloadShared {
  std::shared_ptr<http::Client> client;
  std::shared_ptr<const std::atomic<bool>> cancel;  // the user's cancel request, or the run's stop
  mutable UpdateJob job;  // a handle: current file and detail, byte and file counters
  std::shared_ptr<RateLimiter> limiter;
  // The free bytes of the filesystem that holds a folder; fileio::free_space when not set.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = {};

  bool cancelled() const { return cancel && cancel->load(); }
  // What a body of unknown length may still take in `folder`: its free space less kSpaceReserve;
  // nullopt when the free space cannot be read.
  std::optional<std::uint64_t> room(const std::filesystem::path& folder) const;
};

// The run's file cache, shared by its download tasks.
struct SharedCache {
  Mutex mutex;
  Cache cache VELMOR_GUARDED_BY(mutex);
};

// "data.pck" gives "data.pck.qvdl", "readme" gives "readme.file.qvdl".
std::filesystem::path download_file_path(const std::filesystem::path& target);
// "data.pck.qvdl" gives "data.pck.qvraw".
std::filesystem::path inflated_file_path(const std::filesystem::path& download_file);

// One plan entry, start to end: the whole file, or the ranges the entry names (the whole file when
// they cannot be repaired). Answers "err.cancelled" when the cancel flag is already up, else
// success or "err.file|<path>" with the reason as its cause. On success the target is in place, its
// cache entry is in `cache` and filesDone has grown by one.
Result<> download_plan_entry(const DownloadShared& shared, const PlanEntry& entry,
                             const std::filesystem::path& game_dir, SharedCache& cache);

// The whole file through its partial file, verified, then moved onto `target`; answers its digests.
Result<HashResult> download_verified(const DownloadShared& shared, const FileEntry& entry,
                                     const std::filesystem::path& target, const std::string& url);

// GET of `url` into `dest`, resuming from the bytes `dest` already holds when it is a regular file
// (anything else there is removed; the file is never opened through a link). `expected` (0: unknown) is
// the full body length: a partial file that long or longer starts again. The file may not grow beyond
// `limit` bytes (0: `expected`; both 0: what the free space of its folder allows, less kSpaceReserve). A 416, or a 206 that does not continue at the
// offset, restarts from byte 0 once.
// Every received byte goes to bytesDone and the limiter. `on_data`, when given, sees the file's
// bytes in order from byte 0 (a resumed prefix is read back first; `reset` runs before a restart).
struct ContentTap {
  std::function<Result<>(std::string_view)> on_data;
  std::function<void()> reset;
};
Result<> download_to_file(const DownloadShared& shared, const std::string& url,
                          const std::filesystem::path& dest, std::uint64_t expected,
                          const ContentTap* tap = nullptr, std::uint64_t limit = 0);

// Rewrites the given inclusive ranges of the existing `target` from the server (HEAD probe, one
// ranged GET each) and answers the digests of the repaired file, which must match `entry.sha256`.
Result<HashResult> repair_chunks(const DownloadShared& shared, const FileEntry& entry,
                                 const std::filesystem::path& target, const std::string& url,
                                 const std::vector<ByteRange>& ranges);

// Inflates the first gzip member of `source` into `dest` (created or truncated; a link or anything
// else that is not a regular file in its place is removed, never written through). With `limit` > 0 the
// output may not exceed `limit` bytes. `on_data` sees the inflated bytes.
Result<> gunzip_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                     std::uint64_t limit,
                     const std::function<Result<>(std::string_view)>& on_data = nullptr);

// Renames `payload` onto `target`, up to 5 attempts; after a failed one the target is deleted
// (non-recursively) and `sleep` waits 150, 300, 450, then 600 ms. Fails with "err.replace|<target>|<system text>",
// the call "rename(<payload>, <target>)" as its `where`.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Result<> replace_file(const std::filesystem::path& payload, const std::filesystem::path& target,
                      const Sleeper& sleep = nullptr);

}  // namespace velmor::patcher
