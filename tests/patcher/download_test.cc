/*
 * Single files are downloaded here from a fault server, and the target, the partial files, the
 * shared cache and the server's byte counts are checked afterwards. A download goes to a ".qvdl"
 * file beside the target, a gzip body is then inflated to a ".qvraw" file, and the result replaces
 * the target only once its digest matches. The fixture's entry() describes the file and puts
 * faults into its base address, and run() hands it to download_plan_entry. Cases in one table
 * share the game folder, cache and counters, so each loop first clears what the last case left.
 * Naming, inflating and replacing are also tested alone, without the server.
 */
#include "patcher/download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "core/posix.h"
#include "patcher/download_fixture.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;
using namespace velmor::test;

// With chunks of 65536 bytes this makes four full chunks and a last one of 37856, so the short
// final chunk is covered too.
constexpr std::size_t kSize = 300000;

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    content_ = new std::string(random_bytes(kSize, 7));
    srv_dir_ = new TempDir();
    write_file(srv_dir_->path() / "data.pck", *content_);
    write_file(srv_dir_->path() / "data.pck.gz", gzip(*content_));
    write_file(srv_dir_->path() / "two.gz", gzip(content_->substr(0, 1000)) + gzip("tail"));
    // Four MiB of zeros pack into a few kilobytes, so the download itself is small and only the
    // inflated size can break a limit.
    write_file(srv_dir_->path() / "zeros.gz", gzip(std::string(4 << 20, '\0')));
    server_ = new FaultServer(srv_dir_->path());
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves from.
    delete server_;
    delete srv_dir_;
    delete content_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    server_->reset();
    // Client and task share this flag, so raising it stops a request that is waiting as well as
    // the task around it.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    http::ClientBuilder builder;
    builder.stall_timeout = std::chrono::seconds(5);
    builder.cancel = cancel_;
    auto client = builder.build();
    ASSERT_TRUE(client);
    // The job's events are dropped; tests read its counters and snapshot directly. Both live as
    // long as shared_, so they add up over the cases of one test.
    shared_ = DownloadShared{*client, cancel_, UpdateJob([](std::string_view, std::string) {}),
                             RateLimiter::create(0)};
  }

  // An entry for data.pck served with `faults` ("" for none).
  FileEntry entry(const std::string& faults = "") const {
    FileEntry e;
    e.path = "sub/data.pck";
    e.url = "data.pck";
    e.size = kSize;
    e.sha256 = sha256_hex(*content_);
    e.chunk = 65536;
    e.resolved_base = server_->url(faults.empty() ? "" : "/_f/" + faults);
    return e;
  }
  fs::path target() const { return game_.path() / "sub" / "data.pck"; }
  fs::path partial() const { return game_.path() / "sub" / "data.pck.qvdl"; }

  // Without ranges the whole file is fetched; with them only those parts of the existing target
  // are repaired. The game folder is the root that the entry's path is resolved against.
  Result<> run(const FileEntry& e, std::vector<ByteRange> ranges = {}) {
    PlanEntry p{e, std::move(ranges), e.size};
    return download_plan_entry(shared_, p, game_.path(), cache_);
  }

  static std::string* content_;
  static TempDir* srv_dir_;
  static FaultServer* server_;
  TempDir game_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  DownloadShared shared_;
  SharedCache cache_;
};
std::string* DownloadTest::content_ = nullptr;
TempDir* DownloadTest::srv_dir_ = nullptr;
FaultServer* DownloadTest::server_ = nullptr;

// A name with no extension gets ".file" before the suffix, and a leading dot alone does not make
// an extension, so ".hidden" is treated like "readme". The inflated name is derived from the
// download name, not from the target.
TEST(DownloadNames, PartialFilesSitBesideTheTarget) {
  struct Case {
    const char* target;
    const char* download;
    const char* inflated;
  } cases[] = {
      {"/g/data.pck", "/g/data.pck.qvdl", "/g/data.pck.qvraw"},
      {"/g/readme", "/g/readme.file.qvdl", "/g/readme.file.qvraw"},
      {"/g/.hidden", "/g/.hidden.file.qvdl", "/g/.hidden.file.qvraw"},
      {"/g/a.tar.gz", "/g/a.tar.gz.qvdl", "/g/a.tar.gz.qvraw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_path(c.target), fs::path(c.download));
    EXPECT_EQ(inflated_file_path(download_file_path(c.target)), fs::path(c.inflated));
  }
}

TEST_F(DownloadTest, WholeFilesArriveVerifiedAndCached) {
  // The encoding's name is matched without regard to case, and an encoded size of 0 means that it
  // is not known.
  struct Case {
    const char* name;
    std::string url, enc;
    std::uint64_t enc_size;
  } cases[] = {
      {"plain", "data.pck", "", 0},
      {"gzip with encSize", "data.pck.gz", "GZip", gzip(*content_).size()},
      {"gzip without encSize", "data.pck.gz", "gzip", 0},
  };
  for (const auto& c : cases) {
    fs::remove(target());
    FileEntry e = entry();
    e.url = c.url;
    e.enc = c.enc;
    e.enc_size = c.enc_size;
    auto r = run(e);
    ASSERT_TRUE(r) << c.name << ": " << error_chain(r.error());
    EXPECT_TRUE(read_file(target()) == *content_) << c.name;
    EXPECT_FALSE(fs::exists(partial())) << c.name;
    EXPECT_FALSE(fs::exists(game_.path() / "sub" / "data.pck.qvraw")) << c.name;
    // The cache is read under its mutex. The lock ends with each pass of the loop, so it is not
    // held while the next download runs.
    Lock lock(cache_.mutex);
    const CacheEntry* ce = cache_.cache.find("sub/data.pck");
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->sha256, e.sha256);
    EXPECT_EQ(ce->size, kSize);
    // Rounded up: (300000 + 65535) / 65536 = 5. Hashes are those of the inflated content, so the
    // gzip cases give the same chunks as the plain one.
    EXPECT_EQ(ce->chunks.size(), (kSize + 65535) / 65536);
    EXPECT_EQ(ce->chunks[0], sha256_hex(content_->substr(0, 65536)));
  }
  EXPECT_EQ(shared_.job.files_done().load(), 3u);
}

TEST_F(DownloadTest, PartialFilesResumeOrRestart) {
  // A resumed download costs the server 300000 - 100000 = 200000 bytes. An answer at the wrong
  // offset is given up and the file fetched whole, so the two requests together send at most
  // 500000. A partial file that is already full is not taken as finished: with the size known or
  // unknown, the whole file is fetched again.
  struct Case {
    const char* name;
    std::string faults;
    std::size_t partial_len;
    bool known_size;
    std::uint64_t served;  // body bytes the server sent (at most, when a request was cut short)
    bool exact;
  } cases[] = {
      {"resumes with a range", "", 100000, true, kSize - 100000, true},
      {"server ignores the range", "ignore-range", 100000, true, kSize, true},
      {"range answered at the wrong offset", "bad-range", 100000, true, (kSize - 100000) + kSize, false},
      {"complete partial with unknown size, 416", "", kSize, false, kSize, true},
      {"partial as long as the file starts over", "", kSize, true, kSize, true},
  };
  for (const auto& c : cases) {
    server_->reset();
    fs::remove(target());
    write_file(partial(), content_->substr(0, c.partial_len));
    FileEntry e = entry(c.faults);
    // Size 0 stands for unknown, so the task cannot tell beforehand that the partial file is
    // complete.
    if (!c.known_size) e.size = 0;
    // Bytes counted by the case before would otherwise satisfy the progress check below.
    shared_.job.bytes_done() = 0;
    auto r = run(e);
    ASSERT_TRUE(r) << c.name << ": " << error_chain(r.error());
    EXPECT_TRUE(read_file(target()) == *content_) << c.name;
    if (c.exact) {
      EXPECT_EQ(bytes_served(*server_, "/data.pck"), c.served) << c.name;
    } else {
      EXPECT_LE(bytes_served(*server_, "/data.pck"), c.served) << c.name;
    }
    // Bytes kept from the partial file count as progress too: the resumed case is sent only 200000
    // but must still reach 300000.
    EXPECT_GE(shared_.job.bytes_done().load(), kSize) << c.name;
    EXPECT_FALSE(fs::exists(partial())) << c.name;
  }
}

// The partial files' names can be foretold, so something may already stand there. Writing through
// a planted link would overwrite victim.txt, so the link or empty folder has to give way to a new
// regular file.
TEST_F(DownloadTest, WhatIsPlantedInAPartialFilesPlaceIsReplacedNotFollowed) {
  const fs::path victim = game_.path() / "victim.txt";
  const auto link_to_victim = [&](const fs::path& p) { fs::create_symlink(victim, p); };
  const auto folder = [](const fs::path& p) { fs::create_directory(p); };
  struct Case {
    const char* name;
    const char* planted_at;
    std::function<void(const fs::path&)> plant;
    std::string url = "data.pck", enc = "";
  } cases[] = {
      {"a link at the download file", "data.pck.qvdl", link_to_victim},
      {"a link at the inflated file", "data.pck.qvraw", link_to_victim, "data.pck.gz", "gzip"},
      {"an empty folder at the download file", "data.pck.qvdl", folder},
  };
  for (const auto& c : cases) {
    write_file(victim, "the player's own file");
    fs::remove(target());
    // fs::remove takes away a link itself and not the file it leads to, and it also removes an
    // empty folder.
    for (const char* name : {"data.pck.qvdl", "data.pck.qvraw"}) fs::remove(game_.path() / "sub" / name);
    fs::create_directories(target().parent_path());
    c.plant(game_.path() / "sub" / c.planted_at);
    FileEntry e = entry();
    e.url = c.url;
    e.enc = c.enc;
    auto r = run(e);
    ASSERT_TRUE(r) << c.name << ": " << error_chain(r.error());
    EXPECT_TRUE(read_file(target()) == *content_) << c.name;
    // symlink_status does not follow links. The content check above would also pass through a link
    // moved to the target's place; this one would not.
    EXPECT_EQ(fs::symlink_status(target()).type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(read_file(victim), "the player's own file") << c.name;
  }
}

TEST_F(DownloadTest, FailuresKeepTheOldFileAndNameTheEntry) {
  // The partial file stays where the transfer or the inflating broke off, and goes when the digest
  // is wrong. An empty cause accepts any error text.
  struct Case {
    const char* name;
    std::string faults;
    std::string sha;  // "" keeps the right one
    std::string cause;
    bool partial_stays;
    bool unknown_size = false;  // the entry says size 0
    std::string url = "data.pck", enc = "";
  } cases[] = {
      {"truncated body", "truncate=100000", "", "", true},
      {"endless body", "endless", "", "longer than the expected", true},
      {"wrong digest", "", std::string(64, 'a'), "err.checksum", false},
      {"server error", "status=503", "", "err.serverStatus|503", false},
      {"endless body of unknown size", "endless", "", "free space", true, true},
      {"gzip payload of unknown size", "", "", "inflated data is longer", true, true, "zeros.gz", "gzip"},
  };
  // Room for 200,000 bytes beyond the reserve: less than one whole file.
  shared_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(kSpaceReserve + 200000); };
  for (const auto& c : cases) {
    // The old file must outlive each failure, so the target may be replaced only after the new
    // content has been verified.
    write_file(target(), "old content");
    fs::remove(partial());
    FileEntry e = entry(c.faults);
    if (!c.sha.empty()) e.sha256 = c.sha;
    if (c.unknown_size) e.size = 0;
    e.url = c.url;
    e.enc = c.enc;
    auto r = run(e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "err.file|sub/data.pck") << c.name;
    EXPECT_NE(error_chain(r.error()).find(c.cause), std::string::npos) << error_chain(r.error());
    EXPECT_EQ(read_file(target()), "old content") << c.name;
    EXPECT_EQ(fs::exists(partial()), c.partial_stays) << c.name;
    if (c.partial_stays) {
      // With a known size the partial file may grow to that size, 300000. With an unknown size the
      // free space beyond the reserve is the bound, 200000.
      EXPECT_LE(fs::file_size(partial()), c.unknown_size ? 200000 : kSize) << c.name;
    }
    // The packed zeros fit easily, but inflating has to stop at the same 200000 bytes, far short
    // of the 4 MiB they would fill.
    if (c.enc == "gzip") {
      EXPECT_LE(fs::file_size(game_.path() / "sub" / "data.pck.qvraw"), 200000u) << c.name;
    }
  }
  {
    Lock lock(cache_.mutex);
    EXPECT_EQ(cache_.cache.find("sub/data.pck"), nullptr);
  }

  // A path that leads out of the game folder is refused, and the error still names the entry as
  // the manifest spelled it.
  FileEntry escape = entry();
  escape.path = "../outside.pck";
  auto r = run(escape);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "err.file|../outside.pck");
  EXPECT_EQ(r.error().cause->message, "err.badManifestPath");

  FileEntry nobody = entry();
  // Nothing is expected to listen on this port, so the connection is refused and the cause must be
  // err.noServer, not a server status.
  nobody.resolved_base = "http://127.0.0.1:1";
  r = run(nobody);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause->message, "err.noServer");
}

TEST_F(DownloadTest, DamagedChunksAreRepairedByRange) {
  std::string damaged = *content_;
  // Both ends are included. These are chunks 0, 2 and 4 of the file, the last one short: 65536 +
  // 65536 + 37856 = 168928 bytes in all.
  const std::vector<ByteRange> ranges = {{0, 65535}, {131072, 196607}, {262144, kSize - 1}};
  // One flipped byte in each range is enough to spoil that chunk's hash, and leaves the file's
  // length as it was.
  for (auto& r : ranges) damaged[r.start + 10] ^= 0x5A;
  std::uint64_t ranged = 0;
  for (auto& r : ranges) ranged += r.end - r.start + 1;

  // The limits show how much a fallback may waste. Without range support the file is sent once,
  // 300000 bytes. If the server answers ranges with the whole file, up to three such answers may
  // come before the full download, 1200000 at most.
  struct Case {
    const char* name;
    std::string faults;
    std::uint64_t served;
    std::string detail;
  } cases[] = {
      {"ranges served", "", ranged, "detail.partial|"},
      {"no Accept-Ranges falls back", "no-ranges", kSize, "detail.noRanges"},
      {"no Content-Length falls back", "no-length", kSize, "detail.noRanges"},
      {"a range answered whole falls back", "ignore-range", kSize * 3 + kSize, "detail.noRanges"},
  };
  for (const auto& c : cases) {
    server_->reset();
    write_file(target(), damaged);
    auto r = run(entry(c.faults), ranges);
    ASSERT_TRUE(r) << c.name << ": " << error_chain(r.error());
    EXPECT_TRUE(read_file(target()) == *content_) << c.name;
    EXPECT_LE(bytes_served(*server_, "/data.pck"), c.served) << c.name;
    EXPECT_EQ(shared_.job.snapshot().detail.rfind(c.detail, 0), 0u) << shared_.job.snapshot().detail;
  }
}

TEST_F(DownloadTest, CancelEndsTheTaskAndKeepsThePartial) {
  // A flag raised before the start gives a bare err.cancelled with no cause. Once the transfer is
  // running, the same cancel comes wrapped in the entry's err.file.
  cancel_->store(true);
  auto before = run(entry());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "err.cancelled");
  EXPECT_EQ(before.error().cause, nullptr);

  cancel_->store(false);
  // Waiting for the first counted byte makes sure that the partial file has content when the flag
  // goes up. The server then stalls, so the flag has to end the request.
  std::thread canceller([&] {
    while (shared_.job.bytes_done().load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel_->store(true);
  });
  auto during = run(entry("stall=60"));
  // Joined before the next ASSERT, since leaving the test with a joinable thread would end the
  // program.
  canceller.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message, "err.file|sub/data.pck");
  EXPECT_EQ(during.error().cause->message, "err.cancelled");
  EXPECT_GT(fs::file_size(partial()), 0u);
}

TEST(Gunzip, FirstMemberOnlyAndBounded) {
  TempDir dir;
  const std::string raw = random_bytes(5000, 3);
  // Limit 0 means no limit. The limit itself is allowed: 5000 bytes pass at 5000 and fail at 4999.
  // Of two joined members only the first is written, and a stream cut short is an error even
  // though some of it could be inflated.
  struct Case {
    const char* name;
    std::string source;
    std::uint64_t limit;
    bool ok;
    std::string out;
  } cases[] = {
      {"one member", gzip(raw), 0, true, raw},
      {"two members", gzip(raw) + gzip("more"), 0, true, raw},
      {"at the limit", gzip(raw), 5000, true, raw},
      {"beyond the limit", gzip(raw), 4999, false, ""},
      {"not gzip", "plain text", 0, false, ""},
      {"truncated", gzip(raw).substr(0, 100), 0, false, ""},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "in.gz", c.source);
    auto r = gunzip_file(dir.path() / "in.gz", dir.path() / "out", c.limit);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(read_file(dir.path() / "out") == c.out) << c.name;
    }
  }
}

TEST(ReplaceFile, BacksOffAndDeletesTheTargetBetweenAttempts) {
  TempDir dir;
  // A regular file is replaced at once. A folder makes the rename fail; an empty one can be
  // removed, so the replace succeeds after one wait of 150 ms. A folder with content is never
  // emptied, and the waits grow by 150 ms each until the replace gives up.
  struct Case {
    const char* name;
    bool target_is_full_folder;
    std::vector<long> waits;
    bool ok;
  } cases[] = {
      {"plain replace", false, {}, true},
      {"a folder in the way is removed", false, {150}, true},
      {"a folder that cannot be removed", true, {150, 300, 450, 600}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path payload = dir.path() / ("p" + std::to_string(n));
    fs::path target = dir.path() / ("t" + std::to_string(n++));
    write_file(payload, "new");
    // Expected waits mark the cases with a folder in the way; the case without them gets an
    // ordinary old file.
    if (!c.waits.empty()) fs::create_directories(target);
    if (c.target_is_full_folder) write_file(target / "keep", "x");
    if (c.waits.empty()) write_file(target, "old");
    std::vector<long> waits;
    // The sleep is passed in, so the waits are recorded and no real time passes.
    auto r = replace_file(payload, target, [&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); });
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    if (c.ok) {
      EXPECT_EQ(read_file(target), "new");
    } else {
      EXPECT_EQ(error_chain(r.error()), "rename(" + payload.string() + ", " + target.string() +
                                            "): err.replace|" + target.string() + "|" + posix::error_text(EISDIR));
      // After the last failure the payload is still in its place, and so is what the folder held,
      // so nothing is lost.
      EXPECT_TRUE(fs::exists(payload));
      EXPECT_TRUE(fs::exists(target / "keep"));
    }
  }
}

}  // namespace
}  // namespace velmor::patcher
