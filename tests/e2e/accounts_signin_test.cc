// Sign-in, code confirmation, sign-out, delete and characters through velmor-headless, against the
// fake account service on the test build's account port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/fake_service.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAccountService;
using testing::refused;

const std::string kToken = "DeviceToken-0123456789abcdefghijklmnopqrstu";  // 43 bytes
const std::string kOtherToken = "OtherDevice-0123456789abcdefghijklmnopqrstu";
const std::string kPassword = "correct horse battery staple";

json signed_in(const std::string& token = kToken) { return {{"json", {{"deviceToken", token}}}}; }

// The copies of `secret` in the launcher's memory: every region it can read, read through
// /proc/<pid>/mem (the process is not dumpable, so this needs root's right to trace it). Regions
// larger than 1 GiB are the sanitizers' shadow, which holds no data.
int copies_in_memory(pid_t pid, const std::string& secret) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  std::ifstream mem(proc + "/mem", std::ios::binary);
  if (!maps || !mem) return -1;
  int found = 0;
  std::vector<char> region;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.empty() || perms[0] != 'r' || line.ends_with("[vvar]") || line.ends_with("[vsyscall]")) continue;
    const auto dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > (std::uint64_t{1} << 30)) continue;
    region.resize(end - begin);
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(begin));
    mem.read(region.data(), static_cast<std::streamsize>(region.size()));
    const std::string_view text(region.data(), static_cast<std::size_t>(mem.gcount()));
    for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) ++found;
  }
  return found;
}

class Accounts : public ::testing::Test {
 protected:
  std::unique_ptr<FakeAccountService> service = std::make_unique<FakeAccountService>(test::fixture_ports().auth, -1);
  test::Layout layout;
  std::unique_ptr<test::Headless> app;

  void SetUp() override { start(); }

  void start(test::StartOptions options = {}) {
    app.reset();
    if (!options.env.contains("COMPUTERNAME")) options.env["COMPUTERNAME"] = "TESTBOX";
    app = std::make_unique<test::Headless>(layout, std::move(options));
  }

  test::Reply call(const std::string& cmd, const json& args = json::object()) {
    auto r = app->call(cmd, args);
    EXPECT_TRUE(r.answered) << cmd << ": " << r.error;
    return r;
  }

  json ok(const std::string& cmd, const json& args = json::object()) { return app->ok(cmd, args); }
  std::string rejection(const std::string& cmd, const json& args = json::object()) {
    return app->rejection(cmd, args);
  }

  json save(json account) { return ok("account_save", {{"account", std::move(account)}}); }

  // Signs "bob" in with kToken; answers the new account's id.
  std::string sign_in_bob(const std::string& token = kToken) {
    service->scenario({{"signin", signed_in(token)}});
    auto result = save({{"login", "bob"}, {"password", kPassword}});
    EXPECT_TRUE(result["challenge"].is_null());
    return result["accounts"].back()["id"].get<std::string>();
  }

  fs::path accounts_file() const {
    for (auto& e : fs::recursive_directory_iterator(layout.root()))
      if (e.path().filename() == "accounts.json") return e.path();
    return {};
  }
  json accounts_on_disk() const { return json::parse(test::read_file(accounts_file())); }

  // Paths of the files under the layout that hold `secret`.
  std::vector<std::string> files_holding(const std::string& secret) const {
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(layout.root())) {
      if (e.is_regular_file() && test::read_file(e.path()).find(secret) != std::string::npos)
        found.push_back(e.path().string());
    }
    return found;
  }

  std::vector<json> requests(const std::string& path) const {
    std::vector<json> out;
    for (auto& r : service->requests())
      if (r["path"] == "/api/launcher/" + path) out.push_back(r);
    return out;
  }
};

TEST_F(Accounts, SignInStoresOnlyTheProtectedToken) {
  service->scenario({{"signin", signed_in()}});
  auto result = save({{"login", "  Bob.Smith "}, {"password", kPassword}, {"nick", " Hero "},
                      {"note", "main"}, {"profile", "p64"}, {"class", "mage"}});
  ASSERT_EQ(result["accounts"].size(), 1u);
  const json& view = result["accounts"][0];
  EXPECT_EQ(view["login"], "bob.smith");
  EXPECT_EQ(view["nick"], "Hero");
  EXPECT_EQ(view["signedIn"], true);
  EXPECT_TRUE(result["challenge"].is_null());
  EXPECT_FALSE(view.contains("device"));

  auto sent = requests("signin");
  ASSERT_EQ(sent.size(), 1u);
  const json book = accounts_on_disk();
  EXPECT_EQ(sent[0]["body"], json({{"deviceName", "TESTBOX \xc2\xb7 Linux"},
                                   {"installId", book["installId"]},
                                   {"login", "bob.smith"},
                                   {"password", kPassword}}).dump());
  EXPECT_FALSE(FakeAccountService::header(sent[0], "authorization"));

  const std::string device = book["accounts"][0]["device"].get<std::string>();
  EXPECT_TRUE(device.starts_with("dpapi:")) << device;
  EXPECT_EQ(files_holding(kToken), std::vector<std::string>{});
  EXPECT_EQ(files_holding(kPassword), std::vector<std::string>{});
  EXPECT_EQ(app->finish(), 0);
  EXPECT_EQ(app->stderr_text().find(kToken), std::string::npos);
  EXPECT_EQ(app->stderr_text().find(kPassword), std::string::npos);
  for (const auto& line : app->lines()) {
    EXPECT_EQ(line.dump().find(kToken), std::string::npos);
    EXPECT_EQ(line.dump().find(kPassword), std::string::npos);
  }
}

TEST_F(Accounts, ChallengeThenVerify) {
  service->scenario({{"signin", {{"json", {{"challenge", {{"ticket", "T-1"}, {"reason", "newIp"}}}}}}},
                     {"verify", json::array({refused(400, "bad_code"), signed_in()})}});
  auto saved = call("account_save", {{"account", {{"id", ""}, {"login", "Alice"}, {"password", kPassword},
                                                  {"nick", "Ally"}, {"note", "n"}, {"profile", "p"},
                                                  {"class", "archer"}}}});
  EXPECT_NE(saved.line.find(R"("ok":{"accounts":[],"challenge":{"ticket":"T-1","reason":"newIp","login":"alice"}})"),
            std::string::npos) << saved.line;
  EXPECT_EQ(accounts_on_disk()["accounts"], json::array());

  EXPECT_EQ(rejection("account_verify", {{"ticket", "T-1"}, {"code", "12-34 56"}}), "err.auth.badCode");
  auto accounts = ok("account_verify", {{"ticket", "T-1"}, {"code", " 98\xd9\xa3 7-6 5x "}});
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["login"], "alice");
  EXPECT_EQ(accounts[0]["nick"], "Ally");
  EXPECT_EQ(accounts[0]["note"], "n");
  EXPECT_EQ(accounts[0]["profile"], "p");
  EXPECT_EQ(accounts[0]["class"], "archer");
  EXPECT_EQ(accounts[0]["signedIn"], true);
  EXPECT_EQ(files_holding(kToken), std::vector<std::string>{});

  auto sent = requests("verify");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], R"({"code":"123456","ticket":"T-1"})");
  EXPECT_EQ(sent[1]["body"], R"({"code":"98765x","ticket":"T-1"})");
  // Used up: the ticket is gone, and an unknown ticket sends nothing.
  EXPECT_EQ(rejection("account_verify", {{"ticket", "T-1"}, {"code", "1"}}), "err.auth.codeExpired");
  EXPECT_EQ(requests("verify").size(), 2u);
}

TEST_F(Accounts, VerifyLifeCycle) {
  // A code that is too long is cut; any error but a bad code ends the ticket.
  service->scenario({{"signin", {{"json", {{"challenge", {{"ticket", "T-2"}, {"reason", "newDevice"}}}}}}},
                     {"verify", json::array({refused(429, "rate_limited"), {{"json", json::object()}}})}});
  EXPECT_EQ(save({{"login", "carol"}, {"password", " "}})["challenge"]["reason"], "newDevice");
  EXPECT_EQ(rejection("account_verify", {{"ticket", "T-2"}, {"code", std::string(30, '7')}}),
            "err.auth.rateLimited|60");
  EXPECT_EQ(requests("verify").at(0)["body"], R"({"code":")" + std::string(24, '7') + R"(","ticket":"T-2"})");
  EXPECT_EQ(rejection("account_verify", {{"ticket", "T-2"}, {"code", "1"}}), "err.auth.codeExpired");

  // A password of one blank signs in, sent as it is.
  EXPECT_NE(requests("signin").at(0)["body"].get<std::string>().find(R"("password":" ")"), std::string::npos);

  // A confirmation without a device token answers the unchanged list and ends the ticket.
  save({{"login", "carol"}, {"password", "pw"}});
  EXPECT_EQ(ok("account_verify", {{"ticket", "T-2"}, {"code", "1"}}), json::array());
  EXPECT_EQ(rejection("account_verify", {{"ticket", "T-2"}, {"code", "1"}}), "err.auth.codeExpired");
}

TEST_F(Accounts, SignInFailuresChangeNothing) {
  struct Case {
    const char* name;
    json reply;
    const char* rejection;
  } cases[] = {
      {"revoked", refused(401, "revoked"), "err.auth.revoked"},
      {"bad code", refused(400, "bad_code"), "err.auth.badCode"},
      {"code expired", refused(410, "code_expired"), "err.auth.codeExpired"},
      {"rate limited", {{"status", 429}, {"json", {{"error", "rate_limited"}, {"retryAfter", 30}}}},
       "err.auth.rateLimited|30"},
      {"rate limited, no seconds", refused(429, "rate_limited"), "err.auth.rateLimited|60"},
      {"bad credentials", refused(403, "bad_credentials"), "err.auth.badCredentials"},
      {"unknown word", refused(403, "banned"), "err.auth.server"},
      {"500 with a page", {{"status", 500}, {"raw", "<html><h1>500</h1></html>"}}, "err.auth.server"},
      {"200 empty", {{"raw", ""}}, "err.auth.server"},
      {"200 without a token", {{"json", {{"error", "revoked"}}}}, "err.auth.server"},
      {"short token", signed_in(kToken.substr(1)), "err.auth.server"},
      // 43 bytes, but never sendable as a header value: the service's fault, nothing stored.
      {"token ending in CR", signed_in(kToken.substr(1) + "\r"), "err.auth.server"},
      {"token holding LF", signed_in(kToken.substr(0, 20) + "\n" + kToken.substr(21)), "err.auth.server"},
      {"token starting with a blank", signed_in(" " + kToken.substr(1)), "err.auth.server"},
      {"duplicate member", {{"raw", R"({"deviceToken":")" + kToken + R"(","deviceToken":")" + kToken + "\"}"}},
       "err.auth.server"},
      {"oversized", {{"fill", {{"text", " "}, {"count", 3 << 20}}}}, "err.auth.server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->scenario({{"signin", c.reply}});
    EXPECT_EQ(rejection("account_save", {{"account", {{"login", "dave"}, {"password", kPassword}}}}), c.rejection);
  }
  EXPECT_EQ(ok("accounts_list"), json::array());

  // Every rejection is on the error stream, with the transfer's cause where there is one, and
  // never with the password or a token the service sent.
  auto rejections = [](std::string_view said) {
    std::size_t lines = 0;
    for (auto at = said.find("account_save rejected: "); at != std::string_view::npos;
         at = said.find("account_save rejected: ", at + 1))
      ++lines;
    return lines;
  };
  EXPECT_TRUE(app->wait_stderr([&](std::string_view said) { return rejections(said) >= std::size(cases); }));
  const std::string said = app->stderr_text();
  EXPECT_EQ(rejections(said), std::size(cases)) << said;
  EXPECT_NE(said.find("account_save rejected: err.auth.server: body larger than"), std::string::npos) << said;
  EXPECT_EQ(said.find(kPassword), std::string::npos) << said;
  EXPECT_EQ(said.find(kToken.substr(1, 20)), std::string::npos) << said;
}

TEST_F(Accounts, RedirectIsNotFollowed) {
  const std::string elsewhere = "http://localhost:" + std::to_string(test::fixture_ports().auth) + "/elsewhere";
  service->scenario({{"signin", {{"status", 302}, {"raw", ""}, {"headers", {{"Location", elsewhere}}}}},
                     {"roles", {{"status", 302}, {"raw", ""}, {"headers", {{"Location", elsewhere}}}}},
                     {"elsewhere", signed_in()}});
  EXPECT_EQ(rejection("account_save", {{"account", {{"login", "eve"}, {"password", "pw"}}}}), "err.auth.server");
  const std::string id = sign_in_bob();
  service->scenario({{"roles", {{"status", 302}, {"raw", ""}, {"headers", {{"Location", elsewhere}}}}},
                     {"elsewhere", {{"json", {{"roles", json::array()}}}}}});
  EXPECT_EQ(rejection("account_roles", {{"id", id}}), "err.auth.server");
  for (const auto& r : service->requests()) {
    EXPECT_NE(r["path"], "/elsewhere");
  }
}

TEST_F(Accounts, TimeOutEndsTheRequest) {
  service->scenario({{"signin", {{"delay", 30}, {"json", signed_in()["json"]}}}});
  auto r = app->call("account_save", {{"account", {{"login", "slow"}, {"password", "pw"}}}}, std::chrono::seconds(60));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.error, "err.auth.server");
}

TEST_F(Accounts, EditWithoutPassword) {
  const std::string id = sign_in_bob();
  service->scenario(json::object());
  auto edited = save({{"id", id}, {"login", "robert"}, {"password", nullptr}, {"nick", " Rob "},
                      {"class", "cleric"}, {"note", "alt"}, {"profile", "p2"}});
  ASSERT_EQ(edited["accounts"].size(), 1u);
  EXPECT_EQ(edited["accounts"][0]["login"], "bob");  // signed in: the login stays
  EXPECT_EQ(edited["accounts"][0]["nick"], "Rob");
  EXPECT_EQ(edited["accounts"][0]["class"], "cleric");
  EXPECT_EQ(edited["accounts"][0]["signedIn"], true);
  EXPECT_EQ(save({{"id", "no-such-id"}, {"login", "x"}, {"password", ""}})["accounts"], edited["accounts"]);
  EXPECT_EQ(rejection("account_save", {{"account", {{"login", " \t"}, {"password", "pw"}}}}), "err.needLogin");
  EXPECT_TRUE(requests("signin").size() == 1u);

  ok("account_sign_out", {{"id", id}});
  auto renamed = save({{"id", id}, {"login", " Robert "}});
  EXPECT_EQ(renamed["accounts"][0]["login"], "robert");
}

TEST_F(Accounts, AccountFormIsReadStrictly) {
  // The positional form: id, login, nick, password, note, profile, class.
  service->scenario({{"signin", signed_in()}});
  auto saved = save(json::array({"", " Bob ", "Hero", kPassword, "note", "p", "mage"}));
  EXPECT_EQ(saved["accounts"][0]["login"], "bob");
  EXPECT_EQ(saved["accounts"][0]["class"], "mage");
  EXPECT_EQ(requests("signin").size(), 1u);

  const json refused_forms[] = {
      json::object(),
      {{"login", nullptr}},
      {{"login", "x"}, {"nick", nullptr}},
      {{"login", "x"}, {"password", 5}},
      json::array({""}),
      json::array({"", "x", "", nullptr, "", "", "", "extra"}),
      "x",
  };
  for (const json& form : refused_forms) {
    SCOPED_TRACE(form.dump());
    EXPECT_TRUE(rejection("account_save", {{"account", form}}).starts_with("invalid args `account` for command `account_save`"));
  }
  EXPECT_TRUE(rejection("account_save", json::object()).starts_with("invalid args `account`"));
  EXPECT_EQ(requests("signin").size(), 1u);
}

TEST_F(Accounts, RevokedAnswerSparesATokenStoredMeanwhile) {
  const std::string id = sign_in_bob();
  // The characters request is slow and ends revoked; a new sign-in finishes while it waits.
  service->scenario({{"roles", {{"delay", 2}, {"status", 401}, {"json", {{"error", "revoked"}}}}},
                     {"signin", signed_in(kOtherToken)}});
  const auto roles = app->send("account_roles", {{"id", id}});
  while (requests("roles").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  save({{"login", "bob"}, {"password", kPassword}});
  auto answer = app->wait_answer(roles);
  EXPECT_EQ(answer.error, "err.auth.revoked|bob");
  EXPECT_EQ(ok("accounts_list")[0]["signedIn"], true);
}

TEST_F(Accounts, SignOutTellsTheServiceAndSurvivesItsAbsence) {
  const std::string id = sign_in_bob();
  service->scenario({{"signout", {{"json", json::object()}}}});
  auto views = ok("account_sign_out", {{"id", id}});
  EXPECT_EQ(views[0]["signedIn"], false);
  auto sent = requests("signout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FakeAccountService::header(sent[0], "authorization"), "Bearer " + kToken);
  EXPECT_EQ(sent[0]["body"], "{}");
  EXPECT_FALSE(accounts_on_disk()["accounts"][0].contains("device"));

  // Signed out already, or an unknown id: nothing is sent.
  ok("account_sign_out", {{"id", id}});
  ok("account_sign_out", {{"id", "nobody"}});
  EXPECT_EQ(requests("signout").size(), 1u);

  // The service gone: the account is signed out all the same.
  const std::string again = sign_in_bob();
  EXPECT_EQ(again, id);
  service.reset();
  views = ok("account_sign_out", {{"id", id}});
  EXPECT_EQ(views[0]["signedIn"], false);
  EXPECT_FALSE(accounts_on_disk()["accounts"][0].contains("device"));
}

TEST_F(Accounts, DeleteRemovesEveryAccountOfARepeatedId) {
  const std::string id = sign_in_bob();
  service->scenario({{"signin", signed_in(kOtherToken)}});
  save({{"login", "zed"}, {"password", "pw"}});
  ASSERT_EQ(app->finish(), 0);

  // The same account twice (a hand-edited file), selected twice, around another account.
  json book = accounts_on_disk();
  json bob = book["accounts"][0];
  bob["device"] = book["accounts"][1]["device"];  // the copy holds zed's token
  book["accounts"].push_back(bob);
  book["selected"] = {id, book["accounts"][1]["id"], id};
  test::write_file(accounts_file(), book.dump(2));

  start();
  service->scenario({{"signout", {{"json", json::object()}}}});
  auto views = ok("account_delete", {{"id", id}});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["login"], "zed");
  const json after = accounts_on_disk();
  EXPECT_EQ(after["selected"], json::array({book["accounts"][1]["id"]}));
  // Only the first account's token is given up.
  auto sent = requests("signout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FakeAccountService::header(sent[0], "authorization"), "Bearer " + kToken);
}

TEST_F(Accounts, DeleteWhileTheServiceIsDown) {
  const std::string id = sign_in_bob();
  service.reset();
  EXPECT_EQ(ok("account_delete", {{"id", id}}), json::array());
  EXPECT_EQ(accounts_on_disk()["accounts"], json::array());
}

TEST_F(Accounts, Roles) {
  const std::string id = sign_in_bob();
  json roles = json::array();
  const char* classes[] = {"warrior", "mage", "shaman", "druid", "werebeast", "assassin", "archer", "cleric", "", ""};
  const std::uint64_t cls[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 18446744073709551615u};
  for (int i = 0; i < 10; ++i) roles.push_back({{"id", 100 + i}, {"name", " Name " + std::to_string(i)}, {"cls", cls[i]}, {"level", i}});
  roles.push_back(json::array({18446744073709551615u, " Name 0", 1, 9223372036854775808u}));
  service->scenario({{"roles", {{"json", {{"roles", roles}}}}}});
  auto answer = call("account_roles", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.error;
  const json& views = answer.value;
  ASSERT_EQ(views.size(), 11u);
  EXPECT_NE(answer.line.find(R"({"id":18446744073709551615,"name":" Name 0","class":"mage","level":9223372036854775808})"),
            std::string::npos) << answer.line;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(views[i], json({{"id", 100 + i}, {"name", " Name " + std::to_string(i)}, {"class", classes[i]}, {"level", i}}));
  }
  // Numbers beyond the signed range come back as they were sent.
  EXPECT_EQ(views[10], json({{"id", 18446744073709551615u}, {"name", " Name 0"}, {"class", "mage"},
                             {"level", 9223372036854775808u}}));
  EXPECT_TRUE(views[10]["level"].is_number_unsigned());
  EXPECT_EQ(FakeAccountService::header(requests("roles").at(0), "authorization"), "Bearer " + kToken);

  service->scenario({{"roles", {{"json", {{"roles", json::array()}}}}}});
  EXPECT_EQ(ok("account_roles", {{"id", id}}), json::array());
  service->scenario({{"roles", {{"json", json::object()}}}});
  EXPECT_EQ(rejection("account_roles", {{"id", id}}), "err.auth.server");
  service->scenario({{"roles", refused(429, "rate_limited")}});
  EXPECT_EQ(rejection("account_roles", {{"id", id}}), "err.auth.rateLimited|60");
  EXPECT_EQ(ok("accounts_list")[0]["signedIn"], true);

  // A revoked token is dropped; later calls ask nothing.
  service->scenario({{"roles", refused(401, "revoked")}});
  EXPECT_EQ(rejection("account_roles", {{"id", id}}), "err.auth.revoked|bob");
  EXPECT_EQ(ok("accounts_list")[0]["signedIn"], false);
  EXPECT_FALSE(accounts_on_disk()["accounts"][0].contains("device"));
  const auto asked = requests("roles").size();
  EXPECT_EQ(rejection("account_roles", {{"id", id}}), "err.auth.revoked|bob");
  EXPECT_EQ(rejection("account_roles", {{"id", "nobody"}}), "err.auth.revoked|");
  EXPECT_EQ(requests("roles").size(), asked);
}

// What a crash after a sign-in leaves behind: no core file (it would hold the device token and
// whatever else was in memory), even where the player allows them. A shell that crashes the same
// way beside it shows that this machine writes cores at all.
TEST_F(Accounts, ACrashAfterASignInLeavesNoCore) {
  if (test::read_file("/proc/sys/kernel/core_pattern").starts_with("|")) GTEST_SKIP() << "cores go to a handler here";
  struct Unlimited {  // the core size limit, raised for this test, as a player may have it
    rlimit before{};
    rlimit all{RLIM_INFINITY, RLIM_INFINITY};
    bool raised = ::getrlimit(RLIMIT_CORE, &before) == 0 && ::setrlimit(RLIMIT_CORE, &all) == 0;
    ~Unlimited() { ::setrlimit(RLIMIT_CORE, &before); }
  } unlimited;
  if (!unlimited.raised) GTEST_SKIP() << "the core size limit cannot be raised here";
  auto cores = [&](const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("core");
    return n;
  };
  const fs::path beside = layout.path("beside");
  fs::create_directories(beside);
  const int shell = std::system(("cd '" + beside.string() + "' && sh -c 'kill -ABRT $$'").c_str());
  (void)shell;
  const bool machine_writes_cores = cores(beside) > 0;

  // The sanitizers' runtime would turn cores off by itself; here the launcher has to.
  const char* asan = std::getenv("ASAN_OPTIONS");
  start({.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":disable_coredump=0"}}});
  sign_in_bob();
  ASSERT_EQ(::kill(app->pid(), SIGABRT), 0);
  EXPECT_EQ(app->finish(), -1);
  if (!machine_writes_cores) GTEST_SKIP() << "this machine writes no core dumps";
  EXPECT_EQ(cores(layout.root()), 0);
}

// Once a sign-in has answered, its password is nowhere in the launcher's memory: not in the
// command's text or arguments, not in the request sent, not in freed buffers. A long password lives
// in buffers of its own, a short one (up to 15 bytes) inside the strings that hold it.
TEST_F(Accounts, NoCopyOfThePasswordStaysInMemoryAfterASignIn) {
  // Passwords no other part of this test's traffic holds.
  const std::string tag = std::to_string(::getpid() % 10000);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bob", "unique-pass-" + tag + "-zq8Xw3-long-enough"}, {"dave", "zQ8" + tag + "xW3!"}};
  for (const auto& [login, password] : cases) {
    service->scenario({{"signin", signed_in()}});
    auto result = save({{"login", login}, {"password", password}});
    ASSERT_TRUE(result["challenge"].is_null()) << login;
  }
  ASSERT_EQ(requests("signin").size(), cases.size());
  // The shell reads its lines one after the other: once a later one is answered, it is done with
  // the sign-ins' lines too.
  call("__window", {{"op", "state"}});
  for (const auto& [login, password] : cases) {
    const int copies = copies_in_memory(app->pid(), password);
    if (copies < 0) GTEST_SKIP() << "the launcher's memory cannot be read here (it needs root)";
    EXPECT_EQ(copies, 0) << login << ": " << password.size() << " bytes";
  }
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace velmor
