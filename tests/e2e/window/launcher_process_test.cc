// velmor-launcher itself, as a player starts it: the embedded page shows the window, a second start
// brings it forward and ends with 0, closing the window ends the program with 0. Against the real
// backend and the fixture servers (nginx with a generated, signed release and news; the fake account
// service) the main screen shows the news and a real update, and a sign-in with a confirmation code
// puts the account in the panel. The page is read as a screen reader reads it (the accessibility
// bus) and driven with the pointer and the keyboard where its objects are laid out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/fake_service.h"

#include "e2e/window/launcher_page.h"
#include "e2e/window/update_server.h"
#include "e2e/window/window_support.h"
#include "e2e/window/x_session.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;
using window::named;
using window::starting;
using window::wait_for;
using window::wait_gone;

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(window::ensure_display(&why)) << why;
    // The program in a layout of its own, with its own home and runtime folders.
    for (const char* d : {"layout", "home", "run"}) fs::create_directories(tmp.path() / d);
    fs::permissions(tmp.path() / "run", fs::perms::owner_all);
    exe = tmp.path() / "layout/velmor-launcher";
    fs::copy_file(VELMOR_LAUNCHER_EXE, exe);
    env = {{"HOME", (tmp.path() / "home").string()},
           {"XDG_DATA_HOME", (tmp.path() / "home/.local/share").string()},
           {"XDG_CONFIG_HOME", (tmp.path() / "home/.config").string()},
           {"XDG_CACHE_HOME", (tmp.path() / "home/.cache").string()},
           {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()}};
  }

  // A game folder whose sub-folder "launcher" holds the program (which makes that sub-folder its
  // data root), the update server's tree under www/ and the news in www/launcher/content.json.
  fs::path game() const { return tmp.path() / "game"; }
  fs::path data() const { return game() / "launcher/data"; }
  void lay_out_game(const nlohmann::json& release) {
    fs::create_directories(game() / "launcher");
    exe = game() / "launcher/velmor-launcher";
    fs::copy_file(VELMOR_LAUNCHER_EXE, exe);
    summary = generate_tree(release, tmp.path() / "www", manifest_key(), game());
    write(tmp.path() / "www/launcher/content.json", nlohmann::json{
        {"slides", {{{"title", {{"ru", "Осада Чёрной башни"}, {"en", "Siege of the Black Tower"}}},
                     {"text", {{"ru", "Новая крепость открыта для гильдий."}, {"en", "A new fortress."}}}}}},
        {"tiles", nlohmann::json::array()},
        {"status", {{"online", true}, {"players", 321}, {"label", "Квортах"}}},
        {"notice", {{"ru", "В четверг — профилактика."}, {"en", "Maintenance on Thursday."}}}}.dump());
  }
  static void write(const fs::path& file, const std::string& text) { write_file(file, text); }

  // Starts the program on the session bus, so that its page can be read.
  std::unique_ptr<x::Child> start(const std::string& name) {
    std::string why;
    EXPECT_TRUE(window::ensure_session_bus(&why)) << why;
    auto with_bus = env;
    with_bus["NO_AT_BRIDGE"] = "0";
    log = tmp.path() / (name + ".log");
    return std::make_unique<x::Child>(std::vector<std::string>{exe.string()}, with_bus, log);
  }

  static std::string log_text(const fs::path& log) { return read_file(log); }

  // The focused button's name, "" for none; nothing when the tree could not be read.
  static std::optional<std::string> focused_button() {
    auto tree = window::a11y_tree("velmor-launcher");
    if (!tree) return std::nullopt;
    for (const auto& n : *tree) {
      if (n.showing && n.focused && n.role == "push button") return n.name;
    }
    return std::string();
  }

  // Presses `key` once the focus is on `from` and answers where it went ("" for nowhere). A press
  // that left the focus on `from` was lost and is pressed again; one that left it nowhere is not,
  // since the next press would hide the empty stop.
  static std::optional<std::string> step(const std::string& key, const std::string& from) {
    for (int tries = 0; tries < 5; ++tries) {
      window::key(key);
      std::optional<std::string> now;
      if (!x::wait_until([&] { now = focused_button(); return now && *now != from; }, 20)) continue;
      // The old control's blur may be read before the new one's focus.
      if (now->empty()) x::wait_until([&] { now = focused_button(); return now && !now->empty(); }, 10);
      return now;
    }
    return std::nullopt;
  }

  // The text of the tooltip shown, once one is (up to `seconds`).
  static std::optional<std::string> tooltip_shown(double seconds = 60) {
    auto tip = wait_for([](const window::A11yNode& n) { return n.role == "tool tip"; }, seconds);
    if (!tip) return std::nullopt;
    return tip->name.empty() ? tip->text : tip->name;
  }

  // The launcher's window shown with its page and given the keyboard.
  void start_for_keys(const std::string& name) {
    launcher_ = start(name);
    ASSERT_TRUE(launcher_->started());
    auto id = window::launcher_window(300);
    ASSERT_TRUE(id) << "the page never called ui_ready\n" << log_text(log);
    ASSERT_TRUE(wait_for(named("push button", "Настройки"), 300)) << log_text(log);
    x::run({"xdotool", "windowactivate", "--sync", std::to_string(*id)}, 60);
  }
  std::unique_ptr<x::Child> launcher_;

  TempDir tmp;
  fs::path exe, log;
  std::map<std::string, std::string> env;
  nlohmann::json summary;
};

TEST_F(LauncherProcessTest, ShowsThePageAndASecondStartBringsItForward) {
  auto first = start("first");
  ASSERT_TRUE(first->started());
  auto id = window::launcher_window(300);
  ASSERT_TRUE(id) << "the page never called ui_ready\n" << log_text(log);
  auto info = x::window_info(*id);
  EXPECT_EQ(info->width, 1220);
  EXPECT_EQ(info->height, 700);
  EXPECT_EQ(x::property(*id, "_NET_FRAME_EXTENTS"), "0, 0, 0, 0\n");
  // The page has drawn its title bar once its buttons can be read.
  EXPECT_TRUE(wait_for(named("push button", "Настройки"), 300)) << log_text(log);
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher.png"));

  x::run({"xdotool", "windowminimize", "--sync", std::to_string(*id)}, 60);
  ASSERT_TRUE(x::wait_until([&] { return !x::window_info(*id)->viewable; }, 60));

  x::Child second({exe.string()}, env, tmp.path() / "second.log");
  EXPECT_EQ(second.wait(120), 0) << log_text(tmp.path() / "second.log");
  EXPECT_TRUE(x::wait_until([&] { return x::window_info(*id)->viewable; }, 60))
      << "the second start did not bring the window back";
  EXPECT_EQ(x::property(*id, "_NET_WM_STATE").find("HIDDEN"), std::string::npos);
  int shown = 0;
  for (unsigned long w : x::windows_named("Velmor Launcher")) shown += x::window_info(w)->viewable;
  EXPECT_EQ(shown, 1) << "the second start made no window of its own";

  // Closing the window (the window manager's close) ends the program with 0.
  x::run({"xdotool", "windowactivate", "--sync", std::to_string(*id)}, 60);
  EXPECT_TRUE(window::press_key("alt+F4", [&] { return first->wait(0).has_value(); })) << log_text(log);
  EXPECT_EQ(first->wait(0), 0) << log_text(log);
}

// Read as a screen reader reads it, the window writes no warning: the view, first drawn in an
// offscreen window, is read as the shown window's child.
TEST_F(LauncherProcessTest, ReadingThePageThroughTheAccessibilityBusWritesNoWarning) {
  auto launcher = start("a11y");
  ASSERT_TRUE(launcher->started());
  ASSERT_TRUE(wait_for(named("push button", "Настройки"), 300)) << log_text(log);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(x::wait_until([] { return window::a11y_tree("velmor-launcher").has_value(); }, 120));
  }
  const std::string text = log_text(log);
  EXPECT_EQ(text.find("CRITICAL"), std::string::npos) << text;
  EXPECT_EQ(text.find("-WARNING"), std::string::npos) << text;
}

// Tab past the last control takes the focus to the first, Shift+Tab before the first to the last,
// each in one press: no press leaves nothing focused.
TEST_F(LauncherProcessTest, TabAndShiftTabWrapAroundThePageWithNoEmptyStop) {
  ASSERT_NO_FATAL_FAILURE(start_for_keys("tab"));
  // From nothing focused, Shift+Tab reaches the last control.
  std::optional<std::string> last;
  ASSERT_TRUE(window::press_key("shift+Tab", [&] { last = focused_button(); return last && !last->empty(); }))
      << log_text(log);
  auto first = step("Tab", *last);
  ASSERT_TRUE(first) << "Tab did not leave " << *last;
  EXPECT_FALSE(first->empty()) << "Tab past " << *last << " left nothing focused";
  auto back = step("shift+Tab", *first);
  ASSERT_TRUE(back) << "Shift+Tab did not leave " << *first;
  EXPECT_EQ(*back, *last) << "Shift+Tab before " << *first << " did not reach the last control";
}

// A control reached with Shift+Tab shows its tooltip as one reached with Tab does.
TEST_F(LauncherProcessTest, ShiftTabShowsTheTooltipAsTabDoes) {
  ASSERT_NO_FATAL_FAILURE(start_for_keys("shift-tab"));
  // Tab to a control with a tooltip, then on to the next control.
  std::optional<std::string> first, tip;
  for (int i = 0; i < 10 && !tip; ++i) {
    ASSERT_TRUE(window::press_key("Tab", [&] {
      auto now = focused_button();
      if (!now || now->empty() || now == first) return false;
      first = now;
      return true;
    })) << log_text(log);
    tip = tooltip_shown(10);
  }
  ASSERT_TRUE(tip) << "no control shows a tooltip after Tab\n" << log_text(log);
  auto second = step("Tab", *first);
  ASSERT_TRUE(second && !second->empty()) << "Tab did not leave " << *first;
  const window::Pick first_tip = [&](const window::A11yNode& n) {
    return n.role == "tool tip" && window::saying(*tip)(n);
  };
  ASSERT_TRUE(wait_gone(first_tip, 60)) << "the tooltip of " << *first << " stays after Tab";
  // Back with Shift+Tab: the same tooltip again.
  auto back = step("shift+Tab", *second);
  ASSERT_TRUE(back) << "Shift+Tab did not leave " << *second;
  EXPECT_EQ(*back, *first);
  EXPECT_TRUE(wait_for(first_tip, 60)) << "no tooltip after Shift+Tab on " << *first << "\n" << log_text(log);
}

// A tooltip keeps its own width wherever its control lies: that of the Install button, next to
// the window's right edge, is one line high as a one-word tooltip is, and lies inside the window.
TEST_F(LauncherProcessTest, ATooltipAtTheRightEdgeKeepsItsWidthInsideTheWindow) {
  auto launcher = start("tooltip");
  ASSERT_TRUE(launcher->started());
  auto id = window::launcher_window(300);
  ASSERT_TRUE(id) << "the page never called ui_ready\n" << log_text(log);
  // The tooltip of `control`, once the pointer rests on it. The pointer comes from the progress
  // bar, which has no tooltip, so that each try is a new arrival; a lost motion is tried again.
  auto tooltip = [&](const window::Pick& control, const std::string& text) -> std::optional<window::A11yNode> {
    auto rest = wait_for([](const window::A11yNode& n) { return n.role == "progress bar"; }, 120);
    for (int i = 0; i < 20; ++i) {
      auto target = wait_for(control, 120);
      if (!target || !rest) return std::nullopt;
      const auto move = [](int x, int y) { x::run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, 60); };
      move(rest->x + rest->w / 2, rest->y + rest->h / 2);
      move(target->x + target->w / 2, target->y + target->h / 2);
      auto tip = wait_for([&](const window::A11yNode& n) { return n.role == "tool tip" && window::saying(text)(n); }, 10);
      if (tip) return tip;
    }
    return std::nullopt;
  };
  auto word = tooltip(named("push button", "Настройки"), "Настройки");
  ASSERT_TRUE(word) << "no tooltip on the settings button\n" << log_text(log);
  auto hint = tooltip(named("push button", "Установить"), "Скачать клиент игры целиком");
  ASSERT_TRUE(hint) << "no tooltip on the Install button\n" << log_text(log);
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher-tooltip.png"));
  auto box = x::window_info(*id);
  ASSERT_TRUE(box);
  EXPECT_NEAR(hint->h, word->h, 1) << "the tooltip wraps: " << hint->w << " x " << hint->h;
  EXPECT_GE(hint->x, box->x);
  EXPECT_LE(hint->x + hint->w, box->x + box->width);
  EXPECT_GT(hint->w, word->w);
}

// With the desktop's text at twice its size the page is laid out at twice its size too, and the title
// bar's buttons stay inside the window.
TEST_F(LauncherProcessTest, AtTwiceTheDesktopsTextTheTitleBarsButtonsStayInsideTheWindow) {
  env["GDK_DPI_SCALE"] = "2";
  auto launcher = start("text-scale");
  ASSERT_TRUE(launcher->started());
  auto id = window::launcher_window(300);
  ASSERT_TRUE(id) << "the page never called ui_ready\n" << log_text(log);
  auto settings = wait_for(named("push button", "Настройки"), 300);
  ASSERT_TRUE(settings) << log_text(log);
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher-text-scale.png"));
  auto box = x::window_info(*id);
  ASSERT_TRUE(box);
  EXPECT_GE(settings->h, 56) << "the page was not laid out at twice its size";
  for (const char* name : {"Настройки", "Свернуть", "Закрыть"}) {
    auto button = wait_for(named("push button", name), 60);
    ASSERT_TRUE(button) << name;
    EXPECT_GE(button->x, box->x) << name;
    EXPECT_LE(button->x + button->w, box->x + box->width) << name << " past the window's right edge";
    EXPECT_GE(button->y, box->y) << name;
  }
}

// A long folder path in the settings' About section wraps after its separators only: every line
// but the last ends with one, so that no folder name is cut in two.
TEST_F(LauncherProcessTest, AboutWrapsALongFolderPathAfterItsSeparators) {
  const fs::path deep = tmp.path() / "layout/VelmorQuorvathClientFolder/AnotherVelmorQuorvathFolder" /
                        "YetAnotherVelmorQuorvathFolder/OneMoreVelmorQuorvathFolder";
  fs::create_directories(deep);
  exe = deep / "velmor-launcher";
  fs::copy_file(VELMOR_LAUNCHER_EXE, exe);
  auto launcher = start("about");
  ASSERT_TRUE(launcher->started());
  const auto about = named("page tab", "О программе");
  ASSERT_TRUE(window::press(named("push button", "Настройки"), [&] { return wait_for(about, 5).has_value(); }))
      << log_text(log);
  ASSERT_TRUE(window::press(about, [&] { return wait_for(window::saying("OneMoreVelmorQuorvathFolder"), 5).has_value(); }))
      << log_text(log);
  std::optional<std::vector<std::string>> lines;
  ASSERT_TRUE(x::wait_until([&] {
    lines = window::text_lines("OneMoreVelmorQuorvathFolder");
    return lines && !lines->empty();
  }, 120)) << log_text(log);
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher-about-path.png"));
  std::string whole;
  for (const auto& line : *lines) whole += line;
  EXPECT_EQ(whole.rfind(deep.string(), 0), 0u) << whole;
  ASSERT_GT(lines->size(), 1u) << "the path does not wrap: " << whole;
  for (std::size_t i = 0; i + 1 < lines->size(); ++i) EXPECT_EQ((*lines)[i].back(), '/') << "line " << i << ": " << (*lines)[i];
}

TEST_F(LauncherProcessTest, MainScreenShowsTheNewsAndTheProgressOfARealUpdate) {
  // The game folder holds the client but lacks two files of the release, which the server stops
  // before their last bytes until the test has seen them come down.
  lay_out_game({{"version", "1.4.2-7"},
                {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}},
                           {{"path", "element/data/models.pck"}, {"size", 8 << 20}, {"game", false}},
                           {{"path", "element/data/sound.pck"}, {"size", 4 << 20}, {"game", false}}}}});
  window::UpdateServer server(tmp.path() / "www", tmp.path() / "nginx", {"/client/files/"});
  ASSERT_TRUE(server.ok()) << server.error_log();

  auto launcher = start("update");
  ASSERT_TRUE(launcher->started());
  auto progress = wait_for(starting("progress bar", "Скачиваем файл element/data/"), 300);
  ASSERT_TRUE(progress) << "no download in the action bar\n" << log_text(log);
  ASSERT_TRUE(wait_for(named("heading", "Осада Чёрной башни"))) << "no news on the main screen\n" << log_text(log);
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher-update.png"));
  ASSERT_TRUE(server.release());

  // The update ends with the client as the server publishes it, and the page says so.
  ASSERT_TRUE(wait_for(named("progress bar", "Клиент обновлён"), 300)) << log_text(log);
  for (const auto& f : summary["files"]) {
    const fs::path file = game() / f["path"].get<std::string>();
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::file_size(file), f["size"].get<std::uintmax_t>()) << file;
  }
  EXPECT_TRUE(wait_for(named("heading", "Осада Чёрной башни"), 60));
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher-updated.png"));
  std::string requests;
  for (const auto& s : server.served()) requests += s.method + " " + s.path + "\n";
  EXPECT_NE(requests.find("GET /launcher/content.json"), std::string::npos) << requests;
  EXPECT_NE(requests.find("GET /client/files/element/data/models.pck"), std::string::npos) << requests;
}

TEST_F(LauncherProcessTest, SignsInWithACodeAndShowsTheAccountInThePanel) {
  lay_out_game({{"version", "1.4.2-7"}, {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}}}}});
  // The player's setting that stills the page's ambient animations: drawn by software, as on this
  // display, they keep the web process busy on every frame, and behind the dialog's blurred
  // backdrop a loaded machine then answers neither the page nor the accessibility bus for minutes.
  write(data() / "config.json", R"({"ui": {"reduceMotion": true}})");
  Nginx nginx(tmp.path() / "www", fixture_ports().update, tmp.path() / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  velmor::testing::FakeAccountService service(fixture_ports().auth, -1);
  service.scenario({{"signin", {{"json", {{"challenge", {{"ticket", "T-1"}, {"reason", "newDevice"}}}}}}},
                    {"verify", {{"json", {{"deviceToken", "DeviceToken-0123456789abcdefghijklmnopqrstu"}}}}},
                    {"roles", {{"json", {{"roles", {{{"id", 7}, {"name", "Бран"}, {"cls", 0}, {"level", 87}}}}}}}}});

  auto launcher = start("signin");
  ASSERT_TRUE(launcher->started());
  ASSERT_TRUE(wait_for(named("push button", "Добавить"), 300)) << "no Add button\n" << log_text(log);
  window::open_sign_in();
  window::enter_credentials("NewHero", "pw secret");
  ASSERT_TRUE(window::code_step_shown()) << "no code step\n" << log_text(log);
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher-signin-code.png"));
  window::enter_code("123456");
  ASSERT_TRUE(wait_for(named("heading", "Вход выполнен"))) << "the code was not taken\n" << log_text(log);

  window::pick_character("Бран");

  // The panel lists the account with its character, and the account file holds it.
  auto row = wait_for(window::account_row("newhero", "Бран"));
  EXPECT_TRUE(row) << "the panel does not show the account";
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher-account.png"));
  auto book = nlohmann::json::parse(log_text(data() / "accounts.json"), nullptr, false);
  ASSERT_TRUE(book.is_object()) << log_text(data() / "accounts.json");
  ASSERT_EQ(book["accounts"].size(), 1u);
  EXPECT_EQ(book["accounts"][0]["login"], "newhero");
  EXPECT_EQ(book["accounts"][0]["nick"], "Бран");
  EXPECT_EQ(book["accounts"][0]["class"], "warrior");
  std::vector<std::string> paths;
  for (const auto& r : service.requests()) paths.push_back(r["path"]);
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
            (std::vector<std::string>{"/api/launcher/signin", "/api/launcher/verify", "/api/launcher/roles"}));
  const auto signin = nlohmann::json::parse(service.requests()[0]["body"].get<std::string>());
  EXPECT_EQ(signin["login"], "newhero");
  EXPECT_EQ(signin["password"], "pw secret");
  EXPECT_EQ(nlohmann::json::parse(service.requests()[1]["body"].get<std::string>())["code"], "123456");
}

}  // namespace
}  // namespace velmor::test
