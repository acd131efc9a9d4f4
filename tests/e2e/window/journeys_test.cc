// Whole journeys of a player through velmor-launcher itself, in its real window on the test display,
// against nginx serving a generated, signed release and the news, and the fake account service. The
// page is read through the accessibility bus as a screen reader reads it and driven with the pointer
// and the keyboard where its objects are laid out; the outcome is checked in the files the launcher
// keeps, the processes it runs and the servers' logs. Each journey keeps screenshots of its steps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "accounts/fake_service.h"

#include "e2e/window/journey.h"

namespace velmor::test::journey {
namespace {

using nlohmann::json;
using window::A11yNode;
using window::click;
using window::inside;
using window::key;
using window::named;
using window::saying;
using window::starting;
using window::type;
using window::wait_for;
using window::wait_gone;

// The id of the window that has the keyboard.
unsigned long active_window() {
  return std::stoul("0" + x::run({"xdotool", "getactivewindow"}).out);
}

// Every file of the summary is in `game` with its published digest.
void expect_release(const json& summary, const fs::path& game) {
  for (const auto& f : summary["files"]) {
    const fs::path file = game / f["path"].get<std::string>();
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(sha256_of(file), f["sha256"]) << file;
  }
}

// A player who downloaded the launcher starts it with no game anywhere, installs the client where
// they choose, and finds it ready, with shortcuts, the launcher moved in beside it.
TEST_F(Journey, FirstStartInstallsTheClientWhereThePlayerChoosesWithShortcuts) {
  lay_out("Downloads");
  const fs::path games = home() / "Games";
  fs::create_directories(games);
  const json summary = publish({{"version", "1.4.2-7"},
                                {"files", {{{"path", "element/elementclient.exe"}, {"size", 65536}},
                                           {{"path", "element/data/models.pck"}, {"size", 4 << 20}},
                                           {{"path", "element/data/sound.pck"}, {"size", 1 << 20}}}}});
  publish_news();
  // A slow server keeps the download going long enough for its progress to be read.
  serve(512 << 10);

  auto first = start("first");
  ASSERT_TRUE(first->started());
  auto install = wait_for(named("push button", "Установить"), 90);
  ASSERT_TRUE(install) << "no Install button\n" << log("first");
  EXPECT_TRUE(wait_for(named("progress bar", "Клиент не установлен"), 5));
  ASSERT_TRUE(wait_for(named("heading", "Осада Чёрной башни"))) << "no news";
  EXPECT_TRUE(shot("1-first-start"));

  // The install dialog: the player picks a folder of their own in the folder dialog.
  click(*install);
  auto browse = wait_for(named("push button", "Обзор"));
  ASSERT_TRUE(browse) << "the install dialog did not open";
  EXPECT_TRUE(wait_for(saying("Лаунчер скачает клиент игры: 3 файла"), 30));
  const unsigned long main_window = active_window();
  click(*browse);
  auto select = wait_for(named("push button", "Select"));
  ASSERT_TRUE(select) << "no folder dialog";
  ASSERT_TRUE(x::wait_until([&] { return active_window() != main_window; }, 30));
  key("alt+Home");  // the home folder, then its path typed in the location field
  key("ctrl+l");
  type(games.string());
  EXPECT_TRUE(shot("1-folder-dialog"));
  click(*select);
  const std::string chosen = (games / "Velmor Quorvath 1.4.2").string();
  ASSERT_TRUE(wait_for([&](const A11yNode& n) { return n.role == "entry" && n.text == chosen; }))
      << "the dialog does not propose the chosen folder";
  EXPECT_TRUE(wait_gone(named("push button", "Select"), 10));
  EXPECT_TRUE(shot("1-install-dialog"));
  auto dialog = wait_for(named("dialog", "Установка клиента"));
  ASSERT_TRUE(dialog);
  auto go = wait_for(inside(*dialog, named("push button", "Установить")));  // the dialog's, not the bar's
  ASSERT_TRUE(go);
  click(*go);

  // The whole client comes down with its progress in the action bar.
  ASSERT_TRUE(wait_for(starting("progress bar", "Скачиваем файл element/"), 60)) << log("first");
  EXPECT_TRUE(shot("1-downloading"));

  // Then the launcher moves in beside the client and starts again from there.
  EXPECT_EQ(first->wait(180), 0) << "the launcher did not end for its move\n" << log("first");
  const fs::path game = chosen;
  const fs::path moved = game / "launcher/velmor-launcher";
  ASSERT_TRUE(wait_started(moved)) << "the launcher did not come back from " << moved;
  EXPECT_FALSE(fs::exists(layout().exe_dir() / "velmor-launcher"));
  ASSERT_TRUE(wait_for(named("push button", "Играть"), 90)) << "the moved launcher shows no Play button";
  EXPECT_TRUE(wait_for(named("progress bar", "Клиент обновлён"), 60));
  EXPECT_TRUE(shot("1-installed"));

  expect_release(summary, game);
  EXPECT_EQ(read_json(game / "launcher/data/version.json").value("version", ""), "1.4.2-7");
  EXPECT_EQ(read_json(game / "launcher/data/config.json")["game"]["dir"], game.string());
  // One shortcut on the desktop, one in the application menu, both to the launcher's new place.
  for (const fs::path& folder : {home() / "Desktop", home() / ".local/share/applications"}) {
    int entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() != ".desktop") continue;
      ++entries;
      EXPECT_NE(read_file(e.path()).find("Exec=\"" + moved.string() + "\""), std::string::npos) << e.path();
    }
    EXPECT_EQ(entries, 1) << folder;
  }
  // The page's pictures came from the news server.
  std::set<std::string> pictures;
  for (const auto& s : served())
    if (s.path.rfind("/launcher/news/", 0) == 0 && s.status == 200 && s.agent.find("AppleWebKit") != std::string::npos)
      pictures.insert(s.path);
  EXPECT_EQ(pictures, (std::set<std::string>{"/launcher/news/forum.png", "/launcher/news/siege.png"}))
      << "the page did not load the news pictures";
}

}  // namespace
}  // namespace velmor::test::journey
