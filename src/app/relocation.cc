#include "app/relocation.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <cstdlib>

#include <velmor/build_config.h>

#include "accounts/store.h"
#include "core/error_stream.h"
#include "core/error_keys.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "platform/file_lock.h"
#include "platform/instance.h"
#include "platform/local_socket.h"
#include "patcher/hashing.h"
#include "platform/system.h"
#include "platform/xdg.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

// The relocation record is a handful of paths and digests; anything larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 16;

// The data folders a relocation moves, in order.
constexpr const char* kMovedFolders[] = {"data", "cache"};

// A file of the moving launcher that differs from the one beside the game stays behind, up to this
// size: the files beside the game win (accounts.json is merged), and the moved launcher's tidying
// removes the old one while it holds the bytes recorded. Larger ones are set aside and copied.
constexpr std::uintmax_t kKeptFileBound = 4 << 20;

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

bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A record or lock that this launcher will not act on is renamed out of the way, saying so.
void set_aside(const fs::path& file, const std::string& why) {
  auto kept = fileio::set_aside(file, ".untrusted");
  const std::string line = "relocation: " + file.string() + " " + why + "; " +
                           (kept ? "set aside as " + kept->filename().string()
                                 : "cannot be set aside: " + error_chain(kept.error()));
  say(line);
}

// A file left by the source for the launcher beside the game: its path under the old data root
// ("data/..." or "cache/...") and the SHA-256 of the bytes it held at the move.
struct KeptFile {
  std::string rel, sha256;
};

// The record's fields, each ended by a NUL (which no path holds): old data root, old executable,
// then the copied folder names, then for each kept file "=<relative path>" and its digest.
std::string record_text(const fs::path& from, const fs::path& exe, const std::vector<std::string>& names,
                        const std::vector<KeptFile>& kept) {
  std::string out = from.native() + '\0' + exe.native() + '\0';
  for (const std::string& n : names) out += n + '\0';
  for (const KeptFile& k : kept) out += "=" + k.rel + '\0' + k.sha256 + '\0';
  return out;
}

struct Record {
  fs::path from, exe;
  std::vector<std::string> names;
  std::vector<KeptFile> kept;
};

bool is_moved_folder(std::string_view n) {
  return std::ranges::find_if(kMovedFolders, [&](const char* m) { return n == m; }) != std::end(kMovedFolders);
}

// A path below one of the moved folders, without "." or ".." steps.
bool is_kept_path(const std::string& rel) {
  const fs::path p = rel;
  if (p.is_absolute() || p.empty()) return false;
  bool first = true;
  for (const fs::path& step : p) {
    if (step == "." || step == ".." || step.empty()) return false;
    if (first && !is_moved_folder(step.native())) return false;
    first = false;
  }
  return std::distance(p.begin(), p.end()) >= 2;
}

std::optional<Record> parse_record(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    fields.push_back(text.substr(start, nul - start));
  if (start != text.size() || fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  Record r{fields[0], fields[1], {}, {}};
  if (!r.from.is_absolute() || !r.exe.is_absolute()) return std::nullopt;
  for (std::size_t i = 2; i < fields.size(); ++i) {
    if (!fields[i].empty() && fields[i][0] == '=') {
      if (i + 1 >= fields.size() || !is_kept_path(fields[i].substr(1)) || fields[i + 1].size() != 64) return std::nullopt;
      r.kept.push_back({fields[i].substr(1), fields[i + 1]});
      ++i;
    } else if (is_moved_folder(fields[i])) {
      r.names.push_back(fields[i]);
    } else {
      return std::nullopt;
    }
  }
  return r;
}

// The record at `file` when this user alone can have written it and it is well formed; one that
// anyone else could have written, or that is not a record, is set aside.
std::optional<Record> read_record(const fs::path& file) {
  const platform::OwnFile own = platform::read_own_file(file, kMaxRecordBytes);
  if (!own.exists) return std::nullopt;
  if (!own.foreign.empty()) {
    set_aside(file, "could have been written by another user (" + own.foreign + ")");
    return std::nullopt;
  }
  auto r = parse_record(own.text);
  if (!r) set_aside(file, "is not a relocation record");
  return r;
}

// Whether `root` is where a launcher at `exe` keeps its data (the rule of AppPaths::resolve): its
// folder, the "launcher" folder in it, or the fallback under the user's data home.
bool is_data_root_of(const fs::path& root, const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  if (same_place(root, dir) || same_place(root, dir / "launcher")) return true;
  if (auto home = platform::xdg::data_home(); home && same_place(root, *home / kDataRootName)) return true;
  return same_place(root, dir / kDataRootName);
}

// Whether `target` is a place a move of the launcher `exe` puts it: "<game>/launcher/<its name>".
bool is_move_target_of(const fs::path& target, const fs::path& exe) {
  return target.is_absolute() && target.filename() == exe.filename() &&
         target.parent_path().filename() == "launcher" && !same_place(target, exe);
}

// The target the move lock at `file` names, when this user alone can have written it and it
// names a place a move of `exe` goes to; anything else is set aside. Answers "" when there is no
// such lock or it is empty.
std::optional<fs::path> lock_target(const fs::path& file, const fs::path& exe) {
  const platform::OwnFile own = platform::read_own_file(file, kMaxRecordBytes);
  if (!own.exists || (own.foreign.empty() && own.text.empty())) return fs::path();
  if (!own.foreign.empty()) {
    set_aside(file, "could have been written by another user (" + own.foreign + ")");
    return std::nullopt;
  }
  const fs::path target = own.text;
  if (!is_move_target_of(target, exe)) {
    set_aside(file, "names " + target.string() + ", not a place this launcher moves to");
    return std::nullopt;
  }
  return target;
}

// The temporary files of a killed move into `new_dir`: its own and those in its data folders.
void remove_move_temp_files(const fs::path& new_dir) {
  platform::remove_temp_files(new_dir, false);
  for (const char* name : kMovedFolders) platform::remove_temp_files(new_dir / name, true);
}

// Whether no launcher runs from the data folder `dir`; while one could start there, its lock is
// held in `hold` (a folder where none ever ran has no lock file, and none is made).
bool data_folder_free(const fs::path& dir, platform::FileLock& hold) {
  const fs::path file = dir / platform::kDataLockName;
  auto lock = platform::FileLock::take_existing(file);
  if (lock) hold = std::move(*lock);
  return lock || !exists_entry(file);
}

// A move from `data_root` that ended before its executable stood in place (a kill, or a script
// whose copies all failed) may have left a copy of the data in its new folder, which its lock in
// `data_root` names. That copy goes, unless the new folder is `keep` (the next move's own) or a
// launcher runs from there.
void remove_abandoned_copy(const fs::path& data_root, const fs::path& exe, const fs::path& keep) {
  auto target = lock_target(data_root / kRelocationLockName, exe);
  if (!target || target->empty()) return;
  const fs::path new_dir = target->parent_path();
  if (exists_entry(*target)) {
    // The move completed: its lock here has done its work once the moved launcher runs.
    if (keep.empty() && same_place(new_dir, data_root))
      platform::remove_free_lock(data_root / kRelocationLockName);
    return;
  }
  if (same_place(new_dir, data_root) || (!keep.empty() && same_place(new_dir, keep))) return;
  platform::FileLock there;
  if (!data_folder_free(new_dir, there)) return;
  if (auto stale = read_record(new_dir / kRelocationRecordName); stale && same_place(stale->from, data_root))
    remove_file(new_dir / kRelocationRecordName);
  remove_move_temp_files(new_dir);
  // What exists only there stays, so nothing is lost.
  for (const char* name : kMovedFolders) platform::remove_identical_copies(new_dir / name, data_root / name);
  platform::remove_free_lock(new_dir / kRelocationLockName);
  platform::remove_free_lock(data_root / kRelocationLockName);
}

// Both books in one: the accounts beside the game, then those only the moving launcher had. A login
// in both is kept once, with the fields of the entry used last and the device token of that entry
// (the other's when it has none); the selections of both are kept.
accounts::Book merge_books(accounts::Book here, const accounts::Book& moved) {
  auto selected = [](const accounts::Book& b, const std::string& id) {
    return std::ranges::find(b.selected, id) != b.selected.end();
  };
  for (const accounts::Account& a : moved.accounts) {
    auto same = std::ranges::find_if(here.accounts, [&](const accounts::Account& b) { return b.login == a.login; });
    std::string id;
    if (same == here.accounts.end()) {
      accounts::Account added = a;
      while (accounts::find_account(here.accounts, added.id) != nullptr) added.id += "-moved";
      id = added.id;
      here.accounts.push_back(std::move(added));
    } else {
      id = same->id;
      if (a.last_used > same->last_used) {
        const std::string older_device = same->device;
        *same = a;
        same->id = id;
        if (same->device.empty()) same->device = older_device;
      } else if (same->device.empty()) {
        same->device = a.device;
      }
    }
    if (selected(moved, a.id) && !selected(here, id)) here.selected.push_back(id);
  }
  return here;
}

}  // namespace

void hold_at([[maybe_unused]] std::string_view point) {
#if VELMOR_TEST_SEAMS  // a build option of the test builds alone; other builds have no seam
  const char* at = std::getenv("VELMOR_TEST_HOLD_AT");
  const char* fifo = std::getenv("VELMOR_TEST_HOLD_FIFO");
  if (at == nullptr || fifo == nullptr || point != at) return;
  platform::hold_at_fifo(fifo);
#endif
}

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
  // The new folder may be another launcher's data folder: nothing there is touched while one runs
  // from it, and no start there runs before this move's lock stands (taken below, before this
  // one is let go).
  platform::FileLock new_dir_claim;
  if (moves_data) {
    auto socket = platform::local_socket_path("velmor-launcher.sock");
    auto claim = platform::FileLock::take(new_dir / platform::kDataLockName, socket ? socket->native() : "");
    if (!claim) return fail("relocation: another launcher runs from " + new_dir.string(), claim.error());
    new_dir_claim = std::move(*claim);
  }
  // A copy that an earlier, killed move left elsewhere goes; so do the temporary files of one here.
  remove_abandoned_copy(data_dir, exe, new_dir);
  remove_move_temp_files(new_dir);
  // The launcher's data already beside the game, and not a copy that an earlier move from here
  // left: its files win and its accounts are merged with ours.
  bool merging = false;
  if (moves_data && fs::is_regular_file(accounts_path(new_dir), ec)) {
    auto earlier = read_record(new_dir / kRelocationRecordName);
    merging = !(earlier && same_place(earlier->from, data_dir));
  }

  // The move is visible in both places, to a launcher started from either, until its script ends.
  std::vector<platform::FileLock> locks;
  std::vector<fs::path> lock_files;
  platform::CopyLog log;
  fs::path record;
  std::optional<std::string> accounts_before;  // the book beside the game, before the merge
  auto undo = [&] {
    if (!record.empty()) remove_file(record);
    if (accounts_before) (void)fileio::write_file_atomic(accounts_path(new_dir), *accounts_before, fileio::kModePrivate);
    platform::undo_copy(log);
    for (const fs::path& f : lock_files) remove_file(f);
  };
  std::vector<fs::path> lock_places{data_dir};
  if (moves_data) lock_places.push_back(new_dir);
  for (const fs::path& place : lock_places) {
    if (auto own = platform::read_own_file(place / kRelocationLockName, kMaxRecordBytes);
        own.exists && !own.foreign.empty())
      set_aside(place / kRelocationLockName, "could have been written by another user (" + own.foreign + ")");
    auto lock = platform::FileLock::take(place / kRelocationLockName, target.native());
    if (!lock) {
      undo();
      return std::unexpected(lock.error());
    }
    lock_files.push_back(place / kRelocationLockName);
    locks.push_back(std::move(*lock));
  }
  bool held_once = false;
  const platform::CopyHook hook = [&](const fs::path& copied) {
    if (!held_once) {
      held_once = true;
      hold_at("move.copy");
    }
    if (after_copy) after_copy(copied);
  };
  for (const std::string& name : names) {
    if (auto r = platform::copy_dir(data_dir / name, new_dir / name, log, hook, merging ? kKeptFileBound : 0); !r) {
      undo();
      return std::unexpected(r.error());
    }
  }
  std::vector<KeptFile> kept;
  for (const platform::CopyLog::Step& step : log.steps) {
    if (step.kind != platform::CopyLog::Step::Kind::kept) continue;
    auto bytes = fileio::read_regular_file_if_exists(step.from, kKeptFileBound);
    if (!bytes || !*bytes) continue;  // it stays in the old place, untouched
    if (step.to == accounts_path(new_dir)) {
      auto here_text = fileio::read_regular_file_if_exists(step.to, kKeptFileBound);
      auto here = here_text && *here_text ? accounts::parse_book(**here_text) : fail("unreadable");
      auto moved = accounts::parse_book(**bytes);
      // A book that cannot be read is not merged: its file stays in the old place, as it was.
      if (!here || !moved) continue;
      accounts_before = **here_text;
      if (auto w = accounts::save_accounts(merge_books(std::move(*here), *moved), step.to); !w) {
        undo();
        return std::unexpected(w.error());
      }
    }
    kept.push_back({step.from.lexically_relative(data_dir).generic_string(), patcher::sha256_hex(**bytes)});
  }
  if (!names.empty()) {
    // The commit of the copy: written (and flushed) only once every copied file is on disk.
    if (auto w = fileio::write_file_atomic(new_dir / kRelocationRecordName,
                                           record_text(data_dir, exe, names, kept), fileio::kModePrivate);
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
    if (!exe.has_filename() || record->exe.filename() != exe.filename() || same_place(record->exe, exe) ||
        same_place(record->from, data_root) || !is_data_root_of(record->from, record->exe)) {
      set_aside(data_root / kRelocationRecordName,
                "names " + record->from.string() + ", not a folder this launcher moved from");
    } else {
      // The old executable goes only after the new one stands complete: once it is gone, the copy
      // here is the launcher's data and the old one is left over. One that still stands with this
      // launcher's own bytes belongs to a script killed before it removed it: it goes now.
      // Never while a launcher still runs from the old place.
      platform::FileLock old_place;
      const bool free = data_folder_free(record->from, old_place);
      bool done = !exists_entry(record->exe);
      if (!done && free && platform::same_bytes(record->exe, exe)) {
        remove_file(record->exe);
        done = !exists_entry(record->exe);
      }
      if (free && done) {
        hold_at("tidy.moved");
        // The files left for those beside the game first, so that their folders go empty below.
        for (const KeptFile& k : record->kept)
          platform::remove_file_if(record->from / k.rel, kKeptFileBound,
                                   [&](std::string_view bytes) { return patcher::sha256_hex(bytes) == k.sha256; });
        for (const std::string& name : record->names)
          platform::remove_moved_sources(record->from / name, data_root / name);
        platform::remove_free_lock(record->from / kRelocationLockName);
        remove_move_temp_files(data_root);
        remove_file(data_root / kRelocationRecordName);
        platform::remove_free_lock(data_root / kRelocationLockName);
      }
    }
  }
  if (!exe.has_filename()) return;
  // The apply-update script copies beside the executable; the relocation script lives in, and
  // copies into, the "launcher" folder of the game folder (this executable's own folder once moved).
  const fs::path own_dir = exe.parent_path();
  platform::remove_part_files(own_dir, exe.filename());
  // This launcher still runs from its old place: the copy that a move from here left, wherever
  // it went, is no longer the launcher's data.
  remove_abandoned_copy(data_root, exe, {});
  const fs::path home = game_dir / "launcher";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(home, ec))) return;
  platform::FileLock home_claim;
  // Another launcher's data folder is left alone while it runs.
  if (!same_place(home, data_root) && !data_folder_free(home, home_claim)) return;
  remove_file(home / platform::kRelocateScriptName);
  platform::remove_temp_files(home, false);
  if (same_place(home, own_dir)) return;
  platform::remove_part_files(home, exe.filename());
  if (same_place(home, data_root)) return;
  // A record there of a move from this data root belongs to a relocation that never completed.
  if (auto stale = read_record(home / kRelocationRecordName); stale && same_place(stale->from, data_root))
    remove_file(home / kRelocationRecordName);
}

Result<> wait_for_move(const fs::path& data_root, const fs::path& exe, std::chrono::milliseconds bound,
                       const std::function<void()>& on_wait) {
  const fs::path lock_file = data_root / kRelocationLockName;
  if (auto own = platform::read_own_file(lock_file, kMaxRecordBytes); own.exists && !own.foreign.empty()) {
    set_aside(lock_file, "could have been written by another user (" + own.foreign + ")");
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto released = platform::wait_for_unlock(lock_file, deadline, [&on_wait](const std::string& target) {
    const std::string line =
        "relocation: the launcher is being moved to " + target + "; waiting for the move to end";
    say(line);
    if (on_wait) on_wait();
  });
  if (!released) {
    return fail("relocation: the launcher's move has not ended within " + std::to_string(bound.count() / 1000) +
                " s (" + released.error().message + "); start the launcher again once it has");
  }
  std::error_code ec;
  if (!*released || (*released)->text.empty()) {
    // A start from a place that a finished move has left: nothing here is the launcher's data.
    if (!exe.empty() && !exists_entry(exe))
      return fail("relocation: this launcher's executable " + exe.string() +
                  " is gone (moved or removed); start the launcher from where it is now");
    return {};
  }
  const fs::path moved = (*released)->text;
  if (!(*released)->foreign.empty() || !is_move_target_of(moved, exe)) {
    set_aside(lock_file, "names " + moved.native() + ", not a place this launcher moves to");
    return {};
  }
  if (!fs::is_regular_file(moved, ec)) return {};
  if (fs::exists(exe, ec)) {
    // A script killed after the executable stood complete in its new place, before it removed this
    // one: the move is finished here, when the new folder's record is this move's.
    const platform::OwnFile rec = platform::read_own_file(moved.parent_path() / kRelocationRecordName, kMaxRecordBytes);
    auto record = rec.exists && rec.foreign.empty() ? parse_record(rec.text) : std::nullopt;
    const bool ours = record ? same_place(record->from, data_root) && same_place(record->exe, exe)
                             : !rec.exists && same_place(moved.parent_path(), data_root);
    if (!ours || !platform::same_bytes(moved, exe)) return {};
    say("relocation: the move to " + moved.native() + " was cut short; finishing it");
    remove_file(exe);
    if (fs::exists(exe, ec)) return {};
  }
  // The move took this launcher's executable: the moved one runs from the data's new place.
  say("relocation: the launcher has moved to " + moved.native() + "; starting it from there");
  auto ran = platform::run_instead(moved);
  return fail("relocation: the moved launcher " + moved.native() +
              " cannot be started: " + (ran ? std::string() : ran.error().message));
}

}  // namespace velmor::app
