// Launching, listing and stopping game clients, the close-after-launch watcher and the token socket,
// through velmor-headless against the fake account service on the test build's account port. The
// game client is the compiled fake (tests/fixtures/fake_game_client.cc), installed in each test's
// game folder under a name of that test's own, so that clients of tests running beside it are never
// seen as game clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/fake_service.h"
#include "platform/process_control.h"
#include "app/shell.h"
#include "support/fake_client.h"
#include "support/processes.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAccountService;
using testing::refused;

// The two device tokens and the two game tokens all differ, so a command line, a socket answer or
// a search through files tells which sign-in or launch a token came from.
const std::string kDeviceA = "DeviceTokenA-0123456789abcdefghijklmnopqrst";  // 43 bytes
const std::string kDeviceB = "DeviceTokenB-0123456789abcdefghijklmnopqrst";
const std::string kGameA = "GameTokenAAAA0123456", kGameB = "GameTokenBBBB0123456";

// One scripted answer for the account service: token_reply("T") is {"json": {"token": "T"}}.
// Several of them in a list are handed out in order, one to a request.
json token_reply(const std::string& token) { return {{"json", {{"token", token}}}}; }

using Env = std::map<std::string, std::string>;

// Reads the environment a process was started with from /proc, where the entries are NAME=value
// strings separated by NUL bytes. "A=1\0B=x=y\0" gives A → "1" and B → "x=y". An empty text gives
// an empty map.
Env environment_of(pid_t pid) {
  Env env;
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    // The last entry may lack its closing NUL; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    const std::string kv = text.substr(at, end - at);
    // Only the first '=' splits, so a value may hold more of them. An entry without one is
    // skipped, and a repeated name keeps its last value.
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

// Names what a descriptor of another process points at, so that a client's output can be compared
// with the launcher's error stream. The error_code overload keeps a closed descriptor, or a
// process already gone, from throwing: both answer "<closed>".
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "<closed>" : target.string();
}

// Holds one service, one folder layout and one launcher for each test. SetUp only prepares files;
// a test first adjusts game_config or ui_config and calls write_config(), then start(), then
// scripts the service before the command that will ask it. Members are destroyed in reverse order,
// so the launcher goes before the client records, the layout and the service it uses.
class GameClients : public ::testing::Test {
 protected:
  // Leaves the launcher unstarted, because several tests still change the configuration file or
  // the folders before it reads them.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    exe_name = std::string("VE2E") + info->name() + ".exe";
    exe = game() / "element" / exe_name;
    test::FakeClients::install(exe);
    clients.export_env();  // for clients the test starts itself
    // The profile's exe is relative to "dir". The zero delay keeps launches of several accounts
    // from pausing; the test of the pause sets its own value.
    game_config = {{"dir", game().string()},
                   {"profiles", json::array({{{"id", "x86"}, {"exe", "element/" + exe_name},
                                              {"args", "startbypatcher"}, {"enabled", true}}})},
                   {"multiDelayMs", 0}};
    // With "none" a launch asks nothing of the window; tests of minimize and close override it
    // before start().
    ui_config = {{"afterLaunch", "none"}};
    write_config();
  }

  fs::path game() const { return layout.path("game"); }
  // Takes effect only for a launcher started afterwards; a running one is changed through
  // apply_config().
  void write_config() {
    test::write_file(layout.exe_dir() / "data/config.json",
                     json({{"game", game_config}, {"ui", ui_config}}).dump());
  }
  // Installs the configuration in the running program.
  void apply_config() { ok("save_config", {{"config", {{"game", game_config}, {"ui", ui_config}}}}); }

  // The fakes' variables go into the launcher's environment because the clients it starts receive
  // that same environment. They replace entries of the same name in `options`; others, such as
  // PATH, stay.
  void start(test::StartOptions options = {}) {
    for (const auto& [k, v] : clients.env()) options.env[k] = v;
    // The new launcher is built before the assignment destroys an old one, so a test that starts a
    // second must reset `app` first or two would run on one layout.
    app = std::make_unique<test::Headless>(layout, std::move(options));
  }

  // For replies that may be either a success or a refusal: only a missing answer within 60 seconds
  // fails here, and the caller looks at `ok`, `error` or the raw line.
  test::Reply call(const std::string& cmd, const json& args = json::object()) {
    auto r = app->call(cmd, args, 60s);
    EXPECT_TRUE(r.answered) << cmd << ": " << r.error;
    return r;
  }
  // For commands that are expected to succeed; answers the value alone.
  json ok(const std::string& cmd, const json& args = json::object()) { return app->ok(cmd, args, 60s); }
  // For commands that are expected to be refused; answers the error text alone.
  std::string rejection(const std::string& cmd, const json& args = json::object()) {
    return app->rejection(cmd, args, 60s);
  }

  // Signs `login` in (with `device` as its device token); answers the account's id.
  std::string sign_in(const std::string& login, const std::string& device, const std::string& nick) {
    // Scripted before account_save, since saving an account with a password is what makes the
    // launcher ask for a sign-in.
    service->scenario({{"signin", {{"json", {{"deviceToken", device}}}}}});
    auto saved = ok("account_save", {{"account", {{"login", login}, {"password", "pw"}, {"nick", nick}}}});
    // The launcher chooses the id, so it is found by login in the returned list, which may hold
    // accounts saved earlier.
    for (const auto& a : saved["accounts"])
      if (a["login"] == login) return a["id"].get<std::string>();
    // Fails the test without ending it; the empty id returned then names no account.
    ADD_FAILURE() << "no account " << login;
    return {};
  }

  // `accounts` is a list of account ids, not logins. An empty list starts one client without an
  // account, which needs no game token and so no scripted reply.
  json launch(const json& accounts, const std::string& profile = "x86") {
    return ok("launch_game", {{"request", {{"profile", profile}, {"accounts", accounts}}}});
  }
  std::string launch_rejection(const json& accounts, const std::string& profile = "x86") {
    return rejection("launch_game", {{"request", {{"profile", profile}, {"accounts", accounts}}}});
  }

  // Reads the stored file rather than asking the launcher, to check what would outlast it.
  json accounts_on_disk() const {
    return json::parse(test::read_file(layout.exe_dir() / "data/accounts.json"));
  }
  // Counts since the service was created, so requests made by an earlier launcher in the same test
  // are included.
  std::size_t requests(const std::string& path) const {
    std::size_t n = 0;
    for (auto& r : service->requests())
      if (r["path"] == "/api/launcher/" + path) ++n;
    return n;
  }
  // No file under the layout but the fake clients' own records, and nothing the program wrote,
  // holds `secret`.
  void expect_nowhere(const std::string& secret) {
    for (auto& e : fs::recursive_directory_iterator(layout.root())) {
      // The fakes record their own command lines, which rightly carry the game token; only files
      // directly in that folder are left out.
      if (!e.is_regular_file() || e.path().parent_path() == clients.dir()) continue;
      EXPECT_EQ(test::read_file(e.path()).find(secret), std::string::npos) << e.path();
    }
    EXPECT_EQ(app->stderr_text().find(secret), std::string::npos);
    for (const auto& line : app->raw_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  // Declared first so that it outlives the launcher, which may still be talking to it while
  // shutting down.
  std::unique_ptr<FakeAccountService> service = std::make_unique<FakeAccountService>(test::fixture_ports().auth, -1);
  test::Layout layout;
  // Must follow `layout`, whose path() its initialiser calls.
  test::FakeClients clients{layout.path("records")};
  // Empty until start(); the helpers that send commands dereference it without a check.
  std::unique_ptr<test::Headless> app;
  std::string exe_name;
  fs::path exe;
  // Kept as JSON so that a test can change one key and write or apply the whole again.
  json game_config, ui_config;
};

TEST_F(GameClients, OneAccountStartsOneClientWithItsCommandLineFolderAndEnvironment) {
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali Baba");
  service->scenario({{"game-token", token_reply(kGameA)}});
  // Uses call() rather than launch() because the raw answer line is checked below, where key order
  // matters; comparing parsed JSON would not show it.
  auto launched = call("launch_game", {{"request", {{"profile", "x86"}, {"accounts", {alice}}}}});
  ASSERT_TRUE(launched.ok) << launched.error;
  ASSERT_EQ(launched.value["started"].size(), 1u);
  const auto pid = launched.value["started"][0]["pid"].get<pid_t>();
  // The answer as written: compact, keys in their declared order.
  EXPECT_NE(launched.line.find(R"("ok":{"started":[{"pid":)" + std::to_string(pid) +
                               R"(,"account":"alice","nick":"Ali Baba"}],"failed":[],"challenge":null,"signedOut":[],"notice":null})"),
            std::string::npos)
      << launched.line;

  auto record = clients.record(pid);
  ASSERT_TRUE(record);
  // The profile's arguments come first, then login, game token and nick. "role:Ali Baba" is a
  // single argument, so the space in the nick does not split it.
  EXPECT_EQ((*record)["argv"], json::array({exe.string(), "startbypatcher", "user:alice", "pwd:" + kGameA,
                                            "role:Ali Baba"}));
  // The client runs in the folder of its executable, here game/element, not in the game folder
  // itself.
  EXPECT_EQ((*record)["cwd"], exe.parent_path().string());
  EXPECT_EQ((*record)["env"].get<Env>(), environment_of(app->pid()));
  // Nothing of the shell's command stream reaches it, and nothing it writes reaches the answers:
  // its input is /dev/null, its output the launcher's error stream.
  EXPECT_EQ((*record)["stdio"], json::array({"/dev/null", fd_target(app->pid(), 2), fd_target(app->pid(), 2)}));
  EXPECT_EQ((*record)["inherited_fds"], json::array());

  // The launch time is stored; the client is listed with its account.
  const json book = accounts_on_disk();
  EXPECT_GT(book["accounts"][0]["lastUsed"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(ok("clients_list"), json::array({{{"pid", pid}, {"account", alice}, {"login", "alice"},
                                              {"nick", "Ali Baba"}}}));
  // The game token was on the client's command line and the device token belongs to a stored
  // account, yet neither may appear as plain text in the launcher's files, accounts.json included,
  // or in its output.
  expect_nowhere(kGameA);
  expect_nowhere(kDeviceA);
}

TEST_F(GameClients, TwoAccountsInOrderWithThePauseBetween) {
  game_config["multiDelayMs"] = 1500;
  game_config["extraArgs"] = "--windowed";
  write_config();
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  // The empty nick makes the second command line lack a "role:" argument altogether, rather than
  // carry an empty one.
  const std::string bob = sign_in("bob", kDeviceB, "");
  // The replies are used in request order, so finding token A with alice and token B with bob
  // proves that the accounts were taken in the order given.
  service->scenario({{"game-token", {token_reply(kGameA), token_reply(kGameB)}}});
  const auto began = std::chrono::steady_clock::now();
  const json result = launch({alice, bob});
  // A lower bound only: the pause was waited; how much longer the launch took does not matter.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  ASSERT_EQ(result["started"].size(), 2u);
  const auto pa = result["started"][0]["pid"].get<pid_t>(), pb = result["started"][1]["pid"].get<pid_t>();
  EXPECT_EQ(result, json::parse(R"({"started":[{"pid":)" + std::to_string(pa) +
                                R"(,"account":"alice","nick":"Ali"},{"pid":)" + std::to_string(pb) +
                                R"(,"account":"bob","nick":""}],"failed":[],"challenge":null,"signedOut":[],"notice":null})"));
  auto a = clients.record(pa), b = clients.record(pb);
  ASSERT_TRUE(a && b);
  // The extra arguments come after those of the account.
  EXPECT_EQ((*a)["argv"], json::array({exe.string(), "startbypatcher", "user:alice", "pwd:" + kGameA, "role:Ali",
                                       "--windowed"}));
  EXPECT_EQ((*b)["argv"], json::array({exe.string(), "startbypatcher", "user:bob", "pwd:" + kGameB, "--windowed"}));
  auto list = ok("clients_list");
  EXPECT_EQ(list.size(), 2u);
}

// Another user's link in place of "element": Play is refused naming it, before any token is asked
// for, and their program never runs.
TEST_F(GameClients, AnotherUsersLinkOnTheWayRefusesPlayNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  // The real folder is moved and linked back, so the path still leads to a startable program and
  // only the link's owner can be the reason for the refusal.
  fs::rename(game() / "element", layout.path("theirs"));
  fs::create_directory_symlink(layout.path("theirs"), game() / "element");
  // lchown changes the link itself; chown would follow it and give away the folder behind it.
  ASSERT_EQ(::lchown((game() / "element").c_str(), 65534, 65534), 0);
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  EXPECT_EQ(launch_rejection({alice}), "err.exeForeign|" + (game() / "element").string() + "|65534");
  EXPECT_EQ(requests("game-token"), 0u);
  EXPECT_EQ(ok("clients_list"), json::array());
  EXPECT_NE(app->stderr_text().find("a link of user 65534"), std::string::npos) << app->stderr_text();
}

TEST_F(GameClients, RejectionsAndFailureForms) {
  test::write_file(game() / "element/NoExec.exe", "not a program");
  // Without any execute bit the system refuses to run the file even for root, so the case holds
  // whoever runs the tests.
  fs::permissions(game() / "element/NoExec.exe", fs::perms::owner_read | fs::perms::owner_write);
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  const std::string bob = sign_in("bob", kDeviceB, "Bob");
  const std::string dave = sign_in("dave", kDeviceB, "");
  ok("account_sign_out", {{"id", dave}});  // no device token any more
  // A copy, because the loop below overwrites the profiles in game_config and with_exe must start
  // from the original ones.
  const json profiles = game_config["profiles"];
  auto with_exe = [&](const std::string& exe_path, bool enabled = true) {
    json p = profiles;
    p[0]["exe"] = exe_path;
    p[0]["enabled"] = enabled;
    return p;
  };
  // One launch with its configuration and scripted replies. A launch that starts nothing is
  // rejected with a text; one that starts a client answers, with the other accounts' errors in
  // "failed". In "mixed" alice starts, so ghost, dave and bob give three entries. "limit 0" shows
  // that a configured 0 counts as 1, which two accounts exceed.
  struct Case {
    const char* name;
    json profiles;
    int max_clients;
    json accounts;
    json replies;
    std::string outcome;  // the rejection, or "answer: " + the failed list
  } cases[] = {
      {"no enabled profile", with_exe("element/" + exe_name, false), 6, json::array(), json::array(), "err.noProfile"},
      {"no file name", with_exe("element/.."), 6, json::array(), json::array(), "err.badExePath|element/.."},
      {"missing", with_exe("element/Nothere.exe"), 6, json::array(), json::array(),
       "err.exeMissing|" + (game() / "element/Nothere.exe").string()},
      {"limit 0", profiles, 0, {alice, bob}, json::array(), "err.tooManyClients|1"},
      {"unknown id", profiles, 6, {"ghost"}, json::array(), "err.launchFailed|ghost"},
      {"signed out", profiles, 6, {dave}, json::array(), "err.auth.revoked|dave"},
      {"service down", profiles, 6, {alice, bob}, {{{"status", 503}}}, "err.auth.server"},
      {"rate limited", profiles, 6, {alice},
       {{{"status", 429}, {"json", {{"error", "rate_limited"}, {"retryAfter", 7}}}}}, "err.auth.rateLimited|7"},
      {"not startable", with_exe("element/NoExec.exe"), 6, {alice}, {token_reply(kGameA)},
       "err.launchFailed|alice: Permission denied"},
      {"not startable without an account", with_exe("element/NoExec.exe"), 6, json::array(), json::array(),
       "err.launchFailed|NoExec.exe: Permission denied"},
      {"mixed", profiles, 6, {"ghost", dave, alice, bob}, {token_reply(kGameA), {{"status", 500}}},
       R"(answer: ["ghost","err.auth.revoked|dave","err.auth.server"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    game_config["profiles"] = c.profiles;
    game_config["maxClients"] = c.max_clients;
    apply_config();
    // Set after the configuration and anew for each case, so the replies meant for this launch are
    // the ones it meets.
    service->scenario({{"game-token", c.replies}});
    auto r = call("launch_game", {{"request", {{"profile", "x86"}, {"accounts", c.accounts}}}});
    // Folds both forms into one string; dump() writes the list without spaces, as the expected
    // text has it.
    EXPECT_EQ(r.ok ? "answer: " + r.value["failed"].dump() : r.error, c.outcome);
  }
  // A malformed request is the shell's argument error naming the command and the argument.
  EXPECT_EQ(rejection("launch_game", {{"request", json::array()}}),
            app::invalid_argument_text("launch_game", "request", "expected a profile id, found an empty array"));
  EXPECT_EQ(rejection("launch_game", {{"request", {{"accounts", json::array()}}}}),
            app::invalid_argument_text("launch_game", "request", "missing \"profile\""));
  // Only the start of the message is checked; what follows the command and argument names is left
  // open here.
  EXPECT_NE(rejection("launch_game", {{"request", {{"profile", "x86"}, {"accounts", "a"}}}})
                .find(app::invalid_argument_text("launch_game", "request", "")),
            std::string::npos);
  EXPECT_EQ(rejection("launch_game"), app::invalid_argument_text("launch_game", "request", "missing required key"));
  EXPECT_EQ(rejection("stop_clients", {{"pids", {-1}}}),
            app::invalid_argument_text("stop_clients", "pids", "element 0: process id -1 is negative"));
}

TEST_F(GameClients, AChallengeMidLaunchIsParkedForVerifyAndMinimiseStillActs) {
  ui_config["afterLaunch"] = "minimize";
  write_config();
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  const std::string bob = sign_in("bob", kDeviceB, "Bob");
  // The first reply lets alice start and the second stops bob with a challenge. The third account
  // in the request shows that the launch ends there, as only two token requests arrive.
  service->scenario({{"game-token", {token_reply(kGameA), {{"json", {{"challenge", {{"ticket", "T-7"}, {"reason", "newIp"}}}}}}}}});
  const json result = launch({alice, bob, alice});
  ASSERT_EQ(result["started"].size(), 1u);
  // The service sends only the ticket and reason; the launcher adds the login and account id.
  EXPECT_EQ(result["challenge"], json({{"ticket", "T-7"}, {"reason", "newIp"}, {"login", "bob"}, {"account", bob}}));
  EXPECT_EQ(requests("game-token"), 2u);  // the third was not tried
  // One client did start before the challenge, which is enough for the window action.
  EXPECT_EQ(app->shell_actions().back(), json({{"shell", "minimize"}}));
  // The ticket waits for its code.
  service->scenario({{"verify", {{"json", {{"deviceToken", kDeviceB}}}}}});
  auto verified = call("account_verify", {{"ticket", "T-7"}, {"code", "123456"}});
  EXPECT_TRUE(verified.ok) << verified.error;
  EXPECT_EQ(requests("verify"), 1u);
}

TEST_F(GameClients, ARevokedTokenSignsTheAccountOut) {
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  service->scenario({{"game-token", refused(401, "revoked")}});
  EXPECT_EQ(launch_rejection({alice}), "err.auth.revoked|alice");
  // The running launcher and the stored file are checked separately: the sign-out must reach both.
  EXPECT_EQ(ok("accounts_list")[0]["signedIn"], false);
  EXPECT_FALSE(accounts_on_disk()["accounts"][0].contains("device"));
  EXPECT_TRUE(ok("clients_list").empty());
}

TEST_F(GameClients, AWindowsProgramStartsThroughWineOnPath) {
  const std::string win_name = "VE2EWinGame.exe";
  // The explicit length is needed because the text holds NUL bytes; without it the string would
  // end after three bytes instead of eight.
  test::write_file(game() / "element" / win_name, std::string("MZ\x90\0\3\0\0\0", 8));
  game_config["profiles"][0]["exe"] = "element/" + win_name;
  write_config();
  const fs::path bin = layout.path("bin");
  test::FakeClients::install_wine(bin);
  test::StartOptions options;
  // Put in front, so this wine is found before one installed on the machine, while the rest of
  // PATH stays usable.
  options.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  start(options);
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  service->scenario({{"game-token", token_reply(kGameA)}});
  const json result = launch({alice});
  ASSERT_EQ(result["started"].size(), 1u);
  const auto pid = result["started"][0]["pid"].get<pid_t>();
  auto wine = clients.wine_args(pid);
  ASSERT_TRUE(wine);
  const fs::path program = game() / "element" / win_name;
  // wine comes first and the program's full path is its first argument; the rest is the same as
  // for a native client.
  EXPECT_EQ(*wine, (std::vector<std::string>{(bin / "wine").string(), program.string(), "startbypatcher",
                                             "user:alice", "pwd:" + kGameA, "role:Ali"}));
  auto record = clients.record(pid);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["cwd"], program.parent_path().string());
  // Seen as a game client by the last part of its Windows path, and joined with its launch.
  EXPECT_EQ(ok("clients_list"), json::array({{{"pid", pid}, {"account", alice}, {"login", "alice"}, {"nick", "Ali"}}}));
  ASSERT_TRUE(clients.send(pid, "exit 0"));

  // Without wine the failure says so.
  app.reset();
  // PATH is now only an empty folder. The account needs no new sign-in, as the second launcher
  // reads it from the same layout under the same id.
  options.env["PATH"] = layout.path("empty-bin").string();
  fs::create_directories(layout.path("empty-bin"));
  start(options);
  service->scenario({{"game-token", token_reply(kGameA)}});
  const std::size_t asked = service->requests().size();
  // The whole request count is compared, so the refusal must come before anything at all is asked
  // of the service.
  EXPECT_EQ(launch_rejection({alice}), std::string("err.launchFailed|alice: ") + platform::kNoWineText);
  EXPECT_EQ(service->requests().size(), asked);  // no game token for a client that cannot start
}

TEST_F(GameClients, TheClientListJoinsLaunchedClientsAndDropsEndedOnes) {
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  service->scenario({{"game-token", token_reply(kGameA)}});
  const auto launched = launch({alice})["started"][0]["pid"].get<pid_t>();
  // A client the launcher did not start is listed without an account.
  auto outside = platform::start_process(exe, {}, exe.parent_path());
  ASSERT_TRUE(outside);
  const auto other = static_cast<pid_t>(outside->pid());
  ASSERT_TRUE(clients.record(other));
  auto list = ok("clients_list");
  ASSERT_EQ(list.size(), 2u);
  // The order of the list is not relied on; each entry is matched by its process id.
  for (const auto& c : list) {
    if (c["pid"] == launched) {
      EXPECT_EQ(c, json({{"pid", launched}, {"account", alice}, {"login", "alice"}, {"nick", "Ali"}}));
    } else {
      EXPECT_EQ(c, json({{"pid", other}, {"account", ""}, {"login", ""}, {"nick", ""}}));
    }
  }
  // A client that ended is gone from the list (and from the table) at the next call.
  ASSERT_TRUE(clients.send(launched, "exit 0"));
  // Sending the command does not wait for the exit, so the list is asked for only once the process
  // is gone.
  ASSERT_TRUE(test::eventually([&] { return test::process_gone(launched); }));
  EXPECT_EQ(ok("clients_list"), json::array({{{"pid", other}, {"account", ""}, {"login", ""}, {"nick", ""}}}));
  (void)outside->kill();
}

TEST_F(GameClients, StopClientsEndsChosenClientsAndCountsThoseGone) {
  json profiles = game_config["profiles"];
  // The same executable under a second profile, whose argument makes the fake ignore SIGTERM; a
  // polite request alone cannot end it.
  profiles.push_back({{"id", "stubborn"}, {"exe", "element/" + exe_name}, {"args", "--ignore-sigterm"},
                      {"enabled", true}});
  game_config["profiles"] = profiles;
  write_config();
  start();
  // Nothing runs: nothing to stop.
  EXPECT_EQ(ok("stop_clients", {{"pids", json::array()}}), 0);
  const auto polite = launch(json::array())["started"][0]["pid"].get<pid_t>();
  const auto stubborn = launch(json::array(), "stubborn")["started"][0]["pid"].get<pid_t>();
  ASSERT_TRUE(clients.record(polite));
  ASSERT_TRUE(clients.record(stubborn));
  // The launcher itself is no game client: untouched, not counted.
  EXPECT_EQ(ok("stop_clients", {{"pids", {app->pid()}}}), 0);
  EXPECT_TRUE(app->running());
  // One that ignores the request is killed; both count.
  EXPECT_EQ(ok("stop_clients", {{"pids", {stubborn, polite, 1}}}), 2);
  EXPECT_TRUE(test::process_gone(polite));
  EXPECT_TRUE(test::process_gone(stubborn));
  // An empty list stops every running client, also one the launcher did not start.
  const auto again = launch(json::array())["started"][0]["pid"].get<pid_t>();
  auto outside = platform::start_process(exe, {}, exe.parent_path());
  ASSERT_TRUE(outside);
  ASSERT_TRUE(clients.record(again));
  ASSERT_TRUE(clients.record(static_cast<pid_t>(outside->pid())));
  EXPECT_EQ(ok("stop_clients", {{"pids", json::array()}}), 2);
  EXPECT_FALSE(outside->running());
  EXPECT_TRUE(ok("clients_list").empty());
}

TEST_F(GameClients, TheWatcherEndsTheProgramAfterTheLastClientWhileTheWindowIsHidden) {
  ui_config["afterLaunch"] = "close";
  write_config();
  start();
  // Started without an account, so the service needs no script.
  const auto pid = launch(json::array())["started"][0]["pid"].get<pid_t>();
  EXPECT_EQ(app->shell_actions().back(), json({{"shell", "hide"}}));
  ASSERT_TRUE(clients.record(pid));
  ASSERT_TRUE(clients.send(pid, "exit 0"));
  // Nothing asks the launcher to quit: the exit must come from the watcher noticing that the last
  // client has ended.
  EXPECT_EQ(app->wait_exit(60s), 0);
  EXPECT_EQ(app->shell_actions().back(), json({{"shell", "exit"}, {"code", 0}}));
}

TEST_F(GameClients, TheWatcherLeavesTheProgramAloneOnceTheWindowIsShown) {
  ui_config["afterLaunch"] = "close";
  write_config();
  start();
  const auto pid = launch(json::array())["started"][0]["pid"].get<pid_t>();
  ASSERT_TRUE(clients.record(pid));
  // Shown again while the client still runs: the first check that sees it ends the watcher.
  auto looks = [&] { return call("__window", {{"op", "looks"}}).value.get<std::uint64_t>(); };
  const std::uint64_t before = looks();
  call("__window", {{"op", "show"}});
  EXPECT_EQ(call("__window", {{"op", "state"}}).value["visible"], true);
  ASSERT_TRUE(test::eventually([&] { return looks() > before; }, 60s));
  // A check has seen the window shown, so the watcher has ended: the last client's end leaves the
  // program running.
  ASSERT_TRUE(clients.send(pid, "exit 0"));
  ASSERT_TRUE(test::eventually([&] { return test::process_gone(pid); }));
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(call("clients_list").ok);
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(GameClients, CloseWithoutAStartedClientLeavesTheWindow) {
  ui_config["afterLaunch"] = "close";
  write_config();
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  service->scenario({{"game-token", {{"json", {{"challenge", {{"ticket", "T-1"}, {"reason", "newDevice"}}}}}}}});
  EXPECT_EQ(launch({alice})["challenge"]["ticket"], "T-1");
  // All actions are looked at, not just the last; having none at all passes too.
  for (const auto& a : app->shell_actions()) EXPECT_NE(a["shell"], "hide");
}

TEST_F(GameClients, ALaunchedClientGetsItsTokenOverTheSocket) {
  start();
  const std::string alice = sign_in("alice", kDeviceA, "Ali");
  // The launch itself takes the first reply, so the client's first question over the socket gets
  // token B and its next one for alice is refused.
  service->scenario({{"game-token", {token_reply(kGameA), token_reply(kGameB), refused(401, "revoked")}}});
  const auto pid = launch({alice})["started"][0]["pid"].get<pid_t>();
  ASSERT_TRUE(clients.record(pid));
  // "Alice" finds the account launched as "alice": the letter case of the login does not matter.
  EXPECT_EQ(clients.ask_token(pid, "Alice"), "OK " + kGameB + "\n");
  // No client was launched for bob, and the question uses up none of the scripted replies.
  EXPECT_EQ(clients.ask_token(pid, "bob"), "ERR unknown\n");
  EXPECT_EQ(clients.ask_token(pid, "alice"), "ERR revoked\n");
  EXPECT_EQ(ok("accounts_list")[0]["signedIn"], false);
  // The refusal before it signed the account out, so this answer comes from the launcher's own
  // state.
  EXPECT_EQ(clients.ask_token(pid, "alice"), "ERR revoked\n");
  EXPECT_EQ(requests("game-token"), 3u);  // the last one asked nothing of the service
  // Token B went out only through the socket, so unlike token A it was not on a command line
  // either.
  expect_nowhere(kGameB);
  expect_nowhere(kDeviceA);
}

}  // namespace
}  // namespace velmor
