#include "core/file_seam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "core/fileio.h"
#include "core/posix.h"

namespace velmor::file_seam {
namespace {

namespace fs = std::filesystem;

class FileSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-seam-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(fileio::write_file_atomic(dir_ / "base" / "data.pak", "bytes"));
    ASSERT_TRUE(fileio::write_file_atomic(dir_ / "base" / "xdata.pak", "bytes"));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t names_in_base() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "base"), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(FileSeam, ARuleRefusesTheCallsItNamesWithItsError) {
  const fs::path file = dir_ / "base" / "data.pak";
  for (int error : {EACCES, EIO, ENOSPC, EROFS}) {
    SCOPED_TRACE(error);
    Refusal refusal("open", "base/data.pak", error);
    auto read = fileio::read_file(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().where, "open(" + file.string() + ")");
    EXPECT_EQ(read.error().message, posix::error_text(error));
    // Another name, even one that ends the same way, and another call go on.
    EXPECT_TRUE(fileio::read_file(dir_ / "base" / "xdata.pak"));
    EXPECT_TRUE(fileio::version_of(file));
    EXPECT_EQ(refusal.refused(), 1);
  }
  EXPECT_TRUE(fileio::read_file(file)) << "a rule ends with its holder";
}

TEST(FileSeamRules, PathEndsAreWholeNamesAndAStarTakesTheRestOfTheLast) {
  struct Case {
    const char* path_end;
    const char* path;
    bool refused;
  } cases[] = {
      {"base/data.pak", "/game/base/data.pak", true},   {"base/data.pak", "/game/xbase/data.pak", false},
      {"/game/base", "/game/base", true},               {"data.pak", "/game/base/xdata.pak", false},
      {"data.pak.tmp.*", "/g/data.pak.tmp.0a1b", true}, {"base/data.pak.tmp.*", "/g/base/data.pak.tmp.0a", true},
      {"base/data.pak.tmp.*", "/g/xbase/data.pak.tmp.0a", false}, {"data.pak.tmp.*", "/g/data.pak.tmp/x", false},
      {"", "/anything", true},
  };
  for (const Case& c : cases) {
    Refusal rule("open", c.path_end, EIO);
    EXPECT_EQ(refusal("open", c.path) == EIO, c.refused) << c.path_end << " / " << c.path;
  }
}

TEST_F(FileSeam, ARuleLetsTheFirstCallsThrough) {
  const fs::path file = dir_ / "out.txt";
  Refusal refusal(Rule{.call = "write", .path_end = "", .error = ENOSPC, .let_through = 1});
  EXPECT_TRUE(fileio::write_file_in_place(file, "one"));
  auto second = fileio::write_file_in_place(file, "two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().where, "write(" + file.string() + ")");
  EXPECT_EQ(*fileio::read_file(file), "") << "truncated, then the write was refused";
}

TEST_F(FileSeam, AnAtomicWriteRefusedAtAnyStepLeavesTheTargetAsItWas) {
  const fs::path target = dir_ / "base" / "data.pak";
  for (const char* call : {"open", "fchmod", "write", "fsync", "close", "rename"}) {
    SCOPED_TRACE(call);
    Result<> written;
    {
      Refusal refusal(call, "", EIO);
      written = fileio::write_file_atomic(target, "new");
    }
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().where.starts_with(std::string(call) + "(" + target.string()))
        << written.error().where;
    EXPECT_EQ(*fileio::read_file(target), "bytes");
    EXPECT_EQ(names_in_base(), 2u) << "no temporary file is left";
  }
}

TEST(FileSeamRules, TextsOfRulesAreCheckedWhole) {
  for (const char* bad : {"open", "open:x", "open:x:EWHAT", ":x:EIO", "open:x:EIO:many", "open:x:EIO:-1",
                          "open:a:EIO;write"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(refuse_for_good(bad));
  }
  EXPECT_EQ(refusal("open", "/a"), 0) << "nothing of a refused text is in force";
}

}  // namespace
}  // namespace velmor::file_seam
