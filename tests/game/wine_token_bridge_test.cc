// The lines between the launcher and its token pipe bridge under wine, and the binding of a Windows
// process to a launched client (the wine end to end test runs the real bridge).
#include <gtest/gtest.h>
#include <unistd.h>

#include "game/wine_token_bridge.h"
#include "platform/wine.h"

namespace velmor::game {
namespace {

TEST(WineTokenBridge, LinesOfTheBridgeAreReadWholeOrNotAtAll) {
  using Kind = BridgeRequest::Kind;
  auto request = parse_bridge_request("REQ 7 276 280 67fe0000 544f4b454e20616c6963650a");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, Kind::request);
  EXPECT_EQ(request->id, 7u);
  EXPECT_EQ(request->win_pid, 276u);
  EXPECT_EQ(request->win_tid, 280u);
  EXPECT_EQ(request->teb, 0x67fe0000u);
  EXPECT_EQ(request->bytes, "TOKEN alice\n");
  // Without a thread (the bridge could not read one, or the process has ended).
  auto bare = parse_bridge_request("REQ 8 276 0 0 0a");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->win_tid, 0u);
  EXPECT_EQ(bare->bytes, "\n");
  auto connect = parse_bridge_request("CON 9 276 280 67fe0000");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->kind, Kind::connect);
  EXPECT_EQ(connect->id, 9u);
  EXPECT_EQ(connect->win_pid, 276u);
  EXPECT_EQ(connect->win_tid, 280u);
  EXPECT_EQ(connect->teb, 0x67fe0000u);
  EXPECT_TRUE(connect->bytes.empty());
  auto bye = parse_bridge_request("BYE 9");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->kind, Kind::bye);
  EXPECT_EQ(bye->id, 9u);

  for (const char* bad : {"", "REQ", "REQ 1 2 3", "REQ 1 2 3 4", "REQ 1 2 3 4 ", "REQ x 2 3 4 00", "REQ 1 2 3 4 0",
                          "REQ 1 2 3 4 zz", "REQ 1 2 3 4 00 extra", "ANS 1 00", "REQ 1 -2 3 4 00",
                          "REQ 1 99999999999 3 4 00", "CON 1 2 3", "CON 1 2 3 4 00", "BYE", "BYE x", "BYE 1 2",
                          "ADM 1"}) {
    EXPECT_FALSE(parse_bridge_request(bad)) << bad;
  }
}

TEST(WineTokenBridge, AnswerLinesCarryTheReplyBytesOrCloseWithout) {
  EXPECT_EQ(bridge_answer_line(7, std::string_view("ERR unknown\n")), "ANS 7 45525220756e6b6e6f776e0a\n");
  EXPECT_EQ(bridge_answer_line(12, std::nullopt), "END 12\n");
  EXPECT_EQ(bridge_admit_line(13), "ADM 13\n");
}

TEST(WineTokenBridge, AProcessThatIsNoWineThreadOfTheClaimedIdsIsNeverTaken) {
  // This test's own process holds no TEB with these ids, wherever one looks.
  std::vector<platform::ProcessHandle> none;
  EXPECT_FALSE(launched_windows_client(none, 32, 36, 0x67fe0000));
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t stack_word = reinterpret_cast<std::uintptr_t>(&self);
  EXPECT_FALSE(platform::wine_thread_in(self, stack_word, 32, 36));
  EXPECT_FALSE(platform::wine_thread_in(self, 0, 32, 36));
  EXPECT_FALSE(platform::wine_thread_in(self, 0xffffffffffffff00ull, 32, 36));
}

}  // namespace
}  // namespace velmor::game
