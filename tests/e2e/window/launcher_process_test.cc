// velmor-launcher itself, as a player starts it: the embedded page shows the window, a second start
// brings it forward and ends with 0, closing the window ends the program with 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "e2e/window/window_support.h"
#include "e2e/window/x_session.h"
#include "support/fixtures.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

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

  std::optional<unsigned long> visible_window(double seconds) {
    std::optional<unsigned long> found;
    x::wait_until([&] {
      for (unsigned long id : x::windows_named("Velmor Launcher")) {
        auto info = x::window_info(id);
        if (info && info->viewable) found = id;
      }
      return found.has_value();
    }, seconds);
    return found;
  }

  std::string log_text(const fs::path& log) {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir tmp;
  fs::path exe;
  std::map<std::string, std::string> env;
};

TEST_F(LauncherProcessTest, ShowsThePageAndASecondStartBringsItForward) {
  const fs::path log = tmp.path() / "first.log";
  x::Child first({exe.string()}, env, log);
  ASSERT_TRUE(first.started());
  auto id = visible_window(60);
  ASSERT_TRUE(id) << "the page never called ui_ready\n" << log_text(log);
  auto info = x::window_info(*id);
  EXPECT_EQ(info->width, 1220);
  EXPECT_EQ(info->height, 700);
  EXPECT_EQ(x::property(*id, "_NET_FRAME_EXTENTS"), "0, 0, 0, 0\n");
  x::wait_until([] { return false; }, 2);  // let the page finish drawing
  EXPECT_TRUE(x::screenshot(window::artifacts_dir() / "launcher.png"));

  x::run({"xdotool", "windowminimize", "--sync", std::to_string(*id)});
  ASSERT_TRUE(x::wait_until([&] { return !x::window_info(*id)->viewable; }, 10));

  x::Child second({exe.string()}, env, tmp.path() / "second.log");
  EXPECT_EQ(second.wait(20), 0) << log_text(tmp.path() / "second.log");
  EXPECT_TRUE(x::wait_until([&] { return x::window_info(*id)->viewable; }, 10))
      << "the second start did not bring the window back";
  EXPECT_EQ(x::property(*id, "_NET_WM_STATE").find("HIDDEN"), std::string::npos);
  int shown = 0;
  for (unsigned long w : x::windows_named("Velmor Launcher")) shown += x::window_info(w)->viewable;
  EXPECT_EQ(shown, 1) << "the second start made no window of its own";

  // Closing the window (the window manager's close) ends the program with 0.
  x::run({"xdotool", "windowactivate", "--sync", std::to_string(*id)});
  x::run({"xdotool", "key", "alt+F4"});
  EXPECT_EQ(first.wait(20), 0) << log_text(log);
}

}  // namespace
}  // namespace velmor::test
