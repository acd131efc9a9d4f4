// The commands that change the launcher's data, with its file system full for real (a small tmpfs
// in a mount namespace of the test's own): none answers ok, memory stays as the files are, and an
// edit that was refused is not written by the next save that succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/fake_service.h"
#include "accounts/store.h"
#include "app/account_commands.h"
#include "app/app_state.h"
#include "app/boot_commands.h"
#include "app/config_commands.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "patcher/filecache.h"
#include "support/small_disk.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FullDisk : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp.path() / "launcher";  // the data root, on the small file system
  fs::path game = tmp.path() / "game";
  std::optional<test::SmallDisk> disk;

  void SetUp() override {
    if (!test::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own (needs root): " << std::strerror(errno);
    fs::create_directories(data);
    disk.emplace(data);
    ASSERT_TRUE(disk->mounted()) << std::strerror(errno);
  }

  // Writes a file until the file system has no room left.
  void fill() { EXPECT_TRUE(test::fill(data)); }
};

// No room is no reason to leave the folder: it takes files once there is room again, and the
// folders resolved for it keep it as the data root.
TEST_F(FullDisk, TheWriteProbeStillTakesTheFolder) {
  fill();
  EXPECT_TRUE(fileio::can_create_in(data));
  EXPECT_TRUE(is_writable_dir(data));
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);  // the filler alone
}

TEST_F(FullDisk, NoCommandAnswersOkAndMemoryStaysAsTheFilesAre) {
  testing::FakeAccountService service;
  const std::string token = "DeviceToken-0123456789abcdefghijklmnopqrstu";
  service.scenario({{"signin", {{"json", {{"deviceToken", token}}}}},
                    {"verify", {{"json", {{"deviceToken", token}}}}}});
  fs::create_directories(game);
  auto paths = std::make_shared<AppPaths>();
  paths->exe_dir = paths->data_dir = data;
  paths->game_dir = game;
  Config config;
  config.game.dir = game.string();
  config.server.authUrl = service.http_url();
  config.server.allowHttpAuth = true;
  accounts::Book book;
  book.install_id = "0123456789abcdef0123456789abcdef";
  book.accounts = {{.id = "a1", .login = "alice", .nick = "Al"}, {.id = "a2", .login = "carol"}};
  book.selected = {"a1"};
  ASSERT_TRUE(write_config(data, config));
  ASSERT_TRUE(accounts::save_accounts(book, accounts_path(data)));
  patcher::Cache cache;
  cache.set_version("1.4.2");
  cache.insert("element/a.pck", patcher::CacheEntry{1, 2, std::string(64, 'a'), {}, 0});
  ASSERT_TRUE(cache.save(filecache_path(data)));
  const std::string config_text = test::read_file(config_path(data));
  const std::string book_text = test::read_file(accounts_path(data));
  const std::string cache_text = test::read_file(filecache_path(data));

  AppState state(paths, config, book);
  Locked(state.pending_sign_ins)->emplace("T", accounts::PendingSignIn{accounts::AccountInput{.login = "dave"}});
  test::RecordingShell shell;
  Runtime runtime(1, 1);
  App app{state, shell, runtime};
  fill();

  const fs::path other = tmp.path() / "other game";
  struct Case {
    const char* name;
    Answer (*run)(App&, const Args&);
    json args;
  } cases[] = {
      {"clear_cache", clear_cache, json::object()},
      {"set_game_dir", set_game_dir, {{"dir", other.string()}}},
      {"save_config", save_config, {{"config", json::object()}}},
      {"reset_config", reset_config, json::object()},
      {"accounts_select", accounts_select, {{"ids", json::array({"a2"})}}},
      {"accounts_reorder", accounts_reorder, {{"order", json::array({"a2", "a1"})}}},
      {"account_save (edit)", account_save, {{"account", {{"id", "a1"}, {"login", "alice"}, {"nick", "N"}}}}},
      {"account_save (sign-in)", account_save, {{"account", {{"login", "bob"}, {"password", "pw"}}}}},
      {"account_verify", account_verify, {{"ticket", "T"}, {"code", "123456"}}},
      {"account_sign_out", account_sign_out, {{"id", "a1"}}},
      {"account_delete", account_delete, {{"id", "a2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.run(app, Args(c.name, c.args));
    ASSERT_FALSE(answer);
    EXPECT_FALSE(error_to_string(answer.error()).empty());
    EXPECT_EQ(test::read_file(config_path(data)), config_text);
    EXPECT_EQ(test::read_file(accounts_path(data)), book_text);
    EXPECT_EQ(test::read_file(filecache_path(data)), cache_text);
    EXPECT_EQ(accounts::render_book(state.accounts.copy()), book_text);
    EXPECT_EQ(state.config.copy().game.dir, game.string());
    EXPECT_EQ(state.paths()->game_dir, game);
  }
  EXPECT_EQ(patcher::Cache::load(filecache_path(data)).version(), "1.4.2");

  // With room again, the next edit writes itself and nothing of what was refused.
  fs::remove(data / "filler");
  auto selected = accounts_select(app, Args("accounts_select", {{"ids", json::array({"a1", "a2"})}}));
  ASSERT_TRUE(selected) << error_chain(selected.error());
  auto written = accounts::parse_book(test::read_file(accounts_path(data)));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->selected, (std::vector<std::string>{"a1", "a2"}));
  ASSERT_EQ(written->accounts.size(), 2u);
  EXPECT_EQ(written->accounts[0].id, "a1");
  EXPECT_EQ(written->accounts[0].nick, "Al");
  EXPECT_EQ(written->accounts[1].login, "carol");
  EXPECT_EQ(accounts::render_book(state.accounts.copy()), test::read_file(accounts_path(data)));
}

}  // namespace
}  // namespace velmor::app
