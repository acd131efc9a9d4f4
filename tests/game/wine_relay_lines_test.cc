// The lines between the launcher and its wine relay, and the binding of a Windows
// process to a launched client (the wine end to end test runs the real relay).
#include <gtest/gtest.h>
#include <unistd.h>

#include "game/token/wine_relay.h"
#include "platform/wine.h"

namespace velmor::game {
namespace {

TEST(WineRelayLines, LinesOfTheRelayAreReadWholeOrNotAtAll) {
  using Kind = RelayLine::Kind;
  const struct {
    const char* line;
    Kind kind;
    std::uint64_t id;
    std::uint32_t win_pid, win_tid;
    std::uint64_t teb;
    std::string bytes;
  } good[] = {
      {"REQ 7 276 280 67fe0000 544f4b454e20616c6963650a", Kind::request, 7, 276, 280, 0x67fe0000, "TOKEN alice\n"},
      // Without a thread (the relay could not read one, or the process has ended).
      {"REQ 8 276 0 0 0a", Kind::request, 8, 276, 0, 0, "\n"},
      {"CON 9 276 280 67fe0000", Kind::connect, 9, 276, 280, 0x67fe0000, ""},
      {"BYE 9", Kind::bye, 9, 0, 0, 0, ""},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.line);
    auto line = parse_relay_line(g.line);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->kind, g.kind);
    EXPECT_EQ(line->id, g.id);
    EXPECT_EQ(line->win_pid, g.win_pid);
    EXPECT_EQ(line->win_tid, g.win_tid);
    EXPECT_EQ(line->teb, g.teb);
    EXPECT_EQ(line->bytes, g.bytes);
  }

  for (const char* bad : {"", "REQ", "REQ 1 2 3", "REQ 1 2 3 4", "REQ 1 2 3 4 ", "REQ x 2 3 4 00", "REQ 1 2 3 4 0",
                          "REQ 1 2 3 4 zz", "REQ 1 2 3 4 00 extra", "ANS 1 00", "REQ 1 -2 3 4 00",
                          "REQ 1 99999999999 3 4 00", "CON 1 2 3", "CON 1 2 3 4 00", "BYE", "BYE x", "BYE 1 2",
                          "ADM 1"}) {
    EXPECT_FALSE(parse_relay_line(bad)) << bad;
  }
}

TEST(WineRelayLines, AnswerLinesCarryTheReplyBytesOrCloseWithout) {
  EXPECT_EQ(relay_answer_line(7, std::string_view("ERR unknown\n")), "ANS 7 45525220756e6b6e6f776e0a\n");
  EXPECT_EQ(relay_answer_line(12, std::nullopt), "END 12\n");
  EXPECT_EQ(relay_admit_line(13), "ADM 13\n");
}

TEST(WineRelayLines, AProcessThatIsNoWineThreadOfTheClaimedIdsIsNeverTaken) {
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
