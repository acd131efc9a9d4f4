// Which local files the asset protocol serves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "shell/gtk/asset_scope.h"
#include "support/fixtures.h"

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;

// Each path is asked of open_local_file as a percent-encoded string, and a case passes on whether
// a file comes back. Admission goes by where the path leads after decoding, dot segments and
// links, not by how it is spelled.
TEST(AssetScope, AdmitsRegularFilesInsideTheScopeOnly) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  // The data root's name doubles as a glob: read as a pattern, "data [x]*" would match "data xyz",
  // since [x] takes the x and * takes "yz". That sibling folder is there to catch a root that is
  // not matched literally.
  const fs::path data = root / "data [x]*", exe = root / "exe", other = root / "other";
  // "launcher/skins" and "x-launcher/skin" differ from the glob's folders by one piece of a name,
  // so matching by substring instead of by whole path components would let them in.
  for (const auto& d : {data / "sub", exe, other / "launcher/skin/deep", other / "launcher/skins",
                        other / "x-launcher/skin", root / "launcher/skin", root / "data xyz"}) {
    fs::create_directories(d);
  }
  for (const auto& f : {data / "a.png", data / "sub/b.png", exe / "e.png", other / "o.png",
                        other / "launcher/skin/deep/s.png", other / "launcher/skins/n.png",
                        other / "x-launcher/skin/n.png", root / "launcher/skin/top.png", root / "data xyz/a.png"}) {
    std::ofstream(f) << "x";
  }
  fs::create_symlink(other / "o.png", data / "out-link.png");
  fs::create_symlink(data / "a.png", other / "in-link.png");
  // Here the last component, o.png, is a plain file and the link sits in the middle of the path,
  // so checking only the final name for a link would miss it.
  fs::create_symlink(other, data / "other-dir");
  ::mkfifo((data / "fifo").c_str(), 0600);

  const std::string_view scope[] = {"$APPDATA/**", "$RESOURCE/**", "**/launcher/skin/**"};
  // The first folder stands for $APPDATA and the second for $RESOURCE.
  const ScopeRoots roots{data, exe};
  // Encodes just the special characters this tree's names use, so the data root ends in
  // "data%20%5Bx%5D*". A new name containing % would need a branch of its own, because the path is
  // decoded again.
  auto enc = [](const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
      if (c == ' ') out += "%20";
      else if (c == '[') out += "%5B";
      else if (c == ']') out += "%5D";
      else out += c;
    }
    return out;
  };
  const std::string d = enc(data);
  // The refused escapes build on a.png, which is admitted by itself, so the escape alone decides:
  // %00 could cut the name short at "a.png", while %zz and %4 are not complete hex pairs.
  const struct {
    std::string path;
    bool admitted;
  } cases[] = {
      {d + "/a.png", true},
      {d + "/sub/b.png", true},
      {d + "/sub/../a.png", true},
      {d + "/sub/%2e%2e/a.png", true},
      {enc(exe / "e.png"), true},
      {enc(other / "launcher/skin/deep/s.png"), true},
      {enc(root / "launcher/skin/top.png"), true},
      {enc(other / "in-link.png"), true},          // a link into the data root: judged by its target
      {enc(other / "o.png"), false},
      {d + "/../other/o.png", false},
      {d + "/..%2Fother%2Fo.png", false},
      {d + "/out-link.png", false},                // a link out of the data root
      {d + "/other-dir/o.png", false},             // a folder link out of it
      {enc(other / "launcher/skins/n.png"), false},
      {enc(other / "x-launcher/skin/n.png"), false},
      {d + "/sub", false},                         // folders are not files
      {d + "/fifo", false},
      {d + "/none.png", false},
      {"a.png", false},                            // not absolute
      {d + "/a.png%00.txt", false},
      {d + "/a.png%zz", false},
      {d + "/a.png%4", false},
  };
  for (const auto& c : cases) {
    auto file = open_local_file(c.path, scope, roots);
    EXPECT_EQ(file.has_value(), c.admitted) << c.path;
    // Every regular file in the tree holds the single byte "x". For in-link.png, a size of 1 also
    // shows that the target was opened, not the link.
    if (file && c.admitted) {
      EXPECT_EQ(file->size(), 1u);
    }
  }
  // Glob characters in the data root's own name are literal.
  EXPECT_FALSE(open_local_file(enc(root / "data xyz/a.png"), scope, roots));
  // Without the folders, only the glob admits.
  EXPECT_FALSE(open_local_file(d + "/a.png", scope, ScopeRoots{}));
  EXPECT_TRUE(open_local_file(enc(root / "launcher/skin/top.png"), scope, ScopeRoots{}));
}

TEST(AssetScope, TheDescriptorIsTheFileThatWasChecked) {
  test::TempDir tmp;
  std::ofstream(tmp.path() / "f.txt") << "hello";
  const std::string_view scope[] = {"$APPDATA/**"};
  auto file = open_local_file((tmp.path() / "f.txt").string(), scope, {tmp.path(), {}});
  ASSERT_TRUE(file);
  // After release() the descriptor belongs to the test, which has to close it.
  const int fd = file->release();
  // Zero-filled and longer than the five bytes read, so the text stays terminated for the string
  // comparison.
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  ::close(fd);
}

}  // namespace
}  // namespace velmor::shell
