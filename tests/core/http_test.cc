#include "core/http.h"

#include <velmor/build_config.h>


#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/error_stream.h"

namespace velmor::http {
namespace {

const std::string kFixtures = std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures";
const std::string kConfig = std::string(VELMOR_BINARY_DIR) + "/fixture-config";

// The fault server on free ports (plain and TLS), for the life of one test suite.
class FaultServer {
 public:
  FaultServer() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string script = kFixtures + "/fault_server.py";
      std::string cert = kConfig + "/server.pem", key = kConfig + "/server.key";
      execlp("python3", "python3", script.c_str(), "--port", "0", "--root", kFixtures.c_str(), "--tls-port", "0",
             "--cert", cert.c_str(), "--key", key.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_object()) {
      port_ = ready["port"];
      tls_port_ = ready["tlsPort"];
    }
  }
  ~FaultServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string tls_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
  }
  nlohmann::json control(const std::string& what) const {
    ClientBuilder b;
    auto client = b.build();
    Request r;
    r.method = what == "reset" ? Request::Method::post : Request::Method::get;
    r.url = url("/_control/" + what);
    auto got = (*client)->fetch(r);
    return got ? nlohmann::json::parse(got->second) : nlohmann::json();
  }
  bool up() const { return port_ != 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
};

std::string pattern(std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += char(i % 251);
  return s;
}

std::optional<std::string> sent_header(const nlohmann::json& request, const std::string& name) {
  for (auto& h : request["headers"]) {
    std::string n = h[0];
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  }
  return std::nullopt;
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FaultServer(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    ASSERT_TRUE(server_->up());
    server_->control("reset");
  }
  static std::shared_ptr<Client> client(ClientBuilder b = {}) {
    auto c = b.build();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
  }
  static FaultServer* server_;
};
FaultServer* HttpTest::server_ = nullptr;

TEST(HttpHeaders, NamesAndValues) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"X-Token", "abc 123", true},   {"x_a.b~c!", "v", true},    {"", "v", false},
      {"Bad Name", "v", false},       {"X:Y", "v", false},        {"X-A", "line\r\nbreak", false},
      {"X-A", "tab\tinside", true},   {"X-A", " lead", false},    {"X-A", "trail ", false},
      {"X-A", "caf\xc3\xa9", false},  {"X-A", "", true},          {"X-A", std::string("n\0l", 3), false},
      {"X-A", "del\x7f", false},
  };
  for (const auto& c : cases) {
    ClientBuilder b;
    EXPECT_EQ(b.add_header(c.name, c.value), c.ok) << c.name << ": " << c.value;
    EXPECT_EQ(b.headers.size(), c.ok ? 1u : 0u);
  }
}

TEST(HttpHeaders, LaterPairReplacesAnyCaseAndUserAgentReplacesTheAgent) {
  ClientBuilder b;
  set_user_agent(b);
  EXPECT_EQ(b.user_agent, "VelmorLauncher/1.0.9");
  b.add_header("X-Mode", "one");
  b.add_header("x-mode", "two");
  b.add_header("USER-AGENT", "Custom/2");
  ASSERT_EQ(b.headers.size(), 1u);
  EXPECT_EQ(b.headers[0].second, "two");
  EXPECT_EQ(b.user_agent, "Custom/2");
}

TEST_F(HttpTest, SendsAgentAndHeadersAndStreamsTheBody) {
  ClientBuilder b;
  set_user_agent(b);
  b.add_header("X-Mode", "one");
  b.add_header("x-mode", "two");
  auto c = client(b);
  Request r;
  r.url = server_->url("/_gen/300000");
  std::string body;
  int chunks = 0;
  bool head_seen = false;
  auto got = c->perform(
      r,
      [&](const Response& resp) -> Result<> {
        head_seen = true;
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.header("content-length"), "300000");
        EXPECT_TRUE(body.empty());
        return {};
      },
      [&](std::string_view chunk) -> Result<> {
        body.append(chunk);
        ++chunks;
        return {};
      });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(head_seen);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(body, pattern(0, 300000));

  auto log = server_->control("requests");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(sent_header(log[0], "User-Agent"), "VelmorLauncher/1.0.9");
  EXPECT_EQ(sent_header(log[0], "X-Mode"), "two");
  EXPECT_EQ(sent_header(log[0], "Accept-Encoding"), std::nullopt);
}

TEST_F(HttpTest, RangesHeadAndRawEncodedBodies) {
  auto c = client();
  Request ranged;
  ranged.url = server_->url("/_gen/1000");
  ranged.headers = {{"Range", "bytes=100-199"}};
  auto part = c->fetch(ranged);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->first.status, 206);
  EXPECT_EQ(part->first.header("Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(part->second, pattern(100, 200));

  Request head;
  head.method = Request::Method::head;
  head.url = server_->url("/_gen/1000");
  auto h = c->fetch(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first.header("content-length"), "1000");
  EXPECT_EQ(h->first.header("accept-ranges"), "bytes");
  EXPECT_TRUE(h->second.empty());

  // A body marked as compressed reaches the caller as sent.
  Request encoded;
  encoded.url = server_->url("/_gen/64?header=Content-Encoding:gzip");
  auto e = c->fetch(encoded);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->second, pattern(0, 64));
}

TEST_F(HttpTest, ReusesConnectionsUpToTheIdleLimit) {
  ClientBuilder b;
  b.max_idle_per_host = 3;
  auto c = client(b);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Request r;
        r.url = server_->url("/_gen/5000");
        auto got = c->fetch(r);
        EXPECT_TRUE(got && got->second.size() == 5000);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stats = server_->control("stats");
  EXPECT_EQ(stats["paths"]["/_gen/5000"]["requests"], 15);
  EXPECT_LE(stats["connections"].get<int>(), 3 + 1);  // + the control connection
}

TEST_F(HttpTest, FailuresEndTheRequest) {
  ClientBuilder b;
  b.stall_timeout = std::chrono::seconds(1);
  auto c = client(b);
  struct Case {
    std::string path;
    std::uint64_t max_body;
    std::string error_part;
  } cases[] = {
      {"/_gen/1000", 999, "body larger than 999 bytes"},   // announced length above the cap
      {"/_gen/1000?endless", 5000, "body larger than 5000 bytes"},
      {"/_gen/100000?truncate=1000", 0, ""},              // any transport error
      {"/_gen/100000?stall-head=30", 0, ""},             // ends by the stall time-out
      {"/nowhere/none", 0, "!404"},
  };
  for (const auto& k : cases) {
    Request r;
    r.url = server_->url(k.path);
    r.max_body = k.max_body;
    auto got = c->fetch(r);
    if (k.error_part == "!404") {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first.status, 404);
      continue;
    }
    ASSERT_FALSE(got) << k.path;
    EXPECT_NE(got.error().message, "");
    EXPECT_NE(got.error().message.find(k.error_part), std::string::npos) << got.error().message;
  }
}

TEST_F(HttpTest, HandlerErrorsAreTheAnswer) {
  auto c = client();
  Request r;
  r.url = server_->url("/_gen/100000");
  std::size_t received = 0;
  auto head_stop = c->perform(
      r, [](const Response&) -> Result<> { return fail("err.serverStatus|200"); },
      [&](std::string_view chunk) -> Result<> {
        received += chunk.size();
        return {};
      });
  ASSERT_FALSE(head_stop);
  EXPECT_EQ(head_stop.error().message, "err.serverStatus|200");
  EXPECT_EQ(received, 0u);

  auto sink_stop = c->perform(r, nullptr, [](std::string_view) -> Result<> { return fail("disk full"); });
  ASSERT_FALSE(sink_stop);
  EXPECT_EQ(sink_stop.error().message, "disk full");
}

TEST_F(HttpTest, CancelFlagEndsAStalledTransfer) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ClientBuilder b;
  b.cancel = flag;
  auto c = client(b);
  Request r;
  r.url = server_->url("/_gen/100000?stall=60");
  auto got = c->perform(r, nullptr, [&](std::string_view) -> Result<> {
    flag->store(true);  // the server now sends nothing more
    return {};
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "err.cancelled");
  // A raised flag refuses further requests at once.
  EXPECT_EQ(c->fetch(r).error().message, "err.cancelled");
}

TEST_F(HttpTest, ConnectTimeoutBoundsAHandshakeThatNeverEnds) {
  // The kernel completes the TCP handshake for a listening socket; nobody ever answers TLS.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ClientBuilder b;
  b.connect_timeout = std::chrono::milliseconds(500);
  auto c = client(b);
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto got = c->fetch(r);
  close(fd);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("time"), std::string::npos) << got.error().message;
}

TEST_F(HttpTest, RedirectsAreBoundedAndNeverDowngrade) {
  struct Case {
    std::string url;
    unsigned max;
    long status;  // 0: the request fails
  } cases[] = {
      {server_->url("/_gen/10?redirect=2"), 10, 200},
      {server_->url("/_gen/10?redirect=10"), 10, 200},
      {server_->url("/_gen/10?redirect=11"), 10, 302},
      {server_->url("/_gen/10?redirect=1"), 0, 302},
      {server_->tls_url("/_gen/10?redirect=1"), 10, 200},
      {server_->tls_url("/_gen/10?redirect-http"), 10, 0},
  };
  for (const auto& k : cases) {
    ClientBuilder b;
    b.max_redirects = k.max;
    b.extra_ca_file = kConfig + "/ca.pem";
    auto c = client(b);
    Request r;
    r.url = k.url;
    auto got = c->fetch(r);
    if (k.status == 0) {
      ASSERT_FALSE(got) << k.url;
      EXPECT_NE(got.error().message.find("https to http"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << k.url << ": " << got.error().message;
    EXPECT_EQ(got->first.status, k.status) << k.url;
    if (k.status == 200) {
      EXPECT_EQ(got->second, pattern(0, 10));
    }
  }
}

TEST_F(HttpTest, CredentialsStayWithTheirOrigin) {
  ClientBuilder b;
  b.max_redirects = 10;
  b.add_header("Authorization", "Bearer abc");
  b.add_header("X-Plain", "kept");
  auto c = client(b);
  Request r;
  // Same server, other origin name.
  std::string other = "http://localhost:" + server_->url("").substr(std::string("http://127.0.0.1:").size()) +
                      "/_gen/10";
  r.url = server_->url("/_gen/10?redirect-to=" + other);
  auto got = c->fetch(r);
  ASSERT_TRUE(got) << got.error().message;
  auto log = server_->control("requests");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(sent_header(log[0], "Authorization"), "Bearer abc");
  EXPECT_EQ(sent_header(log[1], "Authorization"), std::nullopt);
  EXPECT_EQ(sent_header(log[1], "X-Plain"), "kept");
}

TEST_F(HttpTest, CertificatesAreAlwaysVerified) {
  Request r;
  r.url = server_->tls_url("/_gen/10");
  ClientBuilder trusted;
  trusted.extra_ca_file = kConfig + "/ca.pem";
  auto ok = client(trusted)->fetch(r);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->second, pattern(0, 10));

  auto unknown_ca = client()->fetch(r);
  ASSERT_FALSE(unknown_ca);

  ClientBuilder missing;
  missing.extra_ca_file = kConfig + "/no-such-ca.pem";
  EXPECT_FALSE(missing.build());
}

TEST_F(HttpTest, HttpsOnlyClientRefusesPlainHttp) {
  ClientBuilder b;
  b.allow_http = false;
  Request r;
  r.url = server_->url("/_gen/10");
  auto got = client(b)->fetch(r);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("plain http"), std::string::npos);
  EXPECT_EQ(server_->control("requests").size(), 0u);
}

TEST_F(HttpTest, ProxiesGoAsTheBuilderGivesThem) {
  const std::string proxy = server_->url("");
  const struct {
    const char* name;
    Proxies proxies;
    bool via_proxy;
  } cases[] = {
      // http, https, all, none_for
      {"none", {"", "", "", ""}, false},
      {"the http proxy", {proxy, "", "", ""}, true},
      {"the proxy for either scheme", {"", "", proxy, ""}, true},
      {"only an https proxy", {"", proxy, "", ""}, false},
      {"the host reached directly", {proxy, "", "", "proxied.invalid"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server_->control("reset");
    ClientBuilder b;
    b.connect_timeout = std::chrono::seconds(2);
    b.proxies = k.proxies;
    Request r;
    r.url = "http://proxied.invalid/_gen/10";
    auto got = client(b)->fetch(r);
    EXPECT_EQ(got.has_value(), k.via_proxy) << (got ? "" : got.error().message);
    EXPECT_EQ(server_->control("requests").size(), k.via_proxy ? 1u : 0u);
  }
  // curl's own look at the environment stays off.
  setenv("http_proxy", proxy.c_str(), 1);
  auto direct = client();
  unsetenv("http_proxy");
  Request r;
  r.url = "http://proxied.invalid/_gen/10";
  EXPECT_FALSE(direct->fetch(r));
}

// A transport failure names its request, the address without its user information and query.
TEST_F(HttpTest, TransportFailuresNameTheirRequest) {
  ClientBuilder b;
  b.connect_timeout = std::chrono::seconds(2);
  Request r;
  r.method = Request::Method::head;
  r.url = "http://alice:S3cret@127.0.0.1:9/f?X-Amz-Signature=S3cretQuery";
  auto got = client(b)->perform(r, nullptr, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().where, "HEAD http://127.0.0.1:9/f");
}

}  // namespace
}  // namespace velmor::http

namespace velmor::http {
namespace {

// The secrets of an address never come back in a failure's text, whoever wrote it (curl quotes the
// proxy string it stumbled on), and the text still says what went wrong.
TEST_F(HttpTest, FailuresNameTheCauseWithoutTheAddressesSecrets) {
  const struct {
    const char* name;
    std::string proxy;  // http_proxy; "" for none
    std::string url;
    std::string cause;
  } cases[] = {
      {"a proxy with a mistyped scheme", "htps://alice:Pr0xyS3cret@127.0.0.1:9", "http://proxied.invalid/x",
       "Unsupported proxy scheme for 'htps://127.0.0.1:9'"},
      {"a proxy password with an unencoded #", "http://alice:Pr0#xyS3cret@127.0.0.1:9",
       "http://proxied.invalid/x", "Unsupported proxy syntax in 'http://127.0.0.1:9'"},
      {"a proxy password with a space", "http://alice:Pr0 xyS3cret@127.0.0.1:9", "http://proxied.invalid/x",
       "Unsupported proxy syntax in 'http://127.0.0.1:9'"},
      {"a redirect from https to http",
       "",
       server_->tls_url("/_gen/10?redirect-to=http://alice:Pr0xyS3cret@127.0.0.1:9/f%3FX-Amz-Signature%3DS3cretQuery%26a%3D1"),
       "refused redirect from https to http: http://127.0.0.1:9/f?X-Amz-Signature="},
      {"an address of another scheme", "", "ftp://alice:Pr0xyS3cret@127.0.0.1:9/f?X-Amz-Signature=S3cretQuery",
       "unsupported address: ftp://127.0.0.1:9/f?X-Amz-Signature="},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientBuilder b;
    b.proxies.http = k.proxy;
    b.max_redirects = 10;
    b.extra_ca_file = kConfig + "/ca.pem";
    b.connect_timeout = std::chrono::seconds(2);
    auto c = client(b);
    Request r;
    r.url = k.url;
    auto got = c->fetch(r);
    ASSERT_FALSE(got);
    const std::string& said = got.error().message;
    for (const char* secret : {"S3cret", "alice"}) EXPECT_EQ(said.find(secret), std::string::npos) << said;
    EXPECT_EQ(said, k.cause);
  }
}

// Proxy values as they get mistyped: whatever stands before the "@", however the value is broken
// and however curl quotes it, never reaches the error stream.
TEST_F(HttpTest, MalformedProxyValuesNeverShowTheirPassword) {
  const struct {
    const char* name;
    std::string proxy;
    std::vector<std::string> secret;  // the pieces of the user information
  } cases[] = {
      {"only a trailing space", "alice:S3cretPw@127.0.0.1:9 ", {"alice", "S3cretPw"}},
      {"no scheme, a space in the password", "alice:S3cr etPw@127.0.0.1:9", {"alice", "S3cr", "etPw"}},
      {"an unclosed [", "alice:S3cretPw@[::1:9", {"alice", "S3cretPw"}},
      {"a second @ and a space", "alice:S3c ret@Pw@127.0.0.1:9:9", {"alice", "S3c", "ret", "Pw@"}},
      {"a ' inside the password", "http://alice:S3'cretPw@[::1", {"alice", "S3", "cretPw"}},
      {"no scheme, a ' and a space", "alice:S3'cr etPw@[::1", {"alice", "S3", "etPw"}},
      {"a leading space and a space in the host", " http://alice:S3cretPw@bad host:9", {"alice", "S3cretPw"}},
      {"the whole value quoted", "\"http://alice:S3cretPw@127.0.0.1:99999\"", {"alice", "S3cretPw"}},
      {"no scheme and no host", "alice:S3cretPw@", {"alice", "S3cretPw"}},
  };
  int shown = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientBuilder b;
    b.connect_timeout = std::chrono::seconds(2);
    b.proxies.http = k.proxy;
    auto c = client(b);
    Request r;
    r.url = "http://proxied.invalid/x";
    auto got = c->fetch(r);
    ASSERT_FALSE(got);
    const std::string line = error_line(error_chain(got.error()));
    bool leaked = false;
    for (const auto& piece : k.secret) leaked = leaked || line.find(piece) != std::string::npos;
    EXPECT_FALSE(leaked) << line;
    shown += leaked ? 1 : 0;
  }
  EXPECT_EQ(shown, 0) << "of " << std::size(cases);
}

}  // namespace
}  // namespace velmor::http
