// bootstrap and the game-folder commands, through velmor-headless in a throw-away layout.
#include "support/recording_shell.h"
#include "app/boot_commands.h"

#include <gtest/gtest.h>

#include "accounts/store.h"
#include "app/app_state.h"
#include "core/file_seam.h"
#include "core/json.h"
#include "core/posix.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "patcher/filecache.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using test::data_root;
using test::Headless;
using test::Layout;
using test::read_file;
using test::write_file;

// Reads the keys in the order the object holds them. It takes ordered_json because plain
// nlohmann::json sorts its keys, which would hide the order under test.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}


// The answers' key order is part of what the page receives (the harness re-sorts keys, so this is
// checked in process).
TEST(BootAnswers, KeepTheirKeyOrder) {
  test::TempDir tmp;
  auto paths = std::make_shared<AppPaths>();
  paths->exe_dir = paths->data_dir = tmp.path() / "launcher";
  paths->game_dir = tmp.path();
  AppState state(paths, Config{}, accounts::Book{});
  test::RecordingShell shell;
  shell.window = {true, false, false};
  Runtime runtime(1, 1);
  App app{state, shell, runtime};

  auto boot = bootstrap(app, Args("bootstrap", nlohmann::json::object()));
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(keys_of(*boot),
            (std::vector<std::string>{"config", "paths", "accounts", "selected", "launcherVersion",
                                      "localVersion", "gameFound", "installSuggestion",
                                      "clientsRunning", "whatsNew", "dataNotice", "brandMark", "brandSite"}));
  EXPECT_EQ(keys_of((*boot)["paths"]),
            (std::vector<std::string>{"gameDir", "dataDir", "exeDir", "detected"}));
  EXPECT_EQ(keys_of((*boot)["config"]), (std::vector<std::string>{"branding", "server", "game",
                                                                   "update", "ui", "links", "socials"}));

  const nlohmann::json probe_args = {{"path", tmp.path().string()}};
  auto probe = probe_game_dir(app, Args("probe_game_dir", probe_args));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(keys_of(*probe),
            (std::vector<std::string>{"hasClient", "writable", "exists", "empty", "free", "path", "gameDir", "shared"}));
  // The bootstrap answer's `whatsNew`: null, or {"version":...,"notes":...} in this order.
  using WhatsNew = std::optional<patcher::WhatsNew>;
  EXPECT_EQ(json::to_ordered_json(WhatsNew(patcher::WhatsNew{"2.0.0", "n"})).dump(),
            "{\"version\":\"2.0.0\",\"notes\":\"n\"}");
  EXPECT_TRUE(json::to_ordered_json(WhatsNew()).is_null());
}

// A game folder the system refuses to look into is no folder without a game: the start offers no
// other folder for an install, and a probe of it fails with the system's text.
TEST(BootAnswers, ARefusalInTheGameFolderIsNoMissingGame) {
  test::TempDir tmp;
  auto paths = std::make_shared<AppPaths>();
  paths->exe_dir = paths->data_dir = tmp.path() / "launcher";
  paths->game_dir = tmp.path() / "game";
  paths->detected = true;
  fs::create_directories(paths->game_dir);
  Config config;
  config.game.folderName = "Elsewhere";
  AppState state(paths, config, accounts::Book{});
  test::RecordingShell shell;
  Runtime runtime(1, 1);
  App app{state, shell, runtime};
  const nlohmann::json probe_args = {{"path", paths->game_dir.string()}};

  // The round without a refusal is the control: the folder is empty, so gameFound is false and the
  // probe succeeds. With the refusal both answers turn round, which pins the change on the failing
  // stat.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    std::optional<file_seam::Refusal> refusal;
    // Makes stat on the element folder fail with EIO. The optional lives inside the loop body, so
    // it is destroyed when the round ends.
    if (refused) refusal.emplace("stat", (paths->game_dir / "element").string(), EIO);
    auto boot = bootstrap(app, Args("bootstrap", nlohmann::json::object()));
    ASSERT_TRUE(boot.has_value());
    // A failed look counts as a game found, so a disk fault does not lead to an install offer
    // beside a game that may be there.
    EXPECT_EQ((*boot)["gameFound"], refused);
    if (refused) {
      EXPECT_EQ((*boot)["installSuggestion"], paths->game_dir.string());
    }
    auto probe = probe_game_dir(app, Args("probe_game_dir", probe_args));
    EXPECT_EQ(probe.has_value(), !refused);
    if (!probe) {
      EXPECT_EQ(probe.error().message, posix::error_text(EIO));
    }
  }
}

// Nothing is prepared in the layout, so the answer shows the starting values: empty lists, an
// empty local version and a folder found by search.
TEST(Bootstrap, FreshLayout) {
  Layout layout;
  Headless app(layout);
  auto r = app.call("bootstrap");
  ASSERT_TRUE(r.ok) << r.error;

  const auto& b = r.value;
  EXPECT_EQ(b["paths"]["gameDir"], layout.path("game").string());
  EXPECT_EQ(b["paths"]["dataDir"], data_root(layout).string());
  EXPECT_EQ(b["paths"]["exeDir"], layout.exe_dir().string());
  EXPECT_EQ(b["paths"]["detected"], true);
  EXPECT_EQ(b["accounts"], nlohmann::json::array());
  EXPECT_EQ(b["selected"], nlohmann::json::array());
  EXPECT_EQ(b["launcherVersion"], "1.0.9");
  EXPECT_EQ(b["localVersion"], "");
  EXPECT_EQ(b["gameFound"], false);
  // No game yet and the folders were found by search: the proposed folder sits in the home folder,
  // which is on the launcher's filesystem.
  EXPECT_EQ(b["installSuggestion"], (layout.home() / "Velmor Quorvath 1.4.2").string());
  EXPECT_EQ(b["clientsRunning"], 0);
  EXPECT_TRUE(b["whatsNew"].is_null());
  EXPECT_EQ(b["brandMark"], "Velmor Launcher");
  EXPECT_EQ(b["brandSite"], b["config"]["server"]["siteUrl"]);
  // A fresh start runs on the built-in configuration text, with the build's server section.
  EXPECT_EQ(b["config"]["branding"]["accentSoft"], "#8bf5b8");
  EXPECT_FALSE(b["config"]["server"]["contentUrl"].get<std::string>().empty());
  EXPECT_EQ(app.finish(), 0);
}

TEST(Bootstrap, InstalledGameWithVersionAndAccounts) {
  Layout layout;
  // An empty element folder is enough for gameFound; no client program is put in it. The cache and
  // the accounts are also in place before the launcher starts.
  fs::create_directories(layout.path("game/element"));
  patcher::Cache cache;
  cache.set_version("2.5.0");
  ASSERT_TRUE(cache.save(filecache_path(data_root(layout))));
  accounts::Book book;
  book.install_id = "0123456789abcdef0123";
  book.selected = {"b"};
  book.accounts = {accounts::Account{.id = "a", .login = "first", .nick = "One"},
                   accounts::Account{.id = "b", .login = "second", .note = "alt"}};
  ASSERT_TRUE(accounts::save_accounts(book, accounts_path(data_root(layout))).has_value());

  Headless app(layout);
  auto r = app.call("bootstrap");
  ASSERT_TRUE(r.ok) << r.error;
  const auto& b = r.value;
  EXPECT_EQ(b["gameFound"], true);
  EXPECT_EQ(b["localVersion"], "2.5.0");
  EXPECT_EQ(b["installSuggestion"], layout.path("game").string());
  ASSERT_EQ(b["accounts"].size(), 2u);
  EXPECT_EQ(b["accounts"][0]["login"], "first");
  EXPECT_EQ(b["accounts"][1]["note"], "alt");
  EXPECT_EQ(b["accounts"][1]["signedIn"], false);
  EXPECT_EQ(b["selected"], nlohmann::json::array({"b"}));
  EXPECT_EQ(app.finish(), 0);
}

// The notes must name the running version exactly and come as an object or as a two-value array.
// 1.0.8, 1.0.9 with a trailing space, a missing or null text, a repeated key or trailing
// characters give null. An unknown key is skipped.
TEST(Bootstrap, WhatsNewIsAnsweredOnceAndOnlyForThisVersion) {
  struct Case {
    const char* file;
    nlohmann::json expected;  // null: nothing answered
  };
  const Case cases[] = {
      {R"({"version": "1.0.9", "notes": "Faster checks"})",
       {{"version", "1.0.9"}, {"notes", "Faster checks"}}},
      {R"(["1.0.9", "text"])", {{"version", "1.0.9"}, {"notes", "text"}}},
      {R"({"notes": "n", "extra": [1, {}], "version": "1.0.9"})", {{"version", "1.0.9"}, {"notes", "n"}}},
      {R"({"version": "1.0.8", "notes": "old"})", nullptr},
      {R"({"version": "1.0.9 ", "notes": "x"})", nullptr},
      {R"({"version": "1.0.9"})", nullptr},
      {R"(["1.0.9"])", nullptr},
      {R"(["1.0.9", "a", "b"])", nullptr},
      {R"({"version": "1.0.9", "notes": "a", "notes": "b"})", nullptr},
      {R"({"version": "1.0.9", "notes": null})", nullptr},
      {R"({"version": "1.0.9", "notes": "a"} x)", nullptr},
      {"not json", nullptr},
      {"", nullptr},
  };
  Layout layout;
  // One launcher serves all the cases, so the file of each round appears while it is running and
  // has to be read by the bootstrap call itself.
  Headless app(layout);
  const fs::path file = whatsnew_path(data_root(layout));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(file, c.file);
    auto first = app.call("bootstrap");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value["whatsNew"], c.expected);
    // The file goes even when its text was refused; otherwise a bad file would be met again at the
    // next call.
    EXPECT_FALSE(fs::exists(file));
    auto second = app.call("bootstrap");
    EXPECT_TRUE(second.value["whatsNew"].is_null());
  }
  EXPECT_EQ(app.finish(), 0);
}

// A folder where another user may put or replace files is noted, and still offered.
TEST(ProbeGameDir, NotesAFolderOthersMayWrite) {
  Layout layout;
  const fs::path base = layout.path("probe");
  // With an empty probed the folder itself is judged: one that others may write is shared even
  // with the sticky bit, since they can still add files. With new, which does not exist, the
  // folder above decides, and there the sticky bit turns the answer from true to false.
  struct Case {
    const char* name;
    fs::perms mode;  // of base/<name>
    const char* probed;  // below base/<name>
    bool shared;
  } cases[] = {
      {"own", fs::perms::owner_all, "", false},
      {"open", fs::perms::all, "", true},
      {"open-parent", fs::perms::all, "new", true},
      {"sticky", fs::perms::all | fs::perms::sticky_bit, "", true},
      // Only the player can replace a folder of theirs in a sticky one.
      {"sticky-parent", fs::perms::all | fs::perms::sticky_bit, "new", false},
  };
  Headless app(layout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(base / c.name);
    // Sets the exact mode after the folder is made, because the umask can take bits away when a
    // folder is created.
    fs::permissions(base / c.name, c.mode, fs::perm_options::replace);
    auto r = app.call("probe_game_dir", {{"path", (base / c.name / c.probed).string()}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["shared"], c.shared);
    EXPECT_EQ(r.value["writable"], true);
  }
}

TEST(ProbeGameDir, DescribesAFolderWithoutCreatingIt) {
  Layout layout;
  const fs::path base = layout.path("probe");
  fs::create_directories(base / "only-exe");
  write_file(base / "only-exe/velmor-headless", "x");
  fs::create_directories(base / "exe-and-launcher/launcher");
  write_file(base / "exe-and-launcher/velmor-headless", "x");
  // Neither the launcher's program nor its launcher folder counts as content, so this folder is
  // still reported as empty.
  write_file(base / "exe-and-launcher/launcher/data/config.json", "{}");
  write_file(base / "other-file/readme.txt", "x");
  // Does not count as content because the standard protect patterns cover it; once they are
  // cleared further down, the same folder is no longer empty.
  write_file(base / "protected-file/content.json", "{}");
  write_file(base / "client/element/elementclient.exe", "x");
  write_file(base / "a-file", "x");

  struct Case {
    std::string path;
    bool has_client, writable, exists, empty;
    std::string answered_path;
    std::string game_dir = {};  // the folder choosing it sets, when not the answered path
  };
  const Case cases[] = {
      {(base / "missing/deeper").string(), false, true, false, true, (base / "missing/deeper").string()},
      {"  " + (base / "only-exe").string() + "\t", false, true, true, true, (base / "only-exe").string()},
      {(base / "exe-and-launcher").string(), false, true, true, true, (base / "exe-and-launcher").string()},
      {(base / "other-file").string(), false, true, true, false, (base / "other-file").string()},
      {(base / "protected-file").string(), false, true, true, true, (base / "protected-file").string()},
      {(base / "client").string(), true, true, true, false, (base / "client").string()},
      {"\\\\?\\" + (base / "client").string(), true, true, true, false, (base / "client").string()},
      {(base / "client").string() + "//", true, true, true, false, (base / "client").string()},
      // The client's own folder stands for the folder that holds it.
      {(base / "client/element").string(), true, true, true, false, (base / "client/element").string(),
       (base / "client").string()},
      // The nearest existing folder on the way up is what is tested for writing.
      {(base / "a-file/sub").string(), false, true, false, true, (base / "a-file/sub").string()},
  };
  Headless app(layout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = app.call("probe_game_dir", {{"path", c.path}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["hasClient"], c.has_client);
    EXPECT_EQ(r.value["exists"], c.exists);
    EXPECT_EQ(r.value["empty"], c.empty);
    EXPECT_EQ(r.value["path"], c.answered_path);
    EXPECT_EQ(r.value["gameDir"], c.game_dir.empty() ? c.answered_path : c.game_dir);
    EXPECT_GT(r.value["free"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(r.value["writable"], c.writable);
  }
  // The probe of missing/deeper must leave no folder behind, and the write test must not leave its
  // own file.
  EXPECT_FALSE(fs::exists(base / "missing"));
  EXPECT_FALSE(fs::exists(base / "only-exe/.write-probe"));

  // With no protected patterns, anything but the executable makes a folder not empty.
  auto saved = app.call("save_config", {{"config", {{"update", {{"protect", nlohmann::json::array()}}}}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(app.call("probe_game_dir", {{"path", (base / "only-exe").string()}}).value["empty"], true);
  EXPECT_EQ(app.call("probe_game_dir", {{"path", (base / "protected-file").string()}}).value["empty"], false);

  // White space alone trims to nothing and gets an error key, while a missing argument gets a
  // message that names path.
  EXPECT_EQ(app.call("probe_game_dir", {{"path", " \t "}}).error, "err.noDir");
  auto missing = app.call("probe_game_dir", nlohmann::json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("path"), std::string::npos);
  EXPECT_EQ(app.finish(), 0);
}

TEST(SetGameDir, SwitchesFolderAndForgetsTheOldOne) {
  Layout layout;
  const fs::path cache_file = filecache_path(data_root(layout));
  patcher::Cache cache;
  cache.set_version("3.0");
  // A version and one file entry, so that a cleared cache can be told from one that was left
  // alone.
  cache.insert("element/a.bin", patcher::CacheEntry{1, 2, std::string(64, 'a'), {}, 0});
  ASSERT_TRUE(cache.save(cache_file));
  write_file(layout.path("a-file"), "x");

  Headless app(layout);
  EXPECT_EQ(app.call("set_game_dir", {{"dir", "   "}}).error, "err.noDir");
  // a-file is a plain file, so no folder can be made below it; this is answered as a read-only
  // folder.
  EXPECT_EQ(app.call("set_game_dir", {{"dir", layout.path("a-file/sub").string()}}).error,
            "err.dirReadOnly");
  EXPECT_FALSE(app.call("set_game_dir", {{"dir", 5}}).ok);
  EXPECT_EQ(patcher::Cache::load(cache_file).version(), "3.0");  // refusals change nothing

  const fs::path target = layout.path("games/new one");
  // Trimming works on the ends: the space inside "new one" stays. With the prefix gone too, the
  // answer is the plain target path.
  auto r = app.call("set_game_dir", {{"dir", " \\\\?\\" + target.string() + " "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, target.string());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target / ".write-probe"));

  // Reads the configuration from disk, which shows that the choice was saved and that the server
  // section was not copied into the file.
  auto file = nlohmann::json::parse(read_file(config_path(data_root(layout))));
  EXPECT_EQ(file["game"]["dir"], target.string());
  EXPECT_FALSE(file.contains("server"));
  const patcher::Cache after = patcher::Cache::load(cache_file);
  EXPECT_EQ(after.version(), "");
  EXPECT_TRUE(after.files().empty());
  // Checks the form on disk as well: the cache file is still there, with its keys present and
  // their values empty.
  EXPECT_EQ(nlohmann::json::parse(read_file(cache_file)),
            nlohmann::json::parse(R"({"version":"","overlay":"","files":{}})"));

  // The running launcher must answer with the new folder without a restart. detected turns false
  // because the folder was chosen and not searched for, while the data folder stays where it was.
  auto boot = app.call("bootstrap");
  EXPECT_EQ(boot.value["paths"]["gameDir"], target.string());
  EXPECT_EQ(boot.value["paths"]["detected"], false);
  EXPECT_EQ(boot.value["paths"]["dataDir"], data_root(layout).string());
  EXPECT_EQ(boot.value["config"]["game"]["dir"], target.string());
  // There is no game in target yet, but a chosen folder is proposed as it is; FreshLayout gets
  // another proposal because its folder was detected.
  EXPECT_EQ(boot.value["installSuggestion"], target.string());

  // The client's own folder chosen: the folder that holds it is stored.
  write_file(target / "element/elementclient.exe", "x");
  // The answer and the saved value both climb from target/element to target, the same step that
  // probe_game_dir reports as gameDir.
  r = app.call("set_game_dir", {{"dir", (target / "element").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, target.string());
  EXPECT_EQ(nlohmann::json::parse(read_file(config_path(data_root(layout))))["game"]["dir"], target.string());

  // When the configuration cannot be written, nothing moves: not the file, not memory, not the
  // folders.
  fs::remove(config_path(data_root(layout)));
  // A folder with something in it stands where the file belongs, so a file cannot be renamed over
  // it. This makes the save fail even for root, unlike a permission change.
  fs::create_directories(config_path(data_root(layout)) / "blocker");
  auto failed = app.call("set_game_dir", {{"dir", layout.path("elsewhere").string()}});
  EXPECT_FALSE(failed.ok);
  // rfind with position 0 looks at the start alone, so npos means the text is not one of the err.
  // keys but a message of another kind.
  EXPECT_EQ(failed.error.rfind("err.", 0), std::string::npos) << failed.error;
  boot = app.call("bootstrap");
  EXPECT_EQ(boot.value["paths"]["gameDir"], target.string());
  EXPECT_EQ(boot.value["config"]["game"]["dir"], target.string());
  EXPECT_EQ(app.finish(), 0);
}

TEST(PickGameDir, AnswersTheChosenFolderOrNull) {
  Layout layout;
  {
    // No folder is set for the picker here, so the command succeeds with null instead of an error.
    // The block ends this launcher before a second one starts on the same layout.
    Headless app(layout);
    auto r = app.call("pick_game_dir");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(app.finish(), 0);
  }
  test::StartOptions chosen;
  // Sets the folder the picker answers with. Nothing here creates it, and the command returns the
  // text all the same.
  chosen.env["VELMOR_HEADLESS_PICK"] = "/srv/games/Velmor";
  Headless app(layout, chosen);
  auto r = app.call("pick_game_dir");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "/srv/games/Velmor");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace velmor::app
