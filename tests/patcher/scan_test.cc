// The scan and plan of the update check on a real folder, without a server.
#include "patcher/scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>

#include "core/error_keys.h"
#include "core/file_seam.h"
#include "core/paths.h"
#include "core/posix.h"
#include "core/json.h"
#include "core/runtime.h"
#include "patcher/filecache.h"
#include "patcher/hashing.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/programs.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;

std::string bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class CheckScan : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path game = tmp.path() / "game";
  fs::path data = game / "launcher";
  Runtime rt{2, 4};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex m;
  std::vector<nlohmann::json> events;
  std::function<void()> on_hash_queued;
  std::vector<std::string> launch_exes;

  void SetUp() override { put(game / "element" / "elementclient.exe", "client"); }

  // A manifest entry describing `content` (what the server has).
  static FileEntry entry(const std::string& path, const std::string& content, std::uint64_t chunk = 0) {
    FileEntry e;
    e.path = path;
    e.size = content.size();
    e.sha256 = sha256_hex(content);
    e.chunk = chunk;
    for (std::size_t at = 0; chunk && at < content.size(); at += chunk)
      e.chunks.push_back(sha256_hex(std::string_view(content).substr(at, chunk)));
    return e;
  }

  Manifest manifest(std::vector<FileEntry> files) {
    Manifest m;
    m.version = "2.0";
    FileEntry client = entry("element/elementclient.exe", "client");
    files.insert(files.begin(), client);
    m.files = std::move(files);
    normalize_manifest(m.files, "http://h/files", false);
    return m;
  }

  Result<UpdatePlan> plan(const Manifest& man, CheckMode mode, CheckSettings settings = {}) {
    return plan(std::make_shared<const Manifest>(man), mode, std::move(settings));
  }
  Result<UpdatePlan> plan(std::shared_ptr<const Manifest> man, CheckMode mode, CheckSettings settings = {}) {
    PlanRequest req;
    req.manifest = std::move(man);
    req.mode = mode;
    req.settings = std::move(settings);
    req.game_dir = game;
    req.data_dir = data;
    req.cancel = cancel;
    req.on_hash_queued = on_hash_queued;
    req.launch_exes = launch_exes;
    Emitter emit = [this](std::string_view name, std::string payload) {
      std::lock_guard l(m);
      events.push_back({{"event", name}, {"payload", nlohmann::json::parse(payload)}});
    };
    return plan_update(rt, emit, req);
  }

  static std::vector<std::string> paths(const UpdatePlan& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.file.path);
    return out;
  }
};

TEST_F(CheckScan, ModesCacheAndOptionalFiles) {
  const std::string a = bytes(5000, 1), b = bytes(7000, 2), c = bytes(100, 3);
  put(game / "a.bin", a);
  put(game / "b.bin", bytes(7000, 9));  // right size, wrong content
  put(game / "opt.cfg", "local edits");
  auto man = manifest({entry("a.bin", a), entry("b.bin", b), entry("c.bin", c), entry("opt.cfg", "server"),
                       entry("opt2.cfg", "server")});
  man.files[4].optional = man.files[5].optional = true;

  // quick: sizes decide; b.bin looks fine, c.bin and the missing optional file are fetched.
  auto p = plan(man, CheckMode::quick);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"c.bin", "opt2.cfg"}));
  EXPECT_FALSE(Cache::load(filecache_path(data)).find("a.bin"));  // nothing hashed, nothing cached

  // normal: everything existing is hashed; b.bin differs; the changed optional file stays as it is.
  p = plan(man, CheckMode::normal);
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"b.bin", "c.bin", "opt2.cfg"}));
  Cache cache = Cache::load(filecache_path(data));
  ASSERT_TRUE(cache.find("a.bin"));
  EXPECT_EQ(cache.find("a.bin")->sha256, sha256_hex(a));
  EXPECT_FALSE(cache.find("b.bin"));
  EXPECT_FALSE(cache.find("opt.cfg"));

  // A cache entry whose digest matches the manifest is trusted in normal mode, not in full mode.
  put(game / "b.bin", b);
  auto s = file_stamp(game / "b.bin");
  cache.insert("b.bin", CacheEntry{s->size, s->mtime, sha256_hex(b), {}, 0});
  ASSERT_TRUE(cache.save(filecache_path(data)));
  put(game / "b.bin", bytes(7000, 9));
  ::utimensat(AT_FDCWD, (game / "b.bin").c_str(), nullptr, 0);
  struct timespec ts[2] = {{time_t(s->mtime / 1000), long(s->mtime % 1000) * 1000000},
                           {time_t(s->mtime / 1000), long(s->mtime % 1000) * 1000000}};
  ::utimensat(AT_FDCWD, (game / "b.bin").c_str(), ts, 0);
  p = plan(man, CheckMode::normal);
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"c.bin", "opt2.cfg"}));
  p = plan(man, CheckMode::full);
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), (std::vector<std::string>{"b.bin", "c.bin", "opt2.cfg"}));
}

TEST_F(CheckScan, QuickModeRehashesOverlayFilesAfterAnOverlayChange) {
  put(game / "base.bin", "base");
  put(game / "icon.dds", "icon");
  auto man = manifest({entry("base.bin", "base"), entry("icon.dds", "icon")});
  man.files[2].from_overlay = true;
  man.overlay = "guild.json:2";
  auto p = plan(man, CheckMode::quick);
  ASSERT_TRUE(p);
  Cache cache = Cache::load(filecache_path(data));
  EXPECT_TRUE(cache.find("icon.dds"));   // hashed, since the overlay labels changed
  EXPECT_FALSE(cache.find("base.bin"));  // sizes alone decided
  EXPECT_EQ(cache.overlay(), "guild.json:2");
}

TEST_F(CheckScan, SeedFilesAreFetchedOnlyWhenMissing) {
  put(game / "user.ini", "mine");
  auto man = manifest({entry("user.ini", "server default"), entry("new.ini", "server default")});
  man.seed = {"*.ini"};
  man.protect = {"*.ini"};  // seeds ignore protection
  auto p = plan(man, CheckMode::full);
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), std::vector<std::string>{"new.ini"});
  EXPECT_TRUE(p->remove.empty());  // the existing seed file is not unknown either
}

TEST_F(CheckScan, ChunkRepairRanges) {
  constexpr std::uint64_t MiB = 1 << 20;
  const std::string server = bytes(8 * MiB, 4);
  auto damaged = [&](std::initializer_list<int> chunks, std::size_t size) {
    std::string local = server.substr(0, size);
    for (int i : chunks) local[std::size_t(i) * MiB + 7] ^= 0x55;
    return local;
  };
  struct Case {
    std::string local;
    std::string server;
    bool partial;
    std::vector<ByteRange> ranges;
    std::uint64_t transfer;
  } cases[] = {
      {damaged({1, 5}, 8 * MiB), server, true, {{1 * MiB, 2 * MiB - 1}, {5 * MiB, 6 * MiB - 1}}, 2 * MiB},
      {damaged({2, 3}, 8 * MiB), server, true, {{2 * MiB, 4 * MiB - 1}}, 2 * MiB},
      {damaged({7}, 8 * MiB - 1), server.substr(0, 8 * MiB - 1), true, {}, 8 * MiB - 1},  // below 8 MiB
      {damaged({0, 1, 2, 3, 4}, 8 * MiB), server, true, {}, 8 * MiB},                     // over 60 %
      {damaged({1}, 8 * MiB), server, false, {}, 8 * MiB},                                // partial off
      {damaged({7}, 8 * MiB).substr(0, 7 * MiB + 10), server, true, {{7 * MiB, 8 * MiB - 1}}, MiB},
  };
  for (const auto& c : cases) {
    put(game / "big.pck", c.local);
    CheckSettings settings;
    settings.partial_files = c.partial;
    auto p = plan(manifest({entry("big.pck", c.server, MiB)}), CheckMode::full, settings);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->entries.size(), 1u);
    EXPECT_EQ(p->entries[0].ranges, c.ranges);
    EXPECT_EQ(p->entries[0].transfer, c.transfer);
    EXPECT_EQ(p->summary.bytes, c.transfer);
  }
}

TEST_F(CheckScan, TransferSizeOfGzipEntries) {
  auto e1 = entry("x.bin", "plain data"), e2 = e1;
  e1.path = "gz1.bin", e1.enc = "GZIP", e1.enc_size = 4;
  e2.path = "gz2.bin", e2.enc = "gzip", e2.enc_size = 0;
  auto p = plan(manifest({e1, e2}), CheckMode::quick);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->entries[0].transfer, 4u);
  EXPECT_EQ(p->entries[1].transfer, 10u);
}

TEST_F(CheckScan, DeletionsAndTheirGuards) {
  put(game / "stale.txt", "x");
  put(game / "Keep.BIN", "k");           // listed in another case
  put(game / "notes.bak", "user file");  // protected
  put(game / "old" / "gone.dat", "g");   // in delete, also unknown
  put(game / "seeded.ini", "player's");  // seed, exists
  put(game / "player.ini", "player's");  // no manifest entry, but a seed file all the same
  put(game / "element" / "data" / "x.pck", "x");  // a manifest file, listed as "./element/data/x.pck"
  put(game / "element" / "userdata" / "systemsettings.ini", "player's settings");  // protected
  put(data / "data" / "config.json", "{}");
  put(tmp.path() / "outside" / "o.txt", "o");
  fs::create_directory_symlink(tmp.path() / "outside", game / "link");
  fs::create_directory_symlink(data, game / "into-launcher");  // also treated as a file by the walk
  // A folder of the manifest's files that the player moved to another disk and linked back.
  put(tmp.path() / "other-disk" / "x.dds", "d");
  fs::create_directory_symlink(tmp.path() / "other-disk", game / "element" / "linked");
  auto man = manifest({entry("keep.bin", "k"), entry("seeded.ini", "server default"),
                       entry("./element/data/x.pck", "x"),
                       entry("element//userdata/systemsettings.ini", "server settings"),
                       entry("element/linked/x.dds", "d")});
  man.seed = {"*.ini"};
  man.protect = {"**/*.bak", "element/userdata/systemsettings.ini"};
  // Every spelling of a guarded path is refused like the plain one.
  man.remove = {"old\\gone.dat", "missing.txt", "../outside/o.txt", "notes.bak", "./notes.bak",
                "launcher/data/config.json", "./launcher/data/config.json", "launcher//data/config.json",
                ".\\launcher\\data\\config.json", "into-launcher/data/config.json",
                "./element/userdata/systemsettings.ini", "element//userdata/systemsettings.ini",
                "seeded.ini", "./player.ini", ".", "./"};

  auto p = plan(man, CheckMode::quick);
  ASSERT_TRUE(p) << p.error().message;
  // The protected settings file is not fetched over the player's in any spelling; keep.bin differs
  // from the local Keep.BIN in case only, which the file system does not fold.
  EXPECT_EQ(paths(*p), std::vector<std::string>{"keep.bin"});
  std::vector<std::string> remove = p->remove;
  std::sort(remove.begin() + 1, remove.end());
  EXPECT_EQ(remove,
            (std::vector<std::string>{"old/gone.dat", "into-launcher", "link", "old/gone.dat", "stale.txt"}));
  EXPECT_EQ(p->summary.remove, 5u);
  EXPECT_FALSE(p->summary.up_to_date);
  EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "o.txt"));

  CheckSettings keep;
  keep.prune_unknown = false;
  p = plan(man, CheckMode::quick, keep);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->remove, std::vector<std::string>{"old/gone.dat"});

  // A folder without a game client gets no deletions at all.
  fs::remove_all(game / "element");
  man.files.erase(man.files.begin());
  p = plan(man, CheckMode::quick);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->remove.empty());
}

// What a launch profile may start is never planned for deletion, neither as an unknown file nor from
// the manifest's list.
TEST_F(CheckScan, NoFileALaunchProfileStartsIsDeleted) {
  launch_exes = {"element/elementclient.exe", "element\\elementclient64.exe", "bin/game.exe"};
  for (const char* f : {"element/elementclient64.exe", "elementclient.exe", "bin/game.exe", "game.exe",
                        "element/game.exe", "element/stray.txt", "bin/stray.txt"})
    put(game / f, "x");
  auto man = manifest({});
  man.remove = {"element/elementclient64.exe", "bin/game.exe", "bin/stray.txt"};
  auto p = plan(man, CheckMode::quick);
  ASSERT_TRUE(p) << p.error().message;
  std::vector<std::string> remove = p->remove;
  std::sort(remove.begin(), remove.end());
  EXPECT_EQ(remove, (std::vector<std::string>{"bin/stray.txt", "bin/stray.txt", "element/stray.txt"}));
}

// A folder that holds the client's files directly knows none of them as the manifest's: the check
// refuses there, naming the folder to choose, and touches nothing.
TEST_F(CheckScan, RefusesAFolderThatHoldsTheClientDirectly) {
  put(tmp.path() / "renamed" / "elementclient.exe", "client");
  put(tmp.path() / "renamed" / "data" / "a.pck", "a");
  put(game / "element" / "data" / "a.pck", "a");
  const struct {
    const char* name;
    fs::path dir, instead;
  } cases[] = {
      {"the client's own folder", game / "element", game},
      {"the client under another name", tmp.path() / "renamed", tmp.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path chosen = game;
    game = c.dir;
    auto p = plan(manifest({entry("element/data/a.pck", "a")}), CheckMode::normal);
    game = chosen;
    ASSERT_FALSE(p);
    EXPECT_TRUE(is(p.error().message, err::holds_client)) << p.error().message;
    EXPECT_EQ(p.error().message, keyed(err::holds_client, c.dir.string(), c.instead.string()));
    EXPECT_FALSE(fs::exists(filecache_path(data)));
  }
  EXPECT_TRUE(fs::is_regular_file(game / "element" / "elementclient.exe"));
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "renamed" / "data" / "a.pck"));
}

// The one walk of the game folder decides every manifest file and finds the unknown ones in the same
// pass; each row is one path of one tree.
// A folder of many sub-folders is walked by several threads: the plan is one thread's, with the
// unknown files in walk order, and a name known in another letter case stays wherever it is met.
TEST_F(CheckScan, AWalkSharedOutAmongThreadsFindsWhatOneThreadWould) {
  const std::string content = bytes(100, 11);
  std::vector<FileEntry> files;
  std::vector<std::string> missing, unknown;
  for (int i = 0; i < 40; ++i) {
    const std::string dir = std::string("d/") + char('a' + i / 10) + char('0' + i % 10);
    files.push_back(entry(dir + "/f.bin", content));
    if (i % 7 == 3) missing.push_back(dir + "/f.bin");
    else put(game / dir / "f.bin", content);
    if (i % 5 == 1) {
      put(game / dir / "extra.txt", "x");
      unknown.push_back(dir + "/extra.txt");
    }
    if (i % 6 == 4) put(game / dir / "F.BIN", content);  // the manifest's file in another case
  }
  auto p = plan(manifest(std::move(files)), CheckMode::normal, CheckSettings{.hash_jobs = 4});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(paths(*p), missing);
  EXPECT_EQ(p->remove, unknown);
}

TEST_F(CheckScan, OneWalkClassifiesAndFindsUnknownFiles) {
  const std::string same = bytes(3000, 5), other = bytes(3000, 6);
  put(game / "m" / "same.bin", same);
  put(game / "m" / "size.bin", bytes(10, 7));
  put(game / "m" / "mtime.bin", other);  // right size, a cache entry from before it changed
  put(game / "m" / "extra.txt", "x");
  put(game / "m" / "notes.bak", "player's");
  put(game / "m" / "user.cfg", "player's");
  put(game / "prot" / "inner.bin", same);  // a manifest file in a folder the search leaves alone
  put(game / "prot" / "junk.txt", "x");
  put(game / "asdir" / "inside.txt", "x");  // a folder where the manifest has a file
  put(tmp.path() / "elsewhere" / "e.txt", "x");
  fs::create_directory_symlink(tmp.path() / "elsewhere", game / "m" / "linkdir");
  put(tmp.path() / "disk2" / "x.bin", same);
  put(tmp.path() / "disk2" / "stray.txt", "x");
  fs::create_directory_symlink(tmp.path() / "disk2", game / "moved");
  fs::create_symlink(game / "m" / "same.bin", game / "m" / "filelink.bin");

  auto man = manifest({entry("m/same.bin", same), entry("m/size.bin", same), entry("m/mtime.bin", same),
                       entry("m/missing.bin", same), entry("m/user.cfg", "server"), entry("prot/inner.bin", same),
                       entry("asdir", same), entry("moved/x.bin", same), entry("m/filelink.bin", same)});
  man.protect = {"**/*.bak", "m/user.cfg", "prot"};
  {
    Cache cache;
    auto s = file_stamp(game / "m" / "mtime.bin");
    cache.insert("m/mtime.bin", CacheEntry{s->size, s->mtime - 1000, sha256_hex(same), {}, 0});
    ASSERT_TRUE(cache.save(filecache_path(data)));
  }
  auto p = plan(man, CheckMode::normal);
  ASSERT_TRUE(p) << p.error().message;

  struct Row {
    std::string path;
    bool fetched, removed;
  } rows[] = {
      {"m/same.bin", false, false},
      {"m/size.bin", true, false},       // changed size
      {"m/mtime.bin", true, false},      // changed mtime: hashed again, found changed
      {"m/missing.bin", true, false},
      {"m/extra.txt", false, true},      // unknown
      {"m/notes.bak", false, false},     // protected, unknown
      {"m/user.cfg", false, false},      // protected manifest file
      {"prot/inner.bin", false, false},  // checked in a folder the search does not enter
      {"prot/junk.txt", false, false},
      {"asdir", true, false},            // a folder in a file's place: missing
      {"asdir/inside.txt", false, true}, // ... and what it holds is unknown
      {"m/linkdir", false, true},        // a link to a folder of no manifest file: the link only
      {"m/linkdir/e.txt", false, false}, // never entered
      {"moved/x.bin", false, false},     // found through the player's folder link
      {"moved/stray.txt", false, false},
      {"moved", false, false},           // that link stays
      {"m/filelink.bin", false, false},  // a link to a right file is the file
  };
  const auto fetched = paths(*p);
  for (const auto& r : rows) {
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), r.path), r.fetched ? 1 : 0) << r.path;
    EXPECT_EQ(std::count(p->remove.begin(), p->remove.end(), r.path), r.removed ? 1 : 0) << r.path;
  }
  EXPECT_EQ(p->remove.size(), 3u);
  EXPECT_EQ(fetched.size(), 4u);
  EXPECT_TRUE(Cache::load(filecache_path(data)).find("moved/x.bin"));
}

// The plan holds the request's manifest itself, not a copy of its records.
TEST_F(CheckScan, ThePlanSharesTheManifest) {
  auto man = std::make_shared<const Manifest>(manifest({}));
  auto p = plan(man, CheckMode::quick);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->manifest.get(), man.get());
}

TEST_F(CheckScan, UpToDateRecordsVersionAndOverlay) {
  put(game / "a.bin", "aaa");
  auto man = manifest({entry("a.bin", "aaa")});
  man.overlay = "guild.json:3";
  man.launcher = LauncherUpdate{"1.0.9", "https://x/l", "", 1, "", false};
  CheckSettings one;
  one.hash_jobs = 0;
  auto p = plan(man, CheckMode::normal, one);
  ASSERT_TRUE(p);
  EXPECT_EQ(velmor::json::to_ordered_json(p->summary).dump(),
            R"({"upToDate":true,"version":"2.0","localVersion":"","files":0,"bytes":0,"bytesHuman":"0 B",)"
            R"("delete":0,"notes":"","required":false,"launcher":null,"sample":[]})");
  Cache cache = Cache::load(filecache_path(data));
  EXPECT_EQ(cache.version(), "2.0");
  EXPECT_EQ(cache.overlay(), "guild.json:3");
  EXPECT_EQ(p->game_dir, game);

  // The progress events: "scan" first, "idle" last, counters complete.
  std::lock_guard l(m);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["payload"]["phase"], "scan");
  EXPECT_EQ(events.back()["payload"]["phase"], "idle");
  EXPECT_EQ(events.back()["payload"]["filesDone"], 2);
  EXPECT_EQ(events.back()["payload"]["bytesDone"], 9);
}

TEST_F(CheckScan, PlanSummaryFields) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 13; ++i) files.push_back(entry("f" + std::to_string(i), "x"));
  auto man = manifest(files);
  man.launcher = LauncherUpdate{"1.0.9 ", "https://x/l", "AB", 5, "n", true};
  man.notes = "release";
  man.required = true;
  auto p = plan(man, CheckMode::quick);
  ASSERT_TRUE(p);
  auto j = velmor::json::to_ordered_json(p->summary);
  EXPECT_EQ(j["files"], 13);
  EXPECT_EQ(j["sample"].size(), 12u);
  EXPECT_EQ(j["sample"][0], "f0");
  EXPECT_EQ(j["launcher"].dump(),
            R"({"version":"1.0.9 ","url":"https://x/l","sha256":"AB","size":5,"notes":"n","required":true})");
  EXPECT_EQ(j["notes"], "release");
  EXPECT_EQ(j["required"], true);
}

TEST_F(CheckScan, CancelLeavesTheCacheFileAlone) {
  put(game / "a.bin", "aaa");
  *cancel = true;
  auto p = plan(manifest({entry("a.bin", "aaa")}), CheckMode::full);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "err.cancelled");
  EXPECT_FALSE(fs::exists(filecache_path(data)));
  std::lock_guard l(m);
  EXPECT_EQ(events.back()["payload"]["phase"], "cancelled");
}

TEST_F(CheckScan, ACancelWhileFilesAreQueuedForHashingEndsTheCheck) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin", content = bytes(1000, 20 + i);
    put(game / name, content);
    files.push_back(entry(name, content));
  }
  const auto man = manifest(files);
  CheckSettings one;
  one.hash_jobs = 1;
  // The cancel comes while the check is still dispatching: two files are queued for hashing, the
  // others not yet.
  int queued = 0;
  on_hash_queued = [&] {
    if (++queued == 2) *cancel = true;
  };
  auto p = plan(man, CheckMode::full, one);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "err.cancelled");
  EXPECT_EQ(queued, 2);
  EXPECT_FALSE(fs::exists(filecache_path(data)));
  {
    std::lock_guard l(m);
    EXPECT_EQ(events.back()["payload"]["phase"], "cancelled");
  }

  // The next check, its flag cleared as starting one does, hashes everything.
  *cancel = false;
  on_hash_queued = nullptr;
  p = plan(man, CheckMode::full, one);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->summary.up_to_date);
  EXPECT_TRUE(Cache::load(filecache_path(data)).find("f5.bin"));
}

// A refusal of the system where the check must look (the game folder, a folder it lists, a file's
// stat, a listing, a seed file's look, the hash's open and read) fails the check: the page names the
// path, the error stream the call too. Never "missing", never a cancel, and nothing is planned or saved.
TEST_F(CheckScan, ARefusalWhereTheCheckLooksFailsItNamingCallAndPath) {
  const fs::path sub = game / "sub", file = sub / "a.bin", plain = game / "extra", seed = game / "seeded.ini";
  put(file, "aaa");
  put(plain / "x.txt", "x");  // a folder of no manifest file: listed for unknown files
  put(seed, "player's");
  auto man = manifest({entry("sub/a.bin", "aaa"), entry("seeded.ini", "server's")});
  man.seed = {"*.ini"};
  struct Case {
    const char* call;
    fs::path at;
    int error;
    fs::path named;  // on the page
  } cases[] = {
      {"open", game, EACCES, game},
      {"stat", game / "element", EIO, game},  // whether it holds a game, which allows deletions
      {"openat", sub, EIO, sub},
      {"fstatat", file, EIO, file},
      {"fstatat", file, EACCES, sub},  // a folder that may not be searched is the folder's refusal
      {"readdir", sub, EIO, sub},
      {"openat", plain, EACCES, plain},
      {"readdir", plain, EACCES, plain},
      {"lstat", seed, EIO, seed},
      {"open", file, EACCES, file},  // the hash job's
      {"read", file, EIO, file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.at.string());
    Result<UpdatePlan> planned;
    {
      file_seam::Refusal refusal(c.call, c.at.string(), c.error);
      planned = plan(man, CheckMode::normal);
      EXPECT_GE(refusal.refused(), 1);
    }
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().message, keyed(err::read, c.named.string()));
    const std::string chain = error_chain(planned.error());
    EXPECT_NE(chain.find(std::string(c.call) + "(" + c.at.string()), std::string::npos) << chain;
    EXPECT_NE(chain.find(posix::error_text(c.error)), std::string::npos) << chain;
    EXPECT_FALSE(fs::exists(filecache_path(data)));
  }
  EXPECT_TRUE(plan(man, CheckMode::normal)) << "the same tree checks once nothing refuses";
}

// As a user the permission checks apply to: a sub-folder at mode 000 fails the check naming it, with
// its files neither planned nor taken for missing.
TEST_F(CheckScan, AFolderAtMode000FailsTheCheckNamingIt) {
  if (auto other = test::rerun_as_other_user(tmp.path() / "other.log")) {
    EXPECT_EQ(*other, 0) << test::read_file(tmp.path() / "other.log");
    return;
  }
  const fs::path sub = game / "sub";
  put(sub / "a.bin", "aaa");
  put(sub / "b.bin", "bbb");
  const auto man = manifest({entry("sub/a.bin", "aaa"), entry("sub/b.bin", "bbb")});
  for (bool listing : {true, false}) {
    SCOPED_TRACE(listing);
    fs::permissions(sub, fs::perms::none);
    auto planned = plan(man, CheckMode::quick, {.prune_unknown = listing});
    fs::permissions(sub, fs::perms::owner_all);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().message, keyed(err::read, sub.string()));
    EXPECT_NE(error_chain(planned.error()).find(posix::error_text(EACCES)), std::string::npos);
  }
}

}  // namespace
}  // namespace velmor::patcher
