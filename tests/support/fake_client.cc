/*
 * Talks to fake client processes through files in one folder, each named after a pid: `.json`
 * holds the record, `.wine` the arguments, `.in` takes commands and `.reply.<n>` gives answers.
 * The variables from env() have to be in a client's environment when it starts. Reads poll until
 * the file exists, and the destructor finds the processes again from the names of their records.
 */
#include "support/fake_client.h"

#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmor::test {

namespace fs = std::filesystem;

namespace {

// Existence is the only sign waited for: the text is read as soon as the name appears, so a writer
// has to put the file there complete.
std::optional<std::string> wait_file(const fs::path& file, std::chrono::milliseconds timeout) {
  if (!eventually([&] { return fs::exists(file); }, timeout)) return std::nullopt;
  return read_file(file);
}

}  // namespace

FakeClients::FakeClients(fs::path record_dir) : dir_(std::move(record_dir)) {
  fs::create_directories(dir_);
}

FakeClients::~FakeClients() {
  // Only processes that carry this record folder in their environment are ours.
  const std::string mark = "VELMOR_FAKE_CLIENT_DIR=" + dir_.string();
  for (pid_t pid : recorded()) {
    // The process may have ended since, or its pid may belong to another one; the text is then
    // empty or lacks our entry, and nothing is killed.
    std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Entries end in NUL and are compared whole, so the folder /tmp/a does not match a process
      // started for /tmp/ab.
      if (env.compare(at, end - at, mark) == 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      at = end + 1;
    }
  }
}

void FakeClients::install(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(VELMOR_FAKE_CLIENT_EXE, path, fs::copy_options::overwrite_existing);
}

void FakeClients::install_wine(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(VELMOR_FAKE_WINE, folder / "wine", fs::copy_options::overwrite_existing);
  // The mode becomes exactly 0700, so the script can be run whatever mode its source has.
  fs::permissions(folder / "wine", fs::perms::owner_all, fs::perm_options::replace);
}

std::map<std::string, std::string> FakeClients::env() const {
  return {{"VELMOR_FAKE_CLIENT_DIR", dir_.string()}, {"VELMOR_FAKE_CLIENT_EXE", VELMOR_FAKE_CLIENT_EXE}};
}

void FakeClients::export_env() const {
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

std::optional<nlohmann::json> FakeClients::record(pid_t pid, std::chrono::milliseconds timeout) const {
  auto text = wait_file(dir_ / (std::to_string(pid) + ".json"), timeout);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

std::optional<std::vector<std::string>> FakeClients::wine_args(pid_t pid,
                                                               std::chrono::milliseconds timeout) const {
  auto text = wait_file(dir_ / (std::to_string(pid) + ".wine"), timeout);
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool FakeClients::send(pid_t pid, const std::string& command) const {
  const fs::path fifo = dir_ / (std::to_string(pid) + ".in");
  int fd = -1;
  // Opening without blocking fails (ENXIO) until the client has the FIFO open, which it holds from
  // before its record on: what is written then stays there until the client reads it.
  eventually([&] {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 || (errno != ENXIO && errno != ENOENT);
  });
  if (fd < 0) return false;
  const std::string line = command + "\n";
  // The descriptor is still non-blocking: a full FIFO gives a failed or short write, and so false,
  // instead of a wait.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

std::optional<std::string> FakeClients::ask_token(pid_t pid, const std::string& login) {
  if (!send(pid, "token " + login)) return std::nullopt;
  // Counted only after a successful send: the first such call for a pid waits for `.reply.1`, the
  // second for `.reply.2`.
  const int n = ++replies_[pid];
  return wait_file(dir_ / (std::to_string(pid) + ".reply." + std::to_string(n)), std::chrono::seconds(60));
}

std::vector<pid_t> FakeClients::recorded() const {
  std::vector<pid_t> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty range instead of an exception.
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    // atoi stops at the dot, so "4711.json" gives 4711.
    if (e.path().extension() == ".json") out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

}  // namespace velmor::test
