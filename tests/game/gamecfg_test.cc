#include "game/gamecfg.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/error_keys.h"
#include "core/file_seam.h"
#include "core/fileio.h"
#include "core/posix.h"
#include "core/json.h"
#include "support/headless.h"
#include "support/programs.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Lines joined with CR LF, each one ended.
std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) (out += l) += "\r\n";
  return out;
}

// The 19 video and 2 audio keys as a write renders them for these values.
const std::string kDefaultVideo =
    crlf({"RenderWid = 1920", "RenderHei = 1080", "FullScreen = 0", "WideScreen = 0",
          "VerticalSync = 0", "Gamma = 51", "Level = 3", "Sight = 3", "Shadow = 0",
          "WaterEffect = 2", "TreeDetail = 3", "GrassDetail = 3", "CloudDetail = 3", "TexDetail = 0",
          "SimpleTerrain = 0", "FullGlow = 0", "SpaceWarp = 0", "SunFlare = 0", "ScaleUI = 0"});
const std::string kDefaultAudio = crlf({"SoundVol = 1", "MusicVol = 1"});

class GameSettingsFile : public ::testing::Test {
 protected:
  fs::path game() const { return layout_.path("game"); }
  fs::path file() const { return game_settings_path(game()); }
  // Every name in the settings folder, to see that no temporary file stays behind.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file().parent_path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  test::Layout layout_;
};

TEST_F(GameSettingsFile, PathIsTheGameFolderWithTheFixedRelativePath) {
  EXPECT_EQ(game_settings_path("/g/Game X").native(), "/g/Game X/element/userdata/systemsettings.ini");
  EXPECT_EQ(game_settings_path("/g/Game X/").native(), "/g/Game X/element/userdata/systemsettings.ini");
}

TEST_F(GameSettingsFile, MissingFileAndFolderGiveTheDefaultsAndOnlyTheBuiltInSizes) {
  const GameSettings s = read_game_settings(file());
  GameSettings expected = default_game_settings(file().string());
  EXPECT_EQ(s, expected);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.path, file().string());
  EXPECT_EQ(velmor::json::dump_compact(velmor::json::to_ordered_json(s)),
            "{\"available\":false,\"path\":\"" + file().string() +
                "\",\"width\":1920,\"height\":1080,\"fullScreen\":false,\"wideScreen\":false,"
                "\"verticalSync\":false,\"gamma\":51,\"level\":3,\"sight\":3,\"shadow\":0,"
                "\"waterEffect\":2,\"treeDetail\":3,\"grassDetail\":3,\"cloudDetail\":3,"
                "\"texDetail\":0,\"simpleTerrain\":false,\"fullGlow\":false,\"spaceWarp\":false,"
                "\"sunFlare\":false,\"scaleUi\":0,\"soundVol\":1,\"musicVol\":1}");
  EXPECT_EQ(game_resolutions(game()).size(), 14u);
  EXPECT_FALSE(fs::exists(layout_.path("game/element")));  // reading creates nothing
}

TEST_F(GameSettingsFile, WriteWithoutAFileCreatesTheFoldersAndBothSections) {
  auto r = write_game_settings(file(), default_game_settings(""));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->available);
  EXPECT_EQ(read_file(file()), crlf({"", "[Video]"}) + kDefaultVideo + crlf({"", "[Audio]"}) + kDefaultAudio);
  GameSettings expected = default_game_settings(file().string());
  expected.available = true;
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
  EXPECT_EQ(test::file_mode(file()), fs::perms(0644));
}

// A file as the game writes it: other sections, comments, blank lines, keys the launcher does not
// know, a key above the first header. Written back with the values it holds, it stays byte for
// byte; a changed value changes only its own line.
TEST_F(GameSettingsFile, RealLookingFileRoundTripsByteForByte) {
  const std::string original = crlf({
      "; client settings",
      "Version = 7",
      "",
      "[Video]",
      "RenderWid = 2560",
      "RenderHei = 1440",
      "FullScreen = 1",
      "WideScreen = 1",
      "VerticalSync = 0",
      "Gamma = 40",
      "Level = 5",
      "Sight = 4",
      "Shadow = 2",
      "WaterEffect = 1",
      "TreeDetail = 2",
      "GrassDetail = 1",
      "CloudDetail = 0",
      "TexDetail = 1",
      "SimpleTerrain = 0",
      "FullGlow = 1",
      "SpaceWarp = 1",
      "SunFlare = 0",
      "ScaleUI = 120",
      "AntiAlias = 4",
      "# keep this",
      "",
      "[Audio]",
      "SoundVol = 80",
      "MusicVol = 35",
      "Channels = 32",
      "",
      "[Network]",
      "Server = 10.0.0.1:29000",
      "  indented raw line without equals  ",
  });
  write_file(file(), original);
  const GameSettings s = read_game_settings(file());
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.width, 2560);
  EXPECT_EQ(s.height, 1440);
  EXPECT_TRUE(s.fullScreen);
  EXPECT_FALSE(s.verticalSync);
  EXPECT_EQ(s.gamma, 40);
  EXPECT_EQ(s.scaleUi, 120);
  EXPECT_EQ(s.soundVol, 80);
  EXPECT_EQ(s.musicVol, 35);

  auto same = write_game_settings(file(), s);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(read_file(file()), original);
  EXPECT_EQ(*same, s);

  GameSettings changed = s;
  changed.width = 1920;
  changed.musicVol = 0;
  changed.sunFlare = true;
  ASSERT_TRUE(write_game_settings(file(), changed));
  std::string expected = original;
  expected.replace(expected.find("RenderWid = 2560"), 16, "RenderWid = 1920");
  expected.replace(expected.find("MusicVol = 35"), 13, "MusicVol = 0");
  expected.replace(expected.find("SunFlare = 0"), 12, "SunFlare = 1");
  EXPECT_EQ(read_file(file()), expected);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
}

// A line the write does not change keeps its bytes, its line end included; the lines it changes
// or adds are "key = value" with CR LF, keeping the key's own letters.
TEST_F(GameSettingsFile, WriteRewritesOnlyTheLinesItChanges) {
  write_file(file(), "  [VIDEO]  \nrenderwid=800\nfullscreen =2\n;  Gamma=9  \n\t\n[audio]\nsoundvol=+7\n");
  GameSettings s = read_game_settings(file());
  EXPECT_EQ(s.width, 800);
  EXPECT_TRUE(s.fullScreen);
  EXPECT_EQ(s.gamma, 51);  // the commented line is raw
  EXPECT_EQ(s.soundVol, 7);
  s.width = 1024;
  ASSERT_TRUE(write_game_settings(file(), s));
  const std::string text = read_file(file());
  EXPECT_TRUE(text.starts_with("  [VIDEO]  \nrenderwid = 1024\r\nfullscreen = 1\r\n;  Gamma=9  \n\t\n"
                               "RenderHei = 1080\r\n"))
      << text;
  EXPECT_TRUE(text.ends_with("[audio]\nsoundvol = 7\r\nMusicVol = 1\r\n")) << text;
}

// What the game wrote comes back as it was: its line ends, and bytes in its own single-byte code
// page (no UTF-8), in every line the launcher leaves alone. Only the launcher's own lines change.
TEST_F(GameSettingsFile, UnchangedLinesAreWrittenBackByteForByte) {
  GameSettings mine = default_game_settings("");
  mine.width = 1024;
  const std::string audio = "SoundVol = 1\r\nMusicVol = 1\r\n";
  struct Case {
    std::string_view name;
    std::string before;
    std::string after;
  };
  const std::string video_but_width = kDefaultVideo.substr(kDefaultVideo.find("RenderHei"));
  const Case cases[] = {
      {"a name in code page 1251 and line feeds alone",
       "[Player]\nPlayerName=\xC8\xE2\xE0\xED\n[Video]\nRenderWid=1920\n[Audio]\nSoundVol=1\nMusicVol=1\n",
       "[Player]\nPlayerName=\xC8\xE2\xE0\xED\n[Video]\nRenderWid = 1024\r\n" + video_but_width +
           "[Audio]\nSoundVol=1\nMusicVol=1\n"},
      {"broken UTF-8 in a comment, a last line without its line end",
       "; \xFF\xC3(\r\n[Other]\r\nk=\xE2\x82", "; \xFF\xC3(\r\n[Other]\r\nk=\xE2\x82\r\n\r\n[Video]\r\n" +
           crlf({"RenderWid = 1024"}) + video_but_width + "\r\n[Audio]\r\n" + audio},
  };
  for (const auto& c : cases) {
    write_file(file(), c.before);
    auto r = write_game_settings(file(), mine);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(file()), c.after) << c.name;
    EXPECT_EQ(r->width, 1024) << c.name;
  }

  // 600,000 line feeds are within the limit, and stay 600,000 line feeds; only the two sections
  // the file lacks are added.
  const std::string feeds(600'000, '\n');
  write_file(file(), feeds);
  ASSERT_TRUE(write_game_settings(file(), mine));
  const std::string written = read_file(file());
  EXPECT_EQ(written, feeds + crlf({"", "[Video]", "RenderWid = 1024"}) + video_but_width +
                         crlf({"", "[Audio]"}) + audio);
  EXPECT_TRUE(read_game_settings(file()).available);
  EXPECT_TRUE(write_game_settings(file(), mine));
  EXPECT_EQ(read_file(file()), written);
}

// The launcher never leaves a file that its own reading would refuse: every later read would give
// the defaults and every write be refused. Such a write is refused, and says why.
TEST_F(GameSettingsFile, AWriteThatWouldPassTheReadLimitIsRefused) {
  const std::string line = "; " + std::string(kMaxGameSettingsBytes - 2, 'x');  // one line, no line end
  write_file(file(), line);
  EXPECT_TRUE(read_game_settings(file()).available);
  auto r = write_game_settings(file(), default_game_settings(""));
  ASSERT_FALSE(r);
  const std::size_t would_be = line.size() + 2 + crlf({"", "[Video]"}).size() + kDefaultVideo.size() +
                               crlf({"", "[Audio]"}).size() + kDefaultAudio.size();
  EXPECT_EQ(r.error().message, "err.writeGameConfig|the file would grow to " + std::to_string(would_be) +
                                   " bytes, over the 1048576 bytes a settings file may have");
  EXPECT_EQ(read_file(file()), line);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
}

// The game saves its file (a new file renamed over the old one) while the launcher writes it. A
// real process does the game's save, with the write held where it has its new text ready and is
// about to replace the file. The game's save is never lost: the write starts again from it, or
// when the game keeps saving, gives up and says so.
TEST_F(GameSettingsFile, AGameSavingDuringAWriteIsNotOverwritten) {
  const fs::path log = layout_.path("game-save.log");
  auto game_saves = [&](const std::string& text) {
    ASSERT_EQ(test::run_program({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2.game\" && mv -f \"$2.game\" \"$2\"",
                                 "sh", text, file().string()},
                                log),
              0)
        << read_file(log);
  };
  GameSettings mine = default_game_settings("");
  mine.width = 1024;
  const std::string video_but_width = kDefaultVideo.substr(kDefaultVideo.find("RenderHei"));
  const std::string save = crlf({"[Player]", "PlayerName=Bob", "[Video]", "RenderWid=640"});
  const std::string merged = crlf({"[Player]", "PlayerName=Bob", "[Video]", "RenderWid = 1024"}) +
                             video_but_width + crlf({"", "[Audio]"}) + kDefaultAudio;

  struct Case {
    std::string_view name;
    std::optional<std::string> before;  // nullopt: no file yet
  };
  for (const Case& c : {Case{"over an older file", crlf({"[Video]", "RenderWid=800"})},
                        Case{"where there was none", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file().parent_path());
    if (c.before) write_file(file(), *c.before);
    int held = 0;
    auto r = write_game_settings(file(), mine, [&] {
      if (held++ == 0) game_saves(save);
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(held, 2);
    EXPECT_EQ(read_file(file()), merged);
    EXPECT_EQ(r->width, 1024);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
  }

  // A game that saves at every try wins.
  int held = 0;
  auto r = write_game_settings(file(), mine, [&] { game_saves(save + "Save=" + std::to_string(++held) + "\r\n"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "err.writeGameConfig|the file kept changing while it was written");
  EXPECT_EQ(held, kWriteAttempts);
  EXPECT_EQ(read_file(file()), save + "Save=" + std::to_string(kWriteAttempts) + "\r\n");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
}

// A game that saves its settings again and again, as most programs save a file: the whole text
// to "<file>.saving", then renamed over the file. It keeps every line but its own counter, which it
// sets anew each time, says "ready" once its first save is in place, and ends after the save in
// hand once `stop` exists.
class LoopingSaver {
 public:
  LoopingSaver(const fs::path& file, const fs::path& stop) {
    static constexpr const char* kScript = R"(
import os, sys
path, stop = sys.argv[1], sys.argv[2]
n = 0
while n == 0 or not os.path.exists(stop):
    n += 1
    with open(path, 'rb') as f:
        lines = [l for l in f.read().splitlines(True) if not l.startswith(b'SaverCount')]
    with open(path + '.saving', 'wb') as f:
        f.write(b''.join(lines) + b'SaverCount = %d\r\n' % n)
    os.rename(path + '.saving', path)
    if n == 1:
        print('ready', flush=True)
)";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", "-c", kScript, file.c_str(), stop.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ready_ = line == "ready";
    ::close(out[0]);
  }
  ~LoopingSaver() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // Stops the process wherever it is, and answers once it stands still.
  void hold() {
    int status = 0;
    ::kill(pid_, SIGSTOP);
    ASSERT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  void go_on() { ::kill(pid_, SIGCONT); }
  // Its exit status, once it has ended by itself.
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Writes beside a game that keeps saving the file: the links are followed by name, so a save that
// replaces the file at any moment never sends a write to a name of its own (the name a replaced file
// has while still open is no file's name). Each write that answers ok is in the file the game reads
// when it answers; the game is held from just before the replacement until that is seen (a save
// under way then may go on and put the older text back, which is the game's right), and nothing
// but the file is left in the folder.
TEST_F(GameSettingsFile, WritesBesideAGameSavingInALoopLandInTheFile) {
  write_file(file(), crlf({"[Player]", "PlayerName=Bob", "[Video]", "RenderWid=800"}));
  const fs::path stop = layout_.path("stop-saving");
  LoopingSaver game(file(), stop);
  ASSERT_TRUE(game.ready());
  int answered_ok = 0;
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE("write " + std::to_string(k));
    GameSettings mine = default_game_settings("");
    mine.width = 1000 + k;
    mine.gamma = k;
    mine.soundVol = 40 - k;
    bool held = false;
    auto r = write_game_settings(file(), mine, [&] {
      if (!held) game.hold();
      held = true;
    });
    if (r) {
      ++answered_ok;
      GameSettings expected = mine;
      expected.available = true;
      expected.path = file().string();
      EXPECT_EQ(*r, expected);
      EXPECT_EQ(read_game_settings(file()), expected);
      const std::string text = read_file(file());
      EXPECT_TRUE(text.starts_with(crlf({"[Player]", "PlayerName=Bob", "[Video]"}))) << text;
      EXPECT_NE(text.find("SaverCount = "), std::string::npos) << text;
    } else {
      EXPECT_TRUE(r.error().message.starts_with(err::write_game_config)) << r.error().message;
    }
    auto names = folder_names();
    std::erase(names, "systemsettings.ini.saving");  // the game's own, when it was held with one
    EXPECT_EQ(names, std::vector<std::string>{"systemsettings.ini"});
    if (held) game.go_on();
  }
  write_file(stop, "");
  EXPECT_EQ(game.wait(), 0);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
  EXPECT_GE(answered_ok, 20);
  const std::string text = read_file(file());
  EXPECT_NE(text.find("SaverCount = "), std::string::npos) << text;
  EXPECT_NE(text.find("RenderWid = "), std::string::npos) << text;
}

// A write stages its text under a name of its own: a "<name>.tmp" left by a crashed write and
// another writer's staged file are neither written through nor removed.
TEST_F(GameSettingsFile, AWriteStagesUnderANameNoOneElseHolds) {
  write_file(file(), crlf({"[Video]", "RenderWid = 800"}));
  const fs::path leftover = file().string() + ".tmp";
  const fs::path others = file().string() + ".tmp.0123456789ab";
  write_file(leftover, "a crashed write's text");
  write_file(others, "another writer's text");
  GameSettings s = read_game_settings(file());
  s.width = 1024;
  std::vector<std::string> while_held;
  auto r = write_game_settings(file(), s, [&] { while_held = folder_names(); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->width, 1024);
  // Held before the replacement: one more name, a fresh one.
  ASSERT_EQ(while_held.size(), 4u);
  std::erase_if(while_held, [&](const std::string& n) {
    return n == file().filename().string() || n == leftover.filename().string() ||
           n == others.filename().string();
  });
  ASSERT_EQ(while_held.size(), 1u);
  EXPECT_TRUE(while_held[0].starts_with("systemsettings.ini.tmp.")) << while_held[0];
  EXPECT_EQ(read_file(leftover), "a crashed write's text");
  EXPECT_EQ(read_file(others), "another writer's text");
  EXPECT_TRUE(read_file(file()).starts_with(crlf({"[Video]", "RenderWid = 1024"})));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"systemsettings.ini", "systemsettings.ini.tmp",
                                                      "systemsettings.ini.tmp.0123456789ab"}));
}

// A read and a write follow links by the same rule, the system's: a chain it follows is read and
// written where it leads, a longer one is neither.
TEST_F(GameSettingsFile, ReadAndWriteFollowTheSameLinks) {
  const fs::path folder = file().parent_path();
  write_file(folder / "real.ini", "[Video]\nRenderWid=800\n");
  // The settings path and 39 links behind it: 40 links, as many as the system follows.
  for (int i = 1; i < 40; ++i)
    fs::create_symlink(i == 39 ? "real.ini" : "l" + std::to_string(i + 1), folder / ("l" + std::to_string(i)));
  fs::create_symlink("l1", file());
  GameSettings s = read_game_settings(file());
  ASSERT_TRUE(s.available);
  EXPECT_EQ(s.width, 800);
  s.width = 1024;
  auto r = write_game_settings(file(), s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->width, 1024);
  EXPECT_TRUE(read_file(folder / "real.ini").starts_with("[Video]\nRenderWid = 1024\r\n"));
  EXPECT_EQ(fs::read_symlink(file()), "l1");

  // One more link: neither reads nor writes.
  fs::remove(file());
  fs::create_symlink("l1", folder / "l0");
  fs::create_symlink("l0", file());
  EXPECT_EQ(read_game_settings(file()), default_game_settings(file().string()));
  s.width = 640;
  r = write_game_settings(file(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain(r.error()), "err.writeGameConfig|cannot follow the path: readlink(" + (folder / "l39").string() +
                                        "): Too many levels of symbolic links");
  EXPECT_TRUE(read_file(folder / "real.ini").starts_with("[Video]\nRenderWid = 1024\r\n"));
}

// In a folder another user can write, their link at the settings path, or at a folder on the way,
// could point at any file of the player's: it is not written through, and nothing changes. The
// player's own link is followed (above).
// A refusal of the system at each file step of a write (following the path, reading the file, the
// staged file's making, mode, write, flush and close, and the swap into place) is answered with the
// key, and the error stream sees the call and the path; the file keeps its bytes and no staged file
// stays.
TEST_F(GameSettingsFile, ARefusalAtEachStepOfAWriteIsKeyedWithCallAndPath) {
  write_file(file(), crlf({"[Video]", "RenderWid = 800"}));
  const std::string before = read_file(file());
  const std::string staged = file().string() + ".tmp.";
  struct Case {
    const char* call;
    std::string path_end;
    int error;
    std::string reason;  // the key's argument
    std::string named;   // the start of the path that the error stream names
  } cases[] = {
      {"readlink", file().string(), EIO, "cannot follow the path", file().string()},
      {"open", file().string(), EACCES, "cannot read the file", file().string()},
      {"read", file().string(), EIO, "cannot read the file", file().string()},
      {"open", staged + "*", ENOSPC, "cannot write the file", staged},
      {"fchmod", staged + "*", EROFS, "cannot write the file", staged},
      {"write", staged + "*", ENOSPC, "cannot write the file", staged},
      {"fsync", staged + "*", EIO, "cannot write the file", staged},
      {"close", staged + "*", EIO, "cannot write the file", staged},
      {"renameat2", staged + "*", EROFS, "cannot replace the file", staged},
  };
  GameSettings s = read_game_settings(file());
  s.width = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.path_end);
    Result<GameSettings> r;
    {
      file_seam::Refusal refusal(c.call, c.path_end, c.error);
      r = write_game_settings(file(), s);
      EXPECT_GE(refusal.refused(), 1);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, keyed(err::write_game_config, c.reason));
    const std::string chain = error_chain(r.error());
    EXPECT_NE(chain.find(std::string(c.call) + "(" + c.named), std::string::npos) << chain;
    EXPECT_NE(chain.find(posix::error_text(c.error)), std::string::npos) << chain;
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
  }
  EXPECT_TRUE(write_game_settings(file(), s)) << "the same write goes through once nothing refuses";
}

TEST_F(GameSettingsFile, AnotherUsersLinkIsNotWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant links as another user";
  const fs::path precious = layout_.path("home/.bashrc");
  write_file(precious, "the player's own\n");
  write_file(layout_.path("home/userdata/systemsettings.ini"), "the player's own\n");
  const struct {
    const char* what;
    fs::path link;  // another user's
    fs::path to;
  } cases[] = {
      {"the settings file", file(), precious},
      {"the settings folder", file().parent_path(), layout_.path("home/userdata")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game());
    fs::create_directories(c.link.parent_path());
    fs::permissions(c.link.parent_path(), fs::perms::all, fs::perm_options::replace);  // 0777
    fs::create_symlink(c.to, c.link);
    ASSERT_EQ(::lchown(c.link.c_str(), 65534, 65534), 0);
    GameSettings s = default_game_settings(file().string());
    s.width = 1024;
    auto r = write_game_settings(file(), s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), err::write_game_config));
    EXPECT_EQ(error_chain(r.error()), "err.writeGameConfig|cannot follow the path: lstat(" + c.link.string() +
                                          "): a link of another user is not followed for writing");
    EXPECT_EQ(read_file(precious), "the player's own\n");
    EXPECT_EQ(read_file(layout_.path("home/userdata/systemsettings.ini")), "the player's own\n");
    EXPECT_EQ(fs::read_symlink(c.link), c.to);
    for (const fs::path& dir : {layout_.path("home"), layout_.path("home/userdata")})
      for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(fileio::is_temp_sibling_name(e.path().filename().native()));
  }
}

TEST(IniDoc, SplitsLinesAtLineFeedsOnly) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> raw;
  };
  const Case cases[] = {
      {"", {}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\n\n", {"a", ""}},
      {"a\rb\r\n", {"a\rb"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) {
    const IniDoc doc = IniDoc::parse(std::string(c.text));
    ASSERT_EQ(doc.lines().size(), c.raw.size()) << c.text;
    for (std::size_t i = 0; i < c.raw.size(); ++i) {
      EXPECT_EQ(doc.lines()[i].kind, IniLine::Kind::Raw);
      EXPECT_EQ(doc.lines()[i].text, c.raw[i]) << c.text;
    }
  }
}

TEST(IniDoc, ClassifiesHeadersKeysAndRawLines) {
  const IniDoc doc = IniDoc::parse(
      "top=1\n"
      "[ Video ]\n"
      "[Video] ; note\n"
      "  Key  =  some value = 2  \n"
      "#x=1\n"
      ";x=1\n"
      "=empty key\n"
      "\xE3\x80\x80[Audio]\xE3\x80\x80\n"  // ideographic spaces are trimmed too
      "k=v\n");
  using K = IniLine::Kind;
  ASSERT_EQ(doc.lines().size(), 9u);
  EXPECT_EQ(doc.lines()[0], (IniLine{K::KeyValue, "", "", "top", "1"}));
  EXPECT_EQ(doc.lines()[1], (IniLine{K::Section, " Video ", "", "", ""}));
  EXPECT_EQ(doc.lines()[2], (IniLine{K::Raw, "[Video] ; note", "", "", ""}));
  EXPECT_EQ(doc.lines()[3], (IniLine{K::KeyValue, "", " Video ", "Key", "some value = 2"}));
  EXPECT_EQ(doc.lines()[4].kind, K::Raw);
  EXPECT_EQ(doc.lines()[5].kind, K::Raw);
  EXPECT_EQ(doc.lines()[6], (IniLine{K::KeyValue, "", " Video ", "", "empty key"}));
  EXPECT_EQ(doc.lines()[7], (IniLine{K::Section, "Audio", "", "", ""}));
  EXPECT_EQ(doc.lines()[8], (IniLine{K::KeyValue, "", "Audio", "k", "v"}));
  // " Video " is not "Video", and keys above every header belong to no section.
  EXPECT_EQ(doc.get_int("Video", "Key", -1), -1);
  EXPECT_EQ(doc.get_int("", "top", -1), 1);
}

TEST(IniDoc, GetIntTakesOnlyPlainDecimalsInRange) {
  struct Case {
    std::string_view value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"  42  ", 42},
      {"+42", 42},
      {"-42", -42},
      {"0007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", -1},
      {"-9223372036854775809", -1},
      {"", -1},
      {"+", -1},
      {"-", -1},
      {"+-1", -1},
      {"1 2", -1},
      {"1.5", -1},
      {"0x10", -1},
      {"12a", -1},
      {"\xEF\xBC\x91", -1},  // a full-width digit
  };
  for (const auto& c : cases) {
    const IniDoc doc = IniDoc::parse("[Video]\nGamma=" + std::string(c.value) + "\n");
    EXPECT_EQ(doc.get_int("video", "GAMMA", -1), c.expected) << "value " << c.value;
  }
  // The first matching line counts, also when a later one would read better.
  EXPECT_EQ(IniDoc::parse("[Video]\nGamma=x\n[video]\nGamma=5\n").get_int("Video", "Gamma", -1), -1);
}

TEST(IniDoc, SetPlacesNewKeysAtTheEndOfTheFirstMatchingSection) {
  struct Case {
    std::string_view name;
    std::string_view before;
    std::string after;
  };
  const Case cases[] = {
      {"header followed by another header", "[Video]\n[Audio]\nSoundVol=1\n",
       "[Video]\n" + crlf({"A = 1", "B = 2"}) + "[Audio]\nSoundVol=1\n"},
      {"section ending in a blank line and a comment", "[Video]\nX=1\n\n; end\n[Audio]\n",
       "[Video]\nX=1\n\n; end\n" + crlf({"A = 1", "B = 2"}) + "[Audio]\n"},
      {"only the first of two matching sections", "[Video]\nX=1\n[VIDEO]\nY=1\n",
       "[Video]\nX=1\n" + crlf({"A = 1", "B = 2"}) + "[VIDEO]\nY=1\n"},
      {"a matching key in the second section is changed in place", "[Video]\nX=1\n[video]\na=9\n",
       "[Video]\nX=1\n" + crlf({"B = 2"}) + "[video]\n" + crlf({"a = 1"})},
      {"a line holding the value already stays as it is", "[Video]\n a =1 \nB=2",
       "[Video]\n a =1 \nB=2"},
      {"no matching header", "[Other]\nX=1",
       "[Other]\n" + crlf({"X=1", "", "[Video]", "A = 1", "B = 2"})},
      {"empty document", "", crlf({"", "[Video]", "A = 1", "B = 2"})},
  };
  for (const auto& c : cases) {
    IniDoc doc = IniDoc::parse(std::string(c.before));
    doc.set("Video", "A", "1");
    doc.set("Video", "B", "2");
    EXPECT_EQ(doc.render(), c.after) << c.name;
    EXPECT_EQ(doc.get_int("Video", "a", 0), 1) << c.name;
  }
}

TEST(DecodeIniText, Utf16LittleEndianAndBrokenUtf8) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"UTF-16LE with an odd last byte", std::string("\xFF\xFE[\0V\0]\0\n\0\x16\x04\x42", 13),
       "[V]\n\xD0\x96"},
      {"UTF-16LE surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"UTF-16LE unpaired surrogates", std::string("\xFF\xFE\x00\xDEx\0\x3D\xD8", 8),
       "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"UTF-8 with invalid bytes", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBF[Video]", "[Video]"},
      {"FE FF is no marker", "\xFE\xFF" "a", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_ini_text(c.bytes), c.text) << c.name;
}

TEST_F(GameSettingsFile, Utf16FileIsReadAndRewrittenAsUtf8) {
  const std::string text = "; \xD0\x9D\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD0\xBA\xD0\xB8\r\n"
                           "[Video]\r\nRenderWid=1600\r\nRenderHei=1200\r\n";
  std::string utf16 = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size();) {  // the text is two-byte UTF-8 or ASCII only
    unsigned char c = static_cast<unsigned char>(text[i]);
    char16_t u = c < 0x80 ? c : static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
    i += c < 0x80 ? 1 : 2;
    utf16 += static_cast<char>(u & 0xFF);
    utf16 += static_cast<char>(u >> 8);
  }
  write_file(file(), utf16);
  GameSettings s = read_game_settings(file());
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.width, 1600);
  EXPECT_EQ(s.height, 1200);
  EXPECT_EQ(game_resolutions(game())[7], (Resolution{1600, 1200}));  // after 1600 x 900

  ASSERT_TRUE(write_game_settings(file(), s));
  const std::string written = read_file(file());
  EXPECT_TRUE(written.starts_with(crlf({"; \xD0\x9D\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD0\xBA\xD0\xB8",
                                        "[Video]", "RenderWid=1600", "RenderHei=1200", "FullScreen = 0"})))
      << written;
  EXPECT_EQ(read_game_settings(file()), s);
}

TEST_F(GameSettingsFile, Utf8ByteOrderMarkIsNeitherReadIntoTheFirstLineNorWrittenBack) {
  write_file(file(), "\xEF\xBB\xBF[Video]\r\nRenderWid = 1280\r\nRenderHei = 720\r\n");
  GameSettings s = read_game_settings(file());
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  ASSERT_TRUE(write_game_settings(file(), s));
  const std::string written = read_file(file());
  EXPECT_TRUE(written.starts_with(crlf({"[Video]", "RenderWid = 1280", "RenderHei = 720"}))) << written;
  EXPECT_EQ(written.find("[Video]", 1), std::string::npos);  // no second section
}

TEST_F(GameSettingsFile, ValuesOutOfTheSlidersRangesPassBothWays) {
  GameSettings s = default_game_settings("");
  s.width = std::numeric_limits<std::int64_t>::max();
  s.height = std::numeric_limits<std::int64_t>::min();
  s.soundVol = 1000;
  s.musicVol = -5;
  s.gamma = 0;
  auto r = write_game_settings(file(), s);
  ASSERT_TRUE(r);
  EXPECT_NE(read_file(file()).find("RenderHei = -9223372036854775808\r\n"), std::string::npos);
  EXPECT_EQ(r->width, s.width);
  EXPECT_EQ(r->height, s.height);
  EXPECT_EQ(r->soundVol, 1000);
  EXPECT_EQ(r->musicVol, -5);
  EXPECT_EQ(r->gamma, 0);

  // Switches are any integer but 0; broken numbers read as the key's default.
  write_file(file(), "[Video]\nFullScreen=-1\nWideScreen=2\nVerticalSync=x\nGamma=1.5\nRenderWid=\n");
  s = read_game_settings(file());
  EXPECT_TRUE(s.fullScreen);
  EXPECT_TRUE(s.wideScreen);
  EXPECT_FALSE(s.verticalSync);
  EXPECT_EQ(s.gamma, 51);
  EXPECT_EQ(s.width, 1920);
}

TEST_F(GameSettingsFile, FailedWritesLeaveTheOldFile) {
  const std::string old = crlf({"[Video]", "RenderWid = 800"});
  write_file(file(), old);
  GameSettings s = read_game_settings(file());
  s.width = 1024;

  // The disk refuses the bytes (a file size limit stands in for a full disk; it binds root too).
  {
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = write_game_settings(file(), s);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), err::write_game_config)) << r.error().message;
    ASSERT_TRUE(r.error().cause);
    EXPECT_FALSE(r.error().cause->message.empty());
  }
  EXPECT_EQ(read_file(file()), old);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});

  // A settings "file" that cannot be read is not replaced by the launcher's keys alone.
  const fs::path blocked = layout_.path("other");
  fs::create_directories(game_settings_path(blocked) / "inner");
  auto r = write_game_settings(game_settings_path(blocked), s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), err::write_game_config));
  EXPECT_TRUE(fs::is_directory(game_settings_path(blocked) / "inner"));

  // Its folder cannot be made.
  const fs::path no_folder = layout_.path("third");
  write_file(no_folder / "element/userdata", "a file where the folder belongs");
  r = write_game_settings(game_settings_path(no_folder), s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), err::write_game_config));
  EXPECT_EQ(read_file(no_folder / "element/userdata"), "a file where the folder belongs");
}

TEST_F(GameSettingsFile, WriteKeepsTheFilesPermissionBits) {
  write_file(file(), "[Video]\n");
  fs::permissions(file(), fs::perms(0664), fs::perm_options::replace);
  ASSERT_TRUE(write_game_settings(file(), read_game_settings(file())));
  EXPECT_EQ(test::file_mode(file()), fs::perms(0664));
}

// A settings file is the player's: what stands at its path may be anything. Only a regular file
// within the size limit is read; anything else reads as the defaults at once, and a write leaves
// it as it is.
TEST_F(GameSettingsFile, OnlyARegularFileWithinTheLimitIsReadOrWritten) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"one byte over the limit",
       [](const fs::path& p) { write_file(p, "[Video]\nRenderWid=800\n" + std::string(kMaxGameSettingsBytes, ';')); }},
      {"5 MB of line feeds", [](const fs::path& p) { write_file(p, std::string(5'000'000, '\n')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    c.make(file());
    const auto before = fs::symlink_status(file()).type();
    const auto size = fs::is_regular_file(fs::symlink_status(file())) ? fs::file_size(file()) : 0;

    EXPECT_EQ(read_game_settings(file()), default_game_settings(file().string()));
    EXPECT_EQ(game_resolutions(game()).size(), 14u);
    auto r = write_game_settings(file(), default_game_settings(""));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), err::write_game_config));
    EXPECT_EQ(fs::symlink_status(file()).type(), before);
    if (size != 0) {
      EXPECT_EQ(fs::file_size(file()), size);
    }
    EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
  }
  if (fs::is_symlink(fs::symlink_status(file()))) fs::remove(file());

  // A file of line feeds just within the limit is read, as an empty file would be.
  fs::remove_all(file());
  write_file(file(), std::string(kMaxGameSettingsBytes - 20, '\n') + "[Video]\nGamma=7");
  const GameSettings s = read_game_settings(file());
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.gamma, 7);
}

// Players make the file read-only to keep the game from changing it; that holds for the launcher.
TEST_F(GameSettingsFile, AReadOnlyFileIsRefusedAndKept) {
  const std::string old = crlf({"[Video]", "RenderWid = 800"});
  write_file(file(), old);
  fs::permissions(file(), fs::perms(0444), fs::perm_options::replace);
  GameSettings s = read_game_settings(file());
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.width, 800);
  s.width = 1024;
  auto r = write_game_settings(file(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "err.writeGameConfig|the file is read-only");
  EXPECT_EQ(read_file(file()), old);
  EXPECT_EQ(test::file_mode(file()), fs::perms(0444));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"systemsettings.ini"});
}

TEST_F(GameSettingsFile, ALinkedFileIsWrittenWhereTheLinkPoints) {
  const fs::path real = layout_.path("kept/real.ini");
  write_file(real, "[Video]\nRenderWid=800\n");
  fs::permissions(real, fs::perms(0640), fs::perm_options::replace);
  fs::create_directories(file().parent_path());
  // A relative link, through a second link.
  fs::create_symlink("../../../kept/real.ini", file().parent_path() / "middle.ini");
  fs::create_symlink("middle.ini", file());
  GameSettings s = read_game_settings(file());
  ASSERT_TRUE(s.available);
  s.width = 1024;
  auto r = write_game_settings(file(), s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->width, 1024);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(fs::read_symlink(file()), "middle.ini");
  EXPECT_TRUE(read_file(real).starts_with("[Video]\nRenderWid = 1024\r\n")) << read_file(real);
  EXPECT_EQ(test::file_mode(real), fs::perms(0640));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"middle.ini", "systemsettings.ini"}));
}

TEST_F(GameSettingsFile, ResolutionsAddTheFilesOwnSizeOnce) {
  struct Case {
    std::string_view name;
    std::string file;
    std::size_t count;
    std::optional<std::size_t> at;  // where 1600 x 1200 lands
  };
  const Case cases[] = {
      {"a built-in size", "[Video]\nRenderWid=1366\nRenderHei=768\n", 14, std::nullopt},
      {"a new size", "[Video]\nRenderWid=1600\nRenderHei=1200\n", 15, 7},
      {"a zero width", "[Video]\nRenderWid=0\nRenderHei=1200\n", 14, std::nullopt},
      {"a negative height", "[Video]\nRenderWid=1600\nRenderHei=-1\n", 14, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(file(), c.file);
    const auto sizes = game_resolutions(game());
    ASSERT_EQ(sizes.size(), c.count) << c.name;
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end())) << c.name;
    EXPECT_EQ(sizes.front(), (Resolution{1024, 768}));
    EXPECT_EQ(sizes.back(), (Resolution{3840, 2160}));
    if (c.at) {
      EXPECT_EQ(sizes[*c.at - 1], (Resolution{1600, 900}));
      EXPECT_EQ(sizes[*c.at], (Resolution{1600, 1200}));
      EXPECT_EQ(sizes[*c.at + 1], (Resolution{1680, 1050}));
    }
  }
}

}  // namespace
}  // namespace velmor::game
