// Fixture servers and generated game trees for tests.
//
//   auto ports = velmor::test::fixture_ports();                  // the test build's fixed ports
//   velmor::test::TempDir tmp;
//   auto tree = velmor::test::generate_tree(layout, tmp.path() / "www", velmor::test::manifest_key(),
//                                           tmp.path() / "game");
//   velmor::test::Nginx nginx(tmp.path() / "www", ports.update, tmp.path() / "nginx");
//   velmor::test::FaultServer faults(tmp.path() / "www");        // a free port
//
// The servers run until their object goes; a server that does not come up makes ok() false, and
// its log is in error_log().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::test {

namespace fsys = std::filesystem;

struct FixturePorts {
  int update = 0, auth = 0, auth_tls = 0, site = 0;
};
// From the test build's fixture-config/ports.json.
FixturePorts fixture_ports();
// The test build's manifest signing key (fixture-config/manifest-key.pem).
fsys::path manifest_key();

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// (kept when VELMOR_KEEP_LAYOUT is set).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

// Runs tests/fixtures/gen_tree.py with `layout` (see that script). Answers its JSON summary; throws
// std::runtime_error when the generator fails.
nlohmann::json generate_tree(const nlohmann::json& layout, const fsys::path& www, const fsys::path& key,
                             const std::optional<fsys::path>& game = std::nullopt);
// Writes FILE.sig, the Base64 Ed25519 signature of FILE's bytes with `key`.
void sign_file(const fsys::path& file, const fsys::path& key);

// A child process with its output going to a log file.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const fsys::path& log);
  ~Process();
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }
  pid_t pid() const { return pid_; }
  bool running();
  void stop();  // SIGTERM, then SIGKILL after 5 s; reaps the child

 private:
  pid_t pid_ = -1;
};

// Waits until a TCP connection to 127.0.0.1:port succeeds (up to `seconds`).
bool wait_port(int port, double seconds = 10);

// One line of nginx's access log.
struct Served {
  std::string method, path, agent, range;  // range: the request's Range header, "" without one
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes sent
};

// Requests that nginx passes on to another server on 127.0.0.1:`port`: those whose path begins
// with one of `prefixes`.
struct Upstream {
  int port = 0;
  std::vector<std::string> prefixes;
};

// nginx serving `root` on 127.0.0.1:`port`, configuration and logs under `run_dir`; `rate` (bytes
// per second, 0: none) slows each connection. The requests for `upstream` go there, and nginx
// passes each of its responses on as it comes; its log holds them as it holds its own.
class Nginx {
 public:
  Nginx(const fsys::path& root, int port, const fsys::path& run_dir, std::uint64_t rate = 0,
        const Upstream& upstream = {});
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path
  std::string error_log() const;
  // The requests served so far, in the order nginx logged them (a line is written once the
  // response has gone out): every one whose response has come by the call, at least.
  std::vector<Served> served() const;

 private:
  int port_;
  fsys::path run_;
  Process proc_;
  bool ok_ = false;
};

// tests/fixtures/fault_server.py serving `root`; port 0 picks a free one. With `tls` it serves on a
// second, free port too, by TLS with the test build's server certificate.
class FaultServer {
 public:
  explicit FaultServer(const fsys::path& root, int port = 0, bool tls = false);
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string tls_url(const std::string& path) const;  // "https://127.0.0.1:<TLS port><path>"
  // GET /_control/stats, GET /_control/requests, POST /_control/reset.
  nlohmann::json stats() const;
  nlohmann::json requests() const;
  void reset() const;
  // POST /_control/faults: `faults` (as in a query string) apply to every later request.
  void set_faults(const std::string& faults) const;
  // POST /_control/release: the responses held by the fault "hold" go on, and later ones are not
  // held. Whether the server took it.
  bool release() const;

 private:
  int port_ = 0;
  int tls_port_ = 0;
  fsys::path log_;
  Process proc_;
};

}  // namespace velmor::test
