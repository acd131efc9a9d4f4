// The update run end to end through velmor-headless: a signed tree served by nginx on the test
// build's update port (the manifest), game files from nginx or from the fault server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "patcher/download_fixture.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;

class UpdateRun : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::Layout layout;
  std::unique_ptr<test::Nginx> nginx;
  std::unique_ptr<test::FaultServer> faults;
  std::unique_ptr<test::Headless> app;

  fs::path www() const { return tmp.path() / "www"; }
  fs::path game() const { return layout.path("game"); }

  void SetUp() override {
    fs::create_directories(game() / "element");
    nginx = std::make_unique<test::Nginx>(www(), test::fixture_ports().update, tmp.path() / "nginx");
    ASSERT_TRUE(nginx->ok()) << nginx->error_log();
    faults = std::make_unique<test::FaultServer>(www());
    ASSERT_TRUE(faults->ok());
  }

  // Writes the served tree under www/client; `base` is the files' address (nginx when empty).
  void serve(json layout_json, const std::string& base = "", bool copy_to_game = false) {
    layout_json["baseUrl"] = base.empty() ? nginx->url("/client") : base;
    test::generate_tree(layout_json, www(), test::manifest_key(),
                        copy_to_game ? std::optional<fs::path>(game()) : std::nullopt);
  }
  std::string fault_base(const std::string& fault_list) const {
    return faults->url((fault_list.empty() ? "" : "/_f/" + fault_list) + "/client");
  }

  void start() { app = std::make_unique<test::Headless>(layout); }

  // Other test programs run fake game clients for a moment, and any client of this user refuses a
  // run: wait until none runs before a run starts.
  static void wait_until_no_client_runs() {
    for (int i = 0; i < 600; ++i) {
      auto procs = platform::process_snapshot();
      bool found = false;
      if (procs) {
        for (const auto& p : *procs) {
          std::string name = p.image;
          for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
          found = found || name == "elementclient.exe" || name == "elementclient64.exe";
        }
      }
      if (procs && !found) return;
      std::this_thread::sleep_for(100ms);
    }
  }
  json start_update() {
    wait_until_no_client_runs();
    return ok("start_update");
  }
  std::int64_t send_start_update() {
    wait_until_no_client_runs();
    return app->send("start_update");
  }
  json ok(const std::string& cmd, const json& args = json::object()) { return app->ok(cmd, args, 120s); }
  std::string rejection(const std::string& cmd, const json& args = json::object()) {
    return app->rejection(cmd, args, 120s);
  }
  json check(const std::string& mode = "normal") { return ok("check_updates", {{"mode", mode}}); }
  std::string last_phase() const {
    auto events = app->events("update:progress");
    return events.empty() ? "" : events.back()["payload"]["phase"].get<std::string>();
  }
  void wait_download_started() {
    auto seen = app->wait_line([](const json& l) {
      return l.is_object() && l.value("event", "") == "update:progress" &&
             l["payload"]["phase"] == "download" && l["payload"]["bytesDone"].get<std::uint64_t>() > 0;
    }, 60s);
    ASSERT_TRUE(seen.has_value());
  }
  std::string served_file(const std::string& path) const {
    return test::read_file(www() / "client" / path);
  }
};

const json kTree = {
    {"version", "1.1"},
    {"files",
     {{{"path", "element/elementclient.exe"}, {"size", 4096}},
      {{"path", "element/data/big.pck"}, {"size", 10 * kMiB}, {"chunk", kMiB}},
      {{"path", "element/data/packed.pck"}, {"size", 300000}, {"gzip", true}}}},
    {"delete", {"element/old.txt"}},
};

TEST_F(UpdateRun, InstallsRecordsAndConsumesThePlan) {
  serve(kTree);
  test::write_file(game() / "element" / "old.txt", "obsolete");
  start();
  auto plan = check();
  EXPECT_EQ(plan["upToDate"], false);
  auto result = start_update();
  EXPECT_EQ(result["updated"], 3);
  EXPECT_EQ(result["deleted"], 1);
  EXPECT_EQ(result["version"], "1.1");
  for (const char* p : {"element/elementclient.exe", "element/data/big.pck", "element/data/packed.pck"})
    EXPECT_TRUE(test::read_file(game() / p) == served_file(p)) << p;
  EXPECT_FALSE(fs::exists(game() / "element" / "old.txt"));

  auto done = app->events("update:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["payload"], result);
  EXPECT_EQ(last_phase(), "done");
  EXPECT_EQ(rejection("start_update"), "err.checkFirst");
  EXPECT_EQ(check()["upToDate"], true);
}

TEST_F(UpdateRun, AKilledRunResumesWithTheRestOnly) {
  serve(kTree, fault_base("slow=2000000"));
  start();
  const fs::path partial = game() / "element" / "data" / "big.pck.qvdl";
  auto partial_size = [&] {
    std::error_code ec;
    auto n = fs::file_size(partial, ec);
    return ec ? 0 : n;
  };
  // A fake client of another test program may refuse a run now and then: try again.
  for (int attempt = 0; attempt < 5 && partial_size() <= kMiB; ++attempt) {
    check();
    auto run = send_start_update();
    while (partial_size() <= kMiB && !app->wait_answer(run, 10ms).answered) {
    }
  }
  ASSERT_GT(partial_size(), kMiB);
  kill(app->pid(), SIGKILL);
  app->wait_exit();
  app.reset();
  const std::uint64_t kept = fs::file_size(partial);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 10 * kMiB);

  serve(kTree, fault_base(""));
  faults->reset();
  start();
  check();
  start_update();
  EXPECT_TRUE(test::read_file(game() / "element/data/big.pck") == served_file("element/data/big.pck"));
  EXPECT_EQ(test::bytes_served(*faults, "/client/element/data/big.pck"), 10 * kMiB - kept);
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(UpdateRun, DamagedChunksAreFetchedByRange) {
  json tree = kTree;
  // Two damaged chunks of the game's copy.
  tree["files"][1]["gameBytes"] = {{"offset", 1 * kMiB + 5}, {"bytes", "deadbeef"}};
  serve(tree, fault_base(""), true);
  {
    std::string copy = test::read_file(game() / "element/data/big.pck");
    copy[4 * kMiB + 7] ^= 0x20;
    test::write_file(game() / "element/data/big.pck", copy);
  }
  start();
  check("full");
  faults->reset();
  start_update();
  EXPECT_TRUE(test::read_file(game() / "element/data/big.pck") == served_file("element/data/big.pck"));
  EXPECT_EQ(test::bytes_served(*faults, "/client/element/data/big.pck"), 2 * kMiB);
}

TEST_F(UpdateRun, AWrongDigestKeepsTheOldFile) {
  json tree = kTree;
  tree["files"][0]["sha256"] = std::string(64, 'a');
  serve(tree);
  test::write_file(game() / "element" / "elementclient.exe", "old client");
  test::write_file(game() / "element" / "old.txt", "obsolete");
  start();
  check();
  wait_until_no_client_runs();
  EXPECT_EQ(rejection("start_update"), "err.file|element/elementclient.exe");
  EXPECT_EQ(last_phase(), "error");
  EXPECT_EQ(test::read_file(game() / "element" / "elementclient.exe"), "old client");
  EXPECT_FALSE(fs::exists(game() / "element" / "elementclient.exe.qvdl"));
  EXPECT_TRUE(fs::exists(game() / "element" / "old.txt"));  // no deletions after a failure
  // The page gets the key; the error stream says why.
  EXPECT_TRUE(app->wait_stderr("start_update rejected: err.file|element/elementclient.exe: err.checksum\n"))
      << app->stderr_text();
}

TEST_F(UpdateRun, AResetConnectionIsNamedOnTheErrorStream) {
  serve(kTree, fault_base("reset=1000"));
  start();
  check();
  wait_until_no_client_runs();
  EXPECT_TRUE(rejection("start_update").starts_with("err.file|element/"));
  ASSERT_TRUE(app->wait_stderr("start_update rejected: err.file|element/")) << app->stderr_text();
  const std::string said = app->stderr_text();
  const auto line = said.find("start_update rejected: err.file|element/");
  const std::string rest = said.substr(line, said.find('\n', line) - line);
  EXPECT_NE(rest.find(": Recv failure: Connection reset by peer"), std::string::npos) << rest;
}

// The one line a rejection writes on the error stream, as it stands once it is there.
std::string rejection_line(const test::Headless& app, const std::string& start) {
  const std::string said = app.stderr_text();
  const auto at = said.find(start);
  return at == std::string::npos ? "" : said.substr(at, said.find('\n', at) - at);
}

// Addresses that carry secrets, in the manifest and in a redirect: the line on the error stream
// names the file and why it failed, and neither the user information nor a query value.
TEST_F(UpdateRun, AddressesOnTheErrorStreamKeepTheirSecrets) {
  const json tree = {{"version", "1.1"}, {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}}}}};
  test::FaultServer tls(www(), 0, true);
  ASSERT_TRUE(tls.ok());
  const struct {
    const char* name;
    std::string base;
    const char* cause;
  } cases[] = {
      {"an address of another scheme in the manifest",
       "httpx://alice:M4nifestS3cret@127.0.0.1:9/client?X-Amz-Signature=S3cretQuery",
       ": err.noServer: unsupported address: httpx://127.0.0.1:9/client?X-Amz-Signature="},
      {"a redirect from https to http",
       tls.tls_url("/_f/redirect-to=http%3A%2F%2Falice%3AR3directS3cret%40127.0.0.1%3A9%2Fclient%3F"
                   "X-Amz-Signature%3DS3cretQuery/client"),
       ": err.noServer: refused redirect from https to http: http://127.0.0.1:9/client?X-Amz-Signature="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(tree, c.base);
    start();
    check();
    wait_until_no_client_runs();
    EXPECT_EQ(rejection("start_update").rfind("err.file|element/elementclient.exe", 0), 0u);
    const std::string start_of_line = "start_update rejected: err.file|element/elementclient.exe";
    ASSERT_TRUE(app->wait_stderr(start_of_line)) << app->stderr_text();
    const std::string line = rejection_line(*app, start_of_line);
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    for (const char* secret : {"S3cret", "alice"}) EXPECT_EQ(app->stderr_text().find(secret), std::string::npos) << line;
    EXPECT_EQ(app->finish(), 0);
  }
}

TEST_F(UpdateRun, CancelAndBusyWhileDownloading) {
  serve(kTree, fault_base("slow=1000000"));
  start();
  check();
  auto run = send_start_update();
  wait_download_started();
  EXPECT_EQ(rejection("check_updates", {{"mode", "quick"}}), "err.busy");
  EXPECT_EQ(rejection("start_update"), "err.busy");
  ok("cancel_update");
  auto answer = app->wait_answer(run, 60s);
  ASSERT_TRUE(answer.answered);
  EXPECT_EQ(answer.error, "err.cancelled");
  EXPECT_EQ(last_phase(), "cancelled");
  EXPECT_TRUE(fs::exists(game() / "element" / "data" / "big.pck.qvdl"));
  EXPECT_EQ(rejection("start_update"), "err.checkFirst");
}

TEST_F(UpdateRun, TheSpaceCheckCountsPartialFilesAndSaturates) {
  serve({{"version", "1.2"}, {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}}}}}, "", true);
  // Entries whose declared sizes no tree could hold; only the space check and the plan read them.
  auto serve_with = [&](const json& extra) {
    const fs::path file = www() / "client" / "manifest.json";
    json manifest = json::parse(test::read_file(file));
    for (const auto& e : extra) manifest["files"].push_back(e);
    test::write_file(file, manifest.dump());
    test::sign_file(file, test::manifest_key());
  };
  const std::string zeros(64, '0');
  serve_with({{{"path", "element/data/huge.pck"}, {"size", UINT64_MAX}, {"sha256", zeros}},
              {{"path", "element/data/one.pck"}, {"size", 1}, {"sha256", zeros}}});
  start();
  auto plan = check("quick");
  EXPECT_EQ(plan["bytes"].get<std::uint64_t>(), UINT64_MAX);
  wait_until_no_client_runs();
  EXPECT_EQ(rejection("start_update").rfind("err.noSpace|16777216.0 TB|", 0), 0u);

  // A partial file that already holds all but 10 bytes of an 8 TiB file (sparse: it takes no room)
  // leaves 10 bytes to fetch, so the run starts and fails on the file itself (nginx has none).
  constexpr std::uint64_t kHeld = 8ull << 40;
  serve({{"version", "1.3"}, {"files", {{{"path", "element/elementclient.exe"}, {"size", 4096}}}}});
  serve_with({{{"path", "element/data/big.pck"}, {"size", kHeld + 10}, {"sha256", zeros}}});
  const fs::path partial = game() / "element" / "data" / "big.pck.qvdl";
  fs::create_directories(partial.parent_path());
  {
    std::ofstream(partial).put('x');
  }
  std::error_code ec;
  fs::resize_file(partial, kHeld, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 8 TiB here: " << ec.message();
  EXPECT_EQ(check("quick")["bytes"].get<std::uint64_t>(), kHeld + 10);
  wait_until_no_client_runs();
  EXPECT_EQ(rejection("start_update"), "err.file|element/data/big.pck");
}

TEST_F(UpdateRun, ARunningClientRefusesTheRun) {
  serve(kTree);
  start();
  check();
  // Any process whose image is named like the game client counts, wherever it lives.
  const fs::path fake = tmp.path() / "elementclient.exe";
  fs::copy_file("/bin/sleep", fake);
  pid_t pid = 0;
  std::string exe = fake.string();
  char* argv[] = {exe.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(rejection("start_update"), "err.gameRunning");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(rejection("start_update"), "err.checkFirst");
}

}  // namespace
}  // namespace velmor
