// The game settings commands through velmor-headless. The layout's game folder is <root>/game.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Drives a running velmor-headless with JSON commands and compares its answers with what then
// stands at the settings path: bytes, mode, and whether it is still a file, FIFO or link. gtest
// builds a new fixture for each test, so no test sees another's files. Within a test the path is
// changed while the launcher runs, so later calls have to notice the new state. The closing
// finish() expects exit code 0, which shows that the refusals before it did not bring the launcher
// down.
class GameSettingsCommands : public ::testing::Test {
 protected:
  fs::path file() const { return layout_.path("game/element/userdata/systemsettings.ini"); }
  test::Layout layout_;
};

TEST_F(GameSettingsCommands, ReadWriteAndSizes) {
  test::Headless app(layout_);
  auto read = app.call("game_settings_read");
  ASSERT_TRUE(read.ok) << read.error;
  // Compares the raw line, so key order and number format count too. With no settings file the
  // read still answers ok, with defaults and "available" false. The id is 1 because this is the
  // launcher's first call.
  EXPECT_EQ(read.line, "{\"id\":1,\"ok\":{\"available\":false,\"path\":\"" + file().string() +
                           "\",\"width\":1920,\"height\":1080,\"fullScreen\":false,\"wideScreen\":false,"
                           "\"verticalSync\":false,\"gamma\":51,\"level\":3,\"sight\":3,\"shadow\":0,"
                           "\"waterEffect\":2,\"treeDetail\":3,\"grassDetail\":3,\"cloudDetail\":3,"
                           "\"texDetail\":0,\"simpleTerrain\":false,\"fullGlow\":false,\"spaceWarp\":false,"
                           "\"sunFlare\":false,\"scaleUi\":0,\"soundVol\":1,\"musicVol\":1}}");
  auto sizes = app.call("game_resolutions");
  ASSERT_TRUE(sizes.ok) << sizes.error;
  ASSERT_EQ(sizes.value.size(), 14u);
  EXPECT_EQ(sizes.value[0], nlohmann::json::array({1024, 768}));

  // A write takes what the page sends; missing keys are 0 or false, unknown keys are ignored.
  write_file(file(), "; mine\r\n[Video]\r\nRenderWid=800\r\nExtra = kept\r\n");
  auto written = app.call("game_settings_write",
                          {{"settings", {{"available", false}, {"path", "ignored"}, {"width", 1600},
                                         {"height", 1200}, {"fullScreen", true}, {"musicVol", 70},
                                         {"unknown", "x"}}}});
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.value["available"], true);
  EXPECT_EQ(written.value["path"], file().string());
  EXPECT_EQ(written.value["width"], 1600);
  EXPECT_EQ(written.value["fullScreen"], true);
  // Gamma was not sent, so it becomes 0 and not the 51 that a read without a file reports.
  EXPECT_EQ(written.value["gamma"], 0);
  EXPECT_EQ(written.value["musicVol"], 70);
  const std::string text = read_file(file());
  // RenderWid changes on its own line, the comment and the unknown key stay, and the absent
  // RenderHei goes in after Extra, the section's last line. CRLF endings are kept.
  EXPECT_TRUE(text.starts_with("; mine\r\n[Video]\r\nRenderWid = 1600\r\nExtra = kept\r\nRenderHei = 1200\r\n")) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\n[Audio]\r\nSoundVol = 0\r\nMusicVol = 70\r\n")) << text;
  EXPECT_EQ(app.call("game_settings_read").value, written.value);

  sizes = app.call("game_resolutions");
  // The file now holds 1600x1200, which is not among the 14 sizes offered before, so the list
  // grows to 15 with the new size at index 7 and not at the end.
  ASSERT_EQ(sizes.value.size(), 15u);
  EXPECT_EQ(sizes.value[7], nlohmann::json::array({1600, 1200}));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(GameSettingsCommands, BadArgumentsWriteNothing) {
  write_file(file(), "[Video]\nRenderWid=800\n");
  test::Headless app(layout_);
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const Case cases[] = {
      {nlohmann::json::object(),
       "invalid args `settings` for command `game_settings_write`: missing required key"},
      {{{"settings", nlohmann::json::array({true, "", 1})}},
       "invalid args `settings` for command `game_settings_write`: expected an object"},
      {{{"settings", {{"width", 1.5}}}},
       "invalid args `settings` for command `game_settings_write`: \"width\": expected an integer, found a "
       "number with a fraction or exponent"},
      {{{"settings", {{"fullScreen", 1}}}}, "\"fullScreen\": expected a boolean"},
      {{{"settings", {{"height", "1080"}}}}, "\"height\": expected an integer"},
      {{{"settings", {{"path", nullptr}}}}, "\"path\": expected a string"},
  };
  for (const auto& c : cases) {
    auto r = app.call("game_settings_write", c.args);
    ASSERT_TRUE(r.answered) << c.args;
    EXPECT_FALSE(r.ok) << c.args;
    // Matched as a part of the message, so a case may give only its tail.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  // A number beyond 64 bits.
  app.send_line(R"({"id": 99, "cmd": "game_settings_write", "args": {"settings": {"width": 9223372036854775808}}})");
  // The number is 2^63, one above the largest signed 64-bit integer. The request was sent as raw
  // text with its own id, so the wait has to name the same 99.
  auto big = app.wait_answer(99);
  EXPECT_FALSE(big.ok);
  EXPECT_NE(big.error.find("\"width\""), std::string::npos) << big.error;
  // One comparison after the loop covers all the refusals, since nothing in between restores the
  // file.
  EXPECT_EQ(read_file(file()), "[Video]\nRenderWid=800\n");

  EXPECT_EQ(app.finish(), 0);
}

TEST_F(GameSettingsCommands, AFolderThatCannotBeMadeAnswersTheKey) {
  // A regular file in the folder's place makes path lookups below it fail with ENOTDIR, even for
  // root, whom permission bits would not stop.
  write_file(layout_.path("game/element/userdata"), "a file where the folder belongs");
  test::Headless app(layout_);
  auto refused = app.call("game_settings_write", {{"settings", nlohmann::json::object()}});
  EXPECT_FALSE(refused.ok);
  // The answer carries only the key and a short reason; the failed call and its path go to the
  // error stream, checked below.
  EXPECT_EQ(refused.error, "err.writeGameConfig|cannot follow the path");
  EXPECT_EQ(app.call("game_settings_read").value["available"], false);
  EXPECT_EQ(read_file(layout_.path("game/element/userdata")), "a file where the folder belongs");
  EXPECT_EQ(app.finish(), 0);
  // The reason is on the error stream, once, with the call and the path that failed.
  const std::string line = "game_settings_write rejected: err.writeGameConfig|cannot follow the path: readlink(" +
                           layout_.path("game/element/userdata/systemsettings.ini").string() + "): Not a directory\n";
  const std::string said = app.stderr_text();
  EXPECT_NE(said.find(line), std::string::npos) << said;
  // find and rfind agree when the text occurs once. They would also agree if it were absent, which
  // the check before rules out.
  EXPECT_EQ(said.find("Not a directory"), said.rfind("Not a directory")) << said;
}

// What stands at the settings path may be anything the player (or a mishap) put there. A FIFO that
// nobody writes used to hold the read for ever, and every synchronous command behind it.
TEST_F(GameSettingsCommands, AFifoOrADeviceNeitherWaitsNorHoldsOtherCommands) {
  // mkfifo creates only the last part of the path, so the parent folders must exist first.
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  test::Headless app(layout_);
  // Both requests go out before either answer is awaited, and the later one is awaited first. A
  // read stuck opening the FIFO would hold up clients_list past its 20 seconds.
  const auto read = app.send("game_settings_read");
  const auto clients = app.send("clients_list");
  EXPECT_TRUE(app.wait_answer(clients, 20s).ok);
  auto settings = app.wait_answer(read, 20s);
  ASSERT_TRUE(settings.ok) << settings.error;
  EXPECT_EQ(settings.value["available"], false);
  EXPECT_EQ(settings.value["width"], 1920);
  EXPECT_EQ((app.rejection("game_settings_write", {{"settings", nlohmann::json::object()}}, 20s)),
            "err.writeGameConfig|cannot read the file");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file())));

  fs::remove(file());
  // /dev/zero opens at once but never reaches end of file, so reading it to the end would not
  // finish.
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(app.ok("game_settings_read", nlohmann::json::object(), 20s)["available"], false);
  EXPECT_EQ(app.ok("game_resolutions", nlohmann::json::object(), 20s).size(), 14u);
  EXPECT_EQ((app.rejection("game_settings_write", {{"settings", nlohmann::json::object()}}, 20s)),
            "err.writeGameConfig|cannot read the file");
  EXPECT_EQ(fs::read_symlink(file()), "/dev/zero");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(GameSettingsCommands, AReadOnlyFileIsKeptAndALinkedOneWrittenThroughTheLink) {
  write_file(file(), "[Video]\r\nRenderWid = 800\r\n");
  // The mode is set after the content, as write_file may need write permission.
  fs::permissions(file(), fs::perms(0444), fs::perm_options::replace);
  test::Headless app(layout_);
  EXPECT_EQ(app.ok("game_settings_read")["width"], 800);
  EXPECT_EQ((app.rejection("game_settings_write", {{"settings", {{"width", 1024}}}})),
            "err.writeGameConfig|the file is read-only");
  EXPECT_EQ(read_file(file()), "[Video]\r\nRenderWid = 800\r\n");
  // Replacing the file by a rename would need write permission on the folder only, so mode and
  // bytes are both compared.
  EXPECT_EQ(test::file_mode(file()), fs::perms(0444));

  const fs::path real = layout_.path("elsewhere/systemsettings.ini");
  write_file(real, "[Video]\r\nRenderWid = 800\r\n");
  fs::remove(file());
  fs::create_symlink(real, file());
  EXPECT_EQ((app.ok("game_settings_write", {{"settings", {{"width", 1024}}}})["width"]), 1024);
  // A rename onto the settings path would replace the link with a regular file and leave the
  // target at 800. The link must survive and the target must hold 1024.
  EXPECT_EQ(fs::read_symlink(file()), real);
  EXPECT_TRUE(read_file(real).starts_with("[Video]\r\nRenderWid = 1024\r\n")) << read_file(real);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace velmor
