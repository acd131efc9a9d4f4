#include "patcher/self_update.h"

#include <exception>
#include <limits>
#include <set>
#include <system_error>

#include <velmor/build_config.h>

#include "core/error_keys.h"
#include "core/error_stream.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/posix.h"
#include "core/blocking.h"
#include "core/runtime.h"
#include "core/text.h"
#include "patcher/download.h"
#include "patcher/hashing.h"
#include "patcher/rate_limit.h"

namespace velmor::patcher {

namespace fs = std::filesystem;

namespace {

// Both members are required, and no member may appear twice.
std::optional<WhatsNew> parse_whats_new(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::nullopt;
  if (node->is_object()) {
    std::set<std::string_view> keys;
    for (const auto& m : node->members) {
      if (!keys.insert(m.key).second) return std::nullopt;
    }
    if (!keys.contains("version") || !keys.contains("notes")) return std::nullopt;
  } else if (!node->is_array() || node->items.size() != 2) {
    return std::nullopt;
  }
  auto record = json::read<WhatsNew>(*node);
  if (!record) return std::nullopt;
  return *record;
}

}  // namespace

std::string whats_new_file_text(const WhatsNew& record) {
  return json::dump_compact(json::to_sorted_json(record));  // "notes", then "version"
}

std::optional<WhatsNew> take_whats_new(const fs::path& file) {
  auto text = fileio::read_regular_file_if_exists(file);
  if (!text) say("what's new: " + file.string() + " not read: " + error_chain(text.error()));
  if (!text || !*text) return std::nullopt;
  // Shown once: a file that stays would be shown again, which the error stream tells.
  if (auto removed = fileio::remove_entry(file); !removed)
    say("what's new: " + file.string() + " stays: " + error_chain(removed.error()));
  auto record = parse_whats_new(**text);
  if (!record || record->version != build::kVersion) return std::nullopt;
  return record;
}

namespace {

// A file of the update that is not wanted (not the one the record names, or no longer needed) goes;
// one that stays is never started (the next download replaces the download, the start's tidying
// removes a copy beside the executable), and the error stream says why it stayed.
void remove_update_file(const fs::path& target) {
  if (auto removed = fileio::remove_entry(target); !removed)
    say("launcher update: " + target.string() + " stays: " + error_chain(removed.error()));
}

// An open file as a path, for the hashing's open: the file itself, whatever its name leads to now.
fs::path held_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The verified download (held open since its check), copied beside the executable and checked
// there by its digest: the apply script, which runs once this process has ended, then reads nothing
// in the data folder, so a data folder swapped meanwhile cannot hand it another program. A copy that
// cannot be made, or that does not hold the record's file, leaves nothing beside the executable.
Result<fs::path> stage_beside(Runtime& runtime, const LauncherUpdate& record, int verified,
                              const fs::path& download, const fs::path& exe) {
  auto staged = platform::stage_executable(verified, download, exe);
  if (!staged) return fail(keyed(err::write, exe.string()), std::move(staged.error()));
  auto hashing = hash_file_task(runtime, held_path(staged->fd.get()), 0);
  auto hashed_file = [&hashing] { return hashing.get(); };
  Result<HashResult> hashed = catch_as_error(hashed_file);
  staged->fd.reset();  // the script's start of the new executable must meet no writer
  Result<fs::path> out = staged->path;
  if (!hashed)
    out = fail(keyed(err::write, exe.string()), std::move(hashed.error()));
  else if (!launcher_digest_matches(record.sha256, hashed->sha256))
    out = fail(err::launcher_checksum);
  if (!out) remove_update_file(staged->path);
  return out;
}

}  // namespace

fs::path launcher_update_dir(const fs::path& data_root) { return data_root / "cache" / "update"; }

Result<LauncherUpdate> stored_launcher_record(const std::shared_ptr<const Manifest>& manifest) {
  if (!manifest || !manifest->launcher) return fail(err::no_launcher_update);
  return *manifest->launcher;
}

bool launcher_digest_matches(std::string_view expected, std::string_view actual_hex) {
  return !expected.empty() && text::iequals_ascii(expected, actual_hex);
}

Result<platform::ScriptWait> install_launcher_update(Runtime& runtime, const LauncherUpdate& record,
                                                     const SelfUpdateSetup& setup) {
  const fs::path dir = launcher_update_dir(setup.data_dir);
  if (auto made = fileio::create_folders(dir); !made) return std::unexpected(std::move(made.error()));
  const fs::path target = dir / kNewLauncherName;

  UpdateJob job(setup.emit);
  job.begin_phase(1, record.size);
  job.set_phase(phase::download);
  job.set_file("launcher");

  // The body may not outgrow the record's size: a longer file cannot be the one the record
  // describes, so it ends the download as a wrong digest would. Without a size the download's own
  // bound for bodies of unknown length holds (the free space less a reserve).
  std::uint64_t seen = 0;
  ContentTap tap{[&](std::string_view bytes) -> Result<> {
                   seen += bytes.size();
                   if (record.size != 0 && seen > record.size) return fail(err::launcher_checksum);
                   return {};
                 },
                 [&] { seen = 0; }};
  Result<> downloaded;
  {
    ProgressTicker ticker = spawn_progress_reporter(runtime, job);
    DownloadShared shared{setup.client, setup.cancel, job, RateLimiter::create(setup.speed_limit_kib)};
    const std::uint64_t limit = record.size == 0 ? 0 : std::numeric_limits<std::uint64_t>::max();
    downloaded = download_to_file(shared, record.url, target, record.size, &tap, limit);
    ticker.finish();
  }
  if (!downloaded) {
    if (is(downloaded.error(), err::launcher_checksum)) remove_update_file(target);
    return std::unexpected(downloaded.error());
  }

  // Held from its check on: what is copied beside the executable is the file that was verified,
  // whatever its name leads to by then.
  auto verified = fileio::open_read_no_follow(target);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto hashing = hash_file_task(runtime, held_path(verified->get()), 0);
  auto hashed_file = [&hashing] { return hashing.get(); };
  Result<HashResult> hashed = catch_as_error(hashed_file);
  if (!hashed) return std::unexpected(hashed.error());
  if (!launcher_digest_matches(record.sha256, hashed->sha256)) {
    remove_update_file(target);
    return fail(err::launcher_checksum);
  }
  if (setup.verified) setup.verified();

  if (!text::trim_unicode_space(record.notes).empty())
    (void)fileio::write_file_atomic(setup.whatsnew_file,
                                    whats_new_file_text({record.version, record.notes}));

  auto exe = setup.running_exe();
  if (!exe) return std::unexpected(exe.error());
  auto staged = stage_beside(runtime, record, verified->get(), target, *exe);
  if (!staged) {
    // Not the file the record names any more: the next try downloads it again.
    if (is(staged.error(), err::launcher_checksum)) remove_update_file(target);
    return std::unexpected(staged.error());
  }
  auto started = platform::start_apply_update_script({*staged, *exe, setup.attempts});
  if (!started) {
    remove_update_file(*staged);
    return std::unexpected(started.error());
  }
  // The script needs only the staged copy.
  remove_update_file(target);
  return started;
}

}  // namespace velmor::patcher
