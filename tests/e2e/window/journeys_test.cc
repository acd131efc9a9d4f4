// Whole journeys of a player through velmor-launcher itself, in its real window on the test display,
// against nginx serving a generated, signed release and the news, and the fake account service. The
// page is read through the accessibility bus as a screen reader reads it and driven with the pointer
// and the keyboard where its objects are laid out; the outcome is checked in the files the launcher
// keeps, the processes it runs and the servers' logs. Each journey keeps screenshots of its steps.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>

#include "accounts/fake_service.h"
#include "patcher/download.h"
#include "patcher/hashing.h"

#include "e2e/window/journey.h"
#include "e2e/window/launcher_page.h"

namespace velmor::test::journey {
namespace {

using nlohmann::json;
using window::A11yNode;
using window::account_row;
using window::code_step_shown;
using window::enabled;
using window::enter_code;
using window::enter_credentials;
using window::focused;
using window::inside;
using window::launcher_window;
using window::named;
using window::open_sign_in;
using window::pick_character;
using window::press;
using window::press_away;
using window::press_key;
using window::saying;
using window::shown;
using window::starting;
using window::type_into;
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
    EXPECT_EQ(sha256_of(file), f["sha256"].get<std::string>()) << file;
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
  // The client's files stop before their last bytes until the journey has seen them come down.
  serve({"/client/files/"});

  auto first = start("first");
  ASSERT_TRUE(first->started());
  const auto install = named("push button", "Установить");
  ASSERT_TRUE(wait_for(install, 300)) << "no Install button\n" << log("first");
  EXPECT_TRUE(wait_for(named("progress bar", "Клиент не установлен"), 180));
  ASSERT_TRUE(wait_for(named("heading", "Осада Чёрной башни"))) << "no news";
  EXPECT_TRUE(shot("1-first-start"));

  // The install dialog: the player picks a folder of their own in the folder dialog.
  const auto browse = named("push button", "Обзор");
  ASSERT_TRUE(press(install, [&] { return !shown(browse).empty(); })) << "the install dialog did not open";
  EXPECT_TRUE(wait_for(saying("Лаунчер скачает клиент игры: 3 файла"), 180));
  const unsigned long main_window = active_window();
  const auto select = named("push button", "Select");
  ASSERT_TRUE(press(browse, [&] { return !shown(select).empty(); })) << "no folder dialog";
  // The folder dialog has the keyboard; its location field (GTK's entry, a "text"; the page's are
  // "entry") takes the folder's path. The field may complete the folder's name with a selected
  // slash, a folder to look into, for which Select is insensitive: the slash is taken back.
  ASSERT_TRUE(x::wait_until([&] { return active_window() != main_window; }, 180));
  const auto location = [](const A11yNode& n) { return n.role == "text"; };
  // It opens on the recent files, where Select is insensitive: first the home folder, with Games.
  const auto home_listed = [] {
    return !shown([](const A11yNode& n) { return n.role != "text" && n.role != "entry" && (n.name == "Games" || n.text == "Games"); }).empty();
  };
  ASSERT_TRUE(press_key("alt+Home", home_listed)) << "the folder dialog did not go to the home folder";
  ASSERT_TRUE(press_key("ctrl+l", [&] { return !shown(focused(location)).empty(); })) << "no location field";
  const auto path_of_games = [&](const std::string& text) { return text == games.string() || text == games.string() + "/"; };
  ASSERT_TRUE(type_into(location, games.string(), path_of_games)) << "the location field does not hold " << games;
  const auto holds_games = [&] {
    auto field = shown(location);
    return !field.empty() && field.front().text == games.string();
  };
  if (!holds_games()) {
    ASSERT_TRUE(press_key("Delete", holds_games)) << "the location field keeps its completion";
  }
  EXPECT_TRUE(shot("1-folder-dialog"));
  ASSERT_TRUE(press_away(select)) << "the folder dialog stayed open";
  const std::string chosen = (games / "Velmor Quorvath 1.4.2").string();
  ASSERT_TRUE(wait_for([&](const A11yNode& n) { return n.role == "entry" && n.text == chosen; }))
      << "the dialog does not propose the chosen folder";
  EXPECT_TRUE(shot("1-install-dialog"));
  // The dialog's Install (not the bar's) takes a press once the folder as it stands was probed.
  auto dialog = wait_for(named("dialog", "Установка клиента"));
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(press_away(inside(*dialog, install))) << "the install dialog did not close";

  // The whole client comes down with its progress in the action bar.
  ASSERT_TRUE(wait_for(starting("progress bar", "Скачиваем файл element/"), 180)) << log("first");
  EXPECT_TRUE(shot("1-downloading"));
  ASSERT_TRUE(release());

  // Then the launcher moves in beside the client and starts again from there.
  EXPECT_EQ(first->wait(300), 0) << "the launcher did not end for its move\n" << log("first");
  const fs::path game = chosen;
  const fs::path moved = game / "launcher/velmor-launcher";
  ASSERT_TRUE(wait_started(moved)) << "the launcher did not come back from " << moved;
  EXPECT_FALSE(fs::exists(layout().exe_dir() / "velmor-launcher"));
  ASSERT_TRUE(wait_for(named("push button", "Играть"), 300)) << "the moved launcher shows no Play button";
  EXPECT_TRUE(wait_for(named("progress bar", "Клиент обновлён"), 180));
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

// Signs in through the open sign-in dialog: login, password, and the code when one is asked.
void sign_in(const std::string& login, const std::string& password, const std::string& code) {
  enter_credentials(login, password);
  if (code.empty()) return;
  ASSERT_TRUE(code_step_shown()) << "no code step";
  EXPECT_TRUE(shot("2-code"));
  enter_code(code);
}

// A player signs in to a new account, confirming this computer with the code from their
// authenticator, picks the character the game enters, and adds a second account of theirs.
TEST_F(Journey, SignsInWithACodePicksACharacterAndAddsASecondAccount) {
  install_game({{"version", "1.4.2-7"}, {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}}}}});
  publish_news();
  serve();
  velmor::testing::FakeAccountService service(fixture_ports().auth, -1);
  const std::string first_token = "DeviceToken-first-0123456789abcdefghijklmno";
  const std::string second_token = "DeviceToken-other-0123456789abcdefghijklmno";
  service.scenario(
      {{"signin", {{{"json", {{"challenge", {{"ticket", "T-1"}, {"reason", "newDevice"}}}}}},
                   {{"json", {{"deviceToken", second_token}}}}}},
       {"verify", {{"json", {{"deviceToken", first_token}}}}},
       {"roles", {{{"json", {{"roles", {{{"id", 7}, {"name", "Бран"}, {"cls", 0}, {"level", 87}},
                                        {{"id", 8}, {"name", "Ивла"}, {"cls", 2}, {"level", 12}}}}}}},
                  {{"json", {{"roles", {{{"id", 21}, {"name", "Мирра"}, {"cls", 7}, {"level", 64}}}}}}}}}});

  auto launcher = start("launcher");
  ASSERT_TRUE(main_screen()) << log("launcher");
  open_sign_in();
  sign_in("NewHero", "pw secret", "123456");
  ASSERT_TRUE(wait_for(named("heading", "Вход выполнен"))) << "the code was not taken\n" << log("launcher");
  pick_character("Бран");
  ASSERT_TRUE(wait_for(account_row("newhero", "Бран"))) << "the panel does not show the account";
  EXPECT_TRUE(shot("2-first-account"));

  // The second account: this computer is known to the service now, so no code is asked.
  open_sign_in();
  sign_in("Second", "pw two", "");
  ASSERT_TRUE(wait_for(named("heading", "Вход выполнен"))) << log("launcher");
  pick_character("Мирра");
  ASSERT_TRUE(wait_for(account_row("second", "Мирра"))) << "the panel does not show the second account";
  EXPECT_TRUE(wait_for(account_row("newhero", "Бран"), 180));
  EXPECT_TRUE(shot("2-two-accounts"));

  // The account file keeps both with their characters; neither password nor token in the clear.
  const std::string text = read_file(data() / "accounts.json");
  const json book = json::parse(text, nullptr, false);
  ASSERT_TRUE(book.is_object()) << text;
  ASSERT_EQ(book["accounts"].size(), 2u);
  std::vector<std::array<std::string, 3>> kept;
  for (const auto& a : book["accounts"]) kept.push_back({a["login"], a["nick"], a["class"]});
  EXPECT_EQ(kept, (std::vector<std::array<std::string, 3>>{{"newhero", "Бран", "warrior"}, {"second", "Мирра", "cleric"}}));
  for (const std::string& secret : {std::string("pw secret"), std::string("pw two"), first_token, second_token})
    EXPECT_EQ(text.find(secret), std::string::npos) << "the account file holds a secret in the clear";

  std::vector<std::string> paths;
  for (const auto& r : service.requests()) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/launcher/signin", "/api/launcher/verify", "/api/launcher/roles",
                                             "/api/launcher/signin", "/api/launcher/roles"}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(json::parse(requests[1]["body"].get<std::string>())["code"], "123456");
  EXPECT_EQ(json::parse(requests[3]["body"].get<std::string>())["login"], "second");
}

// What the Windows stand-in clients recorded in `dir` (one <Windows pid>.json each).
std::vector<json> wine_records(const fs::path& dir) {
  std::vector<json> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") out.push_back(read_json(e.path()));
  return out;
}

// A player with two accounts selects both and presses Play: two game clients, the game's Windows
// program, start through wine with their accounts' login arguments, the launcher steps aside, each
// client asks the launcher for a fresh token over the pipe inside wine and gets one, the panel shows
// both accounts in game, and one Close ends both.
TEST_F(Journey, PlaysWithTwoAccountsAtOnceAndClosesBoth) {
  // The game's client is the Windows stand-in, under a name of this build's journeys' own, so that
  // clients of other tests, and of other builds' journeys running at the same time, are never taken
  // for this player's.
  const std::string exe_name = VELMOR_JOURNEY_CLIENT_NAME;
  install_game({{"version", "1.4.2-7"},
                {"files", {{{"path", "element/" + exe_name}, {"source", VELMOR_WINE_CLIENT_EXE}},
                           {{"path", "element/data/models.pck"}, {"size", 4096}}}}},
               {{"ui", {{"reduceMotion", true}}},
                {"game", {{"multiDelayMs", 500},
                          {"profiles", {{{"id", "x86"}, {"label", {{"ru", "Запуск"}, {"en", "Launch"}}},
                                         {"exe", "element/" + exe_name}, {"args", "startbypatcher"},
                                         {"enabled", true}}}}}}});
  publish_news();
  serve();
  // Each client records itself in `records` and lives until it is closed: the journey's Close, or
  // its end (an hour at most, longer than the journey may take).
  use_wine();
  const fs::path records = root() / "clients";
  fs::create_directories(records);
  add_env({{"VELMOR_WINE_CLIENT_DIR", records.string()}, {"VELMOR_WINE_CLIENT_LIFETIME", "3600"}});
  velmor::testing::FakeAccountService service(fixture_ports().auth, -1);
  const std::string device_a = "DeviceTokenA-0123456789abcdefghijklmnopqrst", device_b = "DeviceTokenB-0123456789abcdefghijklmnopqrst";
  // Game tokens in the order they are asked for: bob's launch first, then alice's launch and the two
  // clients' requests over the pipe, in whatever order these come.
  const std::vector<std::string> tokens = {"GameTokenBob00000001", "GameTokenMore0000002", "GameTokenMore0000003",
                                           "GameTokenMore0000004"};
  json token_replies = json::array();
  for (const auto& t : tokens) token_replies.push_back({{"json", {{"token", t}}}});
  service.scenario(
      {{"signin", {{{"json", {{"deviceToken", device_a}}}}, {{"json", {{"deviceToken", device_b}}}}}},
       {"roles", {{{"json", {{"roles", {{{"id", 1}, {"name", "Арвен"}, {"cls", 2}, {"level", 85}}}}}}},
                  {{"json", {{"roles", {{{"id", 2}, {"name", "Борин"}, {"cls", 0}, {"level", 42}}}}}}}}},
       {"game-token", token_replies}});

  auto launcher = start("launcher");
  ASSERT_TRUE(main_screen()) << log("launcher");
  for (const auto& [login, nick] : {std::pair{"alice", "Арвен"}, std::pair{"bob", "Борин"}}) {
    open_sign_in();
    sign_in(login, "pw", "");
    ASSERT_TRUE(wait_for(named("heading", "Вход выполнен"))) << log("launcher");
    pick_character(nick);
    ASSERT_TRUE(wait_for(account_row(login, nick))) << "the panel does not show " << login;
  }
  // The account added last is selected; a Ctrl+click adds the other one.
  ASSERT_TRUE(press(account_row("alice", "Арвен"), [] { return !shown(saying("Выбрано: 2")).empty(); }, 180, "ctrl"))
      << "both accounts are not selected";
  EXPECT_TRUE(shot("3-both-selected"));
  const auto window = launcher_window();
  ASSERT_TRUE(window);
  // Play is disabled while the clients start, and after: one press launches.
  const auto play = starting("push button", "Играть");
  ASSERT_TRUE(press(play, [&] { return !wine_records(records).empty() || gone(enabled(play)); }))
      << "Play did not start the clients";

  // Two clients under wine, in the order of the selection, each with its account's login arguments
  // and fresh game token, in the client's folder. The first start builds the wine prefix, and each
  // client records itself once its token request over the pipe had its reply.
  ASSERT_TRUE(x::wait_until([&] { return wine_records(records).size() == 2; }, 300)) << log("launcher");
  std::map<std::string, json> started;
  for (const json& record : wine_records(records)) {
    ASSERT_TRUE(record.is_object() && record["argv"].size() > 2) << record;
    started[record["argv"][2].get<std::string>()] = record;
  }
  ASSERT_EQ(started.size(), 2u);
  const std::string exe = windows_path(game() / "element" / exe_name);
  json& bob = started["user:bob"];
  json& ali = started["user:alice"];
  EXPECT_EQ(bob["argv"], json::array({exe, "startbypatcher", "user:bob", "pwd:" + tokens[0], "role:Борин"}));
  ASSERT_EQ(ali["argv"].size(), 5u) << ali;
  EXPECT_EQ(json::array({ali["argv"][0], ali["argv"][1], ali["argv"][2], ali["argv"][4]}),
            json::array({exe, "startbypatcher", "user:alice", "role:Арвен"}));
  for (const auto& [user, record] : started) EXPECT_EQ(record["cwd"], windows_path(game() / "element")) << user;
  // The tokens over the pipe came fresh from the service: every token was given once.
  std::multiset<std::string> given;
  for (json* record : {&bob, &ali}) {
    const std::string reply = (*record)["reply"];
    ASSERT_TRUE(reply.starts_with("OK ") && reply.ends_with("\n")) << "the pipe did not answer OK: " << reply;
    given.insert(reply.substr(3, reply.size() - 4));
  }
  const std::string alice_arg = ali["argv"][3];
  given.insert(tokens[0]);
  given.insert(alice_arg.substr(alice_arg.find(':') + 1));
  EXPECT_EQ(given, std::multiset<std::string>(tokens.begin(), tokens.end()));
  EXPECT_EQ(running_under_wine(wine_prefix(), exe_name).size(), 2u);

  // The launcher steps aside (the player's setting: minimise); the player brings it back.
  EXPECT_TRUE(x::wait_until([&] { return !x::window_info(*window)->viewable; }, 180)) << "the window stayed";
  x::run({"xdotool", "windowactivate", "--sync", std::to_string(*window)});
  ASSERT_TRUE(x::wait_until([&] { return x::window_info(*window)->viewable; }, 180));

  // The panel marks both accounts in game (a row is named by its login and its mark), each with a
  // Close of its own.
  EXPECT_TRUE(wait_for(account_row("alice", "в игре"), 180)) << "alice is not marked in game";
  EXPECT_TRUE(wait_for(account_row("bob", "в игре"), 180)) << "bob is not marked in game";
  EXPECT_TRUE(wait_for(named("push button", "Закрыть клиент — Арвен"))) << "alice's row has no Close";
  EXPECT_TRUE(wait_for(named("push button", "Закрыть клиент — Борин"))) << "bob's row has no Close";
  EXPECT_TRUE(shot("3-in-game"));

  // One Close in the action bar (beside Play, not the window's own) ends both.
  const auto bar = wait_for(play);
  ASSERT_TRUE(bar);
  const auto close = [&](const A11yNode& n) {
    return n.role == "push button" && n.name == "Закрыть" && std::abs((n.y + n.h / 2) - (bar->y + bar->h / 2)) < bar->h;
  };
  const auto confirm = named("push button", "Закрыть (2)");
  ASSERT_TRUE(press(close, [&] { return !shown(confirm).empty(); })) << "no choice of the clients to close";
  EXPECT_TRUE(shot("3-close"));
  ASSERT_TRUE(press_away(confirm)) << "the choice of the clients to close stayed open";
  EXPECT_TRUE(x::wait_until([&] { return running_under_wine(wine_prefix(), exe_name).empty(); }, 180))
      << "a client still runs";
  EXPECT_TRUE(wait_gone(saying("в игре"), 180)) << "the panel still shows a client";
  EXPECT_TRUE(wait_for(account_row("alice", "Арвен"), 180));
  EXPECT_TRUE(shot("3-closed"));

  std::vector<std::string> paths;
  for (const auto& r : service.requests()) paths.push_back(r["path"]);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/launcher/game-token"), 4);
}

// The launcher as another version: a copy whose version text reads `version` everywhere in place of
// this build's (same length). Answers the copy's bytes.
std::string launcher_of_version(const std::string& version) {
  std::string bytes = read_file(VELMOR_LAUNCHER_EXE);
  const std::string own = "1.0.9";
  EXPECT_EQ(version.size(), own.size());
  int replaced = 0;
  for (std::size_t at = bytes.find(own); at != std::string::npos; at = bytes.find(own, at + own.size())) {
    bytes.replace(at, own.size(), version);
    ++replaced;
  }
  EXPECT_GT(replaced, 0);
  return bytes;
}

// The server offers a newer launcher: it downloads itself, takes the old one's place, starts again
// and says what is new, once.
TEST_F(Journey, ANewerLauncherReplacesItselfAndSaysWhatIsNewOnce) {
  const std::string newer = launcher_of_version("1.1.0");
  const std::string notes = "Лаунчер научился докачивать обновления после обрыва.";
  install_game(
      {{"version", "1.4.2-7"},
       {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}}}},
       {"launcher", {{"version", "1.1.0"},
                     {"url", "http://127.0.0.1:" + std::to_string(fixture_ports().update) + "/launcher/velmor-launcher-1.1.0"},
                     {"sha256", patcher::sha256_hex(newer)}, {"size", newer.size()}, {"notes", notes}}}});
  write(www() / "launcher/velmor-launcher-1.1.0", newer);
  publish_news();
  // The new launcher stops before its last bytes, so that the card that shows its download stays
  // up until the journey has seen it.
  serve({"/launcher/velmor-launcher-1.1.0"});
  const fs::path exe = layout().exe_dir() / "velmor-launcher";

  auto first = start("first");
  ASSERT_TRUE(wait_for(named("dialog", "Обновляем лаунчер"), 300)) << "no self-update\n" << log("first");
  EXPECT_TRUE(shot("5-updating"));
  ASSERT_TRUE(release());
  EXPECT_EQ(first->wait(300), 0) << "the old launcher did not end\n" << log("first");
  const auto updated = wait_started(exe);
  ASSERT_TRUE(updated) << "the new launcher did not start";
  EXPECT_TRUE(read_file(exe) == newer) << "the executable was not replaced";

  // The new launcher's window says what is new (it marked its version as run before it showed
  // the page); the player closes the card.
  ASSERT_TRUE(wait_for(named("dialog", "Лаунчер обновлён"), 300)) << "no what's new";
  EXPECT_EQ(read_file(data() / "lastrun.txt"), "1.1.0");
  EXPECT_TRUE(wait_for(saying(notes), 180));
  EXPECT_TRUE(shot("5-whats-new"));
  ASSERT_TRUE(press_away(named("push button", "Понятно"))) << "the card stayed open";
  EXPECT_TRUE(wait_gone(named("dialog", "Лаунчер обновлён"), 180));
  // Behind the card (which hid the rest of the page while open) the check found nothing more to do.
  EXPECT_TRUE(wait_for(named("progress bar", "Клиент обновлён"), 180)) << "the new launcher offers itself again";
  EXPECT_TRUE(window::gone(named("dialog", "Обновляем лаунчер")));
  EXPECT_TRUE(shot("5-updated"));
  EXPECT_FALSE(fs::exists(data() / "whatsnew.json"));

  // The player closes the window and starts the launcher again: nothing more to say.
  ASSERT_TRUE(press(named("push button", "Закрыть"), [&] { return running(exe).empty(); }))
      << "the window's Close did not end it";
  auto again = start("again");
  ASSERT_TRUE(main_screen()) << log("again");
  ASSERT_TRUE(wait_for(named("progress bar", "Клиент обновлён"), 180)) << log("again");
  EXPECT_TRUE(window::gone(named("dialog", "Лаунчер обновлён"))) << "what's new was shown twice";
  EXPECT_TRUE(window::gone(named("dialog", "Обновляем лаунчер")));
  EXPECT_TRUE(shot("5-second-start"));
}

// A file of the player's client went bad on disk without changing its size, which the check at
// start cannot see. The player asks for a full verification: it finds the file, and the repair
// fetches only the damaged chunk.
TEST_F(Journey, AFullVerificationFindsADamagedFileAndFetchesOnlyItsChunk) {
  constexpr int kChunk = 1 << 20;  // a file is repaired by chunks from 8 MiB on
  const json summary = install_game(
      {{"version", "1.4.2-7"},
       {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}},
                  {{"path", "element/data/models.pck"}, {"size", 16 * kChunk}, {"chunk", kChunk},
                   {"gameBytes", {{"offset", 5 * kChunk + 1000}, {"bytes", "deadbeefdeadbeef"}}}}}}});
  publish_news();
  serve({"/client/files/"});  // the chunk stops before its last bytes until the repair was seen
  const fs::path damaged = game() / "element/data/models.pck";
  ASSERT_NE(sha256_of(damaged), summary["files"][1]["sha256"].get<std::string>());

  auto launcher = start("launcher");
  ASSERT_TRUE(main_screen()) << log("launcher");
  ASSERT_TRUE(wait_for(named("progress bar", "Клиент обновлён"))) << "the check at start did not end\n" << log("launcher");
  const auto confirm = named("push button", "Проверить");
  ASSERT_TRUE(press(named("push button", "Проверка"), [&] { return !shown(confirm).empty(); }))
      << "no confirmation of the full verification";
  EXPECT_TRUE(wait_for(saying("перечитает все файлы клиента"), 180));
  EXPECT_TRUE(shot("4-verify"));
  ASSERT_TRUE(press_away(confirm)) << "the confirmation stayed open";
  ASSERT_TRUE(wait_for(named("progress bar", "Скачиваем файл element/data/models.pck"), 180))
      << "the verification found nothing to repair\n" << log("launcher");
  EXPECT_TRUE(shot("4-repairing"));
  ASSERT_TRUE(release());
  ASSERT_TRUE(wait_for(named("progress bar", "Клиент обновлён"), 180)) << log("launcher");
  EXPECT_TRUE(shot("4-repaired"));

  expect_release(summary, game());
  // Of the files, only the damaged one was asked for: a probe, then its sixth chunk alone.
  std::vector<std::string> asked;
  for (const auto& s : served())
    if (s.path.rfind("/client/files/", 0) == 0)
      asked.push_back(s.method + " " + s.path + " " + std::to_string(s.status) + " " + s.range + " " +
                      std::to_string(s.bytes));
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "HEAD /client/files/element/data/models.pck 200  0",
                       "GET /client/files/element/data/models.pck 206 bytes=" + std::to_string(5 * kChunk) + "-" +
                           std::to_string(6 * kChunk - 1) + " " + std::to_string(kChunk)}));
}

// The launcher is killed in the middle of an update. Started again, it takes the download up where
// it stopped and ends with the whole release in place; the player's settings file and account are
// as they were.
TEST_F(Journey, AnUpdateKilledHalfWayResumesAndLosesNothing) {
  constexpr std::uint64_t kSize = 16 << 20;
  const std::string settings_file = "element/userdata/systemsettings.ini";
  const json summary = install_game(
      {{"version", "1.4.3-1"},
       {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}},
                  {{"path", "element/data/models.pck"}, {"size", kSize}, {"game", false}},
                  {{"path", "element/data/sound.pck"}, {"size", 1 << 20}, {"game", false}},
                  {{"path", settings_file}, {"size", 512}, {"optional", true}, {"game", false}}}}});
  const std::string players_settings = "[Video]\r\nWidth=1920\r\nHeight=1080\r\nFullScreen=1\r\n";
  write(game() / settings_file, players_settings);
  publish_news();
  // The files stop before their last bytes and are never let go: the download still runs when the
  // launcher is killed, however long the sign-in took.
  serve({"/client/files/"});
  velmor::testing::FakeAccountService service(fixture_ports().auth, -1);
  service.scenario({{"signin", {{{"json", {{"deviceToken", "DeviceToken-kept-0123456789abcdefghijklmnop"}}}}}},
                    {"roles", {{{"json", {{"roles", {{{"id", 3}, {"name", "Ирис"}, {"cls", 1}, {"level", 70}}}}}}}}}});
  const fs::path exe = layout().exe_dir() / "velmor-launcher";
  const fs::path part = patcher::download_file_path(game() / "element/data/models.pck");

  // The check at start finds the new version and the launcher brings it down; meanwhile the player
  // signs in.
  auto first = start("first");
  ASSERT_TRUE(main_screen()) << log("first");
  ASSERT_TRUE(wait_for(starting("progress bar", "Скачиваем файл element/data/"), 180)) << log("first");
  open_sign_in();
  sign_in("keeper", "pw", "");
  ASSERT_TRUE(wait_for(named("heading", "Вход выполнен"))) << log("first");
  pick_character("Ирис");
  ASSERT_TRUE(wait_for(account_row("keeper", "Ирис")));
  const std::string book = read_file(data() / "accounts.json");
  ASSERT_TRUE(x::wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) >= (1u << 20) && !ec;
  }, 180)) << "the download did not get going";
  EXPECT_TRUE(shot("6-downloading"));
  for (pid_t pid : running(exe)) ::kill(pid, SIGKILL);
  ASSERT_TRUE(first->wait(60)) << "the launcher outlived its kill";
  std::error_code ec;
  const std::uint64_t kept = fs::file_size(part, ec);
  ASSERT_FALSE(ec) << "no partial file after the kill";
  ASSERT_LT(kept, kSize) << "the download ended before the kill";

  // Started again (the server holding nothing now), it goes on from there by itself.
  serve();
  auto again = start("again");
  ASSERT_TRUE(main_screen()) << log("again");
  ASSERT_TRUE(wait_for(account_row("keeper", "Ирис"))) << "the account is gone";
  ASSERT_TRUE(wait_for(named("progress bar", "Клиент обновлён"), 300)) << log("again");
  EXPECT_TRUE(shot("6-resumed"));

  for (const auto& f : summary["files"]) {
    if (f["path"] == settings_file) continue;
    EXPECT_EQ(sha256_of(game() / f["path"].get<std::string>()), f["sha256"].get<std::string>()) << f["path"];
  }
  EXPECT_EQ(read_file(game() / settings_file), players_settings);
  EXPECT_EQ(read_file(data() / "accounts.json"), book);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(read_json(data() / "version.json").value("version", ""), "1.4.3-1");
  // The big file was asked for whole once, then its rest from what was on disk at the kill.
  std::vector<std::string> asked;
  for (const auto& s : served())
    if (s.method == "GET" && s.path == "/client/files/element/data/models.pck")
      asked.push_back(std::to_string(s.status) + " " + s.range);
  EXPECT_EQ(asked, (std::vector<std::string>{"200 ", "206 bytes=" + std::to_string(kept) + "-"})) << "the download was not resumed";
}

}  // namespace
}  // namespace velmor::test::journey
