// update_launcher through velmor-headless: the manifest of a check served by nginx offers a new
// launcher (a copy of velmor-headless with a marker appended), which replaces the running copy of
// the program in a temporary layout and is started by the apply script.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "patcher/hashing.h"
#include "platform/restart_script.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/held_point.h"
#include "support/headless.h"
#include "support/marker_program.h"
#include "support/programs.h"
#include "support/trees.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

class UpdateLauncherCommand : public ::testing::Test {
 protected:
  // The executable's folder: "game/launcher" (the data root's own folder) or "game" (the game
  // folder, with the data root in its "launcher" folder).
  explicit UpdateLauncherCommand(const fs::path& exe_dir = "game/launcher") : layout(exe_dir) {}

  test::TempDir tmp;
  test::Layout layout;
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
  void check(const json& launcher, test::StartOptions options = {}) {
    json tree = {{"version", "2.0"}, {"files", {{{"path", "element/a.pck"}, {"size", 100}}}}};
    if (!launcher.is_null()) tree["launcher"] = launcher;
    test::generate_tree(tree, www, test::manifest_key());
    app = std::make_unique<test::Headless>(layout, std::move(options));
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


// The executable in the game folder, the data root in its "launcher" folder.
class UpdateLauncherBesideGame : public UpdateLauncherCommand {
 protected:
  UpdateLauncherBesideGame() : UpdateLauncherCommand("game") {}
};

// A copy beside the executable that cannot be written (a full disk): the update fails with its
// key, nothing is left there, and the old launcher runs on.
TEST_F(UpdateLauncherBesideGame, ACopyBesideTheExecutableThatCannotBeWrittenLeavesTheLauncherRunning) {
  const std::string name = layout.exe().filename().string();
  check(record(nginx->url("/launcher/velmor-new"), digest()),
        {.env = {{"VELMOR_TEST_REFUSE", "write:" + name + ".part.*:ENOSPC"}}});
  const std::vector<std::string> before = test::beside(layout.exe());
  const std::string old_launcher = read_file(layout.exe());
  auto r = app->call("update_launcher");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "err.write|" + layout.exe().string());
  EXPECT_NE(app->stderr_text().find("write(" + layout.exe().string() + ".part."), std::string::npos)
      << app->stderr_text();
  EXPECT_EQ(test::beside(layout.exe()), before);
  EXPECT_TRUE(read_file(layout.exe()) == old_launcher);
  EXPECT_TRUE(app->shell_actions().empty());
  EXPECT_TRUE(app->call("check_updates", {{"mode", "quick"}}).ok);  // running, and not busy
  EXPECT_EQ(app->finish(), 0);
}

// Runs `script` as uid 65534 in `dir`; answers its exit code.
int as_other_user(const fs::path& dir, const std::string& script, const fs::path& log) {
  const auto setpriv = test::find_program("setpriv");
  if (!setpriv) return -1;
  return test::run_program({setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh",
                            "-c", "cd \"$1\" && " + script, "sh", dir.string()},
                           log);
}

// Another user swaps the data folder for one of theirs that holds another program under the
// download's name, right after the download was verified: the launcher's executable afterwards
// holds the verified launcher, and their program never runs.
TEST_F(UpdateLauncherBesideGame, ADataFolderSwappedAfterTheDownloadWasVerifiedNeverHandsOverAnotherProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  if (!test::find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  const fs::path game = layout.path("game");
  fs::create_directories(data_root);
  fs::permissions(game, fs::perms(0777));
  for (fs::path p = game; p != layout.root().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  const fs::path planted_marker = tmp.path() / "planted-ran";
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  write_file(tmp.path() / "planted", "#!/bin/sh\ntouch '" + planted_marker.string() + "'\n");
  fs::permissions(tmp.path() / "planted", fs::perms(0755));

  test::HeldPoint hold(tmp.path(), "update.verified");
  check(record(nginx->url("/launcher/velmor-new"), digest()), {.env = hold.env()});
  app->send("update_launcher");
  ASSERT_TRUE(hold.reached());
  ASSERT_EQ(as_other_user(game,
                          "mv launcher checked && mkdir -p launcher/cache/update && cp '" +
                              (tmp.path() / "planted").string() +
                              "' launcher/cache/update/launcher-new.exe && chmod -R a+rwX launcher",
                          tmp.path() / "setpriv.log"),
            0)
      << read_file(tmp.path() / "setpriv.log");
  hold.release();

  auto exit_line = app->wait_line([](const json& j) { return j.contains("shell"); });
  ASSERT_TRUE(exit_line) << app->stderr_text();
  EXPECT_EQ((*exit_line)["shell"], "exit");
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_TRUE(test::eventually([&] { return read_file(layout.exe()) == new_launcher; }));
  EXPECT_TRUE(test::wait_not_running(layout.exe()));
  EXPECT_TRUE(read_file(layout.exe()) == new_launcher);
  EXPECT_FALSE(fs::exists(planted_marker));
  EXPECT_EQ(read_file(game / "launcher" / "cache" / "update" / "launcher-new.exe"), read_file(tmp.path() / "planted"));
  // The download went into the folder that was checked, and is gone once copied.
  EXPECT_FALSE(fs::exists(game / "checked" / "cache" / "update" / "launcher-new.exe"));
}

}  // namespace
}  // namespace velmor
