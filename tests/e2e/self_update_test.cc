// update_launcher through velmor-headless: the manifest of a check served by nginx offers a new
// launcher (a copy of velmor-headless with a marker appended), which replaces the running copy of
// the program in a temporary layout and is started by the apply script.
#include <gtest/gtest.h>

#include "patcher/hashing.h"
#include "platform/restart_script.h"
#include "support/fixtures.h"
#include "support/headless.h"
#include "support/marker_program.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

class UpdateLauncherCommand : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::Layout layout;  // game/launcher/velmor-headless
  fs::path www = tmp.path() / "www";
  fs::path data_root = layout.path("game/launcher");
  fs::path download = data_root / "cache" / "update" / "launcher-new.exe";
  std::unique_ptr<test::Nginx> nginx;
  std::unique_ptr<test::FaultServer> faults;
  std::unique_ptr<test::Headless> app;
  std::string new_launcher;  // the offered executable's bytes

  void SetUp() override {
    fs::create_directories(layout.path("game/element"));
    new_launcher = read_file(VELMOR_HEADLESS_EXE) + "\nvelmor self-update test marker\n";
    write_file(www / "launcher" / "velmor-new", new_launcher);
    nginx = std::make_unique<test::Nginx>(www, test::fixture_ports().update, tmp.path() / "nginx");
    ASSERT_TRUE(nginx->ok()) << nginx->error_log();
    faults = std::make_unique<test::FaultServer>(www);
    ASSERT_TRUE(faults->ok());
  }

  // Serves a manifest whose launcher record is `launcher` (none when null), starts the program
  // and runs a check so that the manifest is stored.
  void check(const json& launcher) {
    json tree = {{"version", "2.0"}, {"files", {{{"path", "element/a.pck"}, {"size", 100}}}}};
    if (!launcher.is_null()) tree["launcher"] = launcher;
    test::generate_tree(tree, www, test::manifest_key());
    app = std::make_unique<test::Headless>(layout);
    auto plan = app->call("check_updates", {{"mode", "quick"}});
    ASSERT_TRUE(plan.ok) << plan.error;
    // Marks the last run as an older version, so that the next start shows in "lastrun.txt".
    write_file(data_root / "data" / "lastrun.txt", "0.0.0");
  }
  json record(const std::string& url, const std::string& sha256) const {
    return {{"version", "1.0.9"}, {"url", url}, {"sha256", sha256}, {"size", new_launcher.size()},
            {"notes", "A new launcher."}};
  }
  std::string digest() const { return patcher::sha256_hex(new_launcher); }

  // A successful update_launcher (call `id`): the program ends with 0, and the script replaces it
  // and starts it. The answer null races with the end of the program, which the command asks for
  // first; when it got out, it is null.
  void expect_replaced_and_started(std::int64_t id) {
    auto exit_line = app->wait_line([](const json& j) { return j.contains("shell"); });
    ASSERT_TRUE(exit_line);
    EXPECT_EQ((*exit_line)["shell"], "exit");
    EXPECT_EQ((*exit_line)["code"], 0);
    EXPECT_EQ(app->wait_exit(), 0);
    for (const json& line : app->lines()) {
      if (line.is_object() && line.value("id", json()) == id) {
        EXPECT_EQ(line, (json{{"id", id}, {"ok", nullptr}}));
      }
    }
    EXPECT_TRUE(test::wait_file_text(data_root / "data" / "lastrun.txt", "1.0.9"));
    EXPECT_TRUE(test::wait_not_running(layout.exe()));
    EXPECT_TRUE(read_file(layout.exe()) == new_launcher);
    EXPECT_FALSE(fs::exists(download));
    EXPECT_FALSE(fs::exists(download.parent_path() / platform::kApplyUpdateScriptName));
  }
};

TEST_F(UpdateLauncherCommand, InstallsTheNewLauncherWhichShowsWhatsNewOnce) {
  check(record(nginx->url("/launcher/velmor-new"), digest()));

  const std::size_t checked = app->events("update:progress").size();
  const auto id = app->send("update_launcher");
  ASSERT_TRUE(app->wait_line([](const json& j) { return j.contains("shell"); }));
  auto progress = app->events("update:progress");
  progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(checked));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["payload"]["phase"], "download");
  EXPECT_EQ(progress.back()["payload"]["file"], "launcher");
  EXPECT_EQ(progress.back()["payload"]["bytesDone"], new_launcher.size());
  EXPECT_EQ(read_file(data_root / "data" / "whatsnew.json"),
            "{\"notes\":\"A new launcher.\",\"version\":\"1.0.9\"}");
  expect_replaced_and_started(id);

  // The new program starts and shows what is new once.
  test::Headless updated(layout);
  auto first = updated.call("bootstrap");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value["whatsNew"], (json{{"version", "1.0.9"}, {"notes", "A new launcher."}}));
  auto second = updated.call("bootstrap");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.value["whatsNew"].is_null());
  EXPECT_EQ(updated.finish(), 0);
}

TEST_F(UpdateLauncherCommand, AWrongDigestDeletesTheDownloadAndTheLauncherRunsOn) {
  check(record(nginx->url("/launcher/velmor-new"), patcher::sha256_hex("another file")));
  for (int attempt = 0; attempt < 2; ++attempt) {  // the busy guard is free again after a failure
    auto r = app->call("update_launcher");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "err.launcherChecksum");
    EXPECT_FALSE(fs::exists(download));
  }
  EXPECT_FALSE(fs::exists(data_root / "data" / "whatsnew.json"));
  EXPECT_TRUE(app->shell_actions().empty());
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(UpdateLauncherCommand, ACancelledDownloadIsResumedByTheNextTry) {
  check(record(faults->url("/launcher/velmor-new"), digest()));
  faults->set_faults("slow=1000000");
  const auto id = app->send("update_launcher");
  ASSERT_TRUE(app->wait_line([](const json& j) {
    return j.value("event", "") == "update:progress" && j["payload"]["phase"] == "download" &&
           j["payload"]["bytesDone"].get<std::uint64_t>() > 0;
  }));
  auto busy = app->call("check_updates", {{"mode", "quick"}});
  EXPECT_EQ(busy.error, "err.busy");
  ASSERT_TRUE(app->call("cancel_update").ok);
  auto cancelled = app->wait_answer(id);
  ASSERT_TRUE(cancelled.answered);
  EXPECT_EQ(cancelled.error, "err.cancelled");
  const std::uint64_t kept = fs::file_size(download);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, new_launcher.size());

  faults->reset();  // no more slowness
  const auto resumed = app->send("update_launcher");
  ASSERT_TRUE(app->wait_line([](const json& j) { return j.contains("shell"); }));
  auto requests = faults->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["range"], "bytes=" + std::to_string(kept) + "-");
  expect_replaced_and_started(resumed);
}

TEST_F(UpdateLauncherCommand, WithoutALauncherRecordNothingIsDownloaded) {
  check(nullptr);
  auto r = app->call("update_launcher");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "err.noLauncherUpdate");
  EXPECT_FALSE(fs::exists(download.parent_path()));
  EXPECT_TRUE(app->call("check_updates", {{"mode", "quick"}}).ok);  // not busy
  EXPECT_EQ(app->finish(), 0);

  // Before any check there is no stored manifest at all.
  test::Headless fresh(layout);
  EXPECT_EQ(fresh.call("update_launcher").error, "err.noLauncherUpdate");
  EXPECT_EQ(fresh.finish(), 0);
}

}  // namespace
}  // namespace velmor
