// The self-update against the fault server: download with resume and cancel, the digest, the
// what's-new record, and a real run of the apply script with a stand-in launcher.
#include "patcher/self_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/error_keys.h"
#include "core/file_seam.h"
#include "core/posix.h"
#include "core/runtime.h"
#include "patcher/download_fixture.h"
#include "support/marker_program.h"
#include "support/trees.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;
using namespace velmor::test;
using nlohmann::json;

// Big enough to be cut at 100000 bytes and still leave 200000 for the request that resumes it.
constexpr std::size_t kBigSize = 300000;


// One fault server and its folder serve the whole suite, while the data folder is new for each
// test. By default the lookup of the running executable fails, so a test of the download alone
// ends with "no executable here": that message shows that the digest was accepted and the install
// went on to the next step.
class SelfUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist first, because both marker() and the server take their path from it.
    srv_ = new TempDir();
    big_ = new std::string(random_bytes(kBigSize, 11));
    write_file(srv_->path() / "big.bin", *big_);
    write_file(srv_->path() / "new-launcher", marker_program_text(marker(), "new"));
    server_ = new FaultServer(srv_->path());
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the server goes before the folder it serves from.
    delete server_;
    delete big_;
    delete srv_;
  }
  static fs::path marker() { return srv_->path() / "marker"; }

  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    server_->reset();
    // The marker lies in the folder shared by the suite, so one left by an earlier test would be
    // taken for this test's launcher start.
    fs::remove(marker());
    http::ClientBuilder builder;
    builder.stall_timeout = std::chrono::seconds(10);
    // The client and the setup share one flag, so a single store from the progress callback
    // reaches both.
    builder.cancel = cancel_;
    auto client = builder.build();
    ASSERT_TRUE(client);
    setup_.client = *client;
    setup_.cancel = cancel_;
    // Records each progress event under the lock that events() also takes. With cancel_on_data_
    // set it raises the cancel flag at the first event with bytes done, not at the start, so a
    // cancelled download has something on disk.
    setup_.emit = [this](std::string_view event, std::string payload) {
      auto p = json::parse(payload);
      std::lock_guard lock(mutex_);
      EXPECT_EQ(event, "update:progress");
      events_.push_back(p);
      if (cancel_on_data_ && p["bytesDone"].get<std::uint64_t>() > 0) cancel_->store(true);
    };
    setup_.data_dir = tmp_.path() / "launcher";
    setup_.whatsnew_file = setup_.data_dir / "data" / "whatsnew.json";
    setup_.running_exe = [] { return Result<fs::path>(fail("no executable here")); };
  }

  // Digest and size come from `content`, not from what the server sends, so a test can ask for a
  // path that delivers something else or breaks off.
  LauncherUpdate record(const std::string& path, const std::string& content) const {
    LauncherUpdate r;
    r.version = "2.0.0";
    r.url = server_->url(path);
    r.sha256 = sha256_hex(content);
    r.size = content.size();
    r.notes = "Faster.";
    return r;
  }
  // On success the caller holds the script's wait: the script goes on only once that value is
  // replaced or destroyed.
  Result<platform::ScriptWait> install(const LauncherUpdate& r) {
    return install_launcher_update(runtime_, r, setup_);
  }
  fs::path download() const { return setup_.data_dir / "cache" / "update" / "launcher-new.exe"; }
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  static TempDir* srv_;
  static std::string* big_;
  static FaultServer* server_;
  TempDir tmp_;
  Runtime runtime_{2, 4};
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  SelfUpdateSetup setup_;
  std::mutex mutex_;
  std::vector<json> events_;
  bool cancel_on_data_ = false;
};
TempDir* SelfUpdate::srv_ = nullptr;
std::string* SelfUpdate::big_ = nullptr;
FaultServer* SelfUpdate::server_ = nullptr;

TEST_F(SelfUpdate, InstallsAVerifiedLauncherThatTheScriptStartsOnceTheLauncherEnded) {
  const std::string content = marker_program_text(marker(), "new");
  // The folder name holds a percent sign, a space, both kinds of quotes and Cyrillic letters.
  // Pasted unquoted into a shell script, it would break the command; started_as below must equal
  // it unchanged.
  const fs::path exe = tmp_.path() / "100% \"it's\" Лаунчер" / "velmor";
  write_marker_program(exe, marker(), "old");
  setup_.running_exe = [exe] { return Result<fs::path>(exe); };
  LauncherUpdate r = record("/new-launcher", content);
  // The record's digest may be in capitals and must still match. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (char& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.notes = "  Fixed the \"news\".\n";

  auto wait = install(r);
  ASSERT_TRUE(wait) << error_chain(wait.error());
  // The verified copy waits beside the executable; the download is no longer needed.
  const auto staged = beside(exe);
  // beside() leaves out the executable itself, so the two names are the script and the copy. Their
  // order is not assumed: whichever is not the script is taken as the copy.
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_TRUE(staged[0] == platform::kApplyUpdateScriptName || staged[1] == platform::kApplyUpdateScriptName);
  const fs::path part = exe.parent_path() / (staged[0] == platform::kApplyUpdateScriptName ? staged[1] : staged[0]);
  EXPECT_TRUE(part.filename().string().starts_with("velmor.part.")) << part;
  EXPECT_EQ(read_file(part), content);
  EXPECT_EQ(read_file(exe), marker_program_text(marker(), "old"));
  EXPECT_FALSE(fs::exists(download()));
  // The notes are kept as they came, with outer spaces and line feed, and only escaped for JSON.
  EXPECT_EQ(read_file(setup_.whatsnew_file), "{\"notes\":\"  Fixed the \\\"news\\\".\\n\",\"version\":\"2.0.0\"}");
  const auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front()["phase"], "download");
  EXPECT_EQ(ev.front()["bytesTotal"], content.size());
  EXPECT_EQ(ev.front()["filesTotal"], 1);
  EXPECT_EQ(ev.back()["file"], "launcher");
  EXPECT_EQ(ev.back()["bytesDone"], content.size());
  EXPECT_EQ(ev.back()["filesDone"], 0);
  // While the wait is held the script has started nothing, and the old executable is still in
  // place.
  EXPECT_FALSE(fs::exists(marker()));

  *wait = platform::ScriptWait();  // as when the launcher ends
  auto started = wait_marker(marker());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tag, "new");
  EXPECT_EQ(started->started_as, exe.string());
  EXPECT_EQ(read_file(exe), content);
  // Once the new launcher runs, the script has removed both itself and the copy.
  EXPECT_EQ(beside(exe), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(download().parent_path() / platform::kApplyUpdateScriptName));
}

// The download's name leads to another program once it was verified (its folder swapped): what is
// put in place is the verified file.
TEST_F(SelfUpdate, WhatIsPutInPlaceIsTheVerifiedFileWhateverItsNameLeadsToAfterwards) {
  const std::string content = marker_program_text(marker(), "new");
  const fs::path exe = tmp_.path() / "bin" / "velmor";
  write_marker_program(exe, marker(), "old");
  setup_.running_exe = [exe] { return Result<fs::path>(exe); };
  const fs::path update = download().parent_path();
  // Moves the folder with the verified file away and puts a different program under the old name.
  // An install that opened the name again would put "planted" in place, and both the tag and the
  // bytes below would show it.
  setup_.verified = [&] {
    fs::rename(update, update.parent_path() / "checked");
    write_file(download(), marker_program_text(marker(), "planted"));
  };

  auto wait = install(record("/new-launcher", content));
  ASSERT_TRUE(wait) << error_chain(wait.error());
  *wait = platform::ScriptWait();
  auto started = wait_marker(marker());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tag, "new");
  EXPECT_EQ(read_file(exe), content);
}

// A copy beside the executable that cannot be made: the update fails with the key and the
// system's cause, nothing is left beside the executable, the old one stays, no script starts, and
// the verified download stays for the next try.
TEST_F(SelfUpdate, ACopyBesideTheExecutableThatCannotBeMadeLeavesNothingThere) {
  const std::string content = marker_program_text(marker(), "new");
  const fs::path exe = tmp_.path() / "bin" / "velmor";
  write_marker_program(exe, marker(), "old");
  setup_.running_exe = [exe] { return Result<fs::path>(exe); };
  // One case for each system call refused while the copy is made, from opening it to flushing it
  // to disk, each with its own error.
  const struct {
    const char* call;
    int error;
  } cases[] = {{"open", EACCES}, {"write", ENOSPC}, {"fchmod", EPERM}, {"fsync", EIO}};
  for (const auto& c : cases) {
    file_seam::Refusal refusal(c.call, "velmor.part.*", c.error);
    auto result = install(record("/new-launcher", content));
    ASSERT_FALSE(result) << c.call;
    EXPECT_EQ(result.error().message, keyed(err::write, exe.string())) << c.call;
    const std::string chain = error_chain(result.error());
    // For the first case the chain has to hold "open(", the executable's path and ".part.",
    // followed somewhere by the text for EACCES.
    EXPECT_NE(chain.find(std::string(c.call) + "(" + exe.string() + ".part."), std::string::npos) << chain;
    EXPECT_NE(chain.find(posix::error_text(c.error)), std::string::npos) << chain;
    // Exactly one refusal means that the failed call is not tried again.
    EXPECT_EQ(refusal.refused(), 1) << c.call;
    EXPECT_EQ(beside(exe), std::vector<std::string>{}) << c.call;
    EXPECT_EQ(read_file(exe), marker_program_text(marker(), "old")) << c.call;
    EXPECT_EQ(read_file(download()), content) << c.call;
  }
}

TEST_F(SelfUpdate, AWrongDigestDeletesTheDownload) {
  // Each case breaks one thing. In the last, the digest fits the first 1000 bytes and the size
  // says 1000, but the server sends 300000: a download quietly cut to the stated size would pass,
  // so the surplus itself must be refused.
  struct Case {
    const char* name;
    std::string sha256;
    std::uint64_t size;
  } cases[] = {
      {"another file's digest", sha256_hex("other"), kBigSize},
      {"no digest", "", kBigSize},
      {"a body longer than the record's size", sha256_hex(big_->substr(0, 1000)), 1000},
  };
  for (const Case& c : cases) {
    LauncherUpdate r = record("/big.bin", *big_);
    r.sha256 = c.sha256;
    r.size = c.size;
    auto result = install(r);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, err::launcher_checksum) << c.name;
    // With the file gone, the next case starts from nothing and does not resume a bad body.
    EXPECT_FALSE(fs::exists(download())) << c.name;
    EXPECT_FALSE(fs::exists(setup_.whatsnew_file)) << c.name;
    EXPECT_FALSE(fs::exists(download().parent_path() / platform::kApplyUpdateScriptName)) << c.name;
  }
}

TEST_F(SelfUpdate, AFailedDownloadLeavesItsPartAndTheNextTryResumesIt) {
  auto broken = install(record("/big.bin?truncate=100000", *big_));
  ASSERT_FALSE(broken);
  EXPECT_EQ(read_file(download()), big_->substr(0, 100000));
  EXPECT_FALSE(fs::exists(setup_.whatsnew_file));

  // Clears the request log, so the single request counted below belongs to the second try.
  server_->reset();
  events_.clear();
  auto resumed = install(record("/big.bin", *big_));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message, "no executable here");  // verified; only the executable is missing
  EXPECT_TRUE(read_file(download()) == *big_);
  // The part of 100000 bytes is kept, so only 200000 of the 300000 are served again, asked for
  // from offset 100000, the part's length.
  EXPECT_EQ(bytes_served(*server_, "/big.bin"), kBigSize - 100000);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["range"], "bytes=100000-");
  // Progress counts the resumed bytes too: it ends at 300000, not at 200000.
  EXPECT_EQ(events().back()["bytesDone"], kBigSize);
  // The what's-new record is written before the executable is looked up, so it is there although
  // this install fails.
  EXPECT_EQ(read_file(setup_.whatsnew_file), "{\"notes\":\"Faster.\",\"version\":\"2.0.0\"}");
}

TEST_F(SelfUpdate, ARecordWithoutASizeIsFetchedWholeAndJudgedByItsDigest) {
  LauncherUpdate r = record("/big.bin", *big_);
  // Zero stands for an unknown size: nothing is refused as too long, and the percentage stays at 0
  // as there is no total to divide by.
  r.size = 0;
  auto result = install(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no executable here");  // verified
  EXPECT_TRUE(read_file(download()) == *big_);
  EXPECT_EQ(events().back()["bytesTotal"], 0);
  EXPECT_EQ(events().back()["percent"], 0.0);
}

TEST_F(SelfUpdate, CancelEndsTheDownloadAndKeepsThePartialFile) {
  cancel_on_data_ = true;
  auto r = install(record("/big.bin?slow=32768", *big_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, err::cancelled);
  // Strictly between nothing and the whole: the cancel came after the first bytes and before the
  // last.
  const auto size = fs::file_size(download());
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, kBigSize);
}

TEST_F(SelfUpdate, WhatsNewIsLeftOnlyForNotesWithText) {
  const std::string content = "tiny";
  write_file(srv_->path() / "small", content);
  LauncherUpdate r = record("/small", content);
  // Notes of white space alone count as none, and the record already there is left untouched.
  r.notes = " \n\t\n ";
  write_file(setup_.whatsnew_file, "earlier");
  auto blank = install(r);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "no executable here");
  EXPECT_EQ(read_file(setup_.whatsnew_file), "earlier");

  r.notes = "\u00e9 new";
  ASSERT_FALSE(install(r));
  EXPECT_EQ(read_file(setup_.whatsnew_file), "{\"notes\":\"\u00e9 new\",\"version\":\"2.0.0\"}");
}

// No manifest at all and a manifest without a launcher record give the same error key.
TEST(SelfUpdateRecord, OnlyAStoredManifestWithALauncherRecordHasOne) {
  EXPECT_EQ(stored_launcher_record(nullptr).error().message, err::no_launcher_update);
  EXPECT_EQ(stored_launcher_record(std::make_shared<const Manifest>()).error().message, err::no_launcher_update);
  auto m = std::make_shared<Manifest>();
  m->launcher = LauncherUpdate{"2.0.0", "https://x/l", "ab", 2, "", false};
  auto r = stored_launcher_record(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://x/l");
}

TEST(SelfUpdateRecord, DigestsCompareWithoutLetterCaseAndNeverWhenEmpty) {
  const std::string hex = sha256_hex("x");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(launcher_digest_matches(hex, hex));
  EXPECT_TRUE(launcher_digest_matches(upper, hex));
  // Two empty strings are equal, yet must not match, or a record without a digest would accept
  // every file.
  EXPECT_FALSE(launcher_digest_matches("", ""));
  EXPECT_FALSE(launcher_digest_matches(hex.substr(1), hex));
  EXPECT_FALSE(launcher_digest_matches(sha256_hex("y"), hex));
}

}  // namespace
}  // namespace velmor::patcher
