/*
 * Checks how the launcher works out its folders: where the game is, where its own data goes, and
 * which folders count as a game or as writable. The fixture builds real files in a fresh temporary
 * folder and passes the executable, working and roaming paths in through an Environment, so the
 * results do not depend on where the test program runs. Tests on pure path text do without the
 * fixture. Some rows need root and others must run without it, because root is not held back by
 * permission bits.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/posix.h"
#include "support/files.h"
#include "support/programs.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tree under t_, and the helpers take paths relative to it. The tree is
// removed afterwards, so a test that takes away permissions has to give them back before it ends.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/velmor-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    t_ = tmpl;
    // The default working folder exists but is empty, so by itself it never looks like a game.
    fs::create_directories(t_ / "cwd");
  }
  void TearDown() override { fs::remove_all(t_); }

  // Makes the parent folders first, since ofstream does not create them and would fail silently.
  void file(const fs::path& rel) {
    fs::create_directories((t_ / rel).parent_path());
    std::ofstream(t_ / rel) << "x";
  }
  void folder(const fs::path& rel) { fs::create_directories(t_ / rel); }

  // Only fills in paths and creates nothing; the roaming folder in particular does not exist
  // unless the code under test makes it.
  AppPaths::Environment env(const fs::path& exe_rel) {
    AppPaths::Environment e;
    e.exe = t_ / exe_rel;
    e.cwd = t_ / "cwd";
    e.roaming = t_ / "roaming";
    return e;
  }

  fs::path t_;
};

TEST_F(Paths, ResolvesFromTheExecutablesPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> files, folders;
    std::string exe;
    std::optional<std::string> configured;  // relative to the temporary folder, or blank
    std::string game_dir, data_dir;
    bool detected;
  };
  // A configured folder wins when it holds a client, or when no client is found anywhere; "Empty"
  // loses because G has one. It moves the game folder only, while the data folder stays by the
  // executable. detected is false in each row with a non-blank configured text, even where that
  // text loses. In the last row Y/launcher is a file, so no folder can be made there and the data
  // goes to the private folder under roaming.
  const Case cases[] = {
      {"launcher sub-folder of a game", {"X/launcher/app"}, {"X/element"}, "X/launcher/app",
       std::nullopt, "X", "X/launcher", true},
      {"directly in a game folder", {"X/app", "X/elementclient.exe"}, {}, "X/app", std::nullopt,
       "X", "X/launcher", true},
      {"no game anywhere", {"Downloads/app"}, {}, "Downloads/app", std::nullopt, "Downloads",
       "Downloads/launcher", true},
      {"folder named launcher in any case", {"Tools/LAUNCHER/app"}, {}, "Tools/LAUNCHER/app",
       std::nullopt, "Tools", "Tools/LAUNCHER", true},
      {"configured folder without client loses", {"G/app"}, {"G/element", "Empty"}, "G/app",
       "Empty", "G", "G/launcher", false},
      {"configured game folder wins; data stays by the executable", {"X/app"},
       {"X/element", "Other/element"}, "X/app", "Other", "Other", "X/launcher", false},
      {"configured folder elsewhere, executable alone", {"Downloads/app"}, {"Games/element"},
       "Downloads/app", "Games", "Games", "Downloads/launcher", false},
      {"configured folder used when nothing holds a client", {"Downloads/app"}, {"New"},
       "Downloads/app", "New", "New", "Downloads/launcher", false},
      {"blank configured text", {"X/launcher/app"}, {"X/element"}, "X/launcher/app", " \t ",
       "X", "X/launcher", true},
      {"base not writable", {"Y/app", "Y/launcher"}, {"Y/element"}, "Y/app", std::nullopt, "Y",
       "roaming/Velmor Launcher", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one tree, so what the row before left must go, or its element folder could be
    // found as a game. The working folder has to be made again.
    fs::remove_all(t_);
    fs::create_directories(t_ / "cwd");
    for (const auto& f : c.files) file(f);
    for (const auto& d : c.folders) folder(d);
    std::optional<std::string> configured = c.configured;
    // Blank text is passed on as it is; putting the temporary folder in front would turn it into a
    // real path and the row would no longer test blanks.
    if (configured && configured->find_first_not_of(" \t") != std::string::npos)
      configured = (t_ / *configured).native();
    auto r = AppPaths::resolve(configured, env(c.exe));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exe_dir, (t_ / c.exe).parent_path());
    EXPECT_EQ(r->game_dir, t_ / c.game_dir);
    EXPECT_EQ(r->data_dir, t_ / c.data_dir);
    EXPECT_EQ(r->detected, c.detected);
    // The private folder is made by the start that uses it, for the player alone.
    EXPECT_EQ(fs::is_directory(r->data_dir), r->data_dir != r->private_dir);
    // Resolving tests whether the folder can be written, and must leave no file behind from doing
    // so.
    EXPECT_FALSE(fs::exists(r->data_dir / ".write-probe"));
  }
}

TEST_F(Paths, FallbacksAndFailures) {
  file("Y/app");
  file("Y/launcher");  // a file where the data root would go
  auto e = env("Y/app");
  // Without a roaming folder the private folder has nowhere else to go, so it is placed next to
  // the executable.
  e.roaming.reset();
  auto r = AppPaths::resolve(std::nullopt, e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_dir, t_ / "Y" / "Velmor Launcher");

  file("Z/app");
  e = env("Z/app");
  // The verbatim prefix must be gone from the result, or paths built from exe_dir would not match
  // the real folder.
  e.exe = fs::path("\\\\?\\" + (t_ / "Z" / "app").native());
  r = AppPaths::resolve(std::nullopt, e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exe_dir, t_ / "Z");

  // The working folder now holds a game, so W becomes the game folder. The data does not follow
  // it: the data root is the executable's own folder Z.
  e.cwd = t_ / "W";
  folder("W/element");
  r = AppPaths::resolve(std::nullopt, e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->game_dir, t_ / "W");
  EXPECT_EQ(r->data_dir, t_ / "Z");

  // The outer message names the step that failed, and the system's own text is kept as its cause.
  e.exe = fail("No such file or directory");
  r = AppPaths::resolve(std::nullopt, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "current_exe");
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->message, "No such file or directory");

  // A bare file name has an empty parent path, so there is no folder to start from.
  e.exe = fs::path("app");
  r = AppPaths::resolve(std::nullopt, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no parent dir");
}

// The base folder is the data root whatever its mode or owner, as long as a file can be made in
// it: whose it is, and who may write it, is the start's check on the folder it then holds
// (platform::hold_data_folder), which tightens a loosened folder of the player's in place.
TEST_F(Paths, ABaseFolderThatTakesFilesIsTheDataRootWhateverItsMode) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool other_owner;
  } cases[] = {
      {"own", fs::perms(0755), false},
      {"writable by others", fs::perms(0777), false},
      {"sticky and writable by others", fs::perms(01777), false},
      {"another user's", fs::perms(0777), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is passed over without root, since chown to another user would fail; the other three
    // rows still run.
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    const fs::path dir = t_ / c.name;
    file(fs::path(c.name) / "app");
    folder(fs::path(c.name) / "launcher");
    // Set after the folder exists, because the mode given at creation is cut by the umask and 0777
    // would usually not survive it.
    fs::permissions(dir / "launcher", c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown((dir / "launcher").c_str(), 65534, 65534), 0);
    }
    auto r = AppPaths::resolve(std::nullopt, env(fs::path(c.name) / "app"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data_dir, dir / "launcher");
    // The private folder is reported even when the data root is another folder.
    EXPECT_EQ(r->private_dir, t_ / "roaming" / "Velmor Launcher");
    EXPECT_EQ(fs::status(dir / "launcher").permissions(), c.mode);  // resolving changes nothing
  }
}

// An element folder is enough by itself, even when empty or reached through a link, and so is a
// client executable directly in the folder. The kind matters: in d the executable's name belongs
// to a folder, and in e element is a file, so neither counts.
TEST_F(Paths, GameAndWritableFolders) {
  folder("a/element");
  file("b/element/elementclient.exe");
  file("c/elementclient.exe");
  folder("d/elementclient.exe");
  file("e/element");
  folder("f");
  fs::create_directory_symlink(t_ / "a" / "element", t_ / "f" / "element");
  const std::pair<const char*, bool> cases[] = {
      {"a", true}, {"b", true}, {"c", true}, {"d", false}, {"e", false}, {"f", true},
      {"missing", false},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(is_game_dir(t_ / dir), want) << dir;

  // Asking also creates the missing folders, parents included, and leaves them empty. Callers
  // should expect that side effect.
  EXPECT_TRUE(is_writable_dir(t_ / "new" / "deep"));
  EXPECT_TRUE(fs::is_directory(t_ / "new" / "deep"));
  EXPECT_TRUE(fs::is_empty(t_ / "new" / "deep"));
  // The path runs through a regular file, so the folder cannot be made and the answer is no.
  EXPECT_FALSE(is_writable_dir(t_ / "c" / "elementclient.exe" / "sub"));
}

// A folder this user may not look into is never taken for one without a game: asking fails with the
// call and the path, and a start that finds such a folder takes it before a guess by the
// executable's place, though after a folder known to hold the game.
TEST_F(Paths, AFolderThatCannotBeLookedIntoIsNoFolderWithoutAGame) {
  // Root can look into a folder whatever its mode, so the checks below mean nothing when run as
  // root. When the helper gives back an exit status, this process only checks that it is 0 and
  // shows the log if it is not.
  if (auto other = test::rerun_as_other_user(t_ / "other.log")) {
    EXPECT_EQ(*other, 0) << test::read_file(t_ / "other.log");
    return;
  }
  folder("closed/element");
  folder("app");
  folder("game/element");
  fs::permissions(t_ / "closed", fs::perms::none);

  // This expects a failed call and not the answer "no": the error is then read for the path and
  // the EACCES text.
  const auto game = is_game_dir(t_ / "closed");
  EXPECT_FALSE(game);
  // Tested with an if and not an ASSERT, which would return early and skip the line at the end
  // that opens the folder again.
  if (!game) {
    EXPECT_EQ(game.error().where, "stat(" + (t_ / "closed" / "element").string() + ")");
    EXPECT_EQ(game.error().message, posix::error_text(EACCES));
  }

  // In the first start the working folder is closed and nothing else holds a game, so closed wins
  // over app, the guess from the executable's place. In the second the executable's side is
  // closed, but the working folder is known to hold a game and wins.
  const struct {
    const char* exe;
    const char* cwd;
    const char* game_dir;
  } starts[] = {
      {"app/velmor", "closed", "closed"},
      {"closed/launcher/velmor", "game", "game"},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.exe);
    AppPaths::Environment e = env(s.exe);
    e.cwd = t_ / s.cwd;
    const auto paths = AppPaths::resolve(std::nullopt, e);
    EXPECT_TRUE(paths);
    if (paths) {
      EXPECT_EQ(paths->game_dir, t_ / s.game_dir);
    }
  }
  // Without this, TearDown could not list and remove what is inside the folder.
  fs::permissions(t_ / "closed", fs::perms::owner_all);
}

// A chosen folder that is the client's own stands for the folder holding it; one that holds the
// client's files directly in any other way is refused by the check, which names its parent.
TEST_F(Paths, TheClientsOwnFolderStandsForTheFolderHoldingIt) {
  const std::vector<std::string> standard{"element/elementclient.exe", "element/elementclient64.exe"};
  struct Case {
    const char* name;
    std::vector<std::string> exes, files, folders;
    std::string chosen;                  // relative to the case's folder
    std::string game_dir;                // what choosing it sets
    std::optional<std::string> instead;  // the folder a check there names instead
  };
  // The two results can differ. With G/client/elementclient.exe, choosing G/client keeps that
  // folder, since no profile names it, but the check points to G. For bin\x64\game.exe the first
  // part, bin, is the client's own folder, so choosing G/bin gives G. When bin/game.exe is
  // expected but game.exe lies directly in G, the check names the parent of G, written "." here. A
  // client directly in G raises nothing when G/element holds one too.
  const Case cases[] = {
      {"the client's own folder", standard, {"G/element/elementclient.exe"}, {}, "G/element", "G", "G"},
      {"the game folder", standard, {"G/element/elementclient.exe"}, {}, "G", "G", std::nullopt},
      {"the own folder written with a trailing separator", standard, {"G/element/elementclient.exe"}, {},
       "G/element/", "G", "G"},
      {"only the second profile's client", standard, {"G/element/elementclient64.exe"}, {}, "G/element", "G", "G"},
      {"the client under another name", standard, {"G/client/elementclient.exe"}, {}, "G/client", "G/client", "G"},
      {"an empty folder named like the client's", standard, {}, {"G/element"}, "G/element", "G/element",
       std::nullopt},
      {"a folder named element that holds no client", standard, {"G/element/readme.txt"}, {}, "G/element",
       "G/element", std::nullopt},
      {"a stray client beside the client's folder", standard,
       {"G/element/elementclient.exe", "G/elementclient.exe"}, {}, "G", "G", std::nullopt},
      {"the client fetched again into its own folder", standard,
       {"G/element/elementclient.exe", "G/element/element/elementclient.exe"}, {}, "G/element", "G", "G"},
      {"a profile's own folder", {"bin\\x64\\game.exe"}, {"G/bin/x64/game.exe"}, {}, "G/bin", "G", "G"},
      {"a profile's client straight in its own folder's parent", {"bin/game.exe"}, {"G/game.exe"}, {}, "G", "G",
       "."},
      {"a profile that starts its client at the top", {"elementclient.exe"}, {"G/elementclient.exe"}, {}, "G", "G",
       std::nullopt},
      {"no profile at all", {}, {"G/element/elementclient.exe"}, {}, "G/element", "G", "G"},
      {"an absolute profile names no folder", {"/opt/bin/game.exe"}, {"G/bin/game.exe"}, {}, "G/bin", "G/bin",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder for each row keeps files of earlier rows out of the way without removing
    // anything.
    const fs::path base = t_ / ("case" + std::to_string(n++));
    // The helpers put t_ in front of their argument, so the absolute base is made relative again
    // first.
    for (const auto& f : c.files) file(base.lexically_relative(t_) / f);
    for (const auto& f : c.folders) folder(base.lexically_relative(t_) / f);
    const ClientPlaces places = client_places(c.exes);
    const fs::path chosen = base / c.chosen;
    // Both sides go through strip_verbatim, so a trailing separator or a "." left by joining the
    // paths does not count as a difference.
    EXPECT_EQ(strip_verbatim(game_dir_for(chosen, places)), strip_verbatim(base / c.game_dir));
    const auto instead = holds_client_directly(chosen, places);
    ASSERT_EQ(instead.has_value(), c.instead.has_value());
    if (instead) {
      EXPECT_EQ(*instead, strip_verbatim(base / *c.instead));
    }
  }
}

// What a launch may start, relative to the game folder, whatever separators a profile uses.
TEST(ClientPlaces, NamesWhatALaunchMayStart) {
  // element and elementclient.exe are present without being asked for. The backslash in
  // bin\game.exe is taken as a separator, while the empty entry and the one that climbs out with
  // ".." add nothing.
  const ClientPlaces p = client_places({"element/elementclient64.exe", "bin\\game.exe", "", "../x.exe", "top.exe"});
  EXPECT_EQ(p.folders, (std::vector<std::string>{"element", "bin"}));
  // top.exe is missing here although files lists it: its profile starts it from the top, so
  // finding it directly in a folder says nothing against that folder.
  EXPECT_EQ(p.executables, (std::vector<std::string>{"elementclient.exe", "elementclient64.exe", "game.exe"}));
  // Each name is listed in its own folder, under element and at the top, so bin\game.exe gives
  // bin/game.exe, element/game.exe and game.exe. Names found twice appear once.
  EXPECT_EQ(p.files, (std::vector<std::string>{"element/elementclient.exe", "elementclient.exe",
                                               "element/elementclient64.exe", "elementclient64.exe", "bin/game.exe",
                                               "element/game.exe", "game.exe", "top.exe", "element/top.exe"}));
}

// The probe runs at every start in folders other users may write: what another user planted
// under the old probe's fixed name, and a file of the player's own under it, stay as they are.
TEST_F(Paths, TheWriteProbeTouchesNothingAlreadyThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  folder("shared");
  fs::permissions(t_ / "shared", fs::perms::all, fs::perm_options::replace);  // 0777, not sticky
  std::ofstream(t_ / "precious") << "player's own";
  const struct {
    const char* what;
    bool link;
  } cases[] = {{"another user's link to a file of the player", true},
               {"a file of the player's under the probe's old name", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path planted = t_ / "shared" / ".write-probe";
    // Removes the link itself and not its target, so precious is still there for the checks.
    fs::remove(planted);
    if (c.link) {
      fs::create_symlink(t_ / "precious", planted);
      // lchown changes the owner of the link; chown would follow it and give away the player's
      // file.
      ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
    } else {
      std::ofstream(planted) << "player's own";
    }
    // Run several times, as at repeated starts, since a probe left by one run could get in the way
    // of the next.
    for (int start = 0; start < 3; ++start) EXPECT_TRUE(is_writable_dir(t_ / "shared"));
    EXPECT_EQ(c.link ? fs::is_symlink(planted) : fs::is_regular_file(planted), true);
    std::ifstream in(c.link ? t_ / "precious" : planted);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "player's own");
    // Exactly one entry, the planted one, may remain, so a probe file under any other name would
    // show up here too.
    EXPECT_EQ(std::distance(fs::directory_iterator(t_ / "shared"), fs::directory_iterator()), 1);
  }
}

// Works on the path text alone; none of these files exist. An executable directly in the game
// folder or in its launcher folder stays where it is, and any other is placed in launcher under
// its own file name, even from a deeper folder.
TEST(LauncherPath, PlacesTheExecutableUnderTheGameFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/g/X/launcher/app", "/g/X/launcher/app"},
      {"/g/X/app", "/g/X/app"},
      {"/dl/app", "/g/X/launcher/app"},
      {"/g/X/launcher/sub/app", "/g/X/launcher/app"},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(launcher_path("/g/X", exe), fs::path(want)) << exe;
  EXPECT_EQ(launcher_path("/g/X/", "/g/X/app"), fs::path("/g/X/app"));
}

// Settings and state go under data, while the file cache has a folder of its own, so clearing
// cache leaves the accounts alone.
TEST(DataFiles, LayoutUnderTheDataRoot) {
  const fs::path root = "/r";
  EXPECT_EQ(config_path(root), "/r/data/config.json");
  EXPECT_EQ(accounts_path(root), "/r/data/accounts.json");
  EXPECT_EQ(version_path(root), "/r/data/version.json");
  EXPECT_EQ(whatsnew_path(root), "/r/data/whatsnew.json");
  EXPECT_EQ(filecache_path(root), "/r/cache/filecache.json");
}

// With the prefix, only the prefix goes and the rest stays untouched, doubled separators included.
// Without it, repeated and trailing separators and inner "." parts are dropped. ".." stays,
// because a/../b need not be b when a is a link.
TEST(StripVerbatim, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\?\\C:\\Games\\X", "C:\\Games\\X"},
      {"\\\\?\\/a//b/", "/a//b/"},
      {"/a//b/./c/", "/a/b/c"},
      {"./a/./b", "./a/b"},
      {"a/../b", "a/../b"},
      {"/", "/"},
      {"//x", "/x"},
      {"", ""},
      {"/a/\xFF", "/a/\xFF"},  // bytes of a file name are kept
  };
  // Compares the native text, since path equality works by components and would treat /a//b and
  // /a/b as the same.
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_verbatim(in).native(), out) << in;
}

}  // namespace
}  // namespace velmor
