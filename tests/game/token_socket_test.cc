// The token socket: request lines, time-outs, many peers at once, other users, and the answers that
// come from the launched-client table and the account service.
#include "game/token/socket_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/fake_service.h"
#include "core/async.h"
#include "game/launched_client.h"
#include "platform/local_socket.h"
#include "platform/process_control.h"
#include "support/fake_client.h"
#include "support/headless.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmor::testing::FakeAccountService;

const std::string kToken = "abcDEF0123456789wxyz";

// A connected peer of the test process itself.
class Peer {
 public:
  explicit Peer(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A safety net only: every wait of these tests ends by an outcome well before this.
    timeval limit{60, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)!::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void close_write() { ::shutdown(fd_.get(), SHUT_WR); }
  // Everything until the server closes: the reply, or "" when it closed without one.
  std::string reply() {
    std::string out;
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A server that closes with bytes of ours unread resets the connection: no reply either.
        if (n < 0 && errno != ECONNRESET) out += "<read failed: " + std::string(std::strerror(errno)) + ">";
        return out;
      }
    }
  }

 private:
  posix::Fd fd_;
  bool connected_ = false;
};

class TokenSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", layout.runtime_dir().c_str(), 1);
    auto path = platform::token_socket_path();
    ASSERT_TRUE(path);
    socket = *path;
  }

  // Every peer of this user is admitted unless `admit` says otherwise.
  void start(TokenAnswerer answer, TokenServerSettings settings = {},
             TokenPeerCheck admit = [](std::uint32_t) { return true; }) {
    auto place = platform::token_socket_place();
    ASSERT_TRUE(place) << place.error().message;
    settings.socket = *place;
    auto started = start_token_server(runtime, std::move(settings), std::move(admit), std::move(answer));
    ASSERT_TRUE(started) << started.error().message;
  }

  // An answerer that gives every request the same token and notes who asked for what.
  TokenAnswerer recording_answerer() {
    return [this](std::uint32_t pid, std::string login,
                  std::shared_ptr<const std::atomic<bool>>) -> asio::awaitable<TokenAnswer> {
      {
        std::lock_guard lock(mutex);
        asked.emplace_back(pid, login);
      }
      co_return TokenAnswer(kToken);
    };
  }

  std::string exchange(std::string_view bytes) {
    Peer peer(socket);
    EXPECT_TRUE(peer.connected());
    peer.send(bytes);
    return peer.reply();
  }

  test::Layout layout;
  fs::path socket;
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> asked;
  Runtime runtime{4, 8};
};

TEST_F(TokenSocket, RequestLinesAndTheirReplies) {
  start(recording_answerer());
  const std::string ok = "OK " + kToken + "\n";
  const std::string text127 = "TOKEN " + std::string(121, 'x');
  struct Case {
    std::string request;
    std::string reply;
    std::string login;  // as the answer step got it; "" when it was not asked
  } cases[] = {
      {"TOKEN bob\n", ok, "bob"},
      {" \t TOKEN  Bob.Main \r\n", ok, "Bob.Main"},
      {"TOKEN bob\r\n", ok, "bob"},
      {"TOKEN bob\nTOKEN eve\n and more", ok, "bob"},
      {"TOKEN b\xff" "b\n", ok, "b\xef\xbf\xbd" "b"},
      {text127 + "\n", ok, std::string(121, 'x')},
      {"TOKEN\n", "ERR bad_request\n", ""},
      {"TOKEN \n", "ERR bad_request\n", ""},
      {"token bob\n", "ERR bad_request\n", ""},
      {"HELLO\n", "ERR bad_request\n", ""},
      {"\n", "ERR bad_request\n", ""},
      // More than 128 bytes before the line feed, or a peer that stops before it: no reply.
      {text127 + "x\n", "", ""},
      {std::string(300, 'T') + "\n", "", ""},
      {"TOKEN bob", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    asked.clear();
    Peer peer(socket);
    ASSERT_TRUE(peer.connected());
    ::testing::internal::CaptureStderr();
    peer.send(c.request);
    if (c.request.find('\n') == std::string::npos) peer.close_write();
    EXPECT_EQ(peer.reply(), c.reply);
    // A line it could not read is refused with one line that says so.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("token request of process " + std::to_string(::getpid()) + " refused (bad_request): ") !=
                  std::string::npos,
              c.reply == "ERR bad_request\n")
        << said;
    std::lock_guard lock(mutex);
    if (c.login.empty()) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].first, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(asked[0].second, c.login);
    }
  }
}


TEST_F(TokenSocket, ASilentPeerIsClosedAfterTheReadTimeOutWhileOthersAreServed) {
  TokenServerSettings settings;
  settings.read_timeout = 300ms;
  start(recording_answerer(), settings);
  Peer silent(socket);
  ASSERT_TRUE(silent.connected());
  Peer slow(socket);
  ASSERT_TRUE(slow.connected());
  slow.send("TOK");  // then nothing more
  for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange("TOKEN bob\n"), "OK " + kToken + "\n");
  EXPECT_EQ(silent.reply(), "");
  EXPECT_EQ(slow.reply(), "");
  EXPECT_EQ(exchange("TOKEN bob\n"), "OK " + kToken + "\n");
}

TEST_F(TokenSocket, AnExchangeThatRunsOutOfTimeGetsNoReplyAndItsAnswerIsToldSo) {
  std::atomic<bool> saw_expiry{false};
  TokenServerSettings settings;
  settings.exchange_timeout = 300ms;
  start(
      [&](std::uint32_t, std::string,
          std::shared_ptr<const std::atomic<bool>> expired) -> asio::awaitable<TokenAnswer> {
        // A slow account service: it answers only once the exchange has run out of time.
        while (!expired->load()) co_await pause(10ms);
        saw_expiry = true;
        co_return TokenAnswer(kToken);
      },
      settings);
  EXPECT_EQ(exchange("TOKEN bob\n"), "");
  EXPECT_TRUE(test::eventually([&] { return saw_expiry.load(); }));
}

TEST_F(TokenSocket, OneProcessHoldsAtMostItsShareOfPlacesAndAnotherIsServedMeanwhile) {
  start(recording_answerer());
  // This process takes its three places and holds them silent; a fourth connection of its own is
  // closed at once, unread, while the three are still held.
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Peer>(socket));
    ASSERT_TRUE(held.back()->connected());
  }
  Peer over(socket);
  ASSERT_TRUE(over.connected());
  over.send("TOKEN bob\n");
  EXPECT_EQ(over.reply(), "");
  // Another process is served while they are held.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    Peer peer(socket);
    peer.send("TOKEN carol\n");
    const std::string reply = peer.reply();
    (void)!::write(result[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string reply(64, '\0');
  const ssize_t n = ::read(result[0], reply.data(), reply.size());
  ::close(result[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(reply, "OK " + kToken + "\n");
  // The held places still serve, and once they are given back the process has its share again.
  for (auto& p : held) p->send("TOKEN bob\n");
  for (auto& p : held) EXPECT_EQ(p->reply(), "OK " + kToken + "\n");
  EXPECT_EQ(exchange("TOKEN bob\n"), "OK " + kToken + "\n");
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const auto& a) { return a.second == "carol"; }), 1);
}

TEST_F(TokenSocket, FortyPeersAtOnceAreAllAnsweredAtMostFifteenAtATime) {
  std::atomic<int> inflight{0}, most{0};
  TokenServerSettings settings;
  settings.max_exchanges_per_peer = 40;  // the peers are all this process
  start([&](std::uint32_t, std::string,
            std::shared_ptr<const std::atomic<bool>>) -> asio::awaitable<TokenAnswer> {
    const int now = ++inflight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await pause(20ms);  // long enough for the exchanges to overlap
    --inflight;
    co_return TokenAnswer(kToken);
  }, settings);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(std::make_unique<Peer>(socket));
    ASSERT_TRUE(peers.back()->connected()) << i;
  }
  for (auto& p : peers) p->send("TOKEN bob\n");
  for (auto& p : peers) EXPECT_EQ(p->reply(), "OK " + kToken + "\n");
  EXPECT_LE(most.load(), 15);
  EXPECT_GE(most.load(), 1);
  // The server goes on.
  EXPECT_EQ(exchange("TOKEN bob\n"), "OK " + kToken + "\n");
}

TEST_F(TokenSocket, APeerOfAnotherUserGetsNothingAndIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start(recording_answerer());
  // Let another user reach the socket at all, to see the server itself turn it away.
  fs::permissions(layout.root(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(layout.runtime_dir(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(socket, fs::perms::all, fs::perm_options::add);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    Peer peer(socket);
    if (!peer.connected()) ::_exit(4);
    peer.send("TOKEN bob\n");
    const std::string reply = peer.reply();
    (void)!::write(result[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(result[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char buf[64];
  EXPECT_EQ(::read(result[0], buf, sizeof buf), 0);  // no reply
  ::close(result[0]);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(exchange("TOKEN bob\n"), "OK " + kToken + "\n");
}

// The answers themselves: the launched-client table decides who is known, the account service
// decides the rest.
class TokenAnswers : public TokenSocket {
 protected:
  void SetUp() override {
    TokenSocket::SetUp();
    clients.export_env();
    server.authUrl = service.http_url();
    server.allowHttpAuth = true;
    TokenLookups lookups;
    lookups.launched_account = [this](std::uint32_t pid, std::string_view login) {
      std::lock_guard lock(mutex);
      return launched_account(table, pid, login);
    };
    lookups.launched_process = [this](std::uint32_t pid) {
      std::lock_guard lock(mutex);
      return launched_process(table, pid);
    };
    lookups.device_token = [this](std::string_view id) -> std::optional<AccountToken> {
      std::lock_guard lock(mutex);
      if (!signed_in || id != "id-a") return std::nullopt;
      return AccountToken{std::string(43, 'A'), "dpapi:stored-a"};
    };
    lookups.server = [this] {
      std::lock_guard lock(mutex);
      return server;
    };
    lookups.drop_refused_token = [this](const std::string& id, const std::string& stored) {
      std::lock_guard lock(mutex);
      dropped.emplace_back(id, stored);
    };
    TokenPeerCheck admit = token_peer_check(lookups);
    start(token_answerer(runtime, std::move(lookups)), {}, std::move(admit));

    const fs::path exe = layout.path("game/VelmorTokenClient.exe");
    test::FakeClients::install(exe);
    auto started = platform::start_process(exe, {}, exe.parent_path());
    ASSERT_TRUE(started);
    client = *started;
    pid = static_cast<pid_t>(client.pid());
    ASSERT_TRUE(clients.record(pid));
    table[client.pid()] = LaunchedClient{"id-a", "alice", "Ali", client};
  }
  void TearDown() override { (void)client.kill(); }

  FakeAccountService service{0, -1};
  test::FakeClients clients{layout.path("records")};
  ServerConfig server;
  LaunchedClients table;
  bool signed_in = true;
  std::vector<std::pair<std::string, std::string>> dropped;
  platform::ProcessHandle client;
  pid_t pid = 0;
};

TEST_F(TokenAnswers, ALaunchedClientGetsATokenForItsOwnLoginOnly) {
  service.scenario({{"game-token", {{"json", {{"token", kToken}}}}}});
  EXPECT_EQ(clients.ask_token(pid, "ALICE"), "OK " + kToken + "\n");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(FakeAccountService::header(requests[0], "Authorization"), "Bearer " + std::string(43, 'A'));
  EXPECT_EQ(clients.ask_token(pid, "bob"), "ERR unknown\n");
  // A process the launcher did not start, asking for a launched login.
  EXPECT_EQ(exchange("TOKEN alice\n"), "ERR unknown\n");
  // An entry whose process has ended says nothing about a process that has its id now.
  auto gone = platform::start_process(layout.path("game/VelmorTokenClient.exe"), {}, layout.path("game"));
  ASSERT_TRUE(gone);
  ASSERT_TRUE(clients.record(static_cast<pid_t>(gone->pid())));
  ASSERT_TRUE(gone->kill());
  ASSERT_TRUE(platform::wait_until_ended(std::span(&*gone, 1), 30s));
  {
    std::lock_guard lock(mutex);
    table[static_cast<std::uint32_t>(::getpid())] = LaunchedClient{"id-a", "alice", "Ali", *gone};
  }
  EXPECT_EQ(exchange("TOKEN alice\n"), "ERR unknown\n");
  EXPECT_EQ(service.requests().size(), 1u);
}

// Peers that are not launched clients are answered at accept, unread, and hold no place: a launched
// client queued behind 300 of them that connect and stay silent is served while they are all still
// connected (with the old read-first server it waited 5 s per 15 of them).
TEST_F(TokenAnswers, PeersThatAreNotLaunchedClientsAreRefusedUnreadAndHoldNoPlace) {
  service.scenario({{"game-token", {{"json", {{"token", kToken}}}}}});
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<Peer>(socket));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  EXPECT_EQ(clients.ask_token(pid, "alice"), "OK " + kToken + "\n");
  // Only now do the held peers look: each got its refusal without having sent a byte.
  for (auto& peer : held) EXPECT_EQ(peer->reply(), "ERR unknown\n");
  EXPECT_EQ(service.requests().size(), 1u);
}

// Whether `line` in `said` is followed by a cause, where it ends before one.
bool has_cause(const std::string& said, const std::string& line) {
  const std::size_t at = said.find(line);
  if (at == std::string::npos) return false;
  return !line.ends_with(": ") || said.compare(at + line.size(), 1, "\n") != 0;
}

// Each refusal says on the error stream whose request it was and why, and never the device token.
TEST_F(TokenAnswers, RefusalsFromTheAccountService) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::string answer;
    bool dropped;
    std::string line;  // what the error stream says after the process and the login
  } cases[] = {
      {"challenge", {{"json", {{"challenge", {{"ticket", "T"}, {"reason", "newDevice"}}}}}}, "ERR code\n", false,
       "refused (code): the account service asks for a code"},
      {"revoked", {{"status", 401}, {"json", {{"error", "revoked"}}}}, "ERR revoked\n", true, "refused (revoked): "},
      {"server error", {{"status", 500}}, "ERR server\n", false, "refused (server): "},
      {"rate limited", {{"status", 429}, {"json", {{"error", "rate_limited"}}}}, "ERR server\n", false,
       "refused (server): "},
      {"unreadable", {{"raw", "<html>"}}, "ERR server\n", false, "refused (server): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.scenario({{"game-token", c.reply}});
    dropped.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(clients.ask_token(pid, "alice"), c.answer);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("token request of process " + std::to_string(pid) + " for \"alice\" " + c.line),
              std::string::npos) << said;
    EXPECT_TRUE(has_cause(said, c.line)) << said;
    EXPECT_EQ(said.find(std::string(43, 'A')), std::string::npos) << said;
    std::lock_guard lock(mutex);
    if (c.dropped) {
      EXPECT_EQ(dropped, (std::vector<std::pair<std::string, std::string>>{{"id-a", "dpapi:stored-a"}}));
    } else {
      EXPECT_TRUE(dropped.empty());
    }
  }
}

TEST_F(TokenAnswers, WithoutATokenOrAServiceNoRequestIsMade) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string answer;
    std::string line;
  } cases[] = {
      {"signed out", [this] { signed_in = false; }, "ERR revoked\n",
       "for \"alice\" refused (revoked): the account has no usable device token"},
      {"no service",
       [this] {
         signed_in = true;
         server.authUrl = "";
       },
       "ERR server\n", "for \"alice\" refused (server): "},
      // Not admitted: answered before its line is read.
      {"no account", [this] { table[client.pid()].account.clear(); }, "ERR unknown\n",
       "token request of process " + std::to_string(pid) +
           " refused (unknown): not a running client launched with an account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      c.change();
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(clients.ask_token(pid, "alice"), c.answer);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(c.line), std::string::npos) << said;
    EXPECT_TRUE(has_cause(said, c.line)) << said;
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace velmor::game
