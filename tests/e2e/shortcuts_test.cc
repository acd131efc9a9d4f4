// create_shortcut and the icon refresh at start-up through velmor-headless. Each layout has its own
// HOME (desktop folder ~/Desktop) and XDG_DATA_HOME (menu entries and icons).
#include <gtest/gtest.h>

#include "platform/icons.h"
#include "support/eventually.h"
#include "support/headless.h"
#include "support/programs.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::read_file;
using test::write_file;

class ShortcutCommands : public ::testing::Test {
 protected:
  fs::path desktop(const test::Layout& l, std::string_view name) const { return l.home() / "Desktop" / name; }
  fs::path menu(const test::Layout& l, std::string_view name) const {
    return l.data_home() / "applications" / name;
  }
  fs::path icon(const test::Layout& l, int size) const {
    const std::string s = std::to_string(size);
    return l.data_home() / "icons/hicolor" / (s + "x" + s) / "apps/velmor-launcher.png";
  }
  bool icons_installed(const test::Layout& l) const {
    for (const auto& i : platform::launcher_icons())
      if (read_file(icon(l, i.size)) != i.png) return false;
    return true;
  }
  // The configuration's shortcut name (and game folder) under the data root.
  void name_shortcut(const fs::path& data_root, std::string name, std::optional<fs::path> game = std::nullopt) {
    nlohmann::json config = {{"game", {{"shortcutName", name}}}};
    if (game) config["game"]["dir"] = game->string();
    write_file(data_root / "data/config.json", config.dump());
  }
  void expect_valid(const fs::path& entry) {
    static const auto validator = test::find_program("desktop-file-validate");
    if (!validator) return;
    const fs::path log = layout_.path("validate.log");
    EXPECT_EQ(test::run_program({validator->string(), entry.string()}, log), 0) << read_file(log);
  }
  test::Layout layout_;
};

TEST_F(ShortcutCommands, MakesBothEntriesForTheLauncherInItsPlace) {
  name_shortcut(layout_.exe_dir(), "My Game: One");
  test::Headless app(layout_);
  auto made = app.call("create_shortcut", {{"desktop", true}, {"startMenu", true}});
  ASSERT_TRUE(made.ok) << made.error;
  const fs::path on_desktop = desktop(layout_, "My Game  One.desktop");
  const fs::path in_menu = menu(layout_, "My Game  One.desktop");
  EXPECT_EQ(made.value, nlohmann::json::array({on_desktop.string(), in_menu.string()}));
  const std::string entry = read_file(on_desktop);
  EXPECT_NE(entry.find("\nName=My Game  One\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + layout_.exe().string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nPath=" + layout_.exe_dir().string() + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=velmor-launcher\n"), std::string::npos) << entry;
  EXPECT_EQ(read_file(in_menu), entry);
  EXPECT_EQ(test::file_mode(on_desktop), fs::perms(0755));
  EXPECT_TRUE(icons_installed(layout_));
  expect_valid(on_desktop);
  expect_valid(in_menu);

  auto none = app.call("create_shortcut", {{"desktop", false}, {"startMenu", false}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, nlohmann::json::array());
  EXPECT_EQ(app.finish(), 0);
}

// A name near the 255-byte limit of a file name: 120 two-byte letters and ".desktop" are 248 bytes.
TEST_F(ShortcutCommands, ANameNearTheFileNameLimitIsMade) {
  std::string name;
  for (int i = 0; i < 120; ++i) name += "\xC3\xBC";  // "ü"
  name_shortcut(layout_.exe_dir(), name);
  test::Headless app(layout_);
  auto made = app.call("create_shortcut", {{"desktop", true}, {"startMenu", true}});
  ASSERT_TRUE(made.ok) << made.error;
  const fs::path on_desktop = desktop(layout_, name + ".desktop");
  EXPECT_EQ(made.value, nlohmann::json::array({on_desktop.string(), menu(layout_, name + ".desktop").string()}));
  EXPECT_NE(read_file(on_desktop).find("\nName=" + name + "\n"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(on_desktop.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(app.finish(), 0);
}

// A launcher started from elsewhere gets shortcuts to where it belongs under the game folder.
TEST_F(ShortcutCommands, PointAtTheLaunchersPlaceUnderTheGameFolder) {
  test::Layout layout("downloads");
  fs::create_directories(layout.path("game/element"));
  // Nothing marks downloads/ as a game folder, so the data root is downloads/launcher.
  name_shortcut(layout.exe_dir() / "launcher", "V", layout.path("game"));
  test::Headless app(layout);
  auto made = app.call("create_shortcut", {{"desktop", false}, {"startMenu", true}});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.value, nlohmann::json::array({menu(layout, "V.desktop").string()}));
  const std::string entry = read_file(menu(layout, "V.desktop"));
  EXPECT_NE(entry.find("\nExec=\"" + layout.path("game/launcher/velmor-headless").string() + "\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nPath=" + layout.path("game/launcher").string() + "\n"), std::string::npos) << entry;
  EXPECT_FALSE(fs::exists(layout.home() / "Desktop"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(ShortcutCommands, ArgumentsAndMissingFolders) {
  {
    test::Headless app(layout_);
    auto r = app.call("create_shortcut", {{"startMenu", true}});
    EXPECT_EQ(r.error, "invalid args `desktop` for command `create_shortcut`: missing required key");
    r = app.call("create_shortcut", {{"desktop", true}, {"startMenu", "yes"}});
    EXPECT_EQ(r.error, "invalid args `startMenu` for command `create_shortcut`: expected a boolean, found a string");
    EXPECT_EQ(app.finish(), 0);
  }
  {
    test::Headless app(layout_, {.env = {}, .unset = {"HOME"}});
    auto r = app.call("create_shortcut", {{"desktop", true}, {"startMenu", true}});
    EXPECT_EQ(r.error, "err.noDesktop");
    r = app.call("create_shortcut", {{"desktop", false}, {"startMenu", true}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(app.finish(), 0);
  }
  {
    test::Headless app(layout_, {.env = {}, .unset = {"HOME", "XDG_DATA_HOME"}});
    auto r = app.call("create_shortcut", {{"desktop", false}, {"startMenu", true}});
    EXPECT_EQ(r.error, "err.noStartMenu");
    EXPECT_EQ(app.finish(), 0);
  }
  EXPECT_FALSE(fs::exists(layout_.home() / "Desktop"));
}

// After a version change, start-up points the launcher's own entries at its icon again; an entry of
// the same name that starts another program is left as it is.
TEST_F(ShortcutCommands, StartUpRefreshesTheIconsAfterAVersionChange) {
  name_shortcut(layout_.exe_dir(), "V");
  write_file(layout_.exe_dir() / "data/lastrun.txt", "1.0.0");
  const std::string elsewhere = "[Desktop Entry]\nType=Application\nName=V\nExec=/usr/bin/other-game\nIcon=other\n";
  const std::string ours = "[Desktop Entry]\nType=Application\nName=V\nExec=\"" + layout_.exe().string() +
                           "\"\nIcon=/old/icon.png\n";
  write_file(desktop(layout_, "V.desktop"), elsewhere);
  write_file(menu(layout_, "V.desktop"), ours);

  test::Headless app(layout_);
  // The refresh runs beside the program; the menu entry is looked at after the desktop one, and the
  // icons are written last.
  EXPECT_TRUE(eventually([&] { return icons_installed(layout_); }, std::chrono::seconds(120)));
  std::string expected = ours;
  expected.replace(expected.find("/old/icon.png"), 13, "velmor-launcher");
  EXPECT_EQ(read_file(menu(layout_, "V.desktop")), expected);
  EXPECT_EQ(read_file(desktop(layout_, "V.desktop")), elsewhere);
  EXPECT_EQ(read_file(layout_.exe_dir() / "data/lastrun.txt"), "1.0.9");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace velmor
