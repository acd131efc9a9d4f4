#include "support/recording_shell.h"
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/request.h"
#include "core/error_stream.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/eventually.h"
#include "support/recorder.h"

namespace velmor::app {
namespace {

using test::Recorder;

template <class T>
std::optional<Error> err(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(Args, ReadsTypedValuesAndNamesKeyAndCommandInEveryError) {
  const nlohmann::json args = nlohmann::json::parse(R"({
    "path": "C:/x", "flag": true, "list": ["a", "b"], "pids": [0, 4294967295], "mode": "quick",
    "num": 3, "neg": [-1], "big": [4294967296], "frac": [1.0], "mixed": ["a", 1], "extra": {}
  })");
  Args a("probe_game_dir", args);
  EXPECT_EQ(a.text("path").value_or(""), "C:/x");
  EXPECT_EQ(a.boolean("flag").value_or(false), true);
  EXPECT_EQ(a.texts("list").value_or(std::vector<std::string>{}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.pids("pids").value_or(std::vector<std::uint32_t>{}),
            (std::vector<std::uint32_t>{0, 4294967295u}));
  EXPECT_EQ(a.one_of("mode", {"quick", "normal", "full"}).value_or(""), "quick");
  EXPECT_TRUE(Args("stop_clients", nlohmann::json::parse(R"({"pids": []})")).pids("pids"));

  struct Case {
    std::function<std::optional<Error>(const Args&)> read;
    std::string key;
    std::string reason_part;
  } cases[] = {
      {[](const Args& x) { return err(x.text("missing")); }, "missing", "missing"},
      {[](const Args& x) { return err(x.text("flag")); }, "flag", "found a boolean"},
      {[](const Args& x) { return err(x.boolean("path")); }, "path", "found a string"},
      {[](const Args& x) { return err(x.texts("mixed")); }, "mixed", "element 1"},
      {[](const Args& x) { return err(x.texts("num")); }, "num", "found an integer"},
      {[](const Args& x) { return err(x.pids("big")); }, "big", "4294967296"},
      {[](const Args& x) { return err(x.pids("neg")); }, "neg", "-1"},
      {[](const Args& x) { return err(x.pids("frac")); }, "frac", "fraction"},
      {[](const Args& x) { return err(x.one_of("path", {"quick"})); }, "path", "`quick`"},
      {[](const Args& x) { return err(x.value("nothing")); }, "nothing", "missing"},
  };
  for (const auto& c : cases) {
    auto r = c.read(a);
    ASSERT_TRUE(r) << c.key;
    const std::string& text = r->message;
    EXPECT_EQ(text.rfind(invalid_argument_text("probe_game_dir", c.key, ""), 0), 0u) << text;
    EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
  }
  // Not an object at all: every key is missing.
  EXPECT_FALSE(Args("x", nlohmann::json::array()).text("path"));
}

// Through the table, a handler reads only the keys its entry declares, so that the table (and the
// page's list checked against it) cannot drift from what the handlers read.
TEST(Args, ThroughTheTableReadsOnlyDeclaredKeys) {
  const Command command{"probe_game_dir", Runs::sync, nullptr, {"path"}};
  const auto args = nlohmann::json::parse(R"({"path": "/g", "dir": "/h"})");
  const Args a(command, args, "main");
  EXPECT_EQ(a.text("path").value_or(""), "/g");
  auto undeclared = a.text("dir");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().message.rfind(invalid_argument_text("probe_game_dir", "dir", ""), 0), 0u)
      << undeclared.error().message;
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch()
      : state_(std::make_shared<const AppPaths>(), Config{}, accounts::Book{}), runtime_(2, 2),
        app_{state_, shell_, runtime_} {
    shell_.window = {true, false, false};
  }

  std::shared_ptr<Recorder> call(std::string name, nlohmann::json args, bool* handled,
                                 std::string window = "main") {
    auto rec = std::make_shared<Recorder>();
    Request req;
    req.command = std::move(name);
    req.args = std::move(args);
    req.window = std::move(window);
    req.responder = rec;
    *handled = invoke_handler(app_, req);
    if (!*handled) {
      EXPECT_EQ(req.responder, rec);  // untouched, for the shell to answer
    }
    return rec;
  }

  AppState state_;
  test::RecordingShell shell_;
  Runtime runtime_;
  App app_;
};

TEST_F(Dispatch, SelectsByExactNameOnly) {
  bool handled = true;
  for (const char* name : {"UI_READY", "ui_ready ", " ui_ready", "ui_read", "ui_ready_", ""}) {
    auto rec = call(name, nlohmann::json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(rec->calls, 0);
  }
  EXPECT_TRUE(shell_.ops().empty());
}

TEST_F(Dispatch, AnswersSynchronousCommandsOnceInCompactJson) {
  bool handled = false;
  auto rec = call("ui_ready", {{"path", "ignored"}}, &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(rec->calls, 1);
  EXPECT_TRUE(rec->ok);
  EXPECT_EQ(rec->text, "null");
  EXPECT_EQ(shell_.ops(), (std::vector<std::string>{"show", "focus"}));

  rec = call("window_minimize", nlohmann::json::object(), &handled, "other");
  EXPECT_EQ(rec->calls, 1);
  EXPECT_FALSE(rec->ok);
  EXPECT_NE(rec->text.find("other"), std::string::npos);
  EXPECT_EQ(shell_.ops().size(), 2u);
}

// Whatever a cause quotes, an address goes to the error stream without its user information and
// its query's values, and the line still says what failed.
TEST(RejectionLine, AddressesInAnyCauseLoseTheirSecrets) {
  const Error error("err.connect|https://bob:S3cret@cdn.example/m.json?token=S3cret",
                    Error("Unsupported proxy scheme for 'htps://alice:S3cret@127.0.0.1:9'"));
  EXPECT_EQ(error_line(rejection_line("check_updates", error)),
            "check_updates rejected: err.connect|https://cdn.example/m.json?token=: Unsupported proxy scheme "
            "for 'htps://127.0.0.1:9'\n");
}

// A rejection, synchronous or a task, reaches the page as its outermost key and the error stream as
// one line that names the command and every cause, outermost first.
TEST_F(Dispatch, ReportsEveryRejectionWithItsCausesOnTheErrorStream) {
  const auto chained = [](App&, const Args&) -> Answer {
    return fail("err.file|a/b.pck", Error("err.noServer", Error("Recv failure:\nConnection reset by peer")));
  };
  const std::vector<Command> table = {
      {"sync_fails", Runs::sync, chained, {}},
      {"task_fails", Runs::task, chained, {}},
      {"task_answers", Runs::task, [](App&, const Args&) -> Answer { return true; }, {}},
  };
  const std::string line = " rejected: err.file|a/b.pck: err.noServer: Recv failure: Connection reset by peer\n";
  struct Case {
    const char* name;
    bool ok;
    std::string page;
    std::string said;
  } cases[] = {
      {"sync_fails", false, "err.file|a/b.pck", "sync_fails" + line},
      {"task_fails", false, "err.file|a/b.pck", "task_fails" + line},
      {"task_answers", true, "true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    Request req;
    req.command = c.name;
    req.responder = rec;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(invoke_handler(app_, req, table));
    const bool answered = test::eventually([&] { return rec->answers() == 1; });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered);
    EXPECT_EQ(rec->ok, c.ok);
    EXPECT_EQ(rec->text, c.page);
    EXPECT_EQ(said, c.said);
  }
}

TEST(SendAnswer, WritesCompactDeclaredOrderLossyUtf8OrTheOutermostError) {
  struct Case {
    Answer answer;
    bool ok;
    std::string text;
  } cases[] = {
      {nlohmann::ordered_json{{"z", 1}, {"a", {true, nullptr}}}, true, R"({"z":1,"a":[true,null]})"},
      {nlohmann::ordered_json("bad \xff byte"), true, "\"bad \xef\xbf\xbd byte\""},
      {nlohmann::ordered_json(nullptr), true, "null"},
      {fail("err.file|a.txt", Error("disk full")), false, "err.file|a.txt"},
  };
  for (auto& c : cases) {
    Recorder r;
    send_answer(r, c.answer);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
}

}  // namespace
}  // namespace velmor::app
