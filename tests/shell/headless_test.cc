// The headless shell's line protocol, seen from outside.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <vector>

#include "app/request.h"
#include "app/shell.h"
#include "shell/headless/headless_shell.h"
#include "support/headless.h"

namespace velmor::shell {
namespace {

std::vector<std::string> actions(const test::Headless& app) {
  std::vector<std::string> out;
  for (const auto& a : app.shell_actions()) out.push_back(a["shell"]);
  return out;
}

TEST(HeadlessProtocol, AnswersEveryLineWithItsIdAndDrivesTheFakeWindow) {
  test::Layout layout;
  test::Headless app(layout);

  auto r = app.call("ui_ready_");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, app::command_not_found_text("ui_ready_"));

  app.send_line(R"({"id":"text-id","cmd":"accounts_list","args":{"ignored":1}})");
  auto line = app.wait_line([](const nlohmann::json& j) { return j.value("id", nlohmann::json()) == "text-id"; });
  ASSERT_TRUE(line);
  EXPECT_EQ(line->dump(), R"({"id":"text-id","ok":[]})");

  app.send_line("not json");
  line = app.wait_line([](const nlohmann::json& j) { return j.is_object() && j.contains("err") && j["id"].is_null(); });
  ASSERT_TRUE(line);
  EXPECT_TRUE((*line)["id"].is_null());

  auto state = [&] { return app.call("__window", {{"op", "state"}}).value; };
  EXPECT_EQ(state(), (nlohmann::json{{"visible", false}, {"minimized", false}}));  // starts hidden
  EXPECT_TRUE(app.call("ui_ready").ok);
  EXPECT_TRUE(app.call("window_minimize").ok);
  EXPECT_EQ(state(), (nlohmann::json{{"visible", true}, {"minimized", true}}));
  EXPECT_TRUE(app.call("__window", {{"op", "hide"}}).ok);
  EXPECT_EQ(state()["visible"], false);
  EXPECT_FALSE(app.call("__window", {{"op", "explode"}}).ok);
  EXPECT_EQ(actions(app), (std::vector<std::string>{"show", "focus", "minimize"}));

  // The shell actions of a call come before its answer.
  auto all = app.lines();
  auto pos = [&](const nlohmann::json& want) {
    return std::find(all.begin(), all.end(), want) - all.begin();
  };
  const auto answer = pos({{"id", 3}, {"ok", nullptr}});
  EXPECT_LT(answer, static_cast<long>(all.size()));
  EXPECT_LT(pos({{"shell", "focus"}}), answer);
}

TEST(HeadlessProtocol, DeeplyNestedLinesAreRefusedAndTheProgramGoesOn) {
  test::Layout layout;
  test::Headless app(layout);
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string lines[] = {R"({"id":)" + deep + R"(,"cmd":"accounts_list"})",
                               R"({"id":1,"cmd":"accounts_list","args":)" + deep + "}"};
  for (const auto& line : lines) {
    app.send_line(line);
    // Lines are handled in order: once a later call has its answer, the refusal is out.
    ASSERT_TRUE(app.call("accounts_list").ok);
  }
  std::vector<std::string> refusals;
  for (const auto& j : app.lines())
    if (j.is_object() && j.contains("err") && j["id"].is_null()) refusals.push_back(j["err"]);
  ASSERT_EQ(refusals.size(), 2u);
  for (const auto& text : refusals)
    EXPECT_NE(text.find("nesting deeper than 128 levels"), std::string::npos) << text;
  EXPECT_TRUE(app.call("accounts_list").ok);
  EXPECT_EQ(app.finish(), 0);
}

// The shell reads at most 64 KiB at a time: a longer line arrives in pieces, and a piece may end
// one line and hold the start of the next.
TEST(HeadlessProtocol, LinesLongerThanOneReadAreAnsweredWhole) {
  test::Layout layout;
  test::Headless app(layout);
  const std::string filler(300000, 'x');
  for (int id : {1, 2, 3})
    app.send_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":"accounts_list","args":{"ignored":")" +
                  (id == 2 ? "short" : filler) + R"("}})");
  for (int id : {1, 2, 3}) {
    auto line = app.wait_line([id](const nlohmann::json& j) { return j.value("id", nlohmann::json()) == id; });
    ASSERT_TRUE(line) << id;
    EXPECT_EQ((*line)["ok"], nlohmann::json::array()) << id;
  }
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessProtocol, ClosingTheWindowEndsTheProgramAfterItsAnswer) {
  test::Layout layout;
  test::Headless app(layout);
  auto closing = app.send("window_close");
  auto later = app.send("accounts_list");
  EXPECT_TRUE(app.wait_answer(closing).ok);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_FALSE(app.wait_answer(later, std::chrono::milliseconds(100)).answered);
  EXPECT_EQ(actions(app), std::vector<std::string>{"close"});
}

TEST(HeadlessProtocol, EndOfInputEndsTheProgramOnceTasksHaveAnswered) {
  test::Layout layout;
  test::Headless app(layout, {.env = {{"VELMOR_HEADLESS_PICK", "/picked/folder"}}});
  auto id = app.send("pick_game_dir");  // a task: answered from the runtime, after stdin closed
  EXPECT_EQ(app.finish(), 0);
  auto r = app.wait_answer(id, std::chrono::milliseconds(0));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "/picked/folder");
  EXPECT_EQ(actions(app), std::vector<std::string>{"pick"});
  EXPECT_EQ(app.stderr_text(), "");
}

// The answers still owed when the input ends get their time, not for ever: a command that a server
// holds does not keep the program. (Held here by a handler that never answers, the bound zero.)
TEST(HeadlessProtocol, EndOfInputStopsWaitingForHeldAnswersAtItsBound) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string line = "{\"id\":1,\"cmd\":\"held\"}\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  std::vector<std::shared_ptr<app::Responder>> held;
  {
    HeadlessShell shell(in[0], out[1], std::chrono::milliseconds(0));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(shell.run([&](app::Request& r) {
      held.push_back(r.responder);
      return true;
    }), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "headless shell: the input has ended; ending without 1 answer(s) still owed\n");
  }
  EXPECT_EQ(held.size(), 1u);
  held.clear();  // settles the call on its way out, into the pipe nobody reads any more
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmor::shell
