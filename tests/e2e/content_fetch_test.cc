// fetch_content through velmor-headless against nginx on the test build's update port, where the
// build's content address points.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FetchContentE2E, ServesTheDocumentFreshOnEveryCall) {
  test::Layout layout;
  test::TempDir tmp;
  const auto ports = test::fixture_ports();
  const fs::path doc = tmp.path() / "www/launcher/content.json";
  test::write_file(doc, R"({"notice": {"ru": "Тест", "en": "Test"}, "status": null,
                            "slides": [{"title": "One", "unknown": true}]})");
  test::Nginx nginx(tmp.path() / "www", ports.update, tmp.path() / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  test::Headless app(layout);

  auto r = app.call("fetch_content");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["notice"], (nlohmann::json{{"en", "Test"}, {"ru", "Тест"}}));
  EXPECT_TRUE(r.value["status"].is_null());
  EXPECT_EQ(r.value["slides"][0],
            (nlohmann::json{{"title", "One"}, {"text", ""}, {"image", ""}, {"url", ""},
                            {"badge", ""}, {"date", ""}}));
  EXPECT_EQ(r.value["links"], nlohmann::json::array());

  // A cancel is meant for the update jobs: the news fetch after one (with no update running, so the
  // flag stays up) is not cancelled.
  ASSERT_TRUE(app.call("cancel_update").ok);
  auto after_cancel = app.call("fetch_content");
  EXPECT_TRUE(after_cancel.ok) << after_cancel.error;

  // Nothing is cached: each call sees the document as it is now; two at once both get it.
  test::write_file(doc, R"({"status": {"online": true, "players": 4294967295}})");
  const auto first = app.send("fetch_content");
  const auto second = app.send("fetch_content");
  for (auto id : {first, second}) {
    auto a = app.wait_answer(id);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["status"]["players"], 4294967295u);
    EXPECT_EQ(a.value["status"]["online"], true);
  }

  const std::string invalid[] = {R"({"status": {"players": 4294967296}})",
                                 R"({"notice": "a", "notice": "b"})",
                                 "{\"x\": " + std::string(300, '[') + std::string(300, ']') + "}",
                                 "", "{} trailing"};
  for (const auto& bad : invalid) {
    SCOPED_TRACE(bad.substr(0, 60));
    test::write_file(doc, bad);
    EXPECT_EQ(app.call("fetch_content").error, "content.json is not valid JSON");
  }

  fs::remove(doc);
  const std::string address =
      "http://127.0.0.1:" + std::to_string(ports.update) + "/launcher/content.json";
  EXPECT_EQ(app.call("fetch_content").error, "err.httpStatus|" + address + "|404");
  EXPECT_EQ(app.finish(), 0);
}

// The page polls the news; a poll made while a fetch is still under way shares it rather than
// starting another beside it.
TEST(FetchContentE2E, CallsMadeWhileAFetchRunsShareIt) {
  test::Layout layout;
  test::TempDir tmp;
  const auto ports = test::fixture_ports();
  const std::string doc = R"({"notice": "shared", "links": []})";  // 33 bytes
  test::write_file(tmp.path() / "www/launcher/content.json", doc);
  test::FaultServer server(tmp.path() / "www", ports.update);
  ASSERT_TRUE(server.ok());
  // Four bytes a second: the answer takes about eight seconds to arrive.
  server.set_faults("slow=4");
  test::Headless app(layout);

  const auto first = app.send("fetch_content");
  auto asked = [&] { return server.requests().size(); };
  for (int i = 0; i < 3000 && asked() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(asked(), 1u);
  const auto second = app.send("fetch_content");
  for (auto id : {first, second}) {
    auto a = app.wait_answer(id);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["notice"], "shared");
  }
  EXPECT_EQ(asked(), 1u);

  // Once it has ended, the next call fetches afresh.
  server.set_faults("");
  EXPECT_EQ(app.ok("fetch_content")["notice"], "shared");
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace velmor
