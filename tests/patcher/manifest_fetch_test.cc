// Merging an overlay into the manifest: the icon-set filter, replacements in place, and removals.
#include "patcher/manifest_fetch.h"

#include <gtest/gtest.h>

namespace velmor::patcher {
namespace {

// Fields left out keep their defaults, so entries made here differ only in path and size.
FileEntry fe(const char* path, std::uint64_t size = 0) {
  FileEntry e;
  e.path = path;
  e.size = size;
  return e;
}

TEST(CheckOverlay, FilterAndMerge) {
  Manifest m;
  m.files = {fe("Element/Surfaces/IconSet/1_1.dds", 1),
             fe("element/surfaces/iconset/2_2.dds", 2), fe("x.bin")};
  Overlay o;
  o.revision = 7;
  // Two of these five pass the filter: 1_1.dds, whose 65536 bytes are exactly the limit, and
  // 4_4.dds. One byte more refuses 3_3.dds, and the next two lie outside the icon folder. With
  // "x.bin" from the removals, that makes the 4 ignored entries in the message.
  o.files = {fe("element/surfaces/iconset/1_1.dds", 65536),
             fe("element/surfaces/iconset/3_3.dds", 65537),
             fe("element/other.dds", 1), fe("evil.exe", 1),
             fe("element/surfaces/iconset/4_4.dds", 4)};
  // The first and third name the same file once slashes, dots and case are evened out, so only the
  // first spelling is listed.
  o.remove = {"ELEMENT\\surfaces\\iconset\\2_2.dds", "x.bin", ".\\element\\surfaces\\.\\iconset\\2_2.dds"};
  testing::internal::CaptureStderr();
  const auto label = merge_overlay(m, o, "http://h/client/guild.json");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(label, "guild.json:7");
  EXPECT_EQ(err, "http://h/client/guild.json: ignored 4 overlay entries outside the guild icon set\n");
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].path, "element/surfaces/iconset/1_1.dds");  // replaced in place
  EXPECT_EQ(m.files[0].size, 65536u);
  EXPECT_EQ(m.files[1].path, "x.bin");
  EXPECT_EQ(m.files[2].path, "element/surfaces/iconset/4_4.dds");
  EXPECT_EQ(m.remove, std::vector<std::string>{"ELEMENT/surfaces/iconset/2_2.dds"});
  merge_overlay(m, o, "noslash");
  EXPECT_EQ(m.remove.size(), 1u);  // not listed twice

  // The address is said without its user information and query values.
  Manifest fresh;
  testing::internal::CaptureStderr();
  // The manifest is empty here, yet the count is still 4, because the filter judges the overlay's
  // own entries.
  merge_overlay(fresh, o, "https://u:S3cret@h/client/guild.json?sig=S3cret");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "https://h/client/guild.json?sig=: ignored 4 overlay entries outside the guild icon set\n");
}

}  // namespace
}  // namespace velmor::patcher
