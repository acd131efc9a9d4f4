#include "game/gamecfg.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "core/errors.h"
#include "support/headless.h"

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
  EXPECT_EQ(json::dump_compact(json::to_ordered_json(s)),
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

TEST_F(GameSettingsFile, WriteNormalisesKeyLinesAndHeadersButKeepsRawLinesAndKeyLetters) {
  write_file(file(), "  [VIDEO]  \nrenderwid=800\nfullscreen =2\n;  Gamma=9  \n\t\n[audio]\nsoundvol=+7\n");
  GameSettings s = read_game_settings(file());
  EXPECT_EQ(s.width, 800);
  EXPECT_TRUE(s.fullScreen);
  EXPECT_EQ(s.gamma, 51);  // the commented line is raw
  EXPECT_EQ(s.soundVol, 7);
  s.width = 1024;
  ASSERT_TRUE(write_game_settings(file(), s));
  const std::string text = read_file(file());
  EXPECT_TRUE(text.starts_with(crlf({"[VIDEO]", "renderwid = 1024", "fullscreen = 1", ";  Gamma=9  ", "\t",
                                     "RenderHei = 1080"})))
      << text;
  EXPECT_TRUE(text.ends_with(crlf({"[audio]", "soundvol = 7", "MusicVol = 1"}))) << text;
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
       crlf({"[Video]", "A = 1", "B = 2", "[Audio]", "SoundVol = 1"})},
      {"section ending in a blank line and a comment", "[Video]\nX=1\n\n; end\n[Audio]\n",
       crlf({"[Video]", "X = 1", "", "; end", "A = 1", "B = 2", "[Audio]"})},
      {"only the first of two matching sections", "[Video]\nX=1\n[VIDEO]\nY=1\n",
       crlf({"[Video]", "X = 1", "A = 1", "B = 2", "[VIDEO]", "Y = 1"})},
      {"a matching key in the second section is changed in place", "[Video]\nX=1\n[video]\na=9\n",
       crlf({"[Video]", "X = 1", "B = 2", "[video]", "a = 1"})},
      {"no matching header", "[Other]\nX=1",
       crlf({"[Other]", "X = 1", "", "[Video]", "A = 1", "B = 2"})},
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
                                        "[Video]", "RenderWid = 1600", "RenderHei = 1200", "FullScreen = 0"})))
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
  EXPECT_TRUE(is(r.error(), err::write_game_config));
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
  EXPECT_TRUE(read_file(real).starts_with(crlf({"[Video]", "RenderWid = 1024"}))) << read_file(real);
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
