#include "app/relocation.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <velmor/build_config.h>

#include "accounts/store.h"
#include "core/error_stream.h"
#include "core/error_keys.h"
#include "core/fileio.h"
#include "core/posix.h"
#include "core/paths.h"
#include "platform/data_folder.h"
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

// How a path of the data folder is named on the error stream: by the folder's own name, also where
// it is reached through the start's hold.
std::string shown(const fs::path& p) { return posix::shown_path(p.native()); }

// Deletes the file or link `p`, never a folder; a refusal is said on the error stream.
void remove_file(const fs::path& p) {
  if (auto r = platform::remove_file_entry(p); !r) say("relocation: " + error_chain(r.error()));
}

bool same_place(const fs::path& a, const fs::path& b) {
  if (strip_verbatim(a) == strip_verbatim(b)) return true;
  auto ra = fileio::resolve_links(a), rb = fileio::resolve_links(b);
  return ra && rb && *ra == *rb;
}

// What stands at `p` (its own link not followed); a refusal to look is said and counts as
// something there, so that nothing is taken for gone, nor a name for free, on its word.
platform::EntryKind kind_of(const fs::path& p, bool follow = false) {
  auto kind = platform::entry_kind(p, follow);
  if (kind) return *kind;
  say("relocation: " + error_chain(kind.error()));
  return platform::EntryKind::other;
}

bool exists_entry(const fs::path& p) { return kind_of(p) != platform::EntryKind::none; }

// A record or lock that this launcher will not act on is renamed out of the way, saying so.
void set_aside(const fs::path& file, const std::string& why) {
  auto kept = fileio::set_aside(file, ".untrusted");
  const std::string line = "relocation: " + shown(file) + " " + why + "; " +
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

std::vector<std::string> nul_fields(std::string_view text, std::size_t* used = nullptr) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    fields.emplace_back(text.substr(start, nul - start));
  if (used != nullptr) *used = start;
  return fields;
}

std::optional<Record> parse_record(const std::string& text) {
  std::size_t used = 0;
  const std::vector<std::string> fields = nul_fields(text, &used);
  if (used != text.size() || fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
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

// The records of moves into one folder that no start has tidied yet: kRelocationRecordName, and
// "<that name>.<n>" for each further move onto the same folder before then.
bool is_record_name(std::string_view name) {
  if (name == kRelocationRecordName) return true;
  if (!name.starts_with(kRelocationRecordName) || name.size() < kRelocationRecordName.size() + 2 ||
      name[kRelocationRecordName.size()] != '.')
    return false;
  const std::string_view n = name.substr(kRelocationRecordName.size() + 1);
  return std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; });
}

struct RecordFile {
  fs::path file;
  Record record;
};

// The records in `dir`, in the order of their moves; those it will not act on are set aside. A
// folder that cannot be listed fails (one that is not there holds none).
Result<std::vector<RecordFile>> list_records(const fs::path& dir) {
  auto names = platform::folder_names(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<fs::path> files;
  for (const std::string& name : *names)
    if (is_record_name(name)) files.push_back(dir / name);
  std::ranges::sort(files, [](const fs::path& a, const fs::path& b) {
    const std::string x = a.filename().native(), y = b.filename().native();
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  std::vector<RecordFile> out;
  for (const fs::path& f : files)
    if (auto r = read_record(f)) out.push_back({f, std::move(*r)});
  return out;
}

// list_records for the tidying, which goes on without them: a folder that cannot be listed is
// said on the error stream and holds none that it acts on.
std::vector<RecordFile> read_records(const fs::path& dir) {
  auto records = list_records(dir);
  if (records) return std::move(*records);
  say("relocation: the records of moves in " + shown(dir) + " are not read: " + error_chain(records.error()));
  return {};
}

// The name for the record of one more move into `dir`: the first of the record names not taken.
Result<fs::path> free_record_name(const fs::path& dir) {
  fs::path file = dir / kRelocationRecordName;
  for (int n = 2;; ++n) {
    auto kind = platform::entry_kind(file);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == platform::EntryKind::none) return file;
    file = dir / (std::string(kRelocationRecordName) + "." + std::to_string(n));
  }
}

// Removes the records in `dir` of moves from `from` (a move from there that never completed).
void remove_records_from(const fs::path& dir, const fs::path& from) {
  for (const RecordFile& r : read_records(dir))
    if (same_place(r.record.from, from)) remove_file(r.file);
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

// Whether a move lock names `target` as a lock of a move of `exe`'s: one that goes from here to a
// place of its (above), or the move that brought `exe` itself where it is (the lock stands in its
// data root until its tidying, which removes it).
bool is_own_move_lock(const fs::path& target, const fs::path& exe) {
  return is_move_target_of(target, exe) || (target.is_absolute() && same_place(target, exe));
}

// The target the move lock at `file` names, when this user alone can have written it and it
// names a place of a move of `exe`'s; anything else is set aside. Answers "" when there is no
// such lock or it is empty.
std::optional<fs::path> lock_target(const fs::path& file, const fs::path& exe) {
  const platform::OwnFile own = platform::read_own_file(file, kMaxRecordBytes);
  if (!own.exists || (own.foreign.empty() && own.text.empty())) return fs::path();
  if (!own.foreign.empty()) {
    set_aside(file, "could have been written by another user (" + own.foreign + ")");
    return std::nullopt;
  }
  const fs::path target = own.text;
  if (!is_own_move_lock(target, exe)) {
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

// A move onto a launcher's data writes the merged account file before its record: until the record
// stands, this note in the new folder holds the account file as it was and the digest of the
// merged one, so that the next start undoes a merge that a kill cut short. Its fields: the old data
// root, the digest, each ended by a NUL, then the bytes before.
constexpr std::string_view kMergeNoteName = "relocation.merge";

std::string merge_note_text(const fs::path& from, std::string_view merged, std::string_view before) {
  return from.native() + '\0' + patcher::sha256_hex(merged) + '\0' + std::string(before);
}

// A merge note in `dir` whose move has no record there (killed between the merged account file and
// the record): the account file gets its bytes from before the merge back while it still holds
// the merged ones, so that the accounts of both are where they were, each in its own folder. One
// whose record stands belongs to a finished merge. Either way the note goes.
void settle_unfinished_merge(const fs::path& dir) {
  const fs::path file = dir / kMergeNoteName;
  const platform::OwnFile own = platform::read_own_file(file, kKeptFileBound + kMaxRecordBytes);
  if (!own.exists) return;
  if (!own.foreign.empty()) {
    set_aside(file, "could have been written by another user (" + own.foreign + ")");
    return;
  }
  std::size_t used = 0;
  const std::vector<std::string> fields = nul_fields(own.text, &used);
  if (fields.size() < 2 || fields[0].empty() || fields[1].size() != 64) {
    set_aside(file, "is not a merge note");
    return;
  }
  const fs::path from = fields[0];
  const bool recorded = std::ranges::any_of(read_records(dir), [&](const RecordFile& r) { return same_place(r.record.from, from); });
  if (!recorded) {
    auto now = fileio::read_regular_file_if_exists(accounts_path(dir), kKeptFileBound);
    if (now && *now && patcher::sha256_hex(**now) == fields[1]) {
      const std::string_view before = std::string_view(own.text).substr(used);
      auto back = fileio::write_file_atomic(accounts_path(dir), before, fileio::kModePrivate);
      if (!back) {
        say("relocation: the accounts merged from " + from.string() + " into " + shown(accounts_path(dir)) +
            " by a move that did not finish cannot be put back: " + error_chain(back.error()));
        return;  // the note stays for the next start
      }
      say("relocation: a move from " + from.string() + " did not finish; " + shown(accounts_path(dir)) +
          " holds its accounts from before the move again");
    }
  }
  remove_file(file);
}

// A move from `data_root` that ended before its executable stood in place (a kill, or a script
// that did not find the copy as the launcher left it) may have left a copy of the data in its new
// folder, which its lock in
// `data_root` names. That copy goes, unless the new folder is `keep` (the next move's own) or a
// launcher runs from there.
void remove_abandoned_copy(const fs::path& data_root, const fs::path& exe, const fs::path& keep) {
  auto target = lock_target(data_root / kRelocationLockName, exe);
  if (!target || target->empty()) return;
  const fs::path new_dir = target->parent_path();
  // A copy of this launcher there: the move completed (or was cut short after it). Anything else
  // there (nothing, or other bytes that the script found in its place) leaves the copy abandoned.
  if (exists_entry(*target) && platform::same_bytes(*target, exe)) {
    // The move completed: its lock here has done its work once the moved launcher runs.
    if (keep.empty() && same_place(new_dir, data_root))
      platform::remove_free_lock(data_root / kRelocationLockName);
    return;
  }
  if (same_place(new_dir, data_root) || (!keep.empty() && same_place(new_dir, keep))) return;
  platform::FileLock there;
  if (!data_folder_free(new_dir, there)) return;
  remove_records_from(new_dir, data_root);
  remove_move_temp_files(new_dir);
  // What exists only there stays, so nothing is lost.
  for (const char* name : kMovedFolders) platform::remove_identical_copies(new_dir / name, data_root / name);
  platform::remove_free_lock(new_dir / kRelocationLockName);
  platform::remove_free_lock(data_root / kRelocationLockName);
  // With nothing of the launcher's data left there, the data folder's lock that the move took goes,
  // and so does the folder it made, when it holds nothing else.
  const bool data_left = std::ranges::any_of(kMovedFolders, [&](const char* name) { return exists_entry(new_dir / name); });
  if (data_left) return;
  if (there) platform::remove_if_same(new_dir / platform::kDataLockName, there.fd());
  if (auto held = platform::hold_folder(new_dir)) (void)platform::remove_folder_left_with_lock(*held, platform::kDataLockName, -1);
}

}  // namespace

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

namespace {

// One move of the running launcher beside the game, in its steps: relocate_launcher runs them in
// order, and every failure undoes what the steps before it did.
class Move {
 public:
  // `data_root` is where this launcher reaches its data folder: the hold's "/proc/self/fd/<N>" once
  // the start has checked it, so that a folder swapped since is neither copied nor written. What
  // the record and the merge note keep is the folder's own name, for the moved launcher's start.
  Move(fs::path exe, fs::path game_dir, fs::path data_root)
      : exe_(std::move(exe)),
        game_dir_(std::move(game_dir)),
        data_root_(std::move(data_root)),
        data_name_(posix::shown_path(data_root_.native())) {}
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;
  ~Move() {
    if (!done_) undo();
    if (new_held_) posix::forget_held_folder(new_held_->get());
  }

  // Where the launcher goes; false when it is there already. The new folder is made and asked
  // what the moved launcher's start will ask of it as its data folder (that it can write there,
  // and that no other user owns it or can write it), then held as a start holds its data folder,
  // and the data folders are checked, before anything is copied: no target may lead into the data
  // root.
  Result<bool> plan() {
    target_ = launcher_path(game_dir_, exe_);
    if (target_ == exe_) return false;
    new_dir_ = target_.parent_path();
    if (new_dir_.empty()) return fail(relocate_error(Error(target_.string() + " has no parent folder")));
    auto made = platform::make_folders(new_dir_);
    if (!made) return fail(relocate_error(made.error()));
    made_ = std::move(*made);
    if (const std::string shared = fileio::shared_folder_reason(new_dir_); !shared.empty())
      return fail(keyed(err::relocate_refused, new_dir_.string(), shared));
    if (!is_writable_dir(new_dir_)) return fail(keyed(err::relocate_refused, new_dir_.string(), "not writable"));
    // From here on the new folder is reached through the folder that was checked, held open, so
    // that nothing of the move lands in another one put in its place.
    auto held = platform::hold_data_folder(new_dir_, platform::FolderRule::base);
    if (!held) return fail(relocate_error(held.error()));
    new_held_ = held->folder.fd;
    new_root_ = held->through();
    posix::name_held_folder(new_held_->get(), new_dir_.native());
    if (const std::string shared = fileio::shared_folder_reason(new_root_); !shared.empty())
      return fail(keyed(err::relocate_refused, new_dir_.string(), shared));
    moves_data_ = !same_place(data_root_, new_root_);
    if (!moves_data_) return true;
    for (const char* name : kMovedFolders) {
      auto kind = platform::entry_kind(data_root_ / name, true);
      if (!kind) return fail(relocate_error(kind.error()));
      if (*kind != platform::EntryKind::folder) continue;
      if (auto r = platform::check_move(data_root_ / name, new_root_ / name, data_root_); !r)
        return fail(relocate_error(r.error()));
      names_.emplace_back(name);
    }
    return true;
  }

  // The new folder may be another launcher's data folder: nothing there is touched while one runs
  // from it, and no start there runs before this move's lock stands (take_locks, before this claim
  // is let go). A copy that an earlier, killed move from here left elsewhere goes; so do the
  // temporary files of one here, and the records of moves from here that never completed. The
  // launcher's data already beside the game (and not such a copy): its files win, its accounts
  // are merged with ours, and the records of its own moves that no start has tidied yet stay.
  Result<> claim_new_place() {
    if (moves_data_) {
      auto socket = platform::local_socket_path(platform::kInstanceSocketName);
      auto claim = platform::FileLock::take(new_root_ / platform::kDataLockName, socket ? socket->native() : "");
      if (!claim) return fail(relocate_error(Error("the data folder " + new_dir_.string() + " is not free for the move", claim.error())));
      new_dir_claim_ = std::move(*claim);
    }
    remove_abandoned_copy(data_root_, exe_, new_root_);
    remove_move_temp_files(new_root_);
    if (!moves_data_) return {};
    // A record of a move from here means that the data there is our own copy, not a launcher's.
    auto earlier = list_records(new_root_);
    if (!earlier) return fail(relocate_error(earlier.error()));
    const bool our_copy = std::ranges::any_of(*earlier, [&](const RecordFile& r) { return same_place(r.record.from, data_root_); });
    auto book = platform::entry_kind(accounts_path(new_root_), true);
    if (!book) return fail(relocate_error(book.error()));
    merging_ = !our_copy && *book == platform::EntryKind::file;
    remove_records_from(new_root_, data_root_);
    return {};
  }

  // The move is visible in both places, to a launcher started from either, until its script ends.
  Result<> take_locks() {
    std::vector<fs::path> places{data_root_};
    if (moves_data_) places.push_back(new_root_);
    for (const fs::path& place : places) {
      const fs::path file = place / kRelocationLockName;
      if (auto own = platform::read_own_file(file, kMaxRecordBytes); own.exists && !own.foreign.empty())
        set_aside(file, "could have been written by another user (" + own.foreign + ")");
      auto lock = platform::FileLock::take(file, target_.native());
      if (!lock) return fail(relocate_error(lock.error()));
      lock_files_.push_back(file);
      locks_.push_back(std::move(*lock));
    }
    return {};
  }

  // The data folders, copied; onto a launcher's data, files that differ stay where they are.
  Result<> copy(const platform::CopyHook& after_copy) {
    bool held_once = false;
    const platform::CopyHook hook = [&](const fs::path& copied) {
      if (!held_once) {
        held_once = true;
        hold_at("move.copy");
      }
      if (after_copy) after_copy(copied);
    };
    for (const std::string& name : names_) {
      if (auto r = platform::copy_dir(data_root_ / name, new_root_ / name, log_, hook, merging_ ? kKeptFileBound : 0); !r)
        return fail(relocate_error(r.error()));
    }
    return {};
  }

  // The files that stayed behind are recorded with their digests; the account book among them is
  // merged into the one beside the game, behind a note that lets the next start undo a merge cut
  // short (settle_unfinished_merge).
  Result<> merge_kept() {
    for (const platform::CopyLog::Step& step : log_.steps) {
      if (step.kind != platform::CopyLog::Step::Kind::kept) continue;
      auto bytes = fileio::read_regular_file_if_exists(step.from, kKeptFileBound);
      if (!bytes) return fail(relocate_error(bytes.error()));
      if (!*bytes) continue;  // gone meanwhile: nothing of it to keep
      if (step.to == accounts_path(new_root_)) {
        auto here_text = fileio::read_regular_file_if_exists(step.to, kKeptFileBound);
        auto here = here_text && *here_text ? accounts::parse_book(**here_text) : fail("unreadable");
        auto moved = accounts::parse_book(**bytes);
        // A book that cannot be read is not merged: its file stays in the old place, as it was.
        if (!here || !moved) continue;
        const std::string merged = accounts::render_book(merge_books(std::move(*here), *moved));
        if (auto w = fileio::write_file_atomic(new_root_ / kMergeNoteName, merge_note_text(data_name_, merged, **here_text),
                                               fileio::kModePrivate);
            !w)
          return fail(relocate_error(w.error()));
        note_ = new_root_ / kMergeNoteName;
        accounts_before_ = **here_text;
        if (auto w = fileio::write_file_atomic(step.to, merged, fileio::kModePrivate); !w)
          return fail(relocate_error(w.error()));
        if (auto r = keep_for_earlier_moves(step.to.lexically_relative(new_root_).generic_string(), **here_text); !r)
          return r;
      }
      kept_.push_back({step.from.lexically_relative(data_root_).generic_string(), patcher::sha256_hex(**bytes)});
    }
    return {};
  }

  // The moves into the new folder that no start has tidied yet compare their old files with what
  // stands here; the file `rel` that this merge rewrote held `before`, which is in the merged one,
  // so their records let the tidying remove an old file that still holds those bytes.
  Result<> keep_for_earlier_moves(const std::string& rel, std::string_view before) {
    auto records = list_records(new_root_);
    if (!records) return fail(relocate_error(records.error()));
    for (RecordFile& r : *records) {
      const platform::OwnFile own = platform::read_own_file(r.file, kMaxRecordBytes);
      if (!own.exists || !own.foreign.empty()) continue;
      r.record.kept.push_back({rel, patcher::sha256_hex(before)});
      if (auto w = fileio::write_file_atomic(r.file, record_text(r.record.from, r.record.exe, r.record.names, r.record.kept),
                                             fileio::kModePrivate);
          !w)
        return fail(relocate_error(w.error()));
      earlier_records_.emplace_back(r.file, own.text);
    }
    return {};
  }

  // The commit of the copy: the record, written (and flushed) only once every copied file is on
  // disk, beside those of earlier moves here that no start has tidied yet. The merge note has done
  // its work then.
  Result<> commit() {
    if (names_.empty()) return {};
    auto file = free_record_name(new_root_);
    if (!file) return fail(relocate_error(file.error()));
    if (auto w = fileio::write_file_atomic(*file, record_text(data_name_, exe_, names_, kept_), fileio::kModePrivate); !w)
      return fail(relocate_error(w.error()));
    record_ = *file;
    if (!note_.empty()) remove_file(note_);
    return {};
  }

  // The executable, copied to its new place and flushed while this launcher still runs: the move
  // is answered only once the new place holds everything the moved launcher needs. A kill from
  // here on leaves a move that the next start finishes (wait_for_move).
  Result<> place_executable() {
    if (auto r = platform::place_copy(exe_, new_root_ / target_.filename()); !r) return fail(relocate_error(r.error()));
    placed_ = true;
    return {};
  }

  // The script that removes the old executable once this process has ended and starts the moved
  // one; it holds the locks on.
  Result<platform::ScriptWait> start_script() {
    std::vector<int> held;
    for (const platform::FileLock& lock : locks_) held.push_back(lock.fd());
    script_tried_ = true;
    // The script runs after this process, which holds the folder, has ended: it gets names.
    auto script = platform::start_relocate_script({exe_, target_, posix::shown_path(record_.native()), held});
    if (!script) return fail(relocate_error(script.error()));
    done_ = true;
    return std::move(*script);
  }

 private:
  // Every step taken is taken back, newest first; a refusal on the way is said on the error stream
  // and the undo goes on, so that as little as possible stays behind.
  void undo() {
    auto said = [](const Result<>& r) {
      if (!r) say("relocation: undoing the move: " + error_chain(r.error()));
    };
    if (placed_) remove_file(new_root_ / target_.filename());
    if (script_tried_) remove_file(new_root_ / platform::kRelocateScriptName);
    if (!record_.empty()) remove_file(record_);
    if (accounts_before_) said(fileio::write_file_atomic(accounts_path(new_root_), *accounts_before_, fileio::kModePrivate));
    if (!note_.empty()) remove_file(note_);
    for (const auto& [file, text] : earlier_records_) said(fileio::write_file_atomic(file, text, fileio::kModePrivate));
    for (Error& e : platform::undo_copy(log_)) said(fail(std::move(e)));
    for (const fs::path& f : lock_files_) remove_file(f);
    locks_.clear();
    // The data folder's lock that the claim made, and the folders that the plan made.
    if (new_dir_claim_ && new_dir_claim_.created()) platform::remove_if_same(new_root_ / platform::kDataLockName, new_dir_claim_.fd());
    new_dir_claim_ = {};
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (auto r = platform::remove_empty_folder(*it); !r) said(fail(std::move(r.error())));
  }

  fs::path exe_, game_dir_, data_root_, data_name_;
  fs::path target_, new_dir_;  // by name: what the lock names and the script is given
  fs::path new_root_;           // the new folder as the plan checked it, held in new_held_
  std::shared_ptr<const posix::Fd> new_held_;
  std::vector<fs::path> made_;  // the folders plan() made, outermost first
  bool moves_data_ = false, merging_ = false, placed_ = false, script_tried_ = false, done_ = false;
  std::vector<std::string> names_;
  platform::FileLock new_dir_claim_;
  std::vector<platform::FileLock> locks_;
  std::vector<fs::path> lock_files_;
  platform::CopyLog log_;
  std::vector<KeptFile> kept_;
  fs::path note_, record_;
  std::optional<std::string> accounts_before_;  // the book beside the game, before the merge
  std::vector<std::pair<fs::path, std::string>> earlier_records_;  // as they were before the merge
};

// The tidying after a move into `data_root` that one record there describes, once its old
// executable is gone (or still stands with this launcher's bytes, left by a script killed before
// it removed it) and no launcher runs from the old place. The old data root is opened once, from
// its parent and never through a link, and everything in it is removed relative to it; once it
// holds nothing of ours but its lock, it goes too. Answers whether the record has done its work.
bool tidy_moved_from(const Record& record, const fs::path& exe, const fs::path& data_root) {
  platform::FileLock old_place;
  const bool free = data_folder_free(record.from, old_place);
  bool done = !exists_entry(record.exe);
  if (!done && free && platform::same_bytes(record.exe, exe)) {
    remove_file(record.exe);
    done = !exists_entry(record.exe);
  }
  if (!free || !done) return false;
  hold_at("tidy.moved");
  auto old_root = platform::hold_folder(record.from);
  if (!old_root) {
    // Gone already, or swapped for something this launcher never moved from: nothing is touched.
    const bool gone = !exists_entry(record.from);
    if (!gone)
      say("relocation: the old data folder " + record.from.string() + " is not opened (" +
          error_chain(old_root.error()) + "); nothing in it is removed");
    return gone;
  }
  // The files left for those beside the game first, so that their folders go empty below.
  for (const KeptFile& k : record.kept)
    platform::remove_file_if(*old_root, k.rel, kKeptFileBound,
                             [&](std::string_view bytes) { return patcher::sha256_hex(bytes) == k.sha256; });
  for (const std::string& name : record.names) platform::remove_moved_sources(*old_root, name, data_root / name);
  platform::remove_free_lock(old_root->dir.get(), kRelocationLockName);
  // A folder of its own (not the old executable's folder, which holds the player's other files).
  if (!same_place(record.from, record.exe.parent_path()))
    (void)platform::remove_folder_left_with_lock(*old_root, platform::kDataLockName, old_place.fd());
  return true;
}

// The moves into `data_root` whose records stand there: each old place that can be tidied is, and
// its record goes; the others stay for a later start.
void tidy_moves_into(const fs::path& exe, const fs::path& data_root) {
  bool tidied = false;
  for (const RecordFile& r : read_records(data_root)) {
    const Record& record = r.record;
    if (!exe.has_filename() || record.exe.filename() != exe.filename() || same_place(record.exe, exe) ||
        same_place(record.from, data_root) || !is_data_root_of(record.from, record.exe)) {
      set_aside(r.file, "names " + record.from.string() + ", not a folder this launcher moved from");
      continue;
    }
    if (!tidy_moved_from(record, exe, data_root)) continue;
    remove_file(r.file);
    tidied = true;
  }
  if (!tidied) return;
  remove_move_temp_files(data_root);
  platform::remove_free_lock(data_root / kRelocationLockName);
}

// What scripts leave in the "launcher" folder of the game folder when it is not this launcher's
// data root: the relocation script, temporary files, a part of the executable, and the record of a
// move from `data_root` that never completed.
void tidy_game_launcher_folder(const fs::path& exe, const fs::path& game_dir, const fs::path& data_root) {
  const fs::path home = game_dir / "launcher";
  if (kind_of(home) != platform::EntryKind::folder) return;
  platform::FileLock home_claim;
  // Another launcher's data folder is left alone while it runs.
  if (!same_place(home, data_root) && !data_folder_free(home, home_claim)) return;
  remove_file(home / platform::kRelocateScriptName);
  platform::remove_temp_files(home, false);
  if (!same_place(home, data_root)) settle_unfinished_merge(home);
  if (same_place(home, exe.parent_path())) return;
  platform::remove_part_files(home, exe.filename());
  if (same_place(home, data_root)) return;
  remove_records_from(home, data_root);
}

Error executable_gone(const fs::path& exe) {
  return Error("relocation: this launcher's executable " + exe.string() +
               " is gone (moved or removed); start the launcher from where it is now");
}

}  // namespace

void hold_at([[maybe_unused]] std::string_view point) {
#if VELMOR_TEST_SEAMS  // a build option of the test builds alone; other builds have no seam
  const auto at = platform::env("VELMOR_TEST_HOLD_AT");
  const auto fifo = platform::env("VELMOR_TEST_HOLD_FIFO");
  if (!at || !fifo || point != *at) return;
  platform::hold_at_fifo(*fifo);
#endif
}

Error relocate_error(const Error& cause) { return Error(keyed(err::relocate, error_chain(cause))); }

Result<std::optional<platform::ScriptWait>> relocate_launcher(const fs::path& exe, const fs::path& game_dir,
                                                              const fs::path& data_root,
                                                              const platform::CopyHook& after_copy) {
  Move move(exe, game_dir, data_root);
  auto planned = move.plan();
  if (!planned) return std::unexpected(planned.error());
  if (!*planned) return std::optional<platform::ScriptWait>();
  for (auto step : {&Move::claim_new_place, &Move::take_locks})
    if (auto r = (move.*step)(); !r) return std::unexpected(r.error());
  if (auto r = move.copy(after_copy); !r) return std::unexpected(r.error());
  if (auto r = move.merge_kept(); !r) return std::unexpected(r.error());
  hold_at("move.merged");
  if (auto r = move.commit(); !r) return std::unexpected(r.error());
  if (auto r = move.place_executable(); !r) return std::unexpected(r.error());
  auto script = move.start_script();
  if (!script) return std::unexpected(script.error());
  return std::optional<platform::ScriptWait>(std::move(*script));
}

void tidy_after_scripts(const fs::path& exe, const fs::path& game_dir, const fs::path& data_root) {
  tidy_moves_into(exe, data_root);
  settle_unfinished_merge(data_root);
  if (!exe.has_filename()) return;
  // A self-update stages the new executable beside this one, and a move places its copy in the
  // "launcher" folder of the game folder (this executable's own folder once moved), each as a part
  // file until it stands; a kill leaves that part.
  platform::remove_part_files(exe.parent_path(), exe.filename());
  // This launcher still runs from its old place: the copy that a move from here left, wherever
  // it went, is no longer the launcher's data.
  remove_abandoned_copy(data_root, exe, {});
  tidy_game_launcher_folder(exe, game_dir, data_root);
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
                " s (" + error_chain(released.error()) + "); start the launcher again once it has");
  }
  if (!*released || (*released)->text.empty()) {
    // A start from a place that a finished move has left: nothing here is the launcher's data.
    if (!exe.empty() && !exists_entry(exe)) return fail(executable_gone(exe));
    return {};
  }
  const fs::path moved = (*released)->text;
  if (!(*released)->foreign.empty() || !is_own_move_lock(moved, exe)) {
    set_aside(lock_file, "names " + moved.native() + ", not a place this launcher moves to");
    return {};
  }
  // The move that brought this launcher here: its start goes on, and its tidying removes the lock.
  if (same_place(moved, exe)) return {};
  if (kind_of(moved, true) != platform::EntryKind::file) return {};
  if (exists_entry(exe)) {
    // A script killed after the executable stood complete in its new place, before it removed this
    // one: the move is finished here, when a record in the new folder is this move's.
    const std::vector<RecordFile> records = read_records(moved.parent_path());
    const bool ours = records.empty() ? same_place(moved.parent_path(), data_root)
                                      : std::ranges::any_of(records, [&](const RecordFile& r) {
                                          return same_place(r.record.from, data_root) && same_place(r.record.exe, exe);
                                        });
    if (!ours || !platform::same_bytes(moved, exe)) return {};
    say("relocation: the move to " + moved.native() + " was cut short; finishing it");
    remove_file(exe);
    if (exists_entry(exe)) return {};
  }
  // The move took this launcher's executable: the moved one runs from the data's new place.
  say("relocation: the launcher has moved to " + moved.native() + "; starting it from there");
  auto ran = platform::run_instead(moved);
  return fail("relocation: the moved launcher " + moved.native() +
              " cannot be started: " + (ran ? std::string() : error_chain(ran.error())));
}

Error executable_gone_error(const fs::path& exe) { return executable_gone(exe); }
}  // namespace velmor::app
