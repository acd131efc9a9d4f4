// bootstrap after a real update, and set_game_dir forgetting a checked plan, through velmor-headless
// against nginx on the test build's update port.
#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

class GameDirUpdate : public ::testing::Test {
 protected:
  test::Layout layout;
  test::TempDir tmp;
  std::unique_ptr<test::Nginx> nginx;

  void SetUp() override {
    const nlohmann::json tree = {
        {"version", "7.3"},
        {"files",
         {{{"path", "element/elementclient.exe"}, {"size", 3000}, {"game", false}},
          {{"path", "element/data/a.pck"}, {"size", 20000}, {"game", false}}}},
    };
    test::generate_tree(tree, tmp.path() / "www", test::manifest_key());
    nginx = std::make_unique<test::Nginx>(tmp.path() / "www", test::fixture_ports().update,
                                          tmp.path() / "nginx");
    ASSERT_TRUE(nginx->ok()) << nginx->error_log();
  }
};

TEST_F(GameDirUpdate, BootstrapAfterAnUpdateShowsTheInstalledGame) {
  test::Headless app(layout);
  auto before = app.call("bootstrap");
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(before.value["gameFound"], false);

  auto plan = app.call("check_updates", {{"mode", "normal"}});
  ASSERT_TRUE(plan.ok) << plan.error;
  EXPECT_EQ(plan.value["upToDate"], false);
  auto run = app.call("start_update");
  ASSERT_TRUE(run.ok) << run.error;

  auto after = app.call("bootstrap");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.value["gameFound"], true);
  EXPECT_EQ(after.value["localVersion"], "7.3");
  EXPECT_EQ(after.value["installSuggestion"], layout.path("game").string());
  EXPECT_TRUE(fs::is_regular_file(layout.path("game/element/elementclient.exe")));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(GameDirUpdate, SetGameDirDropsTheCheckedPlan) {
  test::Headless app(layout);
  auto plan = app.call("check_updates", {{"mode", "normal"}});
  ASSERT_TRUE(plan.ok) << plan.error;
  EXPECT_EQ(plan.value["upToDate"], false);

  ASSERT_TRUE(app.call("set_game_dir", {{"dir", layout.path("elsewhere").string()}}).ok);
  EXPECT_EQ(app.call("start_update").error, "err.checkFirst");
  EXPECT_FALSE(fs::exists(layout.path("elsewhere/element")));
  EXPECT_FALSE(fs::exists(layout.path("game/element")));

  // A new check of the new folder makes the run possible again, into the new folder.
  ASSERT_TRUE(app.call("check_updates", {{"mode", "normal"}}).ok);
  auto run = app.call("start_update");
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(fs::is_regular_file(layout.path("elsewhere/element/data/a.pck")));
  EXPECT_EQ(app.finish(), 0);
}

// Picking the client's own folder after an install: the folder that holds it is the game folder,
// and the check there deletes nothing and fetches nothing. A configuration that names the client's
// own folder (as an older launcher stored it) gets a refusal naming the folder to choose.
TEST_F(GameDirUpdate, PickingTheClientsOwnFolderDeletesAndFetchesNothing) {
  const fs::path game = layout.path("game");
  const fs::path own = game / "element";
  {
    test::Headless app(layout);
    ASSERT_TRUE(app.call("check_updates", {{"mode", "normal"}}).ok);
    auto run = app.call("start_update");
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_TRUE(fs::is_regular_file(own / "elementclient.exe"));

    auto probe = app.call("probe_game_dir", {{"path", own.string()}});
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.value["hasClient"], true);
    EXPECT_EQ(probe.value["path"], own.string());
    EXPECT_EQ(probe.value["gameDir"], game.string());

    auto set = app.call("set_game_dir", {{"dir", own.string()}});
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.value, game.string());
    auto plan = app.call("check_updates", {{"mode", "full"}});
    ASSERT_TRUE(plan.ok) << plan.error;
    EXPECT_EQ(plan.value["upToDate"], true);
    EXPECT_EQ(plan.value["files"], 0);
    EXPECT_EQ(plan.value["delete"], 0);
    EXPECT_EQ(app.finish(), 0);
  }

  const fs::path config_file = config_path(test::data_root(layout));
  auto config = nlohmann::json::parse(test::read_file(config_file));
  config["game"]["dir"] = own.string();
  test::write_file(config_file, config.dump());
  test::Headless app(layout);
  auto plan = app.call("check_updates", {{"mode", "normal"}});
  EXPECT_EQ(plan.error, "err.holdsClient|" + own.string() + "|" + game.string());
  EXPECT_EQ(app.call("start_update").error, "err.checkFirst");
  EXPECT_TRUE(fs::is_regular_file(own / "elementclient.exe"));
  EXPECT_TRUE(fs::is_regular_file(own / "data/a.pck"));
  EXPECT_FALSE(fs::exists(own / "element"));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace velmor
