// Start-up as seen from outside: velmor-headless started in a throw-away layout, its files checked
// afterwards. The layout's executable sits in <root>/game/launcher, which is then the data root.
#include <gtest/gtest.h>

#include <regex>

#include "core/config.h"
#include "support/headless.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Runs the launcher in a temporary folder tree and compares the files it leaves, their bytes,
// modes and times, with what a start should produce. Most tests put files into the data root
// first, call start_once(), which starts the program and ends it again, and then read the tree and
// the kept error stream. Starts within one test share the fixture's layout, so a later start sees
// what an earlier one wrote. Tests that need answers from a running launcher, or another folder
// shape, drive test::Headless themselves.
constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// Sends the built-in text through the parser and the writer, so the expected bytes have the layout
// the writer gives and not that of the source text.
std::string default_config_file() {
  Config config = parse_config(default_config_text).value();
  return config_file_text(config);
}

// googletest builds a new fixture for each test, so no test sees another's files; loops inside one
// test do share them and must reset what matters.
class Startup : public ::testing::Test {
 protected:
  fs::path root() const { return layout_.path("game/launcher"); }
  fs::path data(const char* name) const { return root() / "data" / name; }

  // One start that ends at once; answers its exit code and keeps its error stream.
  int start_once(test::StartOptions options = {}) {
    test::Headless app(layout_, std::move(options));
    int code = app.finish();
    // Read after finish(), so that what the program says while ending is included.
    stderr_ = app.stderr_text();
    return code;
  }

  test::Layout layout_;
  std::string stderr_;
};

TEST_F(Startup, EmptyLayoutGetsItsThreeFiles) {
  ASSERT_EQ(start_once(), 0);
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(read_file(data("lastrun.txt")), "1.0.9");
  EXPECT_EQ(read_file(data("config.json")), default_config_file());
  const std::string accounts = read_file(data("accounts.json"));
  // regex_match has to cover the whole file, so a final newline or an extra key fails too. The id
  // is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      accounts, std::regex("\\{\n  \"installId\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                           "[0-9a-f]{12}\",\n  \"selected\": \\[\\],\n  \"accounts\": \\[\\]\n\\}")))
      << accounts;
  EXPECT_EQ(test::file_mode(data("accounts.json")), kPrivate);
  // Nothing else: no temporary files, no recovery copies, no device key without a token.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root() / "data")) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accounts.json", "config.json", "lastrun.txt"}));
  EXPECT_FALSE(fs::exists(layout_.config_home() / "velmor-launcher"));

  // A second start changes nothing.
  const std::string config = read_file(data("config.json"));
  // Rewriting the file with the same bytes would pass a comparison of contents; only the
  // modification time shows that it was not written again.
  const auto stamp = fs::last_write_time(data("accounts.json"));
  ASSERT_EQ(start_once(), 0);
  EXPECT_EQ(read_file(data("accounts.json")), accounts);
  EXPECT_EQ(fs::last_write_time(data("accounts.json")), stamp);
  EXPECT_EQ(read_file(data("config.json")), config);
}

TEST_F(Startup, MovesTheFlatLayoutIntoItsFolders) {
  // The id has to be one the start accepts: a book with a bad id is rewritten, and the byte
  // comparison after the move would then fail.
  const std::string book = R"({"installId":"0123456789abcdef"})";
  struct Row {
    const char* old_name;
    const char* new_place;
    std::string bytes;
  } rows[] = {
      {"config.json", "data/config.json", R"({"ui":{"lang":"en"}})"},
      {"accounts.json", "data/accounts.json", book},
      {"version.json", "data/version.json", "{\"version\":\"7\"}"},
      {"filecache.json", "cache/filecache.json", "{}"},
      {"manifest.json", "release/manifest.json", "{\"m\":1}"},
      {"manifest.json.sig", "release/manifest.json.sig", "sig"},
  };
  for (const auto& r : rows) write_file(root() / r.old_name, r.bytes);
  // Unlike the files above, this folder has no new place: it is removed together with its content.
  write_file(root() / "update/launcher-new.exe", "old");

  ASSERT_EQ(start_once(), 0);
  for (const auto& r : rows) {
    EXPECT_FALSE(fs::exists(root() / r.old_name)) << r.old_name;
    EXPECT_EQ(read_file(root() / r.new_place), r.bytes) << r.new_place;
  }
  EXPECT_FALSE(fs::exists(root() / "update"));
  EXPECT_EQ(stderr_, "");
}

TEST_F(Startup, LeavesLegacyFilesAloneWhenTheNewPlaceIsTaken) {
  write_file(root() / "accounts.json", "old accounts");
  write_file(data("accounts.json"), R"({"installId":"0123456789abcdef"})");
  // Only a regular file counts as the old configuration, so this folder stays and the start writes
  // the defaults under data/ as if there were none.
  fs::create_directories(root() / "config.json");  // a folder named like the file
  write_file(root() / "update", "a file, not the old folder");

  ASSERT_EQ(start_once(), 0);
  EXPECT_EQ(read_file(root() / "accounts.json"), "old accounts");
  EXPECT_EQ(read_file(data("accounts.json")), R"({"installId":"0123456789abcdef"})");
  EXPECT_TRUE(fs::is_directory(root() / "config.json"));
  EXPECT_EQ(read_file(data("config.json")), default_config_file());
  EXPECT_EQ(read_file(root() / "update"), "a file, not the old folder");
}

TEST_F(Startup, KeepsABrokenConfigurationAndStartsFromDefaults) {
  write_file(data("config.json.broken"), "an older recovery copy");
  // The plain ".broken" name is taken, so copies are numbered from 2: the increment before use
  // gives ".broken.2" in the first round and ".broken.5" in the fourth.
  int n = 1;
  // An unfinished object, text after a complete one, a byte order mark in front, and well-formed
  // JSON with a null where a language belongs: each is refused as a whole, with no part of it kept
  // in the new file.
  for (std::string broken : {std::string("{"), std::string("{} trailing"),
                             std::string("\xef\xbb\xbf{}"), std::string(R"({"ui":{"lang":null}})")}) {
    write_file(data("config.json"), broken);
    ASSERT_EQ(start_once(), 0);
    // Kept beside the earlier copies, never over one.
    EXPECT_EQ(read_file(data(("config.json.broken." + std::to_string(++n)).c_str())), broken);
    EXPECT_EQ(read_file(data("config.json.broken")), "an older recovery copy");
    EXPECT_EQ(read_file(data("config.json")), default_config_file());
    const std::string error = error_to_string(parse_config(broken).error());
    EXPECT_EQ(stderr_, "config.json is not valid (" + error + "); regenerating from defaults\n");
  }
}

// A configuration that cannot be read at all is kept too, and says why on the error stream.
TEST_F(Startup, KeepsAnUnreadableConfigurationAndSaysWhy) {
  // A folder in the file's place makes read() fail even for root, which permission bits would not
  // do.
  fs::create_directories(data("config.json"));
  write_file(data("config.json") / "inside", "kept");
  ASSERT_EQ(start_once(), 0);
  EXPECT_EQ(read_file(data("config.json.broken") / "inside"), "kept");
  EXPECT_EQ(read_file(data("config.json")), default_config_file());
  EXPECT_EQ(stderr_, "config.json cannot be read (read(" + data("config.json").string() +
                         "): Is a directory); regenerating from defaults\n");
}

TEST_F(Startup, KeepsAValidConfigurationAsItStands) {
  // The file names only some settings; it must be neither filled up with defaults nor reformatted.
  const std::string text = R"({"server":{"manifestUrl":"https://elsewhere.example/m.json"},"ui":{"lang":"en"}})";
  write_file(data("config.json"), text);
  ASSERT_EQ(start_once(), 0);
  EXPECT_EQ(read_file(data("config.json")), text);
  EXPECT_EQ(stderr_, "");
}

TEST_F(Startup, RepairsTheAccountFileOnlyWhenNeeded) {
  struct Case {
    std::string text;
    bool rewritten;
    bool set_aside;
  } cases[] = {
      {R"({"installId":"0123456789abcdef","accounts":[{"id":"a","login":"x"}]})", false, false},
      {R"({"installId":"0123456789abcdef","accounts":[{"id":"a","secret":"pw"}]})", true, false},
      {R"({"installId":"short"})", true, false},
      {"\xef\xbb\xbf{}", true, true},
      {R"({"accounts":[{"lastUsed":-1}]})", true, true},
  };
  for (const auto& c : cases) {
    // Without this the last case would find the copy of the case before it under the plain name.
    fs::remove(data("accounts.json.broken"));
    write_file(data("accounts.json"), c.text);
    ASSERT_EQ(start_once(), 0);
    const std::string now = read_file(data("accounts.json"));
    EXPECT_EQ(now != c.text, c.rewritten) << c.text;
    EXPECT_EQ(now.find("secret"), std::string::npos);
    // Where nothing is set aside the file is missing, and the comparison relies on read_file
    // giving an empty string for that.
    EXPECT_EQ(read_file(data("accounts.json.broken")), c.set_aside ? c.text : "") << c.text;
    if (c.set_aside) {
      // The new book starts without accounts: the entry with the negative time is not carried
      // over.
      EXPECT_TRUE(now.ends_with("\"accounts\": []\n}")) << now;
    }
  }
}

TEST_F(Startup, WritesTheVersionMarkOnlyWhenTheVersionChanged) {
  struct Case {
    // White space around the version is ignored when comparing, so "1.0.9\n" keeps its newline; a
    // different or empty mark is replaced by the bare "1.0.9".
    std::string before, after;
  } cases[] = {{"1.0.9\n", "1.0.9\n"}, {"  1.0.9 ", "  1.0.9 "}, {"1.0.8", "1.0.9"}, {"", "1.0.9"}};
  for (const auto& c : cases) {
    write_file(data("lastrun.txt"), c.before);
    ASSERT_EQ(start_once(), 0);
    EXPECT_EQ(read_file(data("lastrun.txt")), c.after);
  }
}

TEST_F(Startup, AConfiguredGameFolderNeverMovesTheData) {
  // The executable sits directly in a game folder, so its data root is <game>/launcher; the
  // configured folder elsewhere holds a client too.
  test::Layout layout("games/one");
  fs::create_directories(layout.path("games/one/element"));
  fs::create_directories(layout.path("games/two/element"));
  const fs::path data_root = layout.path("games/one/launcher");
  nlohmann::json config = {{"game", {{"dir", layout.path("games/two").string()}}}};
  // Written where the data root is expected, before the start, so that the launcher does read the
  // folder that points elsewhere.
  write_file(data_root / "data/config.json", config.dump());

  test::Headless app(layout);
  ASSERT_EQ(app.finish(), 0);
  EXPECT_TRUE(fs::exists(data_root / "data/accounts.json"));
  EXPECT_EQ(read_file(data_root / "data/lastrun.txt"), "1.0.9");
  EXPECT_FALSE(fs::exists(layout.path("games/two/launcher")));
}

TEST_F(Startup, ABlankGameFolderIsReplacedByTheFoundOne) {
  // Blank is any Unicode white space, as everywhere else.
  for (const char* blank : {"", " \t", "\u00a0", "\u3000 "}) {
    SCOPED_TRACE(blank);
    write_file(data("config.json"), nlohmann::json{{"game", {{"dir", blank}}}}.dump());
    test::Headless app(layout_);
    auto boot = app.call("bootstrap");
    ASSERT_TRUE(boot.ok) << boot.error;
    EXPECT_EQ(boot.value["paths"]["detected"], true);
    EXPECT_EQ(boot.value["config"]["game"]["dir"], boot.value["paths"]["gameDir"]);
    // The executable is in <root>/game/launcher, and the game folder found is the one above it.
    EXPECT_EQ(boot.value["paths"]["gameDir"], layout_.path("game").string());
    // Ended in each round, because a start beside a running launcher of the same layout would hand
    // over to it and end.
    EXPECT_EQ(app.finish(), 0);
  }
}

// What a killed relocation or self-update script leaves beside the executable goes at the next
// start: the script and the executable's temporary copies ("<name>.part.<pid>"); look-alikes stay.
TEST_F(Startup, DeletesWhatAKilledScriptLeftBesideTheExecutable) {
  const fs::path dir = layout_.exe_dir();
  const std::string name = layout_.exe().filename().string();
  // The ending must be a number and the front this executable's own name: ".part.x" fails the
  // first condition, "other.part.1" the second.
  write_file(dir / (name + ".part.4242"), "half a launcher");
  write_file(dir / (name + ".part.7"), "half a launcher");
  write_file(dir / "relocate.sh", "# left");
  write_file(dir / (name + ".part.x"), "not ours");
  write_file(dir / "other.part.1", "not ours");
  ASSERT_EQ(start_once(), 0);
  EXPECT_FALSE(fs::exists(dir / (name + ".part.4242")));
  EXPECT_FALSE(fs::exists(dir / (name + ".part.7")));
  EXPECT_FALSE(fs::exists(dir / "relocate.sh"));
  EXPECT_TRUE(fs::exists(dir / (name + ".part.x")));
  EXPECT_TRUE(fs::exists(dir / "other.part.1"));
  EXPECT_TRUE(fs::exists(layout_.exe()));
}

TEST_F(Startup, ASecondStartBringsTheFirstWindowForwardAndEnds) {
  test::Headless first(layout_);
  // The answer shows that the first start is past its own writes, and the minimized window gives
  // the second start something to undo.
  ASSERT_TRUE(first.call("window_minimize").ok);  // the first one is up and serving
  // A full start would replace this older version with "1.0.9", so finding it unchanged shows that
  // the second start stopped before that step.
  write_file(data("lastrun.txt"), "0.9");

  test::Headless second(layout_);
  // wait_exit() and not finish(): the second launcher has to end by itself.
  EXPECT_EQ(second.wait_exit(), 0);
  // The data folder is the first launcher's: the second handed over before writing anything.
  EXPECT_EQ(read_file(data("lastrun.txt")), "0.9");

  // The second process may be gone before the first has raised its window. Focus is the last
  // action of the series, so the list is read only after it has arrived.
  auto focus = first.wait_line([](const nlohmann::json& j) { return j.value("shell", "") == "focus"; });
  ASSERT_TRUE(focus);
  std::vector<std::string> ops;
  for (const auto& a : first.shell_actions()) ops.push_back(a["shell"]);
  // "minimize" comes from the test's own call; the other three are the answer to the second start.
  EXPECT_EQ(ops, (std::vector<std::string>{"minimize", "unminimize", "show", "focus"}));
  EXPECT_EQ(first.call("__window", {{"op", "state"}}).value,
            (nlohmann::json{{"visible", true}, {"minimized", false}}));
  EXPECT_EQ(first.finish(), 0);
}

}  // namespace
}  // namespace velmor::app
