// The launcher's rules around a move: a start that meets a move in progress.
#include "app/relocation.h"

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/relocate.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A move whose lock stays held past the bound ends the start with a clear line and writes nothing;
// without a lock, or with a free one, the start goes on.
TEST(WaitForMove, AMoveThatDoesNotEndInTimeEndsTheStartAndAnEndedOneLetsItGoOn) {
  test::TempDir tmp;
  const fs::path data_root = tmp.path() / "launcher", exe = tmp.path() / "velmor";
  test::write_file(exe, "launcher");
  fs::create_directories(data_root);
  EXPECT_TRUE(wait_for_move(data_root, exe, 0ms));

  const fs::path lock_file = data_root / platform::kRelocationLockName;
  auto lock = platform::FileLock::take(lock_file, (tmp.path() / "game" / "launcher" / "velmor").native());
  ASSERT_TRUE(lock) << lock.error().message;
  auto held = wait_for_move(data_root, exe, 0ms);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message,
            "relocation: the launcher's move has not ended within 0 s (Connection timed out); start the "
            "launcher again once it has");
  std::vector<fs::path> there;
  for (const auto& e : fs::directory_iterator(data_root)) there.push_back(e.path());
  EXPECT_EQ(there, std::vector<fs::path>{lock_file});

  *lock = platform::FileLock();
  EXPECT_TRUE(wait_for_move(data_root, exe, 0ms));
}

}  // namespace
}  // namespace velmor::app
