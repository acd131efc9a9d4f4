/*
 * Checks the launcher's shortcuts as Linux desktop entries, from the plain text functions up to
 * real files. The first tests feed strings to the name, user-dirs and entry functions; the
 * Shortcuts fixture then creates and refreshes entries in the folders of a test layout and reads
 * back their text, mode and icons. Names are handed over with the ".lnk" ending and come out as
 * ".desktop". An Exec value must survive being read back, because a refresh changes only entries
 * that start the running executable.
 */
#include "platform/shortcuts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "core/error_keys.h"
#include "platform/icons.h"
#include "platform/linux/desktop_entry.h"
#include "support/env.h"
#include "support/headless.h"
#include "support/programs.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::find_program;
using test::ScopedEnv;

Config config_named(std::string shortcut, std::string brand) {
  Config c;
  c.game.shortcutName = std::move(shortcut);
  c.branding.name = std::move(brand);
  return c;
}

TEST(ShortcutFileName, FollowsTheConfigurationAndBlanksTheNineCharacters) {
  struct Case {
    std::string shortcut, brand, file;
  };
  // The shortcut name counts unless it is blank, then the brand, then "Launcher". That choice
  // comes before the nine characters turn into blanks, so a name made of them alone ends as a bare
  // ".lnk" and does not fall back to the brand. Trimming comes after: "|Edge*" becomes " Edge "
  // and then "Edge", while the two blanks inside "Game One  Two" stay.
  const Case cases[] = {
      {"Velmor QV 1.4.2", "Velmor", "Velmor QV 1.4.2.lnk"},
      {"  ", " \t", "Launcher.lnk"},
      {"", "  Velmor  ", "Velmor.lnk"},
      {"Game/One: Two", "x", "Game One  Two.lnk"},
      {"\\/:*?\"<>|", "x", ".lnk"},
      {"|Edge*", "x", "Edge.lnk"},
      {"\xE3\x80\x80\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 \xC2\xAB\xCE\xA9\xC2\xBB\xE3\x80\x80", "x",
       "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 \xC2\xAB\xCE\xA9\xC2\xBB.lnk"},
      {"it's #1 & 100%", "x", "it's #1 & 100%.lnk"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shortcut_file_name(config_named(c.shortcut, c.brand)), c.file) << c.shortcut;
  EXPECT_EQ(xdg::desktop_entry_file_name("Game One  Two.lnk"), "Game One  Two.desktop");
  EXPECT_EQ(xdg::desktop_entry_file_name(".lnk"), ".desktop");
}

TEST(DesktopFolder, ComesFromUserDirsElseHomeDesktop) {
  struct Case {
    std::string_view name, text;
    std::optional<fs::path> dir;
  };
  // A value counts only in double quotes and when it is absolute or starts with $HOME as a whole
  // word, so $HOMEX is no match. Backslash escapes are undone and a slash at the end is dropped.
  // Anything else gives nullopt, which leaves the fallback to the caller.
  const Case cases[] = {
      {"home relative", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       "/h/Schreibtisch"},
      {"absolute with escapes and a slash at the end", "XDG_DESKTOP_DIR = \"/data/my \\\"desk\\\"/\"",
       "/data/my \"desk\""},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"", "/h"},
      {"the last one counts", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"", "/h/b"},
      {"other folders only", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", std::nullopt},
      {"unquoted", "XDG_DESKTOP_DIR=$HOME/Desktop", std::nullopt},
      {"relative", "XDG_DESKTOP_DIR=\"Desktop\"", std::nullopt},
      {"another variable", "XDG_DESKTOP_DIR=\"$HOMEX/Desktop\"", std::nullopt},
      {"no closing quote", "XDG_DESKTOP_DIR=\"$HOME/Desktop", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xdg::desktop_dir_in(c.text, "/h"), c.dir) << c.name;

  test::Layout layout;
  const fs::path home = layout.home();
  const fs::path config = layout.config_home();
  // No user-dirs.dirs exists yet, so this is the fallback; the same call gives the other folder
  // once the file is written.
  EXPECT_EQ(xdg::desktop_dir(config, home), home / "Desktop");
  write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
  EXPECT_EQ(xdg::desktop_dir(config, home), home / "Рабочий стол");
  EXPECT_EQ(xdg::desktop_dir(std::nullopt, home), home / "Desktop");
  // Without an absolute home there is no answer, even though the configuration folder still holds
  // a readable user-dirs.dirs.
  EXPECT_EQ(xdg::desktop_dir(config, std::nullopt), std::nullopt);
  EXPECT_EQ(xdg::desktop_dir(config, fs::path("relative/home")), std::nullopt);

  // The whole rule from the environment.
  ScopedEnv env_home("HOME", home.c_str());
  // A different folder from the one used above, so "/elsewhere" can only come from the file that
  // XDG_CONFIG_HOME leads to.
  ScopedEnv env_config("XDG_CONFIG_HOME", layout.path("other-config").c_str());
  ScopedEnv env_data("XDG_DATA_HOME", layout.path("data").c_str());
  write_file(layout.path("other-config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"/elsewhere\"\n");
  EXPECT_EQ(ShortcutFolders::current().desktop, fs::path("/elsewhere"));
  EXPECT_EQ(ShortcutFolders::current().programs, layout.path("data/applications"));
  EXPECT_EQ(ShortcutFolders::current().icons, layout.path("data/icons"));
  env_home.set(nullptr);
  env_config.set(nullptr);
  env_data.set(nullptr);
  EXPECT_EQ(ShortcutFolders::current().desktop, std::nullopt);
  EXPECT_EQ(ShortcutFolders::current().programs, std::nullopt);
}

TEST(DesktopEntry, TextEscapesEveryValue) {
  auto text = xdg::desktop_entry_text(" Velmor\\QV", "/g/it's a \"game\"/$x `y` \\z/launcher",
                                      "/g/it's a \"game\"/ ");
  ASSERT_TRUE(text) << text.error().message;
  // Exec is escaped twice, first as a quoted argument and then as a string value: a quote in the
  // path becomes \" and then \\", and the single backslash before z ends up as four. Name and Path
  // get only the string step, so quotes in Path stay bare, a backslash in Name is doubled, and a
  // blank at the very start or end is written as \s.
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=\\sVelmor\\\\QV\n"
            "Exec=\"/g/it's a \\\\\"game\\\\\"/\\\\$x \\\\`y\\\\` \\\\\\\\z/launcher\"\n"
            "Path=/g/it's a \"game\"/\\s\n"
            "Icon=velmor-launcher\n"
            "Terminal=false\n"
            "Categories=Game;\n");

  // A path holding "%" is started through the shell with the path as its first argument.
  EXPECT_EQ(xdg::exec_value("/g/100%/launcher"), "\"/bin/sh\" -c \"exec \\\\\"\\\\$0\\\\\"\" \"/g/100%%/launcher\"");

  // The explicit length 5 keeps the NUL and the x after it; without it the string would end at
  // "nul" and be a valid value. The pair C2 85 is the control character U+0085, valid UTF-8 but
  // refused all the same.
  for (auto bad : {std::string("line\nbreak"), std::string("tab\there"), std::string("nul\0x", 5),
                   std::string("del\x7F"), std::string("c1 \xC2\x85"), std::string("bad \xFF utf-8")}) {
    EXPECT_FALSE(xdg::desktop_entry_text(bad, "/g/launcher", "/g")) << bad;
    EXPECT_FALSE(xdg::desktop_entry_text("Name", "/g/" + bad, "/g")) << bad;
    EXPECT_FALSE(xdg::desktop_entry_text("Name", "/g/launcher", "/" + bad)) << bad;
  }
}

TEST(DesktopEntry, ExecGivesBackTheProgramForAnyPath) {
  // A round trip through both Exec forms: "/100%/%%/%f/launcher" takes the shell form, so
  // entry_program() has to find the path behind /bin/sh and must not read its "%f" as a field
  // code.
  for (std::string_view path : {"/plain/launcher", "/a b/c  d/launcher", "/it's/\"q\"/launcher",
                                "/$HOME/`id`/launcher", "/back\\slash\\\\/launcher", "/100%/%%/%f/launcher",
                                "/ö ü/Рабочий стол/launcher", "/semi;colon/#hash/~/launcher"}) {
    auto text = xdg::desktop_entry_text("N", path, "/");
    ASSERT_TRUE(text) << path;
    EXPECT_EQ(xdg::entry_program(*text), fs::path(path)) << *text;
  }
  // Entries written by others.
  EXPECT_EQ(xdg::entry_program("[Desktop Entry]\nExec=/usr/bin/game --fast %U\n"), fs::path("/usr/bin/game"));
  // Blanks around "=" are allowed, and the quoted first word is the program with its blank kept;
  // the arguments after it are dropped.
  EXPECT_EQ(xdg::entry_program("[Desktop Entry]\nExec = \"/opt/my game/run\" %f\n"), fs::path("/opt/my game/run"));
  // An Exec in another group does not count, and neither does an unclosed quote or an empty value.
  EXPECT_EQ(xdg::entry_program("[Other]\nExec=/x\n[Desktop Entry]\nName=n\n"), std::nullopt);
  EXPECT_EQ(xdg::entry_program("[Desktop Entry]\nExec=\"/unclosed\n"), std::nullopt);
  EXPECT_EQ(xdg::entry_program("[Desktop Entry]\nExec=\n"), std::nullopt);
}

TEST(DesktopEntry, WithIconChangesOnlyTheMainGroupsIcon) {
  // Icon[de] is a key of its own and the action group has its own Icon, so both must come through
  // untouched.
  EXPECT_EQ(xdg::with_icon("# c\n[Desktop Entry]\nName=n\nIcon=/old.png\nIcon[de]=x\n[Desktop Action a]\nIcon=y\n",
                           "velmor-launcher"),
            "# c\n[Desktop Entry]\nName=n\nIcon=velmor-launcher\nIcon[de]=x\n[Desktop Action a]\nIcon=y\n");
  // A missing Icon line goes after the last key of the main group, before the blank line that
  // separates the groups. The missing newline at the end of the text is added too.
  EXPECT_EQ(xdg::with_icon("[Desktop Entry]\nName=n\n\n[Desktop Action a]\nIcon=y", "velmor-launcher"),
            "[Desktop Entry]\nName=n\nIcon=velmor-launcher\n\n[Desktop Action a]\nIcon=y\n");
  // nullopt means there is nothing to write: the icon is already right, or there is no main group
  // to put it in.
  EXPECT_EQ(xdg::with_icon("[Desktop Entry]\nIcon=velmor-launcher\n", "velmor-launcher"), std::nullopt);
  EXPECT_EQ(xdg::with_icon("[Other]\nIcon=x\n", "velmor-launcher"), std::nullopt);
}

// Gives each test its own layout and the folders that belong to it. folders() is what the code
// under test is handed, while icon_file() and the paths spelled out in the tests say independently
// where the results must land.
class Shortcuts : public ::testing::Test {
 protected:
  ShortcutFolders folders() const {
    return {layout_.home() / "Desktop", layout_.data_home() / "applications", layout_.data_home() / "icons"};
  }
  // Size 48 gives icons/hicolor/48x48/apps/velmor-launcher.png. The base name must equal the Icon
  // value of the entries, since an icon theme is searched by that name.
  fs::path icon_file(int size) const {
    const std::string s = std::to_string(size);
    return layout_.data_home() / "icons/hicolor" / (s + "x" + s) / "apps/velmor-launcher.png";
  }
  // Every written entry passes desktop-file-validate, when it is installed.
  void expect_valid(const fs::path& entry) {
    static const auto validator = find_program("desktop-file-validate");
    if (!validator) return;
    const fs::path log = layout_.path("validate.log");
    // A zero exit status is not enough: the log must be empty as well, so that remarks which do
    // not fail the validation show up too.
    EXPECT_EQ(test::run_program({validator->string(), entry.string()}, log), 0) << read_file(log);
    EXPECT_EQ(read_file(log), "") << entry;
  }
  test::Layout layout_;
};

TEST_F(Shortcuts, TheLauncherCarriesItsIcons) {
  const auto icons = launcher_icons();
  ASSERT_GE(icons.size(), 3u);
  // The sizes must rise strictly, which also rules out two icons of one size; they would be
  // installed under the same path and the later would overwrite the earlier.
  for (std::size_t i = 0; i < icons.size(); ++i) {
    EXPECT_TRUE(icons[i].png.starts_with("\x89PNG\r\n\x1A\n")) << icons[i].size;
    if (i > 0) {
      EXPECT_LT(icons[i - 1].size, icons[i].size);
    }
  }
}

TEST_F(Shortcuts, BothFalseTouchesNothing) {
  auto made = create_shortcuts(folders(), false, false, "Velmor.lnk", "/g/launcher/app", "/g/launcher");
  ASSERT_TRUE(made) << made.error().message;
  // Asking for nothing is a success with an empty list, not an error, and not even the icons are
  // installed.
  EXPECT_TRUE(made->empty());
  EXPECT_FALSE(fs::exists(layout_.home() / "Desktop"));
  EXPECT_FALSE(fs::exists(layout_.data_home() / "applications"));
  EXPECT_FALSE(fs::exists(layout_.data_home() / "icons"));
}

// Targets with an apostrophe, blanks and "%" (and the other trouble makers, with and without "%",
// which takes another Exec form): both entries are made, the menu folder with them, the icons
// installed, and the entry starts the right file in the right folder.
TEST_F(Shortcuts, EntriesForAwkwardPathsStartTheRightFile) {
  const auto gio = find_program("gio");
  int n = 0;
  for (std::string_view folder : {"it's 100% \"$HOME\" `x` \\ \xC3\xB6\xC3\x9F", "it's a \"$HOME\" `x` \\ \xC3\xB6"}) {
    SCOPED_TRACE(folder);
    const fs::path dir = layout_.path("games") / folder;
    const fs::path target = dir / "launcher/run me";
    // The number keeps the rounds apart: a marker left by the first round cannot pass for a start
    // in the second.
    const fs::path marker = layout_.path("started" + std::to_string(++n));
    // The script records its own path and working folder in a temporary file and then renames it.
    // The wait below looks only for the final name, so it cannot read a half-written marker.
    write_file(target, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$PWD\" > '" + marker.string() + ".tmp' && mv '" +
                           marker.string() + ".tmp' '" + marker.string() + "'\n");
    fs::permissions(target, fs::perms(0755));

    const std::string name = "Velmor's 100% Game " + std::to_string(n);
    auto made = create_shortcuts(folders(), true, true, name + ".lnk", target, target.parent_path());
    ASSERT_TRUE(made) << made.error().message;
    const fs::path desktop_entry = layout_.home() / "Desktop" / (name + ".desktop");
    const fs::path menu_entry = layout_.data_home() / "applications" / (name + ".desktop");
    // The answer lists the desktop entry before the menu entry.
    EXPECT_EQ(*made, (std::vector<fs::path>{desktop_entry, menu_entry}));
    // Some desktops start an entry on the desktop only when it is executable; an entry in the menu
    // folder needs no such bit. The text of both is the same.
    EXPECT_EQ(test::file_mode(desktop_entry), fs::perms(0755));
    EXPECT_EQ(test::file_mode(menu_entry), fs::perms(0644));
    EXPECT_EQ(read_file(desktop_entry), read_file(menu_entry));
    EXPECT_EQ(xdg::entry_program(read_file(desktop_entry)), target);
    EXPECT_NE(read_file(desktop_entry).find("\nName=" + name + "\n"), std::string::npos);
    for (const IconImage& icon : launcher_icons()) EXPECT_EQ(read_file(icon_file(icon.size)), icon.png);
    expect_valid(desktop_entry);
    expect_valid(menu_entry);

    // The desktop's own launcher (GLib) starts it.
    if (!gio) continue;
    const fs::path log = layout_.path("gio.log");
    ASSERT_EQ(test::run_program({gio->string(), "launch", desktop_entry.string()}, log), 0) << read_file(log);
    // The marker may appear only after gio has returned, so its success does not mean the script
    // has run. The wait ends as soon as the marker exists and gives up after 30 seconds, when the
    // comparison below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(marker), target.string() + "\n" + target.parent_path().string() + "\n");
  }
  // The skip comes last on purpose: by now the checks of the written files have run for both
  // folders, and only the start is left out.
  if (!gio) GTEST_SKIP() << "gio is not installed: entries were not started";
}

TEST_F(Shortcuts, MissingFoldersAndFailures) {
  const fs::path target = "/g/launcher/app";
  // A requested folder that cannot be had stops everything.
  ShortcutFolders f = folders();
  f.desktop.reset();
  auto r = create_shortcuts(f, true, true, "V.lnk", target, "/g/launcher");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), err::no_desktop));
  f = folders();
  f.programs.reset();
  r = create_shortcuts(f, true, true, "V.lnk", target, "/g/launcher");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), err::no_start_menu));
  // The desktop folder was available in the second call, yet it was not created: both folders are
  // settled before anything is written.
  EXPECT_FALSE(fs::exists(layout_.home() / "Desktop"));
  // Not requested, not needed.
  EXPECT_TRUE(create_shortcuts(f, true, false, "V.lnk", target, "/g/launcher"));

  // One of two cannot be written: the other is answered.
  write_file(layout_.data_home() / "applications", "a file where the folder belongs");
  // The plain file at "applications" keeps the menu folder from being made. One entry written is
  // still a success, and the list names only that one.
  r = create_shortcuts(folders(), true, true, "W.lnk", target, "/g/launcher");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<fs::path>{layout_.home() / "Desktop/W.desktop"});
  // None can: "err.shortcut".
  r = create_shortcuts(folders(), false, true, "W.lnk", target, "/g/launcher");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), err::shortcut));
  // A value that cannot be written safely makes none.
  r = create_shortcuts(folders(), true, false, "X.lnk", "/g/new\nline/app", "/g");
  ASSERT_FALSE(r);
  // The newline in the target is one of the control characters desktop_entry_text() refuses, so
  // there is no text to write.
  EXPECT_TRUE(is(r.error(), err::shortcut));
  EXPECT_FALSE(fs::exists(layout_.home() / "Desktop/X.desktop"));
}

TEST_F(Shortcuts, RefreshRepointsOnlyEntriesOfTheRunningExecutable) {
  const fs::path exe = layout_.exe();
  const fs::path desktop_entry = layout_.home() / "Desktop/V.desktop";
  const fs::path menu_entry = layout_.data_home() / "applications/V.desktop";
  // Exec is built by the same function that create uses, so this entry counts as the launcher's
  // own. The Comment line shows that a refresh keeps lines it does not know.
  const std::string ours = "[Desktop Entry]\nType=Application\nName=V\nExec=" + xdg::exec_value(exe) +
                           "\nIcon=/old/icon.png\nComment=kept\n";
  const std::string elsewhere = "[Desktop Entry]\nType=Application\nName=V\nExec=/usr/bin/other-game\nIcon=other\n";
  write_file(desktop_entry, ours);
  // A mode that create does not use, so finding it again after the refresh shows that the rewrite
  // keeps the file's mode and does not set 0755 afresh.
  fs::permissions(desktop_entry, fs::perms(0750), fs::perm_options::replace);
  write_file(menu_entry, elsewhere);
  const int size = launcher_icons().front().size;
  // An outdated icon already in place must be overwritten; finding the file there is no reason to
  // leave it.
  write_file(icon_file(size), "stale");

  refresh_shortcut_icons(folders(), "V.lnk", exe);
  std::string expected = ours;
  // 13 is the length of "/old/icon.png", so exactly the old value is replaced and the rest must
  // match byte for byte.
  expected.replace(expected.find("/old/icon.png"), 13, "velmor-launcher");
  EXPECT_EQ(read_file(desktop_entry), expected);
  EXPECT_EQ(test::file_mode(desktop_entry), fs::perms(0750));
  EXPECT_EQ(read_file(menu_entry), elsewhere);
  for (const IconImage& icon : launcher_icons()) EXPECT_EQ(read_file(icon_file(icon.size)), icon.png);

  // An entry made for a path with "%" is recognised too.
  const fs::path percent_dir = layout_.path("100% game");
  fs::create_directories(percent_dir);
  // The hard link gives the executable a second path, one that holds "%", so its entry takes the
  // shell form of Exec.
  fs::create_hard_link(exe, percent_dir / "launcher");
  auto text = xdg::desktop_entry_text("V", percent_dir / "launcher", percent_dir);
  ASSERT_TRUE(text);
  // Only the icon differs from the generated text, so after the refresh the file must equal that
  // text exactly.
  write_file(menu_entry, *xdg::with_icon(*text, "old"));
  refresh_shortcut_icons(folders(), "V.lnk", percent_dir / "launcher");
  EXPECT_EQ(read_file(menu_entry), *text);
}

// The entries and user-dirs.dirs are the user's files: a FIFO there neither holds the refresh nor
// the desktop lookup, and an entry far larger than any real one is not read.
TEST_F(Shortcuts, RefreshAndDesktopLookupReadOnlyBoundedRegularFiles) {
  const fs::path desktop_entry = layout_.home() / "Desktop/V.desktop";
  const fs::path menu_entry = layout_.data_home() / "applications/V.desktop";
  fs::create_directories(desktop_entry.parent_path());
  // Opening a FIFO for reading normally waits for a writer, and none comes here: a refresh that
  // opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(desktop_entry.c_str(), 0644), 0);
  // The comment alone is as long as the limit, so the whole file is over it. In all else this is
  // an entry of the running executable with an old icon, which leaves its size as the reason it
  // stays unchanged.
  const std::string huge = "[Desktop Entry]\nType=Application\nExec=" + xdg::exec_value(layout_.exe()) +
                           "\nIcon=old\nComment=" + std::string(xdg::kMaxDesktopFileBytes, 'x') + "\n";
  write_file(menu_entry, huge);
  refresh_shortcut_icons(folders(), "V.lnk", layout_.exe());
  EXPECT_TRUE(fs::is_fifo(desktop_entry));
  EXPECT_EQ(read_file(menu_entry), huge);
  // Neither entry was accepted, so there was no reason to install icons.
  EXPECT_FALSE(fs::exists(layout_.data_home() / "icons"));

  const fs::path user_dirs = layout_.config_home() / "user-dirs.dirs";
  fs::create_directories(user_dirs.parent_path());
  ASSERT_EQ(::mkfifo(user_dirs.c_str(), 0644), 0);
  // A user-dirs.dirs that is not a regular file counts like a missing one and leads to the
  // fallback.
  EXPECT_EQ(xdg::desktop_dir(layout_.config_home(), layout_.home()), layout_.home() / "Desktop");
}

TEST_F(Shortcuts, RefreshWithoutShortcutsInstallsNothing) {
  write_file(layout_.home() / "Desktop/V.desktop", "[Desktop Entry]\nExec=/usr/bin/other\nIcon=x\n");
  // The name matches but the entry starts another program, so it is not the launcher's and brings
  // no icons with it.
  refresh_shortcut_icons(folders(), "V.lnk", layout_.exe());
  EXPECT_FALSE(fs::exists(layout_.data_home() / "icons"));
  refresh_shortcut_icons(ShortcutFolders{}, "V.lnk", layout_.exe());  // no folders at all
}

}  // namespace
}  // namespace velmor::platform
