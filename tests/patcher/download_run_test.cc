// The update run's own behaviour (order of failures, cancel, apply, cache, "version.json"), with
// hand-made plans against the fault server.
#include "patcher/update_run.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/error_keys.h"
#include "core/file_seam.h"
#include "core/json.h"
#include "core/posix.h"
#include "core/runtime.h"
#include "patcher/download.h"
#include "patcher/download_fixture.h"
#include "patcher/filecache.h"
#include "patcher/hashing.h"
#include "support/programs.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;
using namespace velmor::test;

// The suite shares one fault server and the folder it serves, while each test gets its own client,
// game folder, cancel flag and event list. entry(i) describes one served file and setup() ties a
// run to these members, so a test builds a plan, calls run_update and then looks at the events and
// files left behind.
class UpdateRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    www_ = new TempDir();
    // Size and seed both come from the index, so entry(i) can make the same bytes again without
    // reading the file: f3.bin is 20003 bytes from seed 3.
    for (int i = 0; i < 12; ++i)
      test::write_file(www_->path() / ("f" + std::to_string(i) + ".bin"), random_bytes(20000 + i, i));
    server_ = new FaultServer(www_->path());
  }
  static void TearDownTestSuite() {
    // The server goes first, as it serves from the folder that www_ owns.
    delete server_;
    delete www_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    server_->reset();
    http::ClientBuilder b;
    // setup() passes on the same flag, so raising it reaches both the requests in flight and the
    // run itself.
    b.cancel = cancel_;
    b.stall_timeout = std::chrono::seconds(10);
    // Equal to the default concurrency of setup(). ManyFilesShareFewConnections needs both
    // connections to be kept for the next file.
    b.max_idle_per_host = 2;
    client_ = *b.build();
  }

  // Faults travel in the base address, as in "/_f/slow=40000", so one plan can mix healthy and
  // faulty entries from the same server. The target has a folder that the URL lacks: "dir/f3.bin"
  // is fetched from "f3.bin".
  PlanEntry entry(int i, const std::string& faults = "") const {
    PlanEntry p;
    p.file.path = "dir/f" + std::to_string(i) + ".bin";
    p.file.url = "f" + std::to_string(i) + ".bin";
    std::string content = random_bytes(20000 + i, i);
    p.file.size = content.size();
    p.file.sha256 = sha256_hex(content);
    p.file.resolved_base = server_->url(faults.empty() ? "" : "/_f/" + faults);
    p.transfer = p.file.size;
    return p;
  }

  UpdateRunSetup setup(std::uint64_t concurrency = 2) {
    UpdateRunSetup s;
    s.client = client_;
    s.cancel = cancel_;
    // The lock is still held when on_event_ runs, so a hook must not call last_phase() or take
    // events_mutex_ itself, or it would deadlock. The event is stored first and the hook sees the
    // stored copy.
    s.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(nlohmann::json::parse(payload));
      EXPECT_EQ(name, "update:progress");
      if (on_event_) on_event_(events_.back());
    };
    s.concurrency = concurrency;
    // The game, the cache and the version record lie in three separate folders, so a test can
    // block one of them and leave the others usable.
    s.game_dir = game_.path() / "game";
    s.cache_file = game_.path() / "data" / "cache" / "filecache.json";
    s.version_file = game_.path() / "data" / "data" / "version.json";
    return s;
  }

  // Taking the events lock lets another thread poll this during a run. It gives "" until the first
  // event has arrived.
  std::string last_phase() {
    std::lock_guard lock(events_mutex_);
    return events_.empty() ? "" : events_.back()["phase"].get<std::string>();
  }

  static TempDir* www_;
  static FaultServer* server_;
  TempDir game_;
  Runtime runtime_{2, 8};
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<http::Client> client_;
  std::mutex events_mutex_;
  std::vector<nlohmann::json> events_;
  std::function<void(const nlohmann::json&)> on_event_;
};
TempDir* UpdateRunTest::www_ = nullptr;
FaultServer* UpdateRunTest::server_ = nullptr;

// A file cache that cannot be saved: the run's one save, which records the version, fails the run
// with its cause.
TEST_F(UpdateRunTest, AFileCacheThatCannotBeSavedFailsTheRunAndSaysWhy) {
  UpdatePlan plan;
  plan.entries.push_back(entry(0));
  auto manifest = std::make_shared<Manifest>();
  manifest->version = "2.0";
  plan.manifest = manifest;
  auto s = setup();
  // A plain file now stands at data/cache, so no folder can be made there for filecache.json.
  // Downloads go to the game folder and are not affected.
  test::write_file(s.cache_file.parent_path(), "a file where the cache's folder should be");
  auto r = run_update(runtime_, plan, s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(last_phase(), "error");
  EXPECT_TRUE(fs::exists(s.game_dir / "dir" / "f0.bin"));  // the file itself was fetched
  // version.json belongs in data/data, which nothing blocks here, so its absence shows that a
  // failed save stops the run before that record is written.
  EXPECT_FALSE(fs::exists(s.version_file));
}

TEST_F(UpdateRunTest, FetchesDeletesAndRecordsTheNewState) {
  UpdatePlan plan;
  for (int i = 0; i < 10; ++i) plan.entries.push_back(entry(i));
  plan.entries.push_back(entry(3));  // a second entry for the same target
  auto manifest = std::make_shared<Manifest>();
  manifest->version = "2.0";
  manifest->generated = "today";
  manifest->overlay = "event";
  // version.json has to report this count of manifest files, 25, and not the ten files that were
  // fetched.
  manifest->files.resize(25);
  manifest->dirs = {"logs/new", "../outside"};
  plan.manifest = manifest;
  // One path of each kind: a file that exists, one already gone, a folder with something in it,
  // and a path outside the game folder. Just the first is deleted, and the other three must not
  // fail the run.
  plan.remove = {"old.txt", "gone.txt", "keep/", "../escape.txt"};
  const fs::path game = game_.path() / "game";
  test::write_file(game / "old.txt", "x");
  test::write_file(game / "keep" / "inner.txt", "x");
  test::write_file(game_.path() / "escape.txt", "x");

  auto s = setup();
  {
    // The record for dir/f1.bin is out of date and must be replaced by the fetch. other.bin is not
    // in the plan and must keep its record, so the run has to add to the saved cache and not start
    // from an empty one.
    Cache stale;
    stale.insert("dir/f1.bin", CacheEntry{1, 1, "00", {}, 0});
    stale.insert("other.bin", CacheEntry{2, 2, "11", {}, 0});
    ASSERT_TRUE(stale.save(s.cache_file));
  }
  auto r = run_update(runtime_, plan, s);
  ASSERT_TRUE(r) << error_chain(r.error());
  // Eleven entries name ten targets, and the duplicate counts once: 10 * 20000 + (0 + 1 + ... + 9)
  // = 200045 bytes. The elapsed time varies, so only the text before it is compared, as a prefix.
  EXPECT_EQ(velmor::json::dump_compact(velmor::json::to_ordered_json(*r)).rfind(
                R"({"updated":10,"deleted":1,"bytes":200045,"version":"2.0","elapsedMs":)", 0),
            0u);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(test::read_file(game / ("dir/f" + std::to_string(i) + ".bin")) == random_bytes(20000 + i, i));
  EXPECT_FALSE(fs::exists(game / "old.txt"));
  EXPECT_TRUE(fs::exists(game / "keep" / "inner.txt"));  // deletions never recurse
  EXPECT_TRUE(fs::exists(game_.path() / "escape.txt"));
  EXPECT_TRUE(fs::is_directory(game / "logs" / "new"));

  Cache cache = Cache::load(s.cache_file);
  EXPECT_EQ(cache.version(), "2.0");
  EXPECT_EQ(cache.overlay(), "event");
  ASSERT_NE(cache.find("dir/f1.bin"), nullptr);
  EXPECT_EQ(cache.find("dir/f1.bin")->sha256, entry(1).file.sha256);
  EXPECT_NE(cache.find("other.bin"), nullptr);

  std::string version = test::read_file(s.version_file);
  // The first 17 characters end just before the time stamp, which differs on each run. The check
  // below picks up again at the comma after it.
  EXPECT_EQ(version.substr(0, 17), "{\n  \"appliedAt\": ");
  EXPECT_NE(version.find(",\n  \"files\": 25,\n  \"generated\": \"today\",\n  \"updated\": 10,\n"
                         "  \"version\": \"2.0\"\n}"),
            std::string::npos)
      << version;
  EXPECT_NE(version.back(), '\n');
  EXPECT_EQ(last_phase(), "done");
}

// f2 fails on its digest after its whole body has arrived, and f3 on a bare 404. Whichever fails
// first in time, f2 has to be reported, because it stands earlier in the plan.
TEST_F(UpdateRunTest, TheEarliestFailureInPlanOrderIsTheAnswer) {
  UpdatePlan plan;
  plan.entries = {entry(0), entry(1, "slow=200000"), entry(2), entry(3, "status=404"), entry(4, "slow=100000")};
  plan.entries[2].file.sha256 = std::string(64, '0');
  plan.remove = {"old.txt"};
  test::write_file(game_.path() / "game" / "old.txt", "x");
  auto s = setup(3);
  auto r = run_update(runtime_, plan, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "err.file|dir/f2.bin");
  EXPECT_EQ(r.error().cause->message, "err.checksum");
  EXPECT_EQ(last_phase(), "error");
  // The cache is saved even though the run failed, so the files that did arrive stay on record.
  Cache cache = Cache::load(s.cache_file);
  EXPECT_NE(cache.find("dir/f0.bin"), nullptr);
  EXPECT_NE(cache.find("dir/f1.bin"), nullptr);  // finished on its own before the join reached f2
  // Deletions and the version record wait for the downloads to succeed, so a failed run takes
  // nothing away from the old installation.
  EXPECT_TRUE(fs::exists(game_.path() / "game" / "old.txt"));
  EXPECT_FALSE(fs::exists(s.version_file));
}

TEST_F(UpdateRunTest, CancelDuringDownloadsAndDuringApply) {
  struct Case {
    const char* name;
    std::string cancel_in;
    bool ok;
    std::string final_phase;
  } cases[] = {
      {"cancel while downloading", "download", false, "cancelled"},
      {"cancel while applying", "apply", true, "done"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture. A flag left raised would cancel the next run at once, and old
    // events would give last_phase() a stale answer.
    cancel_->store(false);
    events_.clear();
    fs::remove_all(game_.path() / "game");
    test::write_file(game_.path() / "game" / "old.txt", "x");
    UpdatePlan plan;
    plan.entries = {entry(0, "slow=40000"), entry(1, "slow=40000"), entry(2)};
    plan.remove = {"old.txt"};
    std::thread nudge;
    if (c.cancel_in == "apply") {
      // The flag is raised from inside the run, at an apply event, so no timing is involved. This
      // runs under events_mutex_ and therefore touches nothing but the flag.
      on_event_ = [&](const nlohmann::json& e) {
        if (e["phase"] == "apply") cancel_->store(true);
      };
    } else {
      // At 40000 bytes a second a 20000-byte file takes about half a second, so a flag raised 100
      // ms after the download phase is seen finds f0 and f1 still arriving.
      nudge = std::thread([&] {
        while (last_phase() != "download") std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel_->store(true);
      });
    }
    auto r = run_update(runtime_, plan, setup(2));
    // A std::thread destroyed while joinable ends the program, and the next case must not start
    // while this thread could still raise the flag.
    if (nudge.joinable()) nudge.join();
    on_event_ = nullptr;
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "err.cancelled") << c.name;
    }
    EXPECT_EQ(last_phase(), c.final_phase) << c.name;
    EXPECT_EQ(fs::exists(game_.path() / "game" / "old.txt"), !c.ok) << c.name;
  }
}

// A refusal of the system at each file step of a run (a manifest folder, the download's file, its
// write, a deletion, the cache's save, the version record) fails the run with a keyed error naming
// the path, and the error stream the call too; the manifest's version is recorded nowhere.
TEST_F(UpdateRunTest, ARefusalAtEachFileStepFailsTheRunNamingCallAndPath) {
  auto s = setup();
  const fs::path game = s.game_dir, old = game / "old.txt", folder = game / "logs" / "new";
  // Bytes are written to this partial file and not to the target, so a refused open or write shows
  // this path in the error chain, while the message names the entry.
  const fs::path partial = download_file_path(game / "dir" / "f0.bin");
  struct Case {
    const char* call;
    fs::path at;  // the path the call names, and its end for the rule
    int error;
    std::string message;
    bool matched = false;  // the folder matches the manifest: the file cache may say so
  } cases[] = {
      {"mkdir", folder, EROFS, keyed(err::write, folder.string())},
      {"open", partial, ENOSPC, "err.file|dir/f0.bin"},
      {"write", partial, ENOSPC, "err.file|dir/f0.bin"},
      {"unlink", old, EACCES, keyed(err::remove, old.string(), posix::error_text(EACCES))},
      {"open", s.version_file, EIO, posix::error_text(EIO), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.at.string());
    cancel_->store(false);  // the failure of the case before raised it, to stop the other downloads
    // Everything under the folder goes, including the cache and version.json, so the checks below
    // see only what this case's run left.
    fs::remove_all(game_.path());
    fs::create_directories(game_.path());
    test::write_file(old, "x");
    UpdatePlan plan;
    plan.entries = {entry(0)};
    auto manifest = std::make_shared<Manifest>();
    manifest->version = "2.0";
    manifest->dirs = {"logs/new"};
    plan.manifest = manifest;
    plan.remove = {"old.txt"};
    Result<UpdateResult> r;
    {
      // The refusal lives only for the run. It is gone before the checks below, which open files
      // themselves.
      file_seam::Refusal refusal(c.call, c.at.string(), c.error);
      r = run_update(runtime_, plan, s);
      // Proves that the run reached the refused call. Without this a case could pass on a failure
      // from some other step.
      EXPECT_GE(refusal.refused(), 1);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    const std::string chain = error_chain(r.error());
    // The closing bracket is left out of the search, so the match also holds for a call whose text
    // goes on after the path.
    EXPECT_NE(chain.find(std::string(c.call) + "(" + c.at.string()), std::string::npos) << chain;
    EXPECT_NE(chain.find(posix::error_text(c.error)), std::string::npos) << chain;
    EXPECT_EQ(last_phase(), "error");
    if (!c.matched) {
      EXPECT_NE(Cache::load(s.cache_file).version(), "2.0");
    }
    EXPECT_FALSE(fs::exists(s.version_file));
  }
}

// As a user the permission checks apply to: an obsolete file that the system will not remove (its
// folder at mode 0555) fails the run naming that file; the file stays and no version is recorded.
TEST_F(UpdateRunTest, AnObsoleteFileTheSystemWillNotRemoveFailsTheRunNamingIt) {
  // The superuser is not bound by a folder's mode, so the refusal below needs an ordinary user.
  // When the helper returns a value, it must be 0, and the rest of the body is skipped here.
  if (auto other = test::rerun_as_other_user(game_.path() / "other.log")) {
    EXPECT_EQ(*other, 0) << test::read_file(game_.path() / "other.log");
    return;
  }
  auto s = setup();
  const fs::path kept = s.game_dir / "locked" / "old.txt";
  test::write_file(kept, "x");
  // Removing a file needs write permission on its folder, not on the file. Mode 0555 still lets
  // the run find old.txt but not unlink it.
  fs::permissions(kept.parent_path(), fs::perms(0555));
  UpdatePlan plan;
  auto manifest = std::make_shared<Manifest>();
  manifest->version = "2.0";
  plan.manifest = manifest;
  plan.remove = {"locked/old.txt"};
  auto r = run_update(runtime_, plan, s);
  // Restored before the first ASSERT, which may leave the test early; otherwise the temporary
  // folder could not be emptied.
  fs::permissions(kept.parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, keyed(err::remove, kept.string(), posix::error_text(EACCES)));
  EXPECT_NE(error_chain(r.error()).find("unlink(" + kept.string() + ")"), std::string::npos);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(s.version_file));
  EXPECT_NE(Cache::load(s.cache_file).version(), "2.0");
}

TEST_F(UpdateRunTest, ManyFilesShareFewConnections) {
  UpdatePlan plan;
  // Each of the twelve files is fetched to three different targets, so no entry is a duplicate and
  // all 36 count as updated.
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 12; ++i) {
      PlanEntry e = entry(i);
      e.file.path = "copy" + std::to_string(r) + "/f" + std::to_string(i) + ".bin";
      plan.entries.push_back(e);
    }
  }
  auto r = run_update(runtime_, plan, setup(2));
  ASSERT_TRUE(r) << error_chain(r.error());
  EXPECT_EQ(r->updated, 36u);
  // Two permits, two pooled connections, plus the one that reset the counters.
  EXPECT_LE(server_->stats()["connections"].get<int>(), 3);
}

TEST(BytesToFetch, PartialFilesCountAsPresentAndTotalsSaturate) {
  TempDir dir;
  const fs::path game = dir.path() / "game";
  test::write_file(game / "a.pck.qvdl", std::string(300, 'a'));
  test::write_file(game / "long.pck.qvdl", std::string(900, 'l'));
  test::write_file(game / "elsewhere", std::string(400, 'e'));
  // The link leads to 400 bytes. If it were followed, the case would give 600 and not 1000.
  fs::create_symlink(game / "elsewhere", game / "link.pck.qvdl");
  test::write_file(game / "ranged.pck.qvdl", std::string(100, 'r'));
  auto entry = [](const char* path, std::uint64_t transfer, std::vector<ByteRange> ranges = {}) {
    PlanEntry e;
    e.file.path = path;
    e.file.size = transfer;
    e.ranges = std::move(ranges);
    e.transfer = transfer;
    return e;
  };
  // What a partial file holds is taken off the transfer, but never below zero: 1000 - 300 = 700,
  // while 900 bytes held of 800 give 0. The repair's range {0, 499} includes both ends, so it
  // needs 500 bytes, and the 100 bytes in its partial file do not count. UINT64_MAX + 1 would wrap
  // to 0 and so stays at the maximum.
  struct Case {
    const char* name;
    std::vector<PlanEntry> entries;
    std::uint64_t needed;
  } cases[] = {
      {"no partial file", {entry("b.pck", 1000)}, 1000},
      {"a partial file holds the first bytes", {entry("a.pck", 1000)}, 700},
      {"a partial as long as the file or longer", {entry("long.pck", 800)}, 0},
      {"a link in a partial file's place holds nothing", {entry("link.pck", 1000)}, 1000},
      {"a repair writes in place", {entry("ranged.pck", 500, {{0, 499}})}, 500},
      {"the sum saturates", {entry("b.pck", UINT64_MAX), entry("c.pck", 1)}, UINT64_MAX},
  };
  for (const auto& c : cases) {
    UpdatePlan plan;
    plan.entries = c.entries;
    EXPECT_EQ(bytes_to_fetch(plan, game), c.needed) << c.name;
  }
}

}  // namespace
}  // namespace velmor::patcher
