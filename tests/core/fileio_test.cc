#include "core/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "core/posix.h"

namespace velmor::fileio {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-fileio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FileIo, WritesThroughARenamedSiblingWithTheMode) {
  fs::path target = dir_ / "a" / "b" / "accounts.json";
  mode_t old_mask = ::umask(077);
  ASSERT_TRUE(write_file_atomic(target, "first", 0644));
  ::umask(old_mask);
  auto back = read_file(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "first");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));

  std::string big(300000, 'x');
  big[1] = '\0';
  ASSERT_TRUE(write_file_atomic(target, big, kModePrivate));
  EXPECT_EQ(*read_file(target), big);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"accounts.json"});
}

TEST_F(FileIo, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  // A folder in the target's place: the rename fails, the folder and its content stay.
  fs::path target = dir_ / "config.json";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "k";
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Is a directory");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
  EXPECT_EQ(*read_file(target / "keep"), "k");

  // A file where a parent folder should be.
  std::ofstream(dir_ / "plain") << "p";
  EXPECT_FALSE(write_file_atomic(dir_ / "plain" / "x.json", "x"));
}

// Each failure says which call failed on which path, in front of the system's text; the message
// alone (what a page answer may quote) stays the system's text.
TEST_F(FileIo, SystemErrorsNameTheCallAndThePath) {
  const fs::path folder = dir_ / "config.json";
  fs::create_directory(folder);
  std::ofstream(folder / "keep") << "k";
  std::ofstream(dir_ / "plain") << "p";
  std::ofstream(dir_ / "big") << "12345";
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string d = dir_.native();
  // Only whether it failed, and how.
  auto outcome = [](const auto& r) -> Result<> { return r ? Result<>() : fail(r.error()); };
  const struct {
    const char* what;
    std::function<Result<>()> run;
    std::string chain;  // a regular expression
  } cases[] = {
      {"a save over a folder", [&] { return write_file_atomic(folder, "new"); },
       "rename\\(" + d + "/config\\.json\\.tmp\\.[0-9a-f]{12}, " + d + "/config\\.json\\): Is a directory"},
      {"a save under a file", [&] { return write_file_atomic(dir_ / "plain" / "x.json", "x"); },
       "mkdir\\(" + d + "/plain\\): .+"},
      {"a read of nothing",
       [&] { return outcome(read_file(dir_ / "none")); },
       "open\\(" + d + "/none\\): No such file or directory"},
      {"a read of a folder",
       [&] { return outcome(read_file(folder)); },
       "read\\(" + d + "/config\\.json\\): Is a directory"},
      {"a read of a FIFO",
       [&] { return outcome(read_file(fifo)); },
       "open\\(" + d + "/pipe\\): not a regular file"},
      {"a bounded read of too much",
       [&] { return outcome(read_regular_file_if_exists(dir_ / "big", 4)); },
       "read\\(" + d + "/big\\): File too large"},
      {"a bounded read of a folder",
       [&] { return outcome(read_regular_file_if_exists(folder, 4)); },
       "read\\(" + d + "/config\\.json\\): Is a directory"},
      {"an open without links of nothing",
       [&] { return outcome(open_read_no_follow(dir_ / "none")); },
       "open\\(" + d + "/none\\): No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    ASSERT_FALSE(r);
    const Error& e = r.error();
    EXPECT_TRUE(std::regex_match(error_chain(e), std::regex(c.chain))) << error_chain(e);
    EXPECT_EQ(error_chain(e), e.where + ": " + e.message);
    // A key in front keeps the whole cause for the error stream.
    const Error keyed("err.save", e);
    EXPECT_EQ(error_to_string(keyed), "err.save");
    EXPECT_EQ(error_chain(keyed), "err.save: " + error_chain(e));
  }
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"big", "config.json", "pipe", "plain"}));
}

// The temporary sibling's name stays a legal file name however long the target's is.
TEST_F(FileIo, TargetsWithNamesNearTheLimitAreWritten) {
  for (const std::string& name : {std::string(255, 'a'), std::string(240, 'b') + ".desktop",
                                  [] { std::string s; for (int i = 0; i < 127; ++i) s += "\xC3\xBC"; return s; }()}) {
    SCOPED_TRACE(name.size());
    const fs::path target = dir_ / name;
    ASSERT_TRUE(write_file_atomic(target, "x")) << name;
    EXPECT_EQ(*read_file(target), "x");
    ASSERT_TRUE(write_file_atomic(target, "y"));
    EXPECT_EQ(*read_file(target), "y");
    EXPECT_EQ(names(dir_), std::vector<std::string>{name});
    fs::remove(target);
  }
}

TEST_F(FileIo, BoundedReadsTakeOnlyRegularFilesWithinTheLimit) {
  const fs::path file = dir_ / "f";
  std::ofstream(file) << "12345";
  EXPECT_EQ(**read_regular_file_if_exists(file, 5), "12345");
  fs::create_symlink(file, dir_ / "link");
  EXPECT_EQ(**read_regular_file_if_exists(dir_ / "link", 5), "12345");
  EXPECT_EQ(read_regular_file_if_exists(file, 4).error().message, posix::error_text(EFBIG));
  EXPECT_FALSE(read_regular_file_if_exists(dir_ / "missing", 5)->has_value());
  EXPECT_FALSE(read_regular_file_if_exists(file / "below", 5)->has_value());

  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  for (const char* other : {"fifo", "zero"}) {
    SCOPED_TRACE(other);
    auto r = read_regular_file_if_exists(dir_ / other, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "not a regular file");
  }
  EXPECT_EQ(read_regular_file_if_exists(dir_, 1 << 20).error().message, posix::error_text(EISDIR));
}

TEST_F(FileIo, ABrokenFileIsKeptUnderTheFirstFreeName) {
  struct Case {
    std::vector<std::string> taken;  // "@name": a dangling link
    std::string kept_as;
  } cases[] = {
      {{}, "config.json.broken"},
      {{"config.json.broken"}, "config.json.broken.2"},
      {{"config.json.broken", "config.json.broken.2"}, "config.json.broken.3"},
      {{"config.json.broken.2"}, "config.json.broken"},
      {{"@config.json.broken"}, "config.json.broken.2"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << "damaged";
    for (const auto& t : c.taken) {
      if (t.starts_with('@')) {
        fs::create_symlink(dir_ / "nowhere", dir_ / t.substr(1));
      } else {
        std::ofstream(dir_ / t) << "an earlier copy";
      }
    }
    auto kept = set_aside(dir_ / "config.json", kBrokenSuffix);
    ASSERT_TRUE(kept) << c.kept_as << ": " << kept.error().message;
    EXPECT_EQ(*kept, dir_ / c.kept_as);
    EXPECT_EQ(*read_file(*kept), "damaged");
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
    for (const auto& t : c.taken)
      if (!t.starts_with('@')) {
        EXPECT_EQ(*read_file(dir_ / t), "an earlier copy") << t;
      }
  }
  EXPECT_FALSE(set_aside(dir_ / "missing.json", kBrokenSuffix));
  // Another suffix follows the same rule.
  std::ofstream(dir_ / "accounts.json") << "x";
  std::ofstream(dir_ / "accounts.json.replaced") << "taken";
  EXPECT_EQ(*set_aside(dir_ / "accounts.json", ".replaced"), dir_ / "accounts.json.replaced.2");
}

TEST_F(FileIo, ReadsTellMissingFromUnreadable) {
  auto missing = read_file(dir_ / "none" / "x.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, posix::error_text(ENOENT));

  auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");

  std::ofstream(dir_ / "empty");
  auto empty = read_file(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Every temporary sibling, also of a name near the limit, is recognised as one; other names are not.
TEST_F(FileIo, TemporarySiblingsAreRecognisedByName) {
  for (const std::string& name : {std::string("config.json"), std::string(255, 'a')}) {
    auto temp = temp_sibling(dir_ / name);
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->parent_path(), dir_);
    EXPECT_LE(temp->filename().native().size(), 255u);
    EXPECT_TRUE(is_temp_sibling_name(temp->filename().native())) << *temp;
  }
  for (const char* other : {"config.json", "a.tmp.", "a.tmp.0123456789a", "a.tmp.0123456789AB", "a.tmp.0123456789abc",
                            "a.tmp0123456789ab"})
    EXPECT_FALSE(is_temp_sibling_name(other)) << other;
  EXPECT_TRUE(is_temp_sibling_name(".tmp.0123456789ab"));
}

// A staged file takes a name of its own: nothing already beside the target, a leftover of a crash or
// another writer's staged file, is written through or removed.
TEST_F(FileIo, StagedFilesTakeFreshNamesAndTouchNothingElse) {
  const fs::path target = dir_ / "sub" / "settings.ini";
  auto first = stage_file(target, "one", 0640);
  ASSERT_TRUE(first) << first.error().message;
  std::ofstream(target.string() + ".tmp") << "leftover";
  auto second = stage_file(target, "two", 0600);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  for (const auto& [staged, bytes, mode] : {std::tuple{*first, "one", 0640}, std::tuple{*second, "two", 0600}}) {
    EXPECT_EQ(staged.parent_path(), target.parent_path());
    EXPECT_TRUE(is_temp_sibling_name(staged.filename().native())) << staged;
    EXPECT_EQ(*read_file(staged), bytes);
    EXPECT_EQ(fs::status(staged).permissions(), fs::perms(mode));
  }
  EXPECT_EQ(*read_file(target.string() + ".tmp"), "leftover");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(names(target.parent_path()).size(), 3u);
}

// The replacement happens only over the very file that was read; the staged file is gone either way.
TEST_F(FileIo, AStagedFileReplacesOnlyTheVersionThatWasRead) {
  const fs::path target = dir_ / "settings.ini";
  struct Case {
    std::string_view name;
    std::optional<std::string> before;  // nullopt: no file when read
    std::function<void()> meanwhile;    // what another writer does between the read and the swap
    bool placed;
  };
  auto save = [&](std::string_view text) {  // a new file renamed over the old, as a game saves
    std::ofstream(dir_ / "other") << text;
    fs::rename(dir_ / "other", target);
  };
  const Case cases[] = {
      {"unchanged", "old", [] {}, true},
      {"no file, none appeared", std::nullopt, [] {}, true},
      {"saved meanwhile", "old", [&] { save("theirs"); }, false},
      {"saved meanwhile, the same size", "old", [&] { save("new"); }, false},
      {"appeared meanwhile", std::nullopt, [&] { save("theirs"); }, false},
      {"removed meanwhile", "old", [&] { fs::remove(target); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    if (c.before) std::ofstream(target) << *c.before;
    auto read = read_snapshot(target, 1 << 20);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, c.before);
    EXPECT_EQ(read->version.has_value(), c.before.has_value());
    auto staged = stage_file(target, "mine", 0644);
    ASSERT_TRUE(staged);
    std::optional<std::string> theirs;
    c.meanwhile();
    if (fs::exists(target)) theirs = *read_file(target);
    auto placed = replace_if_unchanged(*staged, target, read->version);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, c.placed);
    EXPECT_FALSE(fs::exists(*staged));
    if (c.placed) {
      EXPECT_EQ(*read_file(target), "mine");
    } else if (theirs) {
      EXPECT_EQ(*read_file(target), *theirs);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(FileIo, LinksResolveAsTheSystemFollowsThem) {
  std::ofstream(dir_ / "real") << "r";
  fs::create_directory(dir_ / "d");
  fs::create_symlink("../real", dir_ / "d" / "up");
  fs::create_symlink("d/up", dir_ / "chain");
  fs::create_symlink("d/gone", dir_ / "dangling");
  fs::create_symlink("loop", dir_ / "loop");
  fs::create_directories(dir_ / "d" / "e");
  std::ofstream(dir_ / "d" / "x") << "x";
  fs::create_directory_symlink("d/e", dir_ / "deep");
  fs::create_symlink(dir_ / "d", dir_ / "absolute");
  fs::create_symlink("../up", dir_ / "d" / "e" / "upper");
  struct Case {
    const char* path;
    std::optional<fs::path> resolved;  // nullopt: fails
  };
  const Case cases[] = {
      {"real", dir_ / "real"},
      {"chain", dir_ / "real"},
      {"missing", dir_ / "missing"},
      {"dangling", dir_ / "d" / "gone"},
      {"loop", std::nullopt},
      // ".." leaves the folder a link led to, not the link's own folder.
      {"deep/../x", dir_ / "d" / "x"},
      {"absolute/./up", dir_ / "real"},
      // A relative target inside a linked folder is taken from where the link really is.
      {"deep/upper", dir_ / "real"},
      {"missing/deeper/file", dir_ / "missing" / "deeper" / "file"},
      {"absolute/gone/file", dir_ / "d" / "gone" / "file"},
  };
  for (const Case& c : cases) {
    auto r = resolve_links(dir_ / c.path);
    ASSERT_EQ(r.has_value(), c.resolved.has_value()) << c.path;
    if (r) {
      EXPECT_EQ(*r, *c.resolved) << c.path;
    } else {
      EXPECT_EQ(r.error().message, posix::error_text(ELOOP));
    }
  }
}

// An open file is named by its path's links, and only while that name still leads to it.
TEST_F(FileIo, AnOpenFileIsNamedOnlyWhileItsNameLeadsToIt) {
  std::ofstream(dir_ / "real") << "r";
  fs::create_symlink("real", dir_ / "link");
  auto opened = open_regular_if_exists(dir_ / "link");
  ASSERT_TRUE(opened && *opened);
  auto name = name_of_open_file(dir_ / "link", (*opened)->fd.get());
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, dir_ / "real");

  std::ofstream(dir_ / "newer") << "n";
  fs::rename(dir_ / "newer", dir_ / "real");
  auto replaced = name_of_open_file(dir_ / "link", (*opened)->fd.get());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "the file was replaced after it was opened");
}

// Partial files: what stands at the path and is not a regular file is removed, never followed.
TEST_F(FileIo, FilesOpenedWithoutFollowingLinksAreRegularFilesOfOurOwn) {
  const fs::path path = dir_ / "part";
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  for (const char* planted : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(planted);
    if (std::string_view(planted) == "link") fs::create_symlink(elsewhere, path);
    if (std::string_view(planted) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (std::string_view(planted) == "folder") fs::create_directory(path);
    EXPECT_FALSE(regular_file_size(path));
    auto fd = open_regular_no_follow(path, Existing::append);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_TRUE(posix::write_all(fd->get(), "x"));
    EXPECT_EQ(regular_file_size(path), 1u);
    EXPECT_EQ(*read_file(elsewhere), "keep");
    fs::remove(path);
  }

  std::ofstream(path) << "0123456789";
  {
    auto fd = open_regular_no_follow(path, Existing::append);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(posix::write_all(fd->get(), "ab"));
    std::string seen;
    auto fed = read_range(fd->get(), 8, 100, [&](std::string_view d) -> Result<> {
      seen += d;
      return {};
    });
    ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, 4u);  // the file ends sooner
    EXPECT_EQ(seen, "89ab");
    ASSERT_TRUE(posix::write_all(fd->get(), "c"));  // the position did not move
  }
  EXPECT_EQ(*read_file(path), "0123456789abc");
  ASSERT_TRUE(open_regular_no_follow(path, Existing::truncate));
  EXPECT_EQ(regular_file_size(path), 0u);

  fs::create_symlink(path, dir_ / "to-part");
  EXPECT_FALSE(open_read_no_follow(dir_ / "to-part"));
  EXPECT_TRUE(open_read_no_follow(path));
  EXPECT_FALSE(regular_file_size(dir_ / "to-part"));
  EXPECT_FALSE(regular_file_size(dir_ / "missing"));
}

TEST(PathIsInside, Table) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"/games/x", "/games/x", true},
      {"/games/x", "/games/x/", true},
      {"/games/x/", "/games/x/a/b", true},
      {"/games/x", "/games/./x//a", true},
      {"/games/x", "/games/x2", false},
      {"/games/x", "/games/X/a", false},
      {"/games/x", "/games/x/../../etc", false},
      {"/games/x", "/games/x/a/..", false},
      {"/games/x", "games/x/a", false},
      {"/games/x/a", "/games/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_is_inside(c.folder, c.path), c.inside) << c.folder << " > " << c.path;
}

TEST(FreeSpace, MeasuresTheNearestExistingFolder) {
  char tmpl[] = "/tmp/velmor-util-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  auto here = free_space(dir);
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  EXPECT_TRUE(free_space(dir / "not" / "yet"));
  EXPECT_FALSE(free_space("no-such-relative-folder/x"));
  fs::remove_all(dir);
}

// Only "nothing there" is nothing: a folder that this user may not look into is a failure naming
// the call and the path, for the kind test and for the listing alike. The refusal is met as uid
// 65534 in a child process, since root passes every permission check.
TEST_F(FileIo, FolderKindAndListingTellNothingThereFromARefusal) {
  fs::create_directories(dir_ / "folder");
  std::ofstream(dir_ / "file") << "x";
  const struct {
    const char* name;
    std::optional<bool> kind;
    bool listed;
  } cases[] = {{"folder", true, true}, {"file", false, false}, {"missing", std::nullopt, false},
               {"file/below", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = is_folder(dir_ / c.name);
    ASSERT_TRUE(kind) << kind.error().message;
    EXPECT_EQ(*kind, c.kind);
    auto opened = Folder::open(dir_ / c.name);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->has_value(), c.listed);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "meeting a refusal as another user needs root";
  fs::create_directories(dir_ / "closed" / "inside");
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(dir_ / "closed", fs::perms(0700));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const fs::path inside = dir_ / "closed" / "inside";
    auto kind = is_folder(inside);
    if (kind || kind.error().where != "stat(" + inside.string() + ")") ::_exit(11);
    auto opened = Folder::open(inside);
    if (opened || opened.error().where != "open(" + inside.string() + ")") ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no second user; 11: the kind test; 12: the listing";
}

}  // namespace
}  // namespace velmor::fileio
