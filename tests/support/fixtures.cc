/*
 * Starts and drives the programs that tests run against. Short scripts go through run_capture,
 * which collects their output and waits for their end; servers are held by a Process, which stops
 * its child when destroyed. Nginx and FaultServer both start such a child and then poll until its
 * port takes connections. What Nginx served is read back from its access log, while FaultServer is
 * asked and steered by HTTP requests under /_control/.
 */
#include "support/fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/http.h"
#include "support/files.h"
#include "support/programs.h"

extern char** environ;

namespace velmor::test {
namespace {

using namespace std::chrono_literals;

// The path under which Nginx::served() marks the log (nginx.conf.in answers it).
constexpr std::string_view kLogMark = "/.velmor-log-mark/";

fsys::path fixtures_dir() { return fsys::path(VELMOR_SOURCE_DIR) / "tests" / "fixtures"; }

// Runs argv to its end; answers its exit status and standard output.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
  // inherit that flag and stays open there.
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  auto args = c_args(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent's own write end is closed by now; were it still open, read() would never report the
  // end of the output.
  std::string text;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    // The pipe is drained before waitpid: a child that writes more than the pipe holds would
    // otherwise block and never exit. An interrupted read is simply tried again.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  if (rc != 0) return {-1, {}};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1, as does one that could not be
  // started.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

http::Client& control_client() {
  // Built on first use and then shared. When the builder throws, the static stays uninitialised
  // and the next call tries again.
  static std::shared_ptr<http::Client> client = [] {
    http::ClientBuilder b;
    b.request_timeout = 60s;  // a bound for a busy machine, where the server's Python may answer late
    auto c = b.build();
    if (!c) throw std::runtime_error("no HTTP client: " + c.error().message);
    return *c;
  }();
  return *client;
}

// Answers null when the request fails or the body is empty. A body that is not JSON gives a
// discarded value instead of an exception, so a caller that needs success has to check the type,
// as release() does.
nlohmann::json control(int port, const std::string& path, bool post = false) {
  http::Request req;
  req.method = post ? http::Request::Method::post : http::Request::Method::get;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto r = control_client().fetch(req);
  if (!r || r->second.empty()) return nullptr;
  return nlohmann::json::parse(r->second, nullptr, false);
}

}  // namespace

FixturePorts fixture_ports() {
  const auto j = nlohmann::json::parse(read_file(fsys::path(VELMOR_BINARY_DIR) / "fixture-config" / "ports.json"));
  // A port the file does not name becomes 0. When the file itself is missing, read_file gives ""
  // and the parse above throws.
  return {j.value("update", 0), j.value("auth", 0), j.value("authTls", 0), j.value("site", 0)};
}

fsys::path manifest_key() { return fsys::path(VELMOR_BINARY_DIR) / "fixture-config" / "manifest-key.pem"; }

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so the template must be a writable string, and path_ is
  // taken from it afterwards.
  std::string tmpl = (fsys::temp_directory_path() / "velmor-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The variable only has to exist; its value is not looked at.
  if (std::getenv("VELMOR_KEEP_LAYOUT") != nullptr) return;
  std::error_code ec;
  fsys::remove_all(path_, ec);
}

nlohmann::json generate_tree(const nlohmann::json& layout, const fsys::path& www, const fsys::path& key,
                             const std::optional<fsys::path>& game) {
  fsys::create_directories(www);
  const fsys::path layout_file = www.parent_path() / (www.filename().string() + ".layout.json");
  // The temporary stream is closed at the end of this statement, before the script starts and
  // reads the file.
  std::ofstream(layout_file) << layout.dump();
  std::vector<std::string> argv = {"python3", (fixtures_dir() / "gen_tree.py").string(), "--layout",
                                   layout_file.string(), "--www", www.string(), "--key", key.string()};
  if (game) argv.insert(argv.end(), {"--game", game->string()});
  auto [rc, out] = run_capture(argv);
  if (rc != 0) throw std::runtime_error("gen_tree.py failed");
  // The script's standard output has to be one JSON document and nothing else, or this throws.
  return nlohmann::json::parse(out);
}

void sign_file(const fsys::path& file, const fsys::path& key) {
  auto [rc, out] = run_capture({"python3", (fixtures_dir() / "gen_tree.py").string(), "--sign",
                                file.string(), "--key", key.string()});
  if (rc != 0) throw std::runtime_error("signing failed");
}

Process::Process(const std::vector<std::string>& argv, const fsys::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they are added: descriptor 1 must already be the log when 2
  // becomes a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto args = c_args(argv);
  // With pid_ at -1 there is no child: running() answers false and stop() does nothing.
  if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() { stop(); }

bool Process::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // This wait also reaps the child, after which the system may give its pid to another process.
  // Setting -1 keeps stop() from signalling that one.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // 500 tries 10 ms apart give the child about 5 s to end on SIGTERM. After that it is killed, and
  // the blocking wait reaps it.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool wait_port(int port, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // A socket is not reliably usable again after a failed connect, so each try opens its own.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Nginx::Nginx(const fsys::path& root, int port, const fsys::path& run_dir, std::uint64_t rate,
             const Upstream& upstream)
    : port_(port), run_(run_dir) {
  fsys::create_directories(run_);
  // One worker, so that served() can tell when the log holds every response that has come.
  std::vector<std::string> argv = {"env", "VELMOR_NGINX_WORKERS=1", (fixtures_dir() / "nginx" / "start.sh").string(),
                                   fsys::absolute(root).string(), std::to_string(port), fsys::absolute(run_).string(),
                                   std::to_string(rate)};
  // Port and prefixes go at the end of the arguments, and both are left out when there is no
  // prefix, even if a port is set.
  if (!upstream.prefixes.empty()) {
    argv.push_back(std::to_string(upstream.port));
    argv.insert(argv.end(), upstream.prefixes.begin(), upstream.prefixes.end());
  }
  proc_ = Process(argv, run_ / "start.log");
  // An answering port could belong to some other process, so the child is asked last whether it
  // still runs.
  ok_ = proc_.pid() > 0 && wait_port(port, 60) && proc_.running();
}

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Nginx::error_log() const { return read_file(run_ / "start.log") + read_file(run_ / "error.log"); }

std::vector<Served> Nginx::served() const {
  // A request of its own, once its line is in the log, says that every response that came before
  // it is there too (nginx.conf.in says why).
  static std::atomic<unsigned> marks{0};
  // The counter is shared by all Nginx objects of this process, so each call waits for a line of
  // its own and not for one that an earlier call left.
  const std::string mark = std::string(kLogMark) + std::to_string(++marks);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + mark + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      // An HTTP/1.0 request without keep-alive has the server close after its answer, which ends
      // this loop; so does the receive timeout.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  // The text after the mark matters: without it, mark 1 would also be found in the line of mark
  // 12.
  const std::string logged = "\"GET " + mark + " HTTP/1.0\"";
  std::string text;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // When the time runs out, the log is used as far as it has come.
  while ((text = read_file(run_ / "access.log")).find(logged) == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);

  // ADDR - USER [TIME] "METHOD PATH PROTO" STATUS BYTES "REFERER" "AGENT" "RANGE"
  std::vector<Served> out;
  // Without any newline rfind gives npos, and npos + 1 wraps to 0, so the text is empty.
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));  // a line being written is left out
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> quoted;
    // Collects what stands between pairs of quotes: 0 is the request, 1 the referer, 2 the agent,
    // 3 the range. A quote without a partner ends the search.
    for (std::size_t at = line.find('"'); at != std::string::npos;) {
      const std::size_t end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      quoted.push_back(line.substr(at + 1, end - at - 1));
      at = line.find('"', end + 1);
    }
    if (quoted.size() < 4) continue;
    Served s;
    std::istringstream request(quoted[0]);
    request >> s.method >> s.path;
    // Leaves out the marks of this call and of earlier ones, so tests see only their own requests.
    if (s.path.starts_with(kLogMark)) continue;
    // Starts after the second quote, which closes the request: `"GET /a HTTP/1.1" 206 512 "-"`
    // leaves ` 206 512 "-"`, read as status 206 and 512 bytes.
    std::istringstream numbers(line.substr(line.find('"', line.find('"') + 1) + 1));
    numbers >> s.status >> s.bytes;
    s.agent = quoted[2];
    s.range = quoted[3] == "-" ? "" : quoted[3];
    out.push_back(std::move(s));
  }
  return out;
}

FaultServer::FaultServer(const fsys::path& root, int port, bool tls) {
  std::random_device rd;
  // The random number keeps the logs of servers started at the same time apart.
  log_ = fsys::temp_directory_path() / ("velmor-fault-" + std::to_string(rd()) + ".log");
  // The server prints {"port": P} once it listens; it goes to the log, which is polled here.
  std::vector<std::string> argv = {"python3", "-u", (fixtures_dir() / "fault_server.py").string(), "--port",
                                   std::to_string(port), "--root", fsys::absolute(root).string()};
  const fsys::path config = fsys::path(VELMOR_BINARY_DIR) / "fixture-config";
  if (tls)
    argv.insert(argv.end(), {"--tls-port", "0", "--cert", (config / "server.pem").string(), "--key",
                             (config / "server.key").string()});
  proc_ = Process(argv, log_);
  // A bound for a busy machine, where starting Python can take seconds.
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Each round reads the log from its start, so a line caught half written is parsed again once it
  // is whole. A child that has ended stops the wait early.
  while (std::chrono::steady_clock::now() < end && proc_.running()) {
    std::istringstream lines(read_file(log_));
    std::string line;
    while (std::getline(lines, line)) {
      // Standard error goes to the same log, so lines that are not JSON can occur; they parse to a
      // discarded value and are passed over.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("port")) port_ = j["port"].get<int>();
      if (j.is_object() && j.contains("tlsPort")) tls_port_ = j["tlsPort"].get<int>();
    }
    if (port_ != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  // Port 0 is how a failed start shows, also when a port was printed but takes no connection.
  if (port_ != 0 && !wait_port(port_)) port_ = 0;
  std::error_code ec;
  // Only the name goes: the running child keeps its open descriptor and can write on.
  fsys::remove(log_, ec);
}

std::string FaultServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FaultServer::tls_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
}

nlohmann::json FaultServer::stats() const { return control(port_, "/_control/stats"); }
nlohmann::json FaultServer::requests() const { return control(port_, "/_control/requests"); }
void FaultServer::reset() const { control(port_, "/_control/reset", true); }
// The text goes into the query as it is, so the caller has to pass it already encoded.
void FaultServer::set_faults(const std::string& faults) const {
  control(port_, "/_control/faults?" + faults, true);
}

bool FaultServer::release() const { return control(port_, "/_control/release", true).is_object(); }

}  // namespace velmor::test
