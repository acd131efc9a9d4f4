// A slow account service holds only the commands that wait for it: other commands, quick or
// networked, still answer at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "accounts/fake_service.h"
#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAccountService;
using namespace std::chrono_literals;

TEST(SlowService, HangingAccountRequestsDoNotDelayOtherCommands) {
  test::TempDir tmp;
  const auto ports = test::fixture_ports();
  FakeAccountService service(ports.auth, -1);
  test::Layout layout;
  test::Headless app(layout);

  // More signed-in accounts than this machine has cores, so that requests holding one thread each
  // would hold every worker of a pool sized by the cores.
  const unsigned count = 2 * std::max(4u, std::thread::hardware_concurrency());
  service.scenario({{"signin", {{"json", {{"deviceToken", "DeviceToken-0123456789abcdefghijklmnopqrstu"}}}}}});
  std::vector<std::string> ids;
  for (unsigned i = 0; i < count; ++i) {
    auto r = app.call("account_save", {{"account", {{"login", "user" + std::to_string(i)}, {"password", "pw"}}}});
    ASSERT_TRUE(r.ok) << r.error;
    ids.push_back(r.value["accounts"].back()["id"].get<std::string>());
  }

  const fs::path release = tmp.path() / "release";
  service.scenario({{"signout", {{"until", release.string()}, {"json", json::object()}}}});
  std::vector<std::int64_t> held;
  for (const auto& id : ids) held.push_back(app.send("account_sign_out", {{"id", id}}));
  // Every sign-out has reached the service and waits there.
  auto all_waiting = [&] {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r["path"].get<std::string>().ends_with("/signout");
    return n == ids.size();
  };
  for (int i = 0; i < 3000 && !all_waiting(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_waiting()) << service.requests().size() << " requests; last: " << service.requests().back().dump();

  // A networked command (nothing listens on the update port: it fails at once) and a quick one.
  auto content = app.call("fetch_content", json::object(), 10s);
  EXPECT_TRUE(content.answered) << "fetch_content waited for the account service";
  EXPECT_NE(content.error.find("err.connect|"), std::string::npos) << content.line;
  EXPECT_TRUE(app.call("accounts_list", json::object(), 10s).ok);
  for (const auto& line : app.lines()) {
    const bool held_answer = line.is_object() && line.contains("id") && line["id"].is_number_integer() &&
                             std::find(held.begin(), held.end(), line["id"].get<std::int64_t>()) != held.end();
    EXPECT_FALSE(held_answer) << "a sign-out answered before the service did: " << line.dump();
  }

  test::write_file(release, "");
  for (auto id : held) EXPECT_TRUE(app.wait_answer(id).ok);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace velmor
