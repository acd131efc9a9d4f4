// The window tests' update server holds what a test tells it to: a held file comes down to its last
// bytes and no further until the test releases it, still moving meanwhile so that a client's stall
// limit never ends it; what it does not hold, and what is asked for after the release, comes whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "e2e/window/update_server.h"
#include "e2e/window/x_session.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

TEST(UpdateServer, HoldsAHeldFileBeforeItsLastBytesUntilReleased) {
  TempDir tmp;
  const fs::path www = tmp.path() / "www";
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  write_file(www / "held/big.bin", big);
  write_file(www / "free/small.bin", big.substr(0, 70000));
  window::UpdateServer server(www, tmp.path() / "nginx", {"/held/"});
  ASSERT_TRUE(server.ok()) << server.error_log();

  http::ClientBuilder builder;
  builder.stall_timeout = std::chrono::seconds(5);
  auto client = builder.build();
  ASSERT_TRUE(client);
  const auto get = [](const std::string& path) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(fixture_ports().update) + path;
    return request;
  };
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  std::string body;
  Result<http::Response> answer = fail("not run");
  std::thread download([&] {
    answer = (*client)->perform(get("/held/big.bin"), [](const http::Response&) -> Result<> { return {}; },
                                [&](std::string_view chunk) {
                                  body.append(chunk);
                                  received += chunk.size();
                                  return Result<>{};
                                });
    done = true;
  });

  // Down to its last 64 KiB, then a few bytes at a time (32 a second) and no end: 320 bytes more
  // take longer than the client's stall limit.
  EXPECT_TRUE(x::wait_until([&] { return received >= big.size() - (64 << 10) || done; }, 120));
  const std::size_t seen = received;
  EXPECT_TRUE(x::wait_until([&] { return received >= seen + 320 || done; }, 120));
  EXPECT_FALSE(done) << "the held file came whole, or its transfer ended";
  EXPECT_LT(received.load(), big.size());

  // Unheld files come whole meanwhile.
  auto small = (*client)->fetch(get("/free/small.bin"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->second, big.substr(0, 70000));

  ASSERT_TRUE(server.release());
  download.join();
  ASSERT_TRUE(answer) << error_to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(body == big) << "the held file's bytes differ";
  // Asked for after the release, it comes whole at once.
  auto again = (*client)->fetch(get("/held/big.bin"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second == big);
  std::vector<std::string> log;
  for (const auto& s : server.served()) log.push_back(s.method + " " + s.path + " " + std::to_string(s.status) + " " + std::to_string(s.bytes));
  EXPECT_EQ(log, (std::vector<std::string>{"GET /free/small.bin 200 70000", "GET /held/big.bin 200 1048576",
                                           "GET /held/big.bin 200 1048576"}));
}

}  // namespace
}  // namespace velmor::test
