// The per-account launch loop against the fake account service, with a recording starter (and once
// with real processes).
#include "game/launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>


#include "accounts/fake_service.h"
#include "accounts/protect.h"
#include "support/fake_client.h"
#include "support/headless.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::FakeAccountService;

// Builds a scripted service reply: "json" is the body, and no status is given because the launch
// takes this reply as a success.
json token(const std::string& t) { return {{"json", {{"token", t}}}}; }
json error_reply(int status, const std::string& code) { return {{"status", status}, {"json", {{"error", code}}}}; }
// A challenge also comes without an error status, so the launch has to recognise it by its body.
// The ticket is what the tests look for again in the answer.
json challenge(const std::string& ticket) {
  return {{"json", {{"challenge", {{"ticket", ticket}, {"reason", "newIp"}}}}}};
}

// The tokens differ so that a recorded start line shows whose token the client was given.
const std::string kTokenA = "AAAAAAAAAAAAAAAAAAA1", kTokenB = "BBBBBBBBBBBBBBBBBBB2",
                  kTokenC = "CCCCCCCCCCCCCCCCCCC3";

// Runs launch_clients against a real HTTP exchange with the fake service, while the hooks replace
// the process starter, the pause and the clock. The hooks write what happens into the members
// below, and tests compare those with the answer. Members keep their contents between launches in
// one test, so a test that launches repeatedly clears what it wants to count afresh.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", layout.config_home().c_str(), 1);
    config.server.authUrl = service.http_url();
    // The fake service speaks plain HTTP, which the launch refuses with err.auth.insecure unless
    // this is set.
    config.server.allowHttpAuth = true;
    Profile p;
    p.id = "x86";
    p.exe = "element/VelmorLaunchTest.exe";
    p.args = "startbypatcher";
    config.game.profiles = {p};
    config.game.multiDelayMs = 0;
    exe = layout.path("game/element/VelmorLaunchTest.exe");
    test::write_file(exe, "client");
    for (const char* name : {"alice", "bob", "carol"}) {
      accounts::Account a;
      // Id, login and nick all differ, so an expected text shows which of them was used.
      a.id = std::string("id-") + name;
      a.login = name;
      // Turns the first letter into a capital: for "alice" 'a' - 'a' + 'A' is 'A', giving "Anick".
      a.nick = std::string(1, char(name[0] - 'a' + 'A')) + "nick";
      // The device token is the login's first letter 43 times, stored in its protected form. The
      // service must see the plain form, and one letter is enough to tell whose it is.
      a.device = accounts::protect_device_token(std::string(43, name[0]));
      accounts.push_back(a);
    }
    // Dave has no device token, so the launch treats him as signed out without asking the service.
    accounts::Account unsigned_in;
    unsigned_in.id = "id-dave";
    unsigned_in.login = "dave";
    accounts.push_back(unsigned_in);
  }

  LaunchHooks hooks() {
    LaunchHooks h;
    h.start = [this](const platform::HeldProgram& program,
                     const std::vector<std::string>& args) -> Result<platform::ProcessHandle> {
      std::lock_guard lock(mutex);
      EXPECT_EQ(program.path, exe);
      std::string line = "start";
      for (const auto& a : args) line += " " + a;
      events.push_back(line);
      // The counter goes up before the check, so attempts are numbered from 1 and a failed one
      // uses up its number: if attempt 1 fails, the next client gets pid 1002.
      if (failing_starts.count(++starts)) return fail("No such file or directory");
      // The handle carries a made-up pid and an empty descriptor; no process stands behind it.
      return platform::ProcessHandle(static_cast<std::uint32_t>(1000 + starts), posix::Fd());
    };
    h.startable = [this](const platform::HeldProgram&) -> Result<> {
      if (unstartable) return fail(*unstartable);
      return {};
    };
    // Notes the request, then makes the real one, so the fake service's replies pass through the
    // same code as in a normal launch. The inner block releases the mutex before the network call.
    h.request_token = [this](const accounts::AuthClient& c, const std::string& device) {
      {
        std::lock_guard lock(mutex);
        events.push_back("token " + device.substr(0, 1));
      }
      return accounts::request_game_token(c, device);
    };
    h.sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(mutex);
      events.push_back("sleep " + std::to_string(ms.count()));
    };
    // A fixed time lets the tests compare launch times exactly.
    h.now = [] { return std::uint64_t{1700000000}; };
    h.save_account_notes = [this](const AccountNotes& n) { saved.push_back(n); };
    h.park_challenge = [this](const std::string& ticket) { parked.push_back(ticket); };
    h.record_clients = [this](std::vector<std::pair<std::uint32_t, LaunchedClient>> entries) {
      std::lock_guard lock(mutex);
      for (auto& [pid, entry] : entries) {
        recorded[pid] = entry;
        // Keeps the number of events so far, which shows at what point of the loop a client was
        // recorded, not just that it was.
        recorded_after[pid] = events.size();
      }
    };
    return h;
  }

  // Setup and hooks are built anew from the current members, so a change to config or accounts
  // takes effect at the next call.
  Result<LaunchResult> launch(std::vector<std::string> ids, std::string profile = "x86") {
    LaunchSetup setup{config, layout.path("game"), accounts};
    return launch_clients(LaunchRequest{profile, ids}, setup, hooks());
  }

  // The outcome in the page's form (the answer itself is shaped by the application), so that a case
  // reads as what the page is told.
  std::string outcome(const Result<LaunchResult>& r) {
    // A rejection carries only its message; the other fields exist only in an answer.
    if (!r) return "rejected: " + r.error().message;
    using ordered = nlohmann::ordered_json;
    // ordered_json prints keys in the order they were added, which lets tests compare whole
    // strings. Starting from array() makes an empty list print as [] and not as null.
    ordered started = ordered::array();
    for (const StartedClient& c : r->started) {
      started.push_back({{"pid", c.pid}, {"account", c.login}, {"nick", c.nick}});
    }
    ordered challenge = nullptr;
    if (const auto& ch = r->challenge) {
      challenge = {{"ticket", ch->ticket}, {"reason", std::string(accounts::reason_name(ch->reason))},
                   {"login", ch->login}, {"account", ch->account}};
    }
    return ordered{{"started", started}, {"failed", r->failed}, {"challenge", challenge},
                   {"signedOut", r->signed_out}}
        .dump();
  }

  test::Layout layout;
  FakeAccountService service{0, -1};
  Config config;
  fs::path exe;
  std::vector<accounts::Account> accounts;
  std::mutex mutex;
  std::vector<std::string> events;
  // Numbers of the start attempts that fail, counted from 1 across all accounts of a launch and
  // not per account.
  std::set<int> failing_starts;
  std::optional<std::string> unstartable;  // the startable hook's error, when it fails
  // Also determines the pids, so a test that launches repeatedly must set it back to 0 to see 1001
  // again.
  int starts = 0;
  std::vector<AccountNotes> saved;
  std::vector<std::string> parked;
  std::map<std::uint32_t, LaunchedClient> recorded;
  std::map<std::uint32_t, std::size_t> recorded_after;  // how many events had happened by then
};

TEST_F(Launch, WithoutAccountsOneClientWithoutTheServiceOrAnyAccountChange) {
  config.game.extraArgs = " -x  -y ";
  auto r = launch({});
  // Without an account the login arguments are left out altogether, and the client is still
  // answered and recorded, with an empty account and login.
  EXPECT_EQ(outcome(r), R"({"started":[{"pid":1001,"account":"","nick":""}],"failed":[],"challenge":null,"signedOut":[]})");
  EXPECT_EQ(events, (std::vector<std::string>{"start startbypatcher -x -y"}));
  EXPECT_TRUE(service.requests().empty());
  // The notes are handed over once even when there is nothing in them.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].empty());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[1001].account, "");
  EXPECT_EQ(recorded[1001].login, "");
}

// A game folder, or the client's own folder, that others may write is noted and still launched.
TEST_F(Launch, AFolderOthersMayWriteIsNotedNotRefused) {
  struct Case {
    fs::path opened;
    std::optional<std::string> notice;
  } cases[] = {
      {{}, std::nullopt},
      {exe.parent_path(), "detail.gameDirShared|" + exe.parent_path().string()},
      {layout.path("game"), "detail.gameDirShared|" + layout.path("game").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened.string());
    // Permissions stay open from one case to the next. In the last case both folders are open to
    // others, and the notice names the game folder, not the one below it.
    if (!c.opened.empty()) fs::permissions(c.opened, fs::perms::all, fs::perm_options::replace);
    auto r = launch({});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->started.size(), 1u);
    EXPECT_EQ(r->notice, c.notice);
  }
}

TEST_F(Launch, TwoAccountsEachWithItsTokenAndThePauseBetween) {
  config.game.multiDelayMs = 4000;
  // Replies are used in order, so each account's start line must carry the token from its own
  // request.
  service.scenario({{"game-token", {token(kTokenA), token(kTokenB)}}});
  auto r = launch({"id-alice", "id-bob"});
  EXPECT_EQ(outcome(r),
            R"({"started":[{"pid":1001,"account":"alice","nick":"Anick"},{"pid":1002,"account":"bob","nick":"Bnick"}],)"
            R"("failed":[],"challenge":null,"signedOut":[]})");
  // The pause falls between two accounts only: none before the first and none after the last.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "token a", "start startbypatcher user:alice pwd:" + kTokenA + " role:Anick",
                        "sleep 4000",
                        "token b", "start startbypatcher user:bob pwd:" + kTokenB + " role:Bnick"}));
  // Each request carries its own account's device token.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(FakeAccountService::header(requests[0], "Authorization"), "Bearer " + std::string(43, 'a'));
  EXPECT_EQ(FakeAccountService::header(requests[1], "Authorization"), "Bearer " + std::string(43, 'b'));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].launch_times, (std::vector<std::pair<std::string, std::uint64_t>>{
                                       {"id-alice", 1700000000}, {"id-bob", 1700000000}}));
  EXPECT_TRUE(saved[0].refused_tokens.empty());
  // The table gets the account id the launch used.
  EXPECT_EQ(recorded[1001].account, "id-alice");
  EXPECT_EQ(recorded[1002].account, "id-bob");
  EXPECT_EQ(recorded[1002].nick, "Bnick");
  // Each client is in the table once it started, before the next account's turn: a client that asks
  // for its token at once is answered.
  EXPECT_EQ(recorded_after[1001], 2u);
  EXPECT_EQ(recorded_after[1002], 5u);
}

// An unknown id, a refused or absent device token and a failed start cost only that account, and
// the loop goes on. A server error or a challenge ends it, so carol is not asked. A single failure
// with nothing started becomes a rejection, while two revoked accounts are an answer that lists
// both in signedOut.
TEST_F(Launch, OutcomesOfTheLoop) {
  const std::string revoked_a = "err.auth.revoked|alice";
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    // The last reply serves further requests too: "two revoked" scripts a single 401, and both
    // accounts receive it.
    std::vector<json> replies;   // the service's game-token replies, in order
    std::set<int> failing_starts;
    std::string outcome;         // the answer, or "rejected: <text>"
    // Shows whether the loop stopped early or skipped the service: "server error first" names two
    // accounts but makes one request, and "no device token" makes none.
    std::size_t requests;
    // Narrower than signedOut: dave is reported as signed out in "mixed failures", but he had no
    // token that the service could refuse, so nothing is noted for him.
    std::vector<std::string> signed_out_refused;  // ids noted as refused
  } cases[] = {
      {"unknown id", {"ghost"}, {}, {}, "rejected: err.launchFailed|ghost", 0, {}},
      {"revoked token", {"id-alice"}, {error_reply(401, "revoked")}, {}, "rejected: " + revoked_a, 1,
       {"id-alice"}},
      {"no device token", {"id-dave"}, {}, {}, "rejected: err.auth.revoked|dave", 0, {}},
      {"two revoked", {"id-alice", "id-bob"}, {error_reply(401, "revoked")}, {},
       R"({"started":[],"failed":["err.auth.revoked|alice","err.auth.revoked|bob"],"challenge":null,)"
       R"("signedOut":["id-alice","id-bob"]})",
       2, {"id-alice", "id-bob"}},
      {"server error first", {"id-alice", "id-bob"}, {{{"status", 500}}}, {}, "rejected: err.auth.server", 1, {}},
      {"rate limited first", {"id-alice"}, {{{"status", 429}, {"json", {{"error", "rate_limited"}, {"retryAfter", 30}}}}},
       {}, "rejected: err.auth.rateLimited|30", 1, {}},
      {"server error after a start", {"id-alice", "id-bob", "id-carol"}, {token(kTokenA), {{"status", 500}}}, {},
       R"({"started":[{"pid":1001,"account":"alice","nick":"Anick"}],"failed":["err.auth.server"],)"
       R"("challenge":null,"signedOut":[]})",
       2, {}},
      {"challenge on the second", {"id-alice", "id-bob", "id-carol"}, {token(kTokenA), challenge("T-9")}, {},
       R"({"started":[{"pid":1001,"account":"alice","nick":"Anick"}],"failed":[],)"
       R"("challenge":{"ticket":"T-9","reason":"newIp","login":"bob","account":"id-bob"},"signedOut":[]})",
       2, {}},
      {"challenge alone", {"id-alice"}, {challenge("T-1")}, {},
       R"({"started":[],"failed":[],"challenge":{"ticket":"T-1","reason":"newIp","login":"alice","account":"id-alice"},)"
       R"("signedOut":[]})",
       1, {}},
      {"start failure then a start", {"id-alice", "id-bob"}, {token(kTokenA), token(kTokenB)}, {1},
       R"({"started":[{"pid":1002,"account":"bob","nick":"Bnick"}],"failed":["alice: No such file or directory"],)"
       R"("challenge":null,"signedOut":[]})",
       2, {}},
      {"start failure without an account", {}, {}, {1},
       "rejected: err.launchFailed|VelmorLaunchTest.exe: No such file or directory", 0, {}},
      {"mixed failures", {"ghost", "id-dave", "id-alice"}, {token(kTokenA)}, {1},
       R"({"started":[],"failed":["ghost","err.auth.revoked|dave","alice: No such file or directory"],)"
       R"("challenge":null,"signedOut":["id-dave"]})",
       1, {}},
      {"repeated id", {"id-alice", "id-alice"}, {token(kTokenA), token(kTokenB)}, {},
       R"({"started":[{"pid":1001,"account":"alice","nick":"Anick"},{"pid":1002,"account":"alice","nick":"Anick"}],)"
       R"("failed":[],"challenge":null,"signedOut":[]})",
       2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.scenario({{"game-token", c.replies}});
    events.clear();
    saved.clear();
    parked.clear();
    recorded.clear();
    starts = 0;
    failing_starts = c.failing_starts;
    // The service keeps the requests of earlier cases, so only the difference belongs to this one.
    auto before = service.requests().size();
    auto r = launch(c.ids);
    EXPECT_EQ(outcome(r), c.outcome);
    EXPECT_EQ(service.requests().size() - before, c.requests);
    ASSERT_EQ(saved.size(), 1u);  // on every way out of the loop
    std::vector<std::string> refused;
    for (const auto& [id, stored] : saved[0].refused_tokens) {
      refused.push_back(id);
      // The note holds the token as the account stores it, in protected form. apply_account_notes
      // compares it with the device field, and the plain token would not match there.
      EXPECT_EQ(stored, accounts::find_account(accounts, id)->device);
    }
    EXPECT_EQ(refused, c.signed_out_refused);
    // A challenge is parked only when the launch answers with it; clients are recorded on answers.
    const bool answered = r.has_value();
    EXPECT_EQ(parked.size(), answered && r->challenge ? 1u : 0u);
    EXPECT_EQ(recorded.size(), answered ? r->started.size() : 0u);
  }
}

TEST_F(Launch, EveryStepRunsOnTheCallingThreadAndAThrowingStepIsAFailure) {
  config.game.multiDelayMs = 1;
  service.scenario({{"game-token", {token(kTokenA), token(kTokenB)}}});
  LaunchHooks h = hooks();
  std::vector<std::thread::id> threads;
  // Wraps a step so that each call first notes its thread and then passes the arguments on. The
  // note is made before the step runs, so a call that throws is counted as well.
  auto on_this_thread = [&threads](auto step) {
    return [&threads, step](auto&&... args) {
      threads.push_back(std::this_thread::get_id());
      return step(args...);
    };
  };
  bool thrown = false;
  // The capture copies the recording starter before h.start is replaced below; otherwise the
  // wrapper would have nothing to pass later calls to.
  auto start = [&thrown, start = h.start](const platform::HeldProgram& program,
                                          const std::vector<std::string>& args) -> Result<platform::ProcessHandle> {
    // exchange returns the old value, so only the first call throws. It does so before the
    // recording starter is reached, which leaves the counter untouched and gives bob pid 1001, not
    // 1002.
    if (!std::exchange(thrown, true)) throw std::runtime_error("boom");
    return start(program, args);
  };
  h.start = on_this_thread(start);
  h.request_token = on_this_thread(h.request_token);
  h.sleep = on_this_thread(h.sleep);
  auto r = launch_clients({"x86", {"id-alice", "id-bob"}}, LaunchSetup{config, layout.path("game"), accounts}, h);
  // The exception's text becomes alice's failure, and the loop goes on to the pause and to bob.
  EXPECT_EQ(outcome(r), R"({"started":[{"pid":1001,"account":"bob","nick":"Bnick"}],"failed":["alice: err.task|boom"],)"
                        R"("challenge":null,"signedOut":[]})");
  EXPECT_EQ(threads, std::vector<std::thread::id>(5, std::this_thread::get_id()));  // token, start, pause, token, start
}

TEST_F(Launch, AClientThatCannotStartIsAskedNoToken) {
  unstartable = "no wine";
  service.scenario({{"game-token", {token(kTokenA)}}});
  // Both accounts are tried and named, joined by a comma in one message. The check has to come
  // before the token request, since asking first would fetch a token that no client could use.
  EXPECT_EQ(outcome(launch({"id-alice", "id-bob"})), "rejected: err.launchFailed|alice: no wine, bob: no wine");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(events.empty());  // nothing asked, nothing started
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].empty());
}

TEST_F(Launch, RejectionsBeforeTheLoopChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> ids;
    std::string rejection;
  } cases[] = {
      {"no enabled profile", [](Config& c) { c.game.profiles[0].enabled = false; }, {}, "err.noProfile"},
      {"no file name", [](Config& c) { c.game.profiles[0].exe = "element/.."; }, {}, "err.badExePath|element/.."},
      {"missing executable", [](Config& c) { c.game.profiles[0].exe = "element/none.exe"; }, {},
       "err.exeMissing|" + (layout.path("game") / "element/none.exe").string()},
      {"a limit of 0 counts as 1", [](Config& c) { c.game.maxClients = 0; }, {"id-alice", "id-bob"},
       "err.tooManyClients|1"},
      {"more than the limit", [](Config& c) { c.game.maxClients = 2; }, {"id-alice", "id-bob", "id-carol"},
       "err.tooManyClients|2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config kept = config;
    c.change(config);
    saved.clear();
    auto r = launch(c.ids);
    // The configuration is put back before the assertions, because a failing ASSERT leaves the
    // test at once.
    config = kept;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.rejection);
    // These refusals come before the loop, so the notes are not handed over at all, unlike
    // rejections from inside it, which save them once.
    EXPECT_TRUE(saved.empty());
  }
  // Events are not cleared between the cases, so this covers all of them together.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(service.requests().empty());
  // A limit of 0 still lets one account through.
  config.game.maxClients = 0;
  service.scenario({{"game-token", {token(kTokenA)}}});
  EXPECT_TRUE(launch({"id-alice"}));
}

TEST_F(Launch, AServiceClientThatCannotBeBuiltRejectsAfterTheNotes) {
  config.server.authUrl = "";
  // Dave comes first and fails without the service; alice is the first who needs a client for it.
  // The rejection then gives the service's error alone, without dave's.
  auto r = launch({"id-dave", "id-alice"});
  EXPECT_EQ(outcome(r), "rejected: err.auth.server");
  EXPECT_EQ(saved.size(), 1u);
  config.server.authUrl = "http://127.0.0.1:1/api";
  config.server.allowHttpAuth = false;
  EXPECT_EQ(outcome(launch({"id-alice"})), "rejected: err.auth.insecure");
  // A client already started (for an empty id) is answered and recorded all the same.
  recorded.clear();
  // The empty id starts a client without login values and needs no service. Alice's failure to get
  // a service client ends the loop, so the error appears once and bob is not tried.
  EXPECT_EQ(outcome(launch({"", "id-alice", "id-bob"})),
            R"({"started":[{"pid":1001,"account":"","nick":""}],"failed":["err.auth.insecure"],)"
            R"("challenge":null,"signedOut":[]})");
  EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(Launch, StartsRealClientsWithTheirCommandLineInTheExecutablesFolder) {
  test::FakeClients clients(layout.path("records"));
  // The environment has to be set before the launch, because the started client inherits it.
  clients.export_env();
  // Puts a program that can run in place of the text file SetUp wrote at this path.
  test::FakeClients::install(exe);
  config.game.extraArgs = "--windowed";
  service.scenario({{"game-token", {token(kTokenA)}}});
  LaunchSetup setup{config, layout.path("game"), accounts};
  // Only record_clients is set here; the other hooks keep their defaults, so the starter launches
  // a real process.
  LaunchHooks real;
  std::vector<std::pair<std::uint32_t, LaunchedClient>> entries;
  real.record_clients = [&](auto e) { entries = std::move(e); };
  auto r = launch_clients({"x86", {"id-alice"}}, setup, real);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->started.size(), 1u);
  const auto pid = static_cast<pid_t>(r->started[0].pid);
  auto record = clients.record(pid);
  ASSERT_TRUE(record);
  // The first argument is the executable's full path; the profile's, login and extra arguments
  // follow in that order, as the process itself received them.
  EXPECT_EQ((*record)["argv"], json::array({exe.string(), "startbypatcher", "user:alice", "pwd:" + kTokenA,
                                            "role:Anick", "--windowed"}));
  EXPECT_EQ((*record)["cwd"], exe.parent_path().string());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, r->started[0].pid);
  // The recorded handle must refer to the live process, so it is checked before the client is told
  // to exit.
  EXPECT_TRUE(entries[0].second.process.running());
  ASSERT_TRUE(clients.send(pid, "exit 0"));
  const platform::ProcessHandle handle = entries[0].second.process;
  // Waiting on the same handle shows that it notices the end, and keeps the client from outliving
  // the test. The 30 seconds are only an upper limit.
  EXPECT_TRUE(platform::wait_until_ended(std::span(&handle, 1), std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velmor::game
