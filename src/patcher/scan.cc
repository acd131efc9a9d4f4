#include "patcher/scan.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <velmor/build_config.h>

#include "core/error_keys.h"
#include "core/error_stream.h"
#include "core/mutex.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/fileio.h"
#include "core/util.h"
#include "patcher/filecache.h"
#include "patcher/hashing.h"

namespace velmor::patcher {

namespace fs = std::filesystem;

std::optional<CheckMode> parse_check_mode(std::string_view text) {
  if (text == "quick") return CheckMode::quick;
  if (text == "normal") return CheckMode::normal;
  if (text == "full") return CheckMode::full;
  return std::nullopt;
}

namespace {

constexpr std::uint64_t kMinRepairSize = 8ull << 20;
// A folder with at least this many of the manifest's sub-folders has them walked by several threads.
constexpr std::size_t kSplitFolders = 16;

struct Outcome {
  enum Kind { ok, verified, missing, changed, cancelled, failed } kind = ok;
  std::optional<HashResult> hash;
  std::optional<FileStamp> stamp;  // of a hashed regular file, as it was opened
  std::optional<Error> error;      // why a job failed
};

// The check's failure where it cannot look at `path` (a refusal of the system, never "not there"):
// the page names the path, the error stream also the call.
Error unreadable(std::string_view path, Error cause) { return Error(keyed(err::read, path), std::move(cause)); }

struct Candidate {
  const FileEntry* entry;
  // The entry's path in normal form, the key of the cache and the known paths: the entry's own
  // text when that is already normal (as it is after normalize_manifest), else a copy kept aside.
  std::string_view path;
};

// The entry as the plan carries it: its path in normal form.
FileEntry planned(const Candidate& c) {
  FileEntry e = *c.entry;
  e.path = std::string(c.path);
  return e;
}

// The hash jobs of one check, hashed on the blocking pool by at most `limit` workers. Queuing a job
// starts a worker while fewer than `limit` run, and a worker ends only when it finds no job left, so
// every job has a worker before the check waits for it. The queue owns everything its jobs read (the
// manifest their entries lie in, and the paths that are not an entry's own text): a check that stops
// early returns at once, the jobs not yet started are dropped and the ones being hashed stop at their
// next read. The check takes the outcomes in queue order; each job is dropped once its outcome is
// taken.
class HashQueue {
 public:
  HashQueue(Runtime& runtime, std::size_t limit, UpdateJob progress, std::shared_ptr<std::atomic<bool>> cancel,
            std::shared_ptr<const Manifest> manifest, const fs::path& root)
      : rt_(runtime), limit_(std::max<std::size_t>(1, limit)), state_(std::make_shared<State>()) {
    state_->progress = std::move(progress);
    state_->cancel = std::move(cancel);
    state_->manifest = std::move(manifest);
    state_->root = root.native();
    if (!state_->root.empty() && state_->root.back() != '/') state_->root += '/';
  }
  ~HashQueue() { halt(); }
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // Queues one file of the manifest the queue holds; answers the number to wait for.
  std::size_t add(const Candidate& c, std::uint64_t chunk) {
    Job job{c.entry, {}, chunk, std::nullopt};
    // The entry's own text is the path as a rule; a path put in normal form lives in the check.
    if (c.path.data() != c.entry->path.data() || c.path.size() != c.entry->path.size()) job.own_path = c.path;
    bool start = false;
    std::size_t index;
    {
      Lock lock(state_->mutex);
      index = state_->first + state_->jobs.size();
      state_->jobs.push_back(std::move(job));
      if (state_->workers < limit_) {
        ++state_->workers;
        start = true;
      }
    }
    if (start) rt_.spawn_blocking([state = state_] { state->work(); });
    return index;
  }

  // The outcome of job `index`, or `cancelled` once the cancel flag is up, whether or not the job
  // has ended. Outcomes are taken in queue order, each once.
  Outcome wait(std::size_t index) {
    if (index >= taken_first_ && index - taken_first_ < taken_.size()) return take(index);
    State& s = *state_;
    Lock lock(s.mutex);
    for (;;) {
      Job& job = s.jobs[index - s.first];
      if (job.outcome) {
        // This outcome and the ended ones right after it are taken at once, and their jobs dropped:
        // every job up to the last of them has ended and none is a worker's any more.
        taken_.clear();
        taken_first_ = index;
        while (s.first < index) {
          s.jobs.pop_front();
          ++s.first;
        }
        while (!s.jobs.empty() && s.jobs.front().outcome && taken_.size() < kTakeAtOnce) {
          taken_.push_back(std::move(*s.jobs.front().outcome));
          s.jobs.pop_front();
          ++s.first;
        }
        lock.unlock();
        return take(index);
      }
      if (s.cancel && s.cancel->load()) {
        s.halt->store(true);
        return {Outcome::cancelled, {}, {}, {}};
      }
      // The cancel flag has no signal of its own: it is looked at this often while a job runs.
      s.awaited = index;
      lock.wait_for(s.finished, std::chrono::milliseconds(20),
                    [&]() VELMOR_REQUIRES(s.mutex) { return job.outcome.has_value(); });
      s.awaited = kNone;
    }
  }

  // No further job starts; a running one stops at its next read.
  void halt() { state_->halt->store(true); }

 private:
  static constexpr std::size_t kNone = std::size_t(-1);
  static constexpr std::size_t kRunFiles = 16;
  static constexpr std::size_t kTakeAtOnce = 64;
  static constexpr std::uint64_t kRunBytes = 1 << 20;
  struct Job {
    const FileEntry* entry;
    std::string own_path;  // the path in normal form when it is not the entry's text, else empty
    std::uint64_t chunk;
    std::optional<Outcome> outcome;
    std::string_view path() const { return own_path.empty() ? std::string_view(entry->path) : own_path; }
  };
  struct State {
    Mutex mutex;
    std::condition_variable finished;
    // A deque: queuing more, or dropping taken jobs at the front, never moves a job a worker holds.
    std::deque<Job> jobs VELMOR_GUARDED_BY(mutex);
    std::size_t first VELMOR_GUARDED_BY(mutex) = 0;  // the number of jobs[0]
    std::size_t next VELMOR_GUARDED_BY(mutex) = 0;   // the number of the next job to start
    std::size_t workers VELMOR_GUARDED_BY(mutex) = 0;
    std::size_t awaited VELMOR_GUARDED_BY(mutex) = kNone;  // the job the check waits for
    std::shared_ptr<std::atomic<bool>> halt = std::make_shared<std::atomic<bool>>(false);
    UpdateJob progress;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<const Manifest> manifest;
    std::string root;  // the game folder's native text with a closing '/', or empty

    bool stopped() const { return halt->load() || (cancel && cancel->load()); }

    // A worker takes a run of jobs at a time (a few small files, or one large one) and hands their
    // outcomes over together: the queue's lock is taken once per run, not once per file.
    void work() {
      FileHasher hasher;
      const ByteCounter bytes = progress.bytes_done_counter();
      std::string target;
      // The run: jobs `from` on. A job's record stays where it is until its outcome is taken, and
      // only its outcome changes once it is queued.
      std::vector<Job*> run_jobs;
      std::vector<Outcome> outcomes;
      std::size_t from = 0;
      for (;;) {
        bool wake = false;
        {
          Lock lock(mutex);
          for (std::size_t k = 0; k < run_jobs.size(); ++k) run_jobs[k]->outcome = std::move(outcomes[k]);
          wake = awaited != kNone && awaited >= from && awaited < from + run_jobs.size();
          run_jobs.clear();
          from = next;
          if (!stopped()) {
            std::uint64_t size = 0;
            while (next != first + jobs.size() && run_jobs.size() < kRunFiles && size < kRunBytes) {
              Job& job = jobs[next - first];
              size += job.entry->size;
              run_jobs.push_back(&job);
              ++next;
            }
          }
          if (run_jobs.empty()) --workers;
        }
        if (wake) finished.notify_all();
        if (run_jobs.empty()) return;
        outcomes.clear();
        for (const Job* job : run_jobs) {
          try {
            outcomes.push_back(run(*job, hasher, bytes, target));
          } catch (const std::exception& e) {
            outcomes.push_back({Outcome::failed, {}, {}, Error(keyed(err::task, e.what()))});
          } catch (...) {
            outcomes.push_back({Outcome::failed, {}, {}, Error(keyed(err::task, "unknown failure"))});
          }
        }
      }
    }

    Outcome run(const Job& job, FileHasher& hasher, const ByteCounter& bytes, std::string& target) {
      if (stopped()) return {Outcome::cancelled, {}, {}, {}};
      const std::string_view rel = job.path();
      progress.set_file(std::string(rel));
      target.assign(root);
      target += rel;
      std::optional<fileio::FileVersion> opened;
      auto r = hasher.hash(target.c_str(), job.chunk, bytes, halt, &opened);
      progress.files_done().fetch_add(1);
      if (!r) {
        if (stopped()) return {Outcome::cancelled, {}, {}, {}};
        // Gone since the walk: missing. Anything else the system refused fails the check.
        if (fileio::is_missing(r.error())) return {Outcome::missing, {}, {}, {}};
        return {Outcome::failed, {}, {}, unreadable(target, std::move(r.error()))};
      }
      std::optional<FileStamp> stamp;
      if (opened) {
        stamp.emplace();
        stamp->size = opened->size;
        if (opened->modified_sec >= 0)
          stamp->mtime = std::uint64_t(opened->modified_sec) * 1000 + std::uint64_t(opened->modified_nsec) / 1000000;
      }
      const Outcome::Kind kind = r->sha256 == job.entry->sha256 ? Outcome::verified : Outcome::changed;
      return {kind, std::move(*r), stamp, {}};
    }
  };

  Outcome take(std::size_t index) {
    Outcome o = std::move(taken_[index - taken_first_]);
    if (index + 1 == taken_first_ + taken_.size()) taken_.clear();
    return o;
  }

  Runtime& rt_;
  const std::size_t limit_;
  std::shared_ptr<State> state_;
  // Outcomes taken from the queue and not yet answered (the check's thread only): jobs
  // taken_first_ on.
  std::vector<Outcome> taken_;
  std::size_t taken_first_ = 0;
};

std::uint64_t whole_transfer(const FileEntry& e) {
  return is_gzip(e.enc) && e.enc_size != 0 ? e.enc_size : e.size;
}

PlanEntry changed_entry(const FileEntry& e, const std::optional<HashResult>& hash, bool partial_files) {
  PlanEntry p{e, {}, whole_transfer(e)};
  if (!partial_files || e.chunk == 0 || e.chunks.empty() || is_gzip(e.enc) || e.size < kMinRepairSize ||
      !hash || hash->chunks.empty())
    return p;
  std::vector<ByteRange> ranges;
  for (std::size_t i = 0; i < e.chunks.size(); ++i) {
    if (i < hash->chunks.size() && hash->chunks[i] == e.chunks[i]) continue;
    const std::uint64_t start = std::uint64_t(i) * e.chunk;
    if (start >= e.size) break;  // digests beyond the file's end describe nothing to fetch
    const std::uint64_t end = std::min(start + e.chunk, e.size) - 1;
    if (!ranges.empty() && ranges.back().end + 1 == start) ranges.back().end = end;
    else ranges.push_back({start, end});
  }
  std::uint64_t sum = 0;
  for (const auto& r : ranges) sum += r.end - r.start + 1;
  if (ranges.empty() || double(sum) > 0.6 * double(e.size)) return p;
  p.ranges = std::move(ranges);
  p.transfer = sum;
  return p;
}

// Links resolved where possible, so that a guard holds however the folders were named; the
// lexical form otherwise (the error stream says why).
fs::path resolved(const fs::path& x) {
  auto real = fileio::resolve_links(x);
  if (real) return real->lexically_normal();
  say("check: " + x.string() + " taken as named: " + error_chain(real.error()));
  return x.lexically_normal();
}

// The relative path of `p` under `root` with "/" separators, when `p` lies there.
std::optional<std::string> relative_text(const fs::path& root, const fs::path& p) {
  const fs::path r = resolved(root), q = resolved(p);
  if (!fileio::path_is_inside(r, q)) return std::nullopt;
  return q.lexically_relative(r).generic_string();
}

// One slot per candidate, in candidate order: an outcome decided at once, or a hash job.
struct Slot {
  std::optional<Outcome::Kind> decided;
  std::size_t job = 0;
};

// The manifest's folders, as the walk meets them: each with its candidates and sub-folders, both
// sorted by name. Index 0 is the game folder.
struct WalkFolder {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::size_t>> files;    // name, candidate index
  std::vector<std::pair<std::string_view, std::size_t>> folders;  // name, WalkFolder index
};

template <class Pairs>
bool has_name(const Pairs& sorted, std::string_view name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const auto& p, std::string_view n) { return p.first < n; });
  return it != sorted.end() && it->first == name;
}

class Planner {
 public:
  Planner(Runtime& runtime, const Emitter& emit, const PlanRequest& req)
      : rt_(runtime), req_(req), m_(*req.manifest), job_(emit) {
    for (const auto& g : req_.settings.protect) protect_.add(g);
    for (const auto& g : m_.protect) protect_.add(g);
    for (const auto& g : m_.seed) seed_.add(g);
  }

  Result<UpdatePlan> run();

 private:
  bool cancelled() const { return req_.cancel && req_.cancel->load(); }
  // Keeps the check's first failure (from any of the walk's threads); answers false, for the step.
  bool failed(Error error) VELMOR_EXCLUDES(failure_mutex_) {
    Lock lock(failure_mutex_);
    if (!failure_) failure_ = std::move(error);
    return false;
  }
  std::optional<Error> take_failure() VELMOR_EXCLUDES(failure_mutex_) {
    Lock lock(failure_mutex_);
    return std::exchange(failure_, std::nullopt);
  }
  // The steps of a check; each answers false when the cancel flag rose or the step failed (failed()).
  bool find_candidates(std::vector<Candidate>& out, std::uint64_t& total);
  bool classify(const std::vector<Candidate>& candidates, const std::vector<std::optional<FileStamp>>& stamps,
                const Cache& cache, HashQueue& hashes, std::vector<Slot>& slots);
  bool collect(const std::vector<Candidate>& candidates, std::vector<Slot>& slots, HashQueue& hashes,
               Cache& cache, UpdatePlan& plan);
  void summarize(UpdatePlan& plan, const std::string& local_version) const;
  bool never_delete(std::string_view rel) const;
  bool never_delete_at(const fs::path& target) const;
  bool deletions(std::vector<std::string>& out);
  // Fills known_ and known_folders_ from the candidates and the existing seed files, once.
  // Safe from the walk's threads; the sets are only read once filled.
  void learn_known(const std::vector<Candidate>& candidates);
  void learn_known_now(const std::vector<Candidate>& candidates);
  // The one walk of the game folder: the stamps of the candidates and, with `list_unknown`, the
  // files that the manifest does not know. False when the cancel flag rose.
  bool walk(const std::vector<Candidate>& candidates, bool list_unknown,
            std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& unknown);
  // `may_split`: whether this folder's sub-folders may be shared out among threads.
  bool walk_folder(const fileio::Folder& here, std::size_t folder, const std::string& prefix, bool listing,
                   std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& unknown,
                   bool may_split);
  // Its steps: the stamps of the manifest's files here, the manifest's sub-folders, the listing.
  bool stamp_files(const fileio::Folder& here, const WalkFolder& f, std::vector<std::optional<FileStamp>>& stamps);
  bool walk_subfolders(const fileio::Folder& here, const WalkFolder& f, const std::string& prefix, bool listing,
                       std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& unknown,
                       bool may_split);
  bool walk_sub_range(const fileio::Folder& here, const WalkFolder& f, const std::string& prefix, bool listing,
                      std::size_t from, std::size_t to, bool split_further,
                      std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& found);
  bool list_unknown(const fileio::Folder& here, std::size_t folder, const std::string& prefix,
                    std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& unknown, bool may_split);
  std::size_t folder_of(std::string_view dir);
  // A path that the walk for unknown files leaves alone (it neither lists nor enters it).
  bool walk_skips(std::string_view rel) const {
    const util::GlobPath p(rel);
    return protect_.matches(p) || seed_.matches(p) || never_delete(rel);
  }

  Runtime& rt_;
  const PlanRequest& req_;
  const Manifest& m_;
  UpdateJob job_;
  util::GlobSet protect_, seed_;
  std::deque<std::string> normal_paths_;      // candidate paths that differ from their entry's text
  std::vector<std::string> known_seeds_;      // existing seed files: known, not checked
  const std::vector<Candidate>* candidates_ = nullptr;  // during the walk
  std::once_flag known_once_;
  std::unordered_set<std::string> known_;     // lower-cased normal forms (learn_known)
  std::unordered_set<std::string> known_folders_;  // the folders holding known paths, lower-cased
  std::vector<WalkFolder> folders_;
  std::unordered_map<std::string_view, std::size_t> folder_index_;
  std::optional<std::string> data_rel_, exe_rel_;
  std::vector<std::string> launched_;  // what a launch profile may start, relative to the game folder
  fs::path data_abs_;
  std::optional<fs::path> exe_abs_;
  Mutex failure_mutex_;
  std::optional<Error> failure_ VELMOR_GUARDED_BY(failure_mutex_);
};

bool Planner::never_delete(std::string_view rel) const {
  auto under = [&](const std::optional<std::string>& guard) {
    if (!guard) return false;
    if (guard->empty() || guard == ".") return true;  // the guarded folder is the game folder itself
    return rel == *guard || (rel.size() > guard->size() && rel.starts_with(*guard) && rel[guard->size()] == '/');
  };
  if (under(data_rel_) || under(exe_rel_)) return true;
  for (const auto& f : launched_)
    if (rel == f) return true;
  return false;
}

// The same guard for where `target` really is: a folder link on the way (one the player made
// inside the game folder, say) may lead into the data root. The last component is not resolved,
// since deleting a link removes the link only.
bool Planner::never_delete_at(const fs::path& target) const {
  const fs::path at = resolved(target.parent_path()) / target.filename();
  return fileio::path_is_inside(data_abs_, at) || (exe_abs_ && fileio::path_is_inside(*exe_abs_, at));
}

// The manifest's files that the check looks at, with the sum of their sizes: a path that leaves
// the game folder is never touched and not counted either, so that the progress totals can be
// reached; an existing seed file stays (it is known, not checked), a protected one is skipped.
// Every path left is known to the walk for unknown files.
bool Planner::find_candidates(std::vector<Candidate>& out, std::uint64_t& total) {
  out.reserve(m_.files.size());
  for (const auto& e : m_.files) {
    if (cancelled()) return false;
    auto path = normal_path(e.path);
    if (!path) continue;
    const util::GlobPath globbed(*path);
    if (seed_.matches(globbed)) {
      const fs::path seed = req_.game_dir / *path;
      auto there = fileio::exists_no_follow(seed);
      if (!there) return failed(unreadable(seed.string(), std::move(there.error())));
      if (*there) {
        known_seeds_.push_back(std::move(*path));
        continue;
      }
    } else if (protect_.matches(globbed)) {
      continue;
    }
    std::string_view view = e.path;
    if (*path != e.path) view = normal_paths_.emplace_back(std::move(*path));
    out.push_back({&e, view});
    total = util::add_saturating(total, e.size);
  }
  return true;
}

// The check's failure where the walk cannot look at `name` in `here`: a refused search of the folder
// (EACCES) is the folder's, any other refusal the file's.
Error unreadable_in(const fileio::Folder& here, const std::string& name, Error cause) {
  const std::string path = cause.code == EACCES ? here.path() : here.path() + "/" + name;
  return unreadable(path, std::move(cause));
}

// Built when the walk first meets a name that is not the manifest's in that very spelling: a tree
// that matches its manifest never needs them.
void Planner::learn_known(const std::vector<Candidate>& candidates) {
  std::call_once(known_once_, [&] { learn_known_now(candidates); });
}

void Planner::learn_known_now(const std::vector<Candidate>& candidates) {
  known_.reserve(candidates.size() + known_seeds_.size());
  for (const auto& c : candidates) known_.insert(text::lower_unicode(c.path));
  for (const auto& s : known_seeds_) known_.insert(text::lower_unicode(s));
  // A link in the place of a folder of known files (to another disk, say) leads to the manifest's
  // own files and is the player's: the walk enters no link, but it does not list that one either.
  // From the deepest folder up: once one is there, so are the ones above it.
  for (const auto& k : known_)
    for (auto at = k.rfind('/'); at != std::string::npos && at != 0; at = k.rfind('/', at - 1))
      if (!known_folders_.insert(k.substr(0, at)).second) break;
}

// Decides each candidate from its stamp, the file cache and the mode where that suffices, and
// queues a hash job for the others.
bool Planner::classify(const std::vector<Candidate>& candidates,
                       const std::vector<std::optional<FileStamp>>& stamps, const Cache& cache,
                       HashQueue& hashes, std::vector<Slot>& slots) {
  const bool overlay_changed = cache.overlay() != m_.overlay;
  slots.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (cancelled()) return false;
    const Candidate& c = candidates[i];
    const FileEntry& e = *c.entry;
    const std::optional<FileStamp>& stamp = stamps[i];
    const CacheEntry* hit = nullptr;
    if (stamp)
      if (const auto* ce = cache.find(c.path); ce && ce->size == stamp->size && ce->mtime == stamp->mtime)
        hit = ce;
    const bool ov = e.from_overlay && overlay_changed;
    auto decided = [&](Outcome::Kind kind, std::uint64_t bytes) {
      job_.bytes_done().fetch_add(bytes);
      job_.files_done().fetch_add(1);
      slots.push_back({kind, 0});
    };
    if (!stamp) {
      decided(Outcome::missing, e.size);
    } else if (hit && req_.mode != CheckMode::full && !ov && hit->sha256 == e.sha256 && stamp->size == e.size) {
      decided(Outcome::ok, stamp->size);
    } else if (req_.mode == CheckMode::quick && !ov && stamp->size == e.size) {
      decided(Outcome::ok, stamp->size);
    } else if (req_.mode == CheckMode::quick && stamp->size != e.size) {
      decided(Outcome::changed, e.size);
    } else {
      slots.push_back({std::nullopt, hashes.add(c, req_.settings.partial_files ? e.chunk : 0)});
      if (req_.on_hash_queued) req_.on_hash_queued();
    }
  }
  return true;
}

// Takes the outcomes in candidate order (waiting for the hash jobs): the cache learns what was
// verified and forgets what was not, the plan gets the missing and changed files.
bool Planner::collect(const std::vector<Candidate>& candidates, std::vector<Slot>& slots,
                      HashQueue& hashes, Cache& cache, UpdatePlan& plan) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Outcome o = slots[i].decided ? Outcome{*slots[i].decided, {}, {}, {}} : hashes.wait(slots[i].job);
    const Candidate& c = candidates[i];
    const FileEntry& e = *c.entry;
    if (o.kind == Outcome::cancelled) return false;
    if (o.kind == Outcome::failed) return failed(std::move(*o.error));
    switch (o.kind) {
      case Outcome::ok:
      case Outcome::cancelled:
      case Outcome::failed:
        break;
      case Outcome::verified:
        if (const auto& s = o.stamp)
          cache.insert(std::string(c.path), CacheEntry{s->size, s->mtime, std::move(o.hash->sha256), std::move(o.hash->chunks), e.chunk});
        break;
      case Outcome::missing:
        cache.remove(c.path);
        plan.entries.push_back(PlanEntry{planned(c), {}, whole_transfer(e)});
        break;
      case Outcome::changed:
        cache.remove(c.path);
        if (!e.optional) plan.entries.push_back(changed_entry(planned(c), o.hash, req_.settings.partial_files));
        break;
    }
  }
  return true;
}

// The page's summary of a plan whose entries and removals are settled, and the plan's own copies.
void Planner::summarize(UpdatePlan& plan, const std::string& local_version) const {
  PlanSummary& s = plan.summary;
  s.version = m_.version;
  s.local_version = local_version;
  s.files = plan.entries.size();
  for (const auto& p : plan.entries) s.bytes = util::add_saturating(s.bytes, p.transfer);
  s.bytes_human = util::format_bytes_human(s.bytes);
  s.remove = plan.remove.size();
  s.notes = m_.notes;
  s.required = m_.required;
  if (m_.launcher && m_.launcher->version != build::kVersion) s.launcher = m_.launcher;
  for (std::size_t i = 0; i < plan.entries.size() && i < 12; ++i) s.sample.push_back(plan.entries[i].file.path);
  plan.manifest = req_.manifest;
  plan.game_dir = req_.game_dir;
}

Result<UpdatePlan> Planner::run() {
  ClientPlaces client = client_places(req_.launch_exes);
  // There the manifest knows none of the client's files: a check would delete them all and fetch
  // the client again one folder down.
  if (auto instead = holds_client_directly(req_.game_dir, client))
    return fail(keyed(err::holds_client, text::utf8_lossy(req_.game_dir.native()), text::utf8_lossy(instead->native())));
  launched_ = std::move(client.files);
  // Deletions are planned only for a folder that held a game client before anything was fetched.
  auto game = is_game_dir(req_.game_dir);
  if (!game) return fail(unreadable(text::utf8_lossy(req_.game_dir.native()), std::move(game.error())));
  const bool holds_game = *game;
  const fs::path& data = req_.data_root.empty() ? req_.data_dir : req_.data_root;
  data_rel_ = relative_text(req_.game_dir, data);
  if (req_.exe) exe_rel_ = relative_text(req_.game_dir, *req_.exe);
  data_abs_ = resolved(data);
  if (req_.exe) exe_abs_ = resolved(*req_.exe);

  job_.set_phase(phase::scan);
  auto ticker = spawn_progress_reporter(rt_, job_);
  HashQueue hashes(rt_, req_.settings.hash_jobs, job_, req_.cancel, req_.manifest, req_.game_dir);
  // A failed check leaves at once: its hash jobs end on their own (see HashQueue). It is the
  // player's cancel only when no step failed.
  auto end_failed = [&]() -> Result<UpdatePlan> {
    hashes.halt();
    ticker.finish();
    auto failure = take_failure();
    job_.set_phase(!failure && cancelled() ? phase::cancelled : phase::error);
    if (failure) return fail(std::move(*failure));
    return fail(err::cancelled);
  };

  const fs::path cache_file = filecache_path(req_.data_root.empty() ? req_.data_dir : req_.data_root);
  Cache cache = Cache::load(cache_file);
  const std::string local_version = cache.version();

  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  if (!find_candidates(candidates, total)) return end_failed();
  job_.begin_phase(candidates.size(), total);

  std::vector<std::optional<FileStamp>> stamps;
  std::vector<std::string> unknown;
  if (!walk(candidates, holds_game && req_.settings.prune_unknown, stamps, unknown)) return end_failed();

  std::vector<Slot> slots;
  if (!classify(candidates, stamps, cache, hashes, slots)) return end_failed();
  stamps = {};
  UpdatePlan plan;
  if (!collect(candidates, slots, hashes, cache, plan)) return end_failed();

  if (plan.entries.empty()) cache.set_overlay(m_.overlay);
  if (holds_game) {
    if (!deletions(plan.remove)) return end_failed();
    plan.remove.insert(plan.remove.end(), std::make_move_iterator(unknown.begin()),
                       std::make_move_iterator(unknown.end()));
  }
  plan.summary.up_to_date = plan.entries.empty() && plan.remove.empty();
  if (plan.summary.up_to_date) cache.set_version(m_.version);
  // The version recorded here is what the next start shows: a check that cannot keep it fails.
  if (auto saved = cache.save(cache_file); !saved) {
    ticker.finish();
    job_.set_phase(phase::error);
    return fail(std::move(saved.error()));
  }
  summarize(plan, local_version);

  ticker.finish();
  job_.set_phase(phase::idle);
  return plan;
}

bool Planner::deletions(std::vector<std::string>& out) {
  for (const auto& d : m_.remove) {
    auto path = normal_path(d);
    // An existing seed file is the player's now, whatever else the manifest says about it.
    if (!path || walk_skips(*path)) continue;
    const fs::path target = req_.game_dir / *path;
    auto there = fileio::exists_no_follow(target);
    if (!there) return failed(unreadable(target.string(), std::move(there.error())));
    if (!*there || never_delete_at(target)) continue;
    out.push_back(std::move(*path));
  }
  return true;
}

std::size_t Planner::folder_of(std::string_view dir) {
  if (dir.empty()) return 0;
  if (auto it = folder_index_.find(dir); it != folder_index_.end()) return it->second;
  const auto slash = dir.rfind('/');
  const std::size_t parent = folder_of(slash == std::string_view::npos ? std::string_view{} : dir.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
  const std::size_t index = folders_.size();
  folders_.push_back(WalkFolder{name, {}, {}});
  folders_[parent].folders.emplace_back(name, index);
  folder_index_.emplace(dir, index);
  return index;
}

bool Planner::walk(const std::vector<Candidate>& candidates, bool list_unknown,
                   std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& unknown) {
  folders_.assign(1, WalkFolder{});
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string_view p = candidates[i].path;
    const auto slash = p.rfind('/');
    const std::size_t folder = folder_of(slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash));
    folders_[folder].files.emplace_back(slash == std::string_view::npos ? p : p.substr(slash + 1), i);
  }
  folder_index_ = {};
  for (auto& f : folders_) {
    std::sort(f.files.begin(), f.files.end());
    std::sort(f.folders.begin(), f.folders.end());
  }
  stamps.assign(candidates.size(), std::nullopt);
  auto root = fileio::Folder::open(req_.game_dir);
  if (!root) return failed(unreadable(req_.game_dir.string(), std::move(root.error())));
  if (!*root) return !cancelled();  // nothing there: every candidate is missing
  candidates_ = &candidates;
  const bool walked = walk_folder(**root, 0, "", list_unknown, stamps, unknown, /*may_split=*/true);
  candidates_ = nullptr;
  return walked;
}

// One folder of the walk. `folder` is the manifest's folder here (npos when it has none), `prefix`
// the folder's path in normal form, `listing` whether unknown files are looked for here: the
// manifest's files are found through the player's folder links, but the search for unknown files
// enters no link.
bool Planner::walk_folder(const fileio::Folder& here, std::size_t folder, const std::string& prefix,
                          bool listing, std::vector<std::optional<FileStamp>>& stamps,
                          std::vector<std::string>& unknown, bool may_split) {
  if (cancelled()) return false;
  if (folder != std::string_view::npos) {
    const WalkFolder& f = folders_[folder];
    if (!stamp_files(here, f, stamps) || !walk_subfolders(here, f, prefix, listing, stamps, unknown, may_split))
      return false;
  }
  return !listing || list_unknown(here, folder, prefix, stamps, unknown, may_split);
}

// `prefix`/`name`, the path in normal form of a name in the folder `prefix`.
std::string join_rel(const std::string& prefix, std::string_view name) {
  std::string rel;
  rel.reserve(prefix.size() + 1 + name.size());
  rel += prefix;
  if (!prefix.empty()) rel += '/';
  rel += name;
  return rel;
}

bool Planner::stamp_files(const fileio::Folder& here, const WalkFolder& f,
                          std::vector<std::optional<FileStamp>>& stamps) {
  std::string name;  // NUL-terminated copies of names for the lookups
  for (const auto& [file, index] : f.files) {
    name.assign(file);
    auto found = here.regular_file(name.c_str());
    if (!found) return failed(unreadable_in(here, name, std::move(found.error())));
    if (const auto& v = *found) {
      FileStamp st;
      st.size = v->size;
      if (v->modified_sec >= 0)
        st.mtime = std::uint64_t(v->modified_sec) * 1000 + std::uint64_t(v->modified_nsec) / 1000000;
      stamps[index] = st;
    }
  }
  return true;
}

// Many sub-folders are walked by several threads, each a run of them; the runs' unknown files are
// joined in order, as one thread would have found them. Only one level splits, so that no walker
// waits for another one's pool.
bool Planner::walk_subfolders(const fileio::Folder& here, const WalkFolder& f, const std::string& prefix,
                              bool listing, std::vector<std::optional<FileStamp>>& stamps,
                              std::vector<std::string>& unknown, bool may_split) {
  const std::size_t n = f.folders.size();
  const std::size_t parts =
      may_split && n >= kSplitFolders ? std::min<std::size_t>(std::max<std::uint64_t>(1, req_.settings.hash_jobs), n) : 1;
  auto run = [&](std::size_t p, bool split_further, std::vector<std::string>& found) {
    return walk_sub_range(here, f, prefix, listing, n * p / parts, n * (p + 1) / parts, split_further, stamps, found);
  };
  if (parts <= 1) return run(0, may_split, unknown);
  std::vector<std::vector<std::string>> found(parts);
  std::vector<std::future<bool>> runs;
  runs.reserve(parts - 1);
  for (std::size_t p = 1; p < parts; ++p) runs.push_back(rt_.spawn_blocking([&, p] { return run(p, false, found[p]); }));
  std::exception_ptr broke;
  bool ok = false;
  try {
    ok = run(0, false, found[0]);
  } catch (...) {
    broke = std::current_exception();
  }
  for (auto& r : runs) r.wait();  // they use this frame's locals
  for (auto& r : runs) {
    try {
      ok = r.get() && ok;
    } catch (...) {
      if (!broke) broke = std::current_exception();
    }
  }
  if (broke) std::rethrow_exception(broke);
  if (!ok) return false;
  for (auto& v : found) unknown.insert(unknown.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  return true;
}

// The sub-folders [from, to) of `f`, their unknown files into `found` in walk order.
bool Planner::walk_sub_range(const fileio::Folder& here, const WalkFolder& f, const std::string& prefix,
                             bool listing, std::size_t from, std::size_t to, bool split_further,
                             std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& found) {
  std::string sub_name;
  for (std::size_t k = from; k < to; ++k) {
    const auto& [sub, index] = f.folders[k];
    sub_name.assign(sub);
    const std::string rel = join_rel(prefix, sub);
    bool enter_listing = listing && !walk_skips(rel);
    Result<std::optional<fileio::Folder>> next;
    if (enter_listing) next = here.child(sub_name.c_str(), /*follow=*/false, /*listable=*/true);
    if (next && !*next) {
      // A link (followed for the manifest's files only), or a folder the search for unknown files
      // leaves alone.
      enter_listing = false;
      next = here.child(sub_name.c_str(), /*follow=*/true, /*listable=*/false);
    }
    if (!next) return failed(unreadable(here.path() + "/" + sub_name, std::move(next.error())));
    if (*next && !walk_folder(**next, index, rel, enter_listing, stamps, found, split_further)) return false;
  }
  return true;
}

// The files here that the manifest does not know, then the folders of none of its files.
bool Planner::list_unknown(const fileio::Folder& here, std::size_t folder, const std::string& prefix,
                           std::vector<std::optional<FileStamp>>& stamps, std::vector<std::string>& unknown,
                           bool may_split) {
  std::vector<std::string> plain_folders;  // folders of no manifest file, entered after the listing
  auto listed = here.list([&](const char* raw, fileio::Folder::Type type) {
    const std::string_view entry = raw;
    // A name that the manifest has here is known; the same name as a manifest folder was walked above.
    if (folder != std::string_view::npos) {
      const WalkFolder& f = folders_[folder];
      if (type == fileio::Folder::Type::folder ? has_name(f.folders, entry) : has_name(f.files, entry)) return;
    }
    auto rel = normal_path(join_rel(prefix, text::utf8_lossy(entry)));
    if (!rel || walk_skips(*rel)) return;
    if (type == fileio::Folder::Type::folder) {
      plain_folders.emplace_back(entry);
      return;
    }
    learn_known(*candidates_);
    const std::string key = text::lower_unicode(*rel);
    if (known_.contains(key) || (type == fileio::Folder::Type::link && known_folders_.contains(key))) return;
    unknown.push_back(std::move(*rel));
  });
  if (!listed) return failed(unreadable(here.path(), std::move(listed.error())));
  for (const auto& sub : plain_folders) {
    auto rel = normal_path(join_rel(prefix, text::utf8_lossy(sub)));
    if (!rel) continue;
    auto next = here.child(sub.c_str(), /*follow=*/false, /*listable=*/true);
    if (!next) return failed(unreadable(here.path() + "/" + sub, std::move(next.error())));
    if (*next && !walk_folder(**next, std::string_view::npos, *rel, true, stamps, unknown, may_split)) return false;
  }
  return true;
}

}  // namespace

Result<UpdatePlan> plan_update(Runtime& runtime, const Emitter& emit, const PlanRequest& request) {
  return Planner(runtime, emit, request).run();
}


}  // namespace velmor::patcher
