// Settings, cache and opener commands through velmor-headless in a throw-away layout.
#include "app/config_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/paths.h"
#include "patcher/filecache.h"
#include "support/headless.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using test::data_root;
using test::Headless;
using test::Layout;
using test::read_file;
using test::write_file;

// The targets the program handed to the opener so far.
std::vector<std::string> opened(const Headless& app) {
  std::vector<std::string> out;
  for (const auto& a : app.shell_actions()) {
    if (a.value("shell", "") == "open") out.push_back(a.value("target", ""));
  }
  return out;
}

TEST(OpenExternal, OpensOnlyAllowedAddressesInTheirNormalForm) {
  struct Case {
    std::string url;
    std::string opens;  // "" when refused with err.badLink
  };
  const Case cases[] = {
      {" https://EXAMPLE.com/a b ", "https://example.com/a%20b"},
      {"https:example.com", "https://example.com/"},
      {"\u00a0https://example.com/news\u3000", "https://example.com/news"},
      {"https://bücher.example/?q=1#top", "https://xn--bcher-kva.example/?q=1#top"},
      // Plain http only on the hosts of the server addresses, whatever the port.
      {"http://127.0.0.1:1/page", "http://127.0.0.1:1/page"},
      {"HTTP://LOCALHOST/register", "http://localhost/register"},
      {"http://example.com/", ""},
      {"http://127.0.0.2/", ""},
      {"http://[::1]/", ""},
      // Never with credentials.
      {"https://user:pw@example.com/", ""},
      {"https://user@example.com/", ""},
      {"https://:pw@example.com/", ""},
      {"http://user@127.0.0.1/", ""},
      {"mailto://user:pw@host/", ""},
      {"mailto:support@velmor.example?subject=Hi there", "mailto:support@velmor.example?subject=Hi%20there"},
      {"MAILTO:a@b", "mailto:a@b"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"data:text/html,<b>x</b>", ""},
      {"ftp://example.com/", ""},
      {"steam://run/1", ""},
      {"https://ex ample.com/", ""},
      {"example.com", ""},
      {"", ""},
  };
  Layout layout;
  Headless app(layout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = opened(app).size();
    auto r = app.call("open_external", {{"url", c.url}});
    if (c.opens.empty()) {
      EXPECT_EQ(r.error, "err.badLink");
      EXPECT_EQ(opened(app).size(), before);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.value.is_null());
      ASSERT_EQ(opened(app).size(), before + 1);
      EXPECT_EQ(opened(app).back(), c.opens);
    }
  }
  EXPECT_FALSE(app.call("open_external", {{"url", 1}}).ok);
  EXPECT_EQ(app.finish(), 0);
}

TEST(OpenPath, OpensFoldersInsideTheGameFolderOrDataRootOnly) {
  Layout layout;
  const fs::path game = layout.path("game");
  write_file(game / "element/readme.txt", "x");
  fs::create_directories(layout.path("outside"));
  fs::create_directories(layout.path("gamex"));
  fs::create_symlink(layout.path("outside"), game / "escape");
  fs::create_directories(layout.path("other"));

  struct Case {
    std::string path;
    std::string opens;  // "" when refused with err.notClientFolder
  };
  const Case before_move[] = {
      {"", game.string()},
      {(game / "element").string(), (game / "element").string()},
      {(game / "element/readme.txt").string(), (game / "element").string()},
      {(game / "element/../element/").string(), (game / "element").string()},
      {(data_root(layout) / ".").string(), data_root(layout).string()},
      {layout.path("gamex").string(), ""},
      {(game / "../outside").string(), ""},
      {(game / "escape").string(), ""},
      {"game/element", ""},
  };
  // With the game folder moved elsewhere, the data root stays open and the old folder does not.
  const Case after_move[] = {
      {"", layout.path("other").string()},
      {data_root(layout).string(), data_root(layout).string()},
      {(game / "element").string(), ""},
  };

  Headless app(layout);
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.path);
    const std::size_t count = opened(app).size();
    auto r = app.call("open_path", {{"path", c.path}});
    if (c.opens.empty()) {
      EXPECT_EQ(r.error, "err.notClientFolder");
      EXPECT_EQ(opened(app).size(), count);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(opened(app).size(), count + 1);
      EXPECT_EQ(opened(app).back(), c.opens);
    }
  };
  for (const auto& c : before_move) check(c);

  auto missing = app.call("open_path", {{"path", (game / "no-such-folder").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "No such file or directory");

  ASSERT_TRUE(app.call("set_game_dir", {{"dir", layout.path("other").string()}}).ok);
  for (const auto& c : after_move) check(c);
  EXPECT_EQ(app.finish(), 0);
}

TEST(SaveConfig, KeepsTheBuiltInServerAndWritesTheFileFirst) {
  Layout layout;
  Headless app(layout);
  const auto server = app.call("bootstrap").value["config"]["server"];
  const fs::path file = config_path(data_root(layout));

  // {} installs the code defaults: no links, the code's soft accent.
  ASSERT_TRUE(app.call("save_config", {{"config", nlohmann::json::object()}}).ok);
  auto written = nlohmann::ordered_json::parse(read_file(file));
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"branding", "game", "links", "socials", "ui", "update"}));
  auto boot = app.call("bootstrap").value["config"];
  EXPECT_EQ(boot["links"], nlohmann::json::array());
  EXPECT_EQ(boot["branding"]["accentSoft"], "#7af2ac");
  EXPECT_EQ(boot["server"], server);

  // A server section from the page is ignored; the rest is taken.
  nlohmann::json page = {{"server", {{"contentUrl", "http://evil.example/c.json"}, {"authUrl", 5}}},
                         {"ui", {{"lang", "en"}}}};
  ASSERT_TRUE(app.call("save_config", {{"config", page}}).ok);
  boot = app.call("bootstrap").value["config"];
  EXPECT_EQ(boot["server"], server);
  EXPECT_EQ(boot["ui"]["lang"], "en");
  EXPECT_EQ(app.call("open_external", {{"url", "http://evil.example/"}}).error, "err.badLink");

  // Values that do not read are refused before anything is written.
  const std::string before = read_file(file);
  for (const nlohmann::json& bad :
       {nlohmann::json(5), nlohmann::json("x"), nlohmann::json(nullptr),
        nlohmann::json{{"game", {{"maxClients", -1}}}}, nlohmann::json{{"ui", {{"slideIntervalMs", 8000.5}}}},
        nlohmann::json{{"links", nlohmann::json::object()}}}) {
    SCOPED_TRACE(bad.dump());
    auto r = app.call("save_config", {{"config", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("`config`"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("`save_config`"), std::string::npos) << r.error;
  }
  EXPECT_EQ(read_file(file), before);
  EXPECT_FALSE(app.call("save_config", nlohmann::json::object()).ok);

  // A file that cannot be written leaves the running configuration as it was.
  fs::remove(file);
  fs::create_directories(file / "blocker");
  for (const char* cmd : {"save_config", "reset_config"}) {
    SCOPED_TRACE(cmd);
    auto r = app.call(cmd, {{"config", {{"ui", {{"lang", "ru"}}}}}});
    EXPECT_FALSE(r.ok);
    // The page hears the system's text; the error stream also which call failed on which file.
    EXPECT_EQ(r.error, "Is a directory");
    const std::regex line(std::string(cmd) + " rejected: rename\\(" + file.string() + "\\.tmp\\.[0-9a-f]{12}, " +
                          file.string() + "\\): Is a directory\n");
    EXPECT_TRUE(app.wait_stderr([&](std::string_view text) {
      return std::regex_search(text.begin(), text.end(), line);
    })) << app.stderr_text();
    EXPECT_EQ(app.call("bootstrap").value["config"]["ui"]["lang"], "en");
  }
  EXPECT_EQ(app.finish(), 0);
}

TEST(ResetConfig, BringsBackTheBuiltInText) {
  Layout layout;
  write_file(config_path(data_root(layout)), R"({"ui": {"lang": "en"}, "links": []})");
  Headless app(layout);
  auto r = app.call("reset_config");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["branding"]["accentSoft"], "#8bf5b8");
  EXPECT_EQ(r.value["ui"]["lang"], "ru");
  EXPECT_EQ(r.value["links"].size(), 5u);
  EXPECT_EQ(r.value["socials"].size(), 4u);
  EXPECT_EQ(r.value["server"], app.call("bootstrap").value["config"]["server"]);
  auto file = nlohmann::json::parse(read_file(config_path(data_root(layout))));
  EXPECT_EQ(file["ui"]["lang"], "ru");
  EXPECT_FALSE(file.contains("server"));
  EXPECT_EQ(app.finish(), 0);
}

TEST(ClearCache, EmptiesTheFileCache) {
  Layout layout;
  const fs::path file = filecache_path(data_root(layout));
  patcher::Cache cache;
  cache.set_version("4.1");
  cache.set_overlay("hd");
  cache.insert("element/a.pck", patcher::CacheEntry{10, 20, std::string(64, 'f'), {}, 0});
  ASSERT_TRUE(cache.save(file));

  Headless app(layout);
  auto r = app.call("clear_cache");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  const patcher::Cache after = patcher::Cache::load(file);
  EXPECT_EQ(after.version(), "");
  EXPECT_TRUE(after.files().empty());
  EXPECT_EQ(app.call("bootstrap").value["localVersion"], "");

  // Without any cache file it still answers, and leaves an empty cache behind.
  fs::remove_all(file.parent_path());
  EXPECT_TRUE(app.call("clear_cache").ok);
  EXPECT_TRUE(patcher::Cache::load(file).files().empty());
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace velmor::app
