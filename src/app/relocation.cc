#include "app/relocation.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "core/error_keys.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "platform/file_lock.h"
#include "platform/system.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

// The relocation record is a handful of paths; anything larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 16;

// The data folders a relocation moves, in order.
constexpr const char* kMovedFolders[] = {"data", "cache"};

// Deletes the file or link `p`, never a folder; failures are ignored.
void remove_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
}

bool same_place(const fs::path& a, const fs::path& b) {
  if (strip_verbatim(a) == strip_verbatim(b)) return true;
  std::error_code ea, eb;
  const fs::path ra = fs::weakly_canonical(a, ea), rb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ra == rb;
}

// The record's fields, each ended by a NUL (which no path holds): old data root, old executable,
// then the copied folder names.
std::string record_text(const fs::path& from, const fs::path& exe, const std::vector<std::string>& names) {
  std::string out = from.native() + '\0' + exe.native() + '\0';
  for (const std::string& n : names) out += n + '\0';
  return out;
}

struct Record {
  fs::path from, exe;
  std::vector<std::string> names;
};

std::optional<Record> read_record(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;  // never through a link
  auto read = fileio::read_regular_file_if_exists(file, kMaxRecordBytes);
  if (!read || !*read) return std::nullopt;
  const std::optional<std::string>& text = *read;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text->find('\0', start)) != std::string::npos; start = nul + 1)
    fields.push_back(text->substr(start, nul - start));
  if (start != text->size() || fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  Record r{fields[0], fields[1], {fields.begin() + 2, fields.end()}};
  for (const std::string& n : r.names)
    if (std::ranges::find_if(kMovedFolders, [&](const char* m) { return n == m; }) == std::end(kMovedFolders))
      return std::nullopt;
  return r;
}

bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The temporary files of a killed move into `new_dir`: its own and those in its data folders.
void remove_move_temp_files(const fs::path& new_dir) {
  platform::remove_temp_files(new_dir, false);
  for (const char* name : kMovedFolders) platform::remove_temp_files(new_dir / name, true);
}

// A move from `data_root` that ended before its executable stood in place (a kill, or a script
// whose copies all failed) may have left a copy of the data in its new folder, which its lock in
// `data_root` names. That copy goes, unless the new folder is `keep` (the next move's own).
void remove_abandoned_copy(const fs::path& data_root, const fs::path& keep) {
  auto text = fileio::read_regular_file_if_exists(data_root / kRelocationLockName, kMaxRecordBytes);
  if (!text || !*text || (*text)->empty()) return;
  const fs::path target = **text;
  const fs::path new_dir = target.parent_path();
  if (!target.is_absolute() || new_dir.empty()) return;
  if (exists_entry(target)) {
    // The move completed: its lock here has done its work once the moved launcher runs.
    if (keep.empty() && same_place(new_dir, data_root))
      platform::remove_free_lock(data_root / kRelocationLockName);
    return;
  }
  if (same_place(new_dir, data_root) || (!keep.empty() && same_place(new_dir, keep))) return;
  if (auto stale = read_record(new_dir / kRelocationRecordName); stale && same_place(stale->from, data_root))
    remove_file(new_dir / kRelocationRecordName);
  remove_move_temp_files(new_dir);
  // What exists only there stays, so nothing is lost.
  for (const char* name : kMovedFolders) platform::remove_identical_copies(new_dir / name, data_root / name);
  platform::remove_free_lock(new_dir / kRelocationLockName);
  platform::remove_free_lock(data_root / kRelocationLockName);
}

}  // namespace

Result<std::optional<platform::ScriptWait>> relocate_launcher(const fs::path& exe, const fs::path& game_dir,
                                                              const fs::path& data_dir, unsigned attempts,
                                                              const platform::CopyHook& after_copy) {
  const fs::path target = launcher_path(game_dir, exe);
  if (target == exe) return std::optional<platform::ScriptWait>();
  const fs::path new_dir = target.parent_path();
  if (new_dir.empty()) return fail(err::relocate);
  std::error_code ec;
  fs::create_directories(new_dir, ec);
  if (ec) return fail(ec.message());
  const bool moves_data = !same_place(data_dir, new_dir);

  // Every folder is checked before anything is touched: no target may lead into the data root.
  std::vector<std::string> names;
  if (moves_data) {
    for (const char* name : kMovedFolders) {
      if (!fs::is_directory(data_dir / name, ec)) continue;
      if (auto r = platform::check_move(data_dir / name, new_dir / name, data_dir); !r)
        return std::unexpected(r.error());
      names.emplace_back(name);
    }
  }
  // A copy that an earlier, killed move left elsewhere goes; so do the temporary files of one here.
  remove_abandoned_copy(data_dir, new_dir);
  remove_move_temp_files(new_dir);

  // The move is visible in both places, to a launcher started from either, until its script ends.
  std::vector<platform::FileLock> locks;
  std::vector<fs::path> lock_files;
  platform::CopyLog log;
  fs::path record;
  auto undo = [&] {
    if (!record.empty()) remove_file(record);
    platform::undo_copy(log);
    for (const fs::path& f : lock_files) remove_file(f);
  };
  std::vector<fs::path> lock_places{data_dir};
  if (moves_data) lock_places.push_back(new_dir);
  for (const fs::path& place : lock_places) {
    auto lock = platform::FileLock::take(place / kRelocationLockName, target.native());
    if (!lock) {
      undo();
      return std::unexpected(lock.error());
    }
    lock_files.push_back(place / kRelocationLockName);
    locks.push_back(std::move(*lock));
  }
  for (const std::string& name : names) {
    if (auto r = platform::copy_dir(data_dir / name, new_dir / name, log, after_copy); !r) {
      undo();
      return std::unexpected(r.error());
    }
  }
  if (!names.empty()) {
    // The commit of the copy: written (and flushed) only once every copied file is on disk.
    if (auto w = fileio::write_file_atomic(new_dir / kRelocationRecordName, record_text(data_dir, exe, names));
        !w) {
      undo();
      return std::unexpected(w.error());
    }
    record = new_dir / kRelocationRecordName;
  }
  std::vector<int> held;
  for (const platform::FileLock& lock : locks) held.push_back(lock.fd());
  auto script = platform::start_relocate_script({exe, target, record, attempts, held});
  if (!script) {
    undo();
    return std::unexpected(script.error());
  }
  return std::optional<platform::ScriptWait>(std::move(*script));
}

void tidy_after_scripts(const fs::path& exe, const fs::path& game_dir, const fs::path& data_root) {
  if (auto record = read_record(data_root / kRelocationRecordName)) {
    // The old executable goes only after the new one stands complete: once it is gone, the copy
    // here is the launcher's data and the old one is left over. While it exists, both stay.
    if (!exists_entry(record->exe)) {
      for (const std::string& name : record->names)
        platform::remove_moved_sources(record->from / name, data_root / name);
      platform::remove_free_lock(record->from / kRelocationLockName);
      remove_move_temp_files(data_root);
      remove_file(data_root / kRelocationRecordName);
      platform::remove_free_lock(data_root / kRelocationLockName);
    }
  }
  if (!exe.has_filename()) return;
  // The apply-update script copies beside the executable; the relocation script lives in, and
  // copies into, the "launcher" folder of the game folder (this executable's own folder once moved).
  const fs::path own_dir = exe.parent_path();
  platform::remove_part_files(own_dir, exe.filename());
  const fs::path home = game_dir / "launcher";
  remove_file(home / platform::kRelocateScriptName);
  platform::remove_temp_files(home, false);
  // This launcher still runs from its old place: the copy that a move from here left, wherever
  // it went, is no longer the launcher's data.
  remove_abandoned_copy(data_root, {});
  if (same_place(home, own_dir)) return;
  platform::remove_part_files(home, exe.filename());
  if (same_place(home, data_root)) return;
  // A record there of a move from this data root belongs to a relocation that never completed.
  if (auto stale = read_record(home / kRelocationRecordName); stale && same_place(stale->from, data_root))
    remove_file(home / kRelocationRecordName);
}

Result<> wait_for_move(const fs::path& data_root, const fs::path& exe, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto released = platform::wait_for_unlock(data_root / kRelocationLockName, deadline,
                                            [](const std::string& target) {
                                              const std::string line = "relocation: the launcher is being moved to " +
                                                                       target + "; waiting for the move to end\n";
                                              std::fputs(line.c_str(), stderr);
                                            });
  if (!released) {
    return fail("relocation: the launcher's move has not ended within " + std::to_string(bound.count() / 1000) +
                " s (" + released.error().message + "); start the launcher again once it has");
  }
  if (!*released) return {};
  std::error_code ec;
  const fs::path moved = (*released)->text;
  if (fs::exists(exe, ec) || moved.empty() || !moved.is_absolute() || !fs::is_regular_file(moved, ec)) return {};
  // The move took this launcher's executable: the moved one runs from the data's new place.
  std::fputs(("relocation: the launcher has moved to " + moved.native() + "; starting it from there\n").c_str(),
             stderr);
  auto ran = platform::run_instead(moved);
  return fail("relocation: the moved launcher " + moved.native() +
              " cannot be started: " + (ran ? std::string() : ran.error().message));
}

}  // namespace velmor::app
