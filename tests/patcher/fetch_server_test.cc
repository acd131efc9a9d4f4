// fetch_text against the fault server (a free port).
#include <gtest/gtest.h>

#include <thread>

#include <velmor/build_config.h>

#include "patcher/content.h"
#include "patcher/fetch.h"
#include "patcher/manifest_fetch.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor::patcher {
namespace {

using namespace std::chrono_literals;

class FetchText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new test::TempDir;
    test::write_file(tmp->path() / "doc.json", "{\"a\": 1}\n");
    test::write_file(tmp->path() / "cp1251.txt", "\xcf\xf0\xe8");
    test::write_file(tmp->path() / "big.json", std::string(5000, ' '));
    test::write_file(tmp->path() / "content.json",
                     R"({"notice": ")" + std::string(400, 'n') + R"(", "slides": [], "tiles": []})");
    server = new test::FaultServer(tmp->path());
  }
  static void TearDownTestSuite() {
    delete server;
    delete tmp;
  }
  static std::shared_ptr<http::Client> client(std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    http::ClientBuilder b;
    b.connect_timeout = 5s;
    b.stall_timeout = 1s;
    b.cancel = cancel;
    return *b.build();
  }
  static inline test::TempDir* tmp = nullptr;
  static inline test::FaultServer* server = nullptr;
};

TEST_F(FetchText, AnswersAndErrors) {
  ASSERT_TRUE(server->ok());
  auto c = client();
  const std::string doc = server->url("/doc.json");
  struct Case {
    std::string url;
    std::uint64_t cap;
    bool ok;
    std::string text;  // the body, or the error
  } cases[] = {
      {doc, 1 << 20, true, "{\"a\": 1}\n"},
      {doc + "?status=404", 1 << 20, false, "err.httpStatus|" + doc + "?status=404|404"},
      {doc + "?status=304", 1 << 20, false, "err.httpStatus|" + doc + "?status=304|304"},
      {doc + "?status=500", 1 << 20, false, "err.httpStatus|" + doc + "?status=500|500"},
      {server->url("/cp1251.txt?charset=windows-1251"), 1 << 20, true, "\xd0\x9f\xd1\x80\xd0\xb8"},
      {server->url("/cp1251.txt"), 1 << 20, true, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"http://127.0.0.1:1/x.json", 1 << 20, false, "err.connect|http://127.0.0.1:1/x.json"},
      {"not a url", 1 << 20, false, "err.connect|not a url"},
  };
  for (const auto& k : cases) {
    auto r = fetch_text(*c, k.url, k.cap);
    ASSERT_EQ(bool(r), k.ok) << k.url << ": " << (r ? *r : r.error().message);
    EXPECT_EQ(r ? *r : r.error().message, k.text) << k.url;
  }
}

TEST_F(FetchText, BrokenBodiesAreNotConnectErrors) {
  auto c = client();
  const std::string doc = server->url("/big.json");
  // Too large, cut short, endless, stalled: each ends with the client's own text, never hanging.
  struct Case {
    std::string url;
    std::uint64_t cap;
  } cases[] = {{doc, 1000}, {doc + "?endless", 100000}, {doc + "?truncate=100", 100000},
               {doc + "?stall=30", 100000}};
  for (const auto& [url, cap] : cases) {
    auto r = fetch_text(*c, url, cap);
    ASSERT_FALSE(r) << url;
    EXPECT_FALSE(r.error().message.starts_with("err.connect")) << url << ": " << r.error().message;
  }
  EXPECT_TRUE(fetch_text(*c, doc, 5000));
}

TEST_F(FetchText, CancelEndsAStalledFetch) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto c = client(cancel);
  std::thread raise([&] {
    std::this_thread::sleep_for(300ms);
    *cancel = true;
  });
  auto r = fetch_text(*c, server->url("/doc.json?stall-head=30"), 1000);
  raise.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "err.cancelled");
}

// A news server that trickles its document (4 bytes a second, well above the stall rule) no
// longer holds the news: the fetch ends at its time limit, and the next poll fetches afresh.
TEST_F(FetchText, ATricklingNewsServerIsCutAtTheFetchTimeLimit) {
  server->reset();
  auto c = client();
  ContentFetches fetches;
  auto poll = [&](const std::string& url) {
    return fetches.run([&]() -> ContentFetches::Outcome {
      auto content = load_content(*c, url, 1500ms);
      if (!content) return fail(content.error());
      return content_to_json(*content);
    });
  };
  const std::string trickling = server->url("/content.json?slow=4");
  for (int poll_number = 1; poll_number <= 2; ++poll_number) {
    auto r = poll(trickling);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
    EXPECT_EQ(server->stats()["paths"]["/content.json"]["requests"], poll_number);
  }
  auto r = poll(server->url("/content.json"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["notice"], std::string(400, 'n'));
}

// The check's documents have time limits of their own, as the news has: a manifest that trickles
// ends the check with the client's time-out, not a connection error, and is not asked for again.
TEST_F(FetchText, ATricklingManifestIsCutAtItsTimeLimit) {
  server->reset();
  auto c = client();
  std::vector<std::string> warnings;
  auto r = fetch_manifest(*c, server->url("/content.json?slow=4"), "", warnings, {}, {.manifest = 1500ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_EQ(server->stats()["paths"]["/content.json"]["requests"], 1);
  EXPECT_TRUE(warnings.empty());
}

// A check whose texts are those of the held manifest shares it; any changed text (manifest or
// overlay), or another address, reads them again. The warnings are those of the fetch at hand.
TEST_F(FetchText, AHeldManifestIsKeptOnlyWhileItsTextsAreTheSame) {
  const auto dir = tmp->path() / "held";
  fsys::create_directories(dir);
  auto write_manifest = [&](const std::string& version) {
    test::write_file(dir / "manifest.json",
                     R"({"format": 1, "version": ")" + version +
                         R"(", "files": [{"path": "a.txt", "size": 1, "sha256": "AA"}],)"
                         R"( "overlays": ["overlay.json", "gone.json"]})");
    test::sign_file(dir / "manifest.json", test::manifest_key());
  };
  auto write_overlay = [&](int revision) {
    test::write_file(dir / "overlay.json", R"({"format": 1, "revision": )" + std::to_string(revision) +
                                               R"(, "files": []})");
  };
  write_manifest("1");
  write_overlay(1);
  auto c = client();
  const std::string url = server->url("/held/manifest.json");
  auto fetch = [&](const HeldManifest& held, std::vector<std::string>& warnings) {
    return fetch_manifest(*c, url, build::kManifestPublicKey, warnings, held);
  };
  std::vector<std::string> warnings;
  auto first = fetch({}, warnings);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->manifest);
  EXPECT_EQ(first->manifest->overlay, "overlay.json:1");
  ASSERT_EQ(warnings.size(), 1u);  // gone.json

  warnings.clear();
  auto again = fetch(*first, warnings);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->manifest, first->manifest);
  EXPECT_EQ(again->source, first->source);
  EXPECT_EQ(warnings.size(), 1u);

  write_overlay(2);
  auto overlay_changed = fetch(*first, warnings);
  ASSERT_TRUE(overlay_changed);
  EXPECT_NE(overlay_changed->manifest, first->manifest);
  EXPECT_EQ(overlay_changed->manifest->overlay, "overlay.json:2");
  EXPECT_EQ(first->manifest->overlay, "overlay.json:1");  // the held one is never touched

  write_manifest("2");
  auto manifest_changed = fetch(*overlay_changed, warnings);
  ASSERT_TRUE(manifest_changed);
  EXPECT_NE(manifest_changed->manifest, overlay_changed->manifest);
  EXPECT_EQ(manifest_changed->manifest->version, "2");

  // The same texts under another address: the base addresses resolve against it.
  auto elsewhere = fetch_manifest(*c, server->url("/held/./manifest.json"), build::kManifestPublicKey,
                                  warnings, *manifest_changed);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_NE(elsewhere->manifest, manifest_changed->manifest);
}

}  // namespace
}  // namespace velmor::patcher
