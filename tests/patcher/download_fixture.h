// Test helpers for downloads: the fault server on free ports serving one folder, its byte counts,
// and small file helpers.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http.h"

namespace velmor::testing {

inline std::string fixture_config_dir() { return std::string(VELMOR_BINARY_DIR) + "/fixture-config"; }

class FaultServer {
 public:
  explicit FaultServer(const std::filesystem::path& root) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string script = std::string(VELMOR_SOURCE_DIR) + "/tests/fixtures/fault_server.py";
      execlp("python3", "python3", script.c_str(), "--port", "0", "--root", root.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_object()) port_ = ready["port"];
  }
  ~FaultServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  bool up() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  nlohmann::json control(const std::string& what) const {
    auto client = http::ClientBuilder{}.build();
    http::Request r;
    r.method = what == "reset" ? http::Request::Method::post : http::Request::Method::get;
    r.url = url("/_control/" + what);
    auto got = (*client)->fetch(r);
    return got ? nlohmann::json::parse(got->second) : nlohmann::json();
  }
  void reset() const { control("reset"); }
  // Body bytes served for a file path ("/a/b.bin").
  std::uint64_t bytes_served(const std::string& path) const {
    auto stats = control("stats");
    auto& paths = stats["paths"];
    return paths.contains(path) ? paths[path]["bytes"].get<std::uint64_t>() : 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), std::streamsize(data.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-dl-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmor::testing
