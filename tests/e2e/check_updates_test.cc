// check_updates and cancel_update through velmor-headless against nginx and the fault server on
// the test build's update port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/encoding.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/headless.h"
#include "support/programs.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t MiB = 1 << 20;

class CheckUpdates : public ::testing::Test {
 protected:
  test::Layout layout;
  test::TempDir tmp;
  test::FixturePorts ports = test::fixture_ports();
  fs::path www = tmp.path() / "www";
  fs::path game = layout.path("game");
  std::string manifest_url =
      "http://127.0.0.1:" + std::to_string(ports.update) + "/client/manifest.json";

  void SetUp() override {
    const json tree = {
        {"version", "2.0"},
        {"notes", "fresh"},
        {"seed", {"element/userdata/*.ini"}},
        {"protect", {"**/*.log"}},
        {"delete", {"element/old.dat", "../outside.txt", "./launcher/data/config.json", "./launcher/velmor-headless",
                    "./element/userdata/systemsettings.ini", "element//client.log"}},
        {"files",
         {{{"path", "element/elementclient.exe"}, {"size", 2000}},
          {{"path", "element/data/big.pck"}, {"size", 10 * MiB}, {"chunk", MiB},
           {"gameBytes", {{"offset", 3 * MiB + 7}, {"bytes", "ff00ff"}}}},
          {{"path", "element/data/small.txt"}, {"size", 1000}, {"game", false}},
          {{"path", "element/config/a.cfg"}, {"size", 5000}, {"gzip", true}},
          {{"path", "element/userdata/systemsettings.ini"}, {"size", 100}},
          {{"path", "../outside.bin"}, {"size", 5}, {"game", false}}}},
        {"overlays",
         {{{"name", "guild.json"}, {"revision", 3},
           {"files", {{{"path", "element/surfaces/iconset/1_2.dds"}, {"size", 300}}}}},
          {{"name", "broken.json"}, {"broken", true}}}},
        {"overlayUrls", {"guild.json", "broken.json", "missing.json", "  "}},
    };
    test::generate_tree(tree, www, test::manifest_key(), game);
    test::write_file(game / "element/old.dat", "obsolete");
    test::write_file(game / "element/stray.tmp", "unknown");
    test::write_file(game / "element/client.log", "protected");
    test::write_file(layout.path("outside.txt"), "not the launcher's");
  }

  fs::path served(const std::string& name) const { return www / "client" / name; }

  void serve_signed(const std::string& text) {
    test::write_file(served("manifest.json"), text);
    test::sign_file(served("manifest.json"), test::manifest_key());
  }
};

TEST_F(CheckUpdates, ThreeModesAgainstNginx) {
  test::Nginx nginx(www, ports.update, tmp.path() / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  test::Headless app(layout);

  struct Case {
    const char* mode;
    std::uint64_t files, bytes;
  } cases[] = {
      {"quick", 1, 1000},             // sizes only: the damaged big file passes
      {"normal", 2, 1000 + MiB},      // hashing finds chunk 3 of the big file
      {"full", 2, 1000 + MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto before = app.lines().size();
    auto r = app.call("check_updates", {{"mode", c.mode}}, 60s);
    ASSERT_TRUE(r.ok) << r.error << "\n" << app.stderr_text();
    const json& plan = r.value;
    EXPECT_EQ(plan["upToDate"], false);
    EXPECT_EQ(plan["version"], "2.0");
    EXPECT_EQ(plan["localVersion"], "");
    EXPECT_EQ(plan["files"], c.files);
    EXPECT_EQ(plan["bytes"], c.bytes);
    EXPECT_EQ(plan["notes"], "fresh");
    EXPECT_EQ(plan["launcher"], nullptr);
    // Deletions: the listed old file (due, and again as unknown) and the stray file; never the
    // protected log, the existing seed file, the launcher's own folder or anything outside.
    EXPECT_EQ(plan["delete"], 3);
    EXPECT_EQ(plan["sample"].size(), c.files);
    EXPECT_EQ(plan["sample"].back(), "element/data/small.txt");

    const std::vector<json> all = app.lines();
    const std::vector<json> mine(all.begin() + long(before), all.end());
    std::vector<json> warnings, plans, progress;
    for (const auto& line : mine) {
      if (!line.is_object() || !line.contains("event")) continue;
      if (line["event"] == "update:warning") warnings.push_back(line["payload"]);
      if (line["event"] == "update:plan") plans.push_back(line["payload"]);
      if (line["event"] == "update:progress") progress.push_back(line["payload"]);
    }
    const std::string dir = manifest_url.substr(0, manifest_url.rfind('/'));
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], dir + "/broken.json: " + dir + "/broken.json is not valid JSON");
    EXPECT_EQ(warnings[1], dir + "/missing.json: err.httpStatus|" + dir + "/missing.json|404");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0], plan);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front()["phase"], "scan");
    EXPECT_EQ(progress.back()["phase"], "idle");
    EXPECT_EQ(progress.back()["filesDone"], progress.back()["filesTotal"]);
  }
  EXPECT_EQ(test::read_file(layout.path("outside.txt")), "not the launcher's");
  EXPECT_FALSE(fs::exists(layout.path("outside.bin")));
  EXPECT_TRUE(fs::exists(game / "launcher" / "cache" / "filecache.json"));
  EXPECT_EQ(app.finish(), 0);
}

// The launcher that meets a refusal of the system where the check must look (made through the file
// seam, VELMOR_TEST_REFUSE) answers the check with the key naming the path, and writes the call too.
TEST_F(CheckUpdates, ARefusalWhereTheCheckLooksIsAnsweredWithItsPath) {
  test::Nginx nginx(www, ports.update, tmp.path() / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  const fs::path big = game / "element" / "data" / "big.pck", data = game / "element" / "data";
  struct Case {
    std::string rule;
    std::string call;  // what the error stream names
    fs::path at;
  } cases[] = {
      {"fstatat:element/data/big.pck:EIO", "fstatat", big},
      {"readdir:game/element/data:EACCES", "readdir", data},
      {"open:element/data/big.pck:EIO", "open", big},  // the hash job's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    test::Headless app(layout, {.env = {{"VELMOR_TEST_REFUSE", c.rule}}});
    auto r = app.call("check_updates", {{"mode", "normal"}}, 60s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "err.read|" + c.at.string());
    EXPECT_EQ(app.finish(), 0);
    EXPECT_NE(app.stderr_text().find(c.call + "(" + c.at.string() + ")"), std::string::npos) << app.stderr_text();
  }
}

TEST_F(CheckUpdates, RefusedManifests) {
  test::Nginx nginx(www, ports.update, tmp.path() / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  test::Headless app(layout);
  const std::string good = test::read_file(served("manifest.json"));
  const std::string good_sig = test::read_file(served("manifest.json.sig"));
  const std::string sig = *encoding::base64_decode(good_sig.substr(0, 88));

  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string error;
  } cases[] = {
      {"no signature", [&] { fs::remove(served("manifest.json.sig")); }, "err.noSignature"},
      {"63-byte signature",
       [&] { test::write_file(served("manifest.json.sig"), encoding::base64_encode(sig.substr(0, 63))); },
       "err.badSignature"},
      {"65-byte signature",
       [&] { test::write_file(served("manifest.json.sig"), encoding::base64_encode(sig + "x")); },
       "err.badSignature"},
      {"tampered byte",
       [&] {
         std::string t = good;
         t[t.find("2.0")] = '3';
         test::write_file(served("manifest.json"), t);
       },
       "err.badSignature"},
      {"signed but not JSON", [&] { serve_signed("{\"files\": ["); }, "manifest.json is not valid JSON"},
      {"too deep", [&] { serve_signed(std::string(200, '[') + std::string(200, ']')); },
       "manifest.json is not valid JSON"},
      {"too new", [&] { serve_signed("{\"format\": 2}"); }, "err.manifestTooNew|2"},
      {"missing", [&] { fs::remove(served("manifest.json")); },
       "err.httpStatus|" + manifest_url + "|404"},
  };
  for (const auto& c : cases) {
    test::write_file(served("manifest.json"), good);
    test::write_file(served("manifest.json.sig"), good_sig);
    c.serve();
    auto r = app.call("check_updates", {{"mode", "quick"}}, 60s);
    ASSERT_TRUE(r.answered) << c.what;
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  // Each failure released the busy flag and stored no plan: a good manifest checks again at once.
  test::write_file(served("manifest.json"), good);
  test::write_file(served("manifest.json.sig"), good_sig);
  auto r = app.call("check_updates", {{"mode", "quick"}}, 60s);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(CheckUpdates, ACancelDuringTheScanAnswersAndReleasesBusy) {
  // A sparse file of 8 TiB: hashing it takes far longer than this test waits for anything, so the
  // cancel below always arrives while the scan runs.
  constexpr std::uint64_t kHuge = 8ull << 40;
  const fs::path huge = game / "element" / "data" / "huge.pck";
  {
    std::ofstream(huge).put('x');
  }
  std::error_code ec;
  fs::resize_file(huge, kHuge, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 8 TiB here: " << ec.message();
  json manifest = json::parse(test::read_file(served("manifest.json")));
  manifest["files"].push_back({{"path", "element/data/huge.pck"}, {"size", kHuge}, {"sha256", std::string(64, '0')}});
  serve_signed(manifest.dump());

  test::Nginx nginx(www, ports.update, tmp.path() / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  test::Headless app(layout);
  const auto check = app.send("check_updates", {{"mode", "full"}});
  ASSERT_TRUE(app.wait_line([](const json& l) {
    return l.is_object() && l.value("event", "") == "update:progress" && l["payload"]["phase"] == "scan";
  }, 60s));
  EXPECT_TRUE(app.call("cancel_update").ok);
  auto answer = app.wait_answer(check, 60s);
  ASSERT_TRUE(answer.answered);
  EXPECT_EQ(answer.error, "err.cancelled");
  EXPECT_EQ(app.events("update:progress").back()["payload"]["phase"], "cancelled");
  EXPECT_TRUE(app.events("update:plan").empty());

  // Not busy any more: a quick check (sizes only) answers its plan.
  auto r = app.call("check_updates", {{"mode", "quick"}}, 60s);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(CheckUpdates, NoServerAndStalledServer) {
  test::Headless app(layout);
  auto r = app.call("check_updates", {{"mode", "quick"}}, 60s);
  EXPECT_EQ(r.error, "err.connect|" + manifest_url);

  test::FaultServer faults(www, ports.update);
  ASSERT_TRUE(faults.ok());
  faults.set_faults("stall-head=60");
  const auto stalled = app.send("check_updates", {{"mode", "normal"}});
  // Wait until the request is at the server, then a second check is turned away while it hangs.
  for (int i = 0; i < 500 && faults.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto busy = app.call("check_updates", {{"mode", "quick"}});
  EXPECT_EQ(busy.error, "err.busy");
  EXPECT_TRUE(app.call("cancel_update").ok);
  auto first = app.wait_answer(stalled, 20s);
  ASSERT_TRUE(first.answered);
  EXPECT_EQ(first.error, "err.cancelled");

  faults.reset();
  r = app.call("check_updates", {{"mode", "quick"}}, 60s);
  EXPECT_TRUE(r.ok) << r.error;  // the stale cancel was cleared when this check began
  EXPECT_EQ(app.finish(), 0);
}

// A server that trickles the manifest (4 bytes a second, above the stall rule) holds the check,
// but not the program: once its input has ended the headless launcher ends, without the answer.
TEST_F(CheckUpdates, ATricklingManifestDoesNotKeepTheProgramAfterItsInputEnds) {
  test::FaultServer faults(www, ports.update);
  ASSERT_TRUE(faults.ok());
  faults.set_faults("slow=4");
  test::Headless app(layout);
  const auto check = app.send("check_updates", {{"mode", "quick"}});
  ASSERT_TRUE(test::eventually([&] { return !faults.requests().empty(); }));
  EXPECT_EQ(app.finish(120s), 0) << app.stderr_text();
  EXPECT_FALSE(app.wait_answer(check, 0ms).ok);
  EXPECT_TRUE(app.wait_stderr("ending without 1 answer(s) still owed")) << app.stderr_text();
}

// A proxy string holding a password, mistyped or with characters left unencoded: the rejection's
// line names what curl found wrong and never the user information.
TEST_F(CheckUpdates, AProxyPasswordStaysOffTheErrorStream) {
  const struct {
    const char* proxy;
    const char* cause;
  } cases[] = {
      {"htps://alice:Pr0xyS3cret@127.0.0.1:9", "Unsupported proxy scheme for 'htps://127.0.0.1:9'"},
      {"http://alice:Pr0#xyS3cret@127.0.0.1:9", "Unsupported proxy syntax in 'http://127.0.0.1:9'"},
      {"http://alice:Pr0 xyS3cret@127.0.0.1:9", "Unsupported proxy syntax in 'http://127.0.0.1:9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    test::Headless app(layout, {.env = {{"http_proxy", c.proxy}}, .unset = {"no_proxy", "NO_PROXY"}});
    const std::string error = app.call("check_updates", {{"mode", "quick"}}, 60s).error;
    EXPECT_EQ(error, "err.connect|" + manifest_url);
    ASSERT_TRUE(app.wait_stderr("check_updates rejected: ")) << app.stderr_text();
    const std::string said = app.stderr_text();
    const auto at = said.find("check_updates rejected: ");
    const std::string line = said.substr(at, said.find('\n', at) - at);
    EXPECT_TRUE(line.starts_with("check_updates rejected: err.connect|" + manifest_url + ": ")) << line;
    EXPECT_TRUE(line.ends_with(c.cause)) << line;
    for (const char* secret : {"S3cret", "alice"}) EXPECT_EQ(said.find(secret), std::string::npos) << said;
    EXPECT_EQ(app.finish(), 0);
  }
}

// In a game folder that anyone can write, another user swaps the launcher's data folder for their
// link after the start checked it: the check reads and saves its file cache in the folder that
// was checked, and nothing of theirs is read or changed.
TEST(CheckUpdatesAfterASwap, TheFileCacheStaysInTheDataFolderThatWasChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root (setpriv)";
  if (!test::find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  test::Layout layout("game");  // <root>/game/velmor-headless, its data in <root>/game/launcher
  test::TempDir tmp;
  const test::FixturePorts ports = test::fixture_ports();
  const fs::path game = layout.path("game"), www = tmp.path() / "www", theirs = layout.path("theirs");
  const json tree = {{"version", "3.1"}, {"files", {{{"path", "element/elementclient.exe"}, {"size", 2000}}}}};
  test::generate_tree(tree, www, test::manifest_key(), game);
  test::Nginx nginx(www, ports.update, tmp.path() / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error_log();
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  for (fs::path p = game; p != layout.root().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);

  test::Headless app(layout);
  ASSERT_TRUE(app.call("bootstrap").ok);
  fs::permissions(game, fs::perms(0777));
  const std::string swap = "mkdir ../theirs/cache && printf planted > ../theirs/cache/filecache.json && "
                           "mv launcher checked && ln -s ../theirs launcher";
  ASSERT_EQ(test::as_other_user(game, swap, layout.path("setpriv.log")), 0) << test::read_file(layout.path("setpriv.log"));

  auto r = app.call("check_updates", {{"mode", "normal"}}, 60s);
  ASSERT_TRUE(r.ok) << r.error << "\n" << app.stderr_text();
  EXPECT_EQ(r.value["version"], "3.1");
  EXPECT_EQ(app.finish(), 0);
  std::vector<std::string> in_theirs;
  for (const auto& e : fs::recursive_directory_iterator(theirs)) in_theirs.push_back(e.path().lexically_relative(theirs));
  std::ranges::sort(in_theirs);
  EXPECT_EQ(in_theirs, (std::vector<std::string>{"cache", "cache/filecache.json"}));
  EXPECT_EQ(test::read_file(theirs / "cache" / "filecache.json"), "planted");
  const std::string cache = test::read_file(game / "checked" / "cache" / "filecache.json");
  EXPECT_NE(cache.find("elementclient.exe"), std::string::npos) << cache;
}

}  // namespace
}  // namespace velmor
