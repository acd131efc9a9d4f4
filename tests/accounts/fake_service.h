// Runs tests/fixtures/fake_account_service.py for one test: its scenario, its ports, its request log.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace velmor::testing {

class FakeAccountService {
 public:
  // Ports: 0 picks a free one, a negative number leaves that listener out. HTTPS uses the test
  // build's certificate for 127.0.0.1.
  explicit FakeAccountService(int http_port = 0, int https_port = -1) {
    char tmpl[] = "/tmp/velmor-fake-auth-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    scenario(nlohmann::json::object());
    const std::string fixtures = std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/";
    const std::string config = std::string(VELMOR_BINARY_DIR) + "/fixture-config/";
    std::vector<std::string> args = {"python3", fixtures + "fake_account_service.py",
                                     "--scenario", path("scenario.json"),
                                     "--log", path("log.jsonl"),
                                     "--ready", path("ready.json")};
    if (http_port >= 0) args.insert(args.end(), {"--port", std::to_string(http_port)});
    if (https_port >= 0)
      args.insert(args.end(), {"--tls-port", std::to_string(https_port), "--cert",
                               config + "server.pem", "--key", config + "server.key"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the fake account service");
    // A bound for a busy machine, where starting Python can take seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(path("ready.json"))) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the fake account service ended before it listened");
      }
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("the fake account service did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto ready = nlohmann::json::parse(slurp(path("ready.json")));
    http_port_ = ready.value("http", 0);
    https_port_ = ready.value("https", 0);
  }

  ~FakeAccountService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  // Replaces the scenario (see the fixture's description); the per-path counters start over.
  void scenario(const nlohmann::json& s) {
    const std::string tmp = path("scenario.json.tmp");
    std::ofstream(tmp) << s.dump();
    std::filesystem::rename(tmp, path("scenario.json"));
  }

  // Every request so far: {"scheme", "method", "path", "headers": [[name, value]...], "body"}. A
  // line still being written (no newline yet) is a request whose reply has not gone out: left out.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    const std::string text = slurp(path("log.jsonl"));
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      if (nl > at) out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
    return out;
  }

  // The value of a logged request's header (any letter case), if it has one.
  static std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
    for (const auto& h : request["headers"])
      if (lower(h[0].get<std::string>()) == lower(std::string(name))) return h[1].get<std::string>();
    return std::nullopt;
  }

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string http_url(std::string_view path = "/api/launcher") const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
  }
  std::string https_url(std::string_view path = "/api/launcher") const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
  }

 private:
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static std::string lower(std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return s;
  }
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

// A scenario's answer that refuses with the HTTP status `status` and the service's error `code`.
inline nlohmann::json refused(int status, const std::string& code) {
  return {{"status", status}, {"json", {{"error", code}}}};
}

}  // namespace velmor::testing
