#include <gtest/gtest.h>

#include <velmor/build_config.h>

#include "app/startup.h"
#include "support/headless.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

// The answer decides whether start-up refreshes the shortcuts' icons.
TEST(VersionMark, TellsWhetherTheVersionChanged) {
  test::Layout layout;
  const fs::path root = layout.path("data-root");
  const fs::path file = root / "data/lastrun.txt";
  EXPECT_TRUE(mark_version(root));  // none yet: the folder is made too
  EXPECT_EQ(test::read_file(file), build::kVersion);
  EXPECT_FALSE(mark_version(root));
  struct Case {
    std::string before;
    bool changed;
  };
  const std::string v(build::kVersion);
  for (const Case& c : {Case{v + "\r\n", false}, Case{"  " + v + " ", false}, Case{"1.0.0", true},
                        Case{"", true}, Case{v + ".1", true}}) {
    test::write_file(file, c.before);
    EXPECT_EQ(mark_version(root), c.changed) << c.before;
    EXPECT_EQ(test::read_file(file), c.changed ? v : c.before);
  }
}

}  // namespace
}  // namespace velmor::app
