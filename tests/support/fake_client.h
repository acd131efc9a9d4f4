// The compiled fake game client (tests/fixtures/fake_game_client.cc) from a test's side: installing
// it under a client's name, reading what it recorded, and telling it what to do.
//
//   test::FakeClients clients(layout.path("clients"));      // its record folder; setenv'd by env()
//   test::FakeClients::install(layout.path("game/element/VelmorA.exe"));
//   ... start it (directly, or through a launch with clients.env() in the launcher's environment) ...
//   auto record = clients.record(pid);                      // {"argv", "cwd", "env", ...}
//   auto reply = clients.ask_token(pid, "alice");           // "OK ...\n", "ERR unknown\n", ...
//   clients.send(pid, "exit 0");
//
// Waits are bounded (30 s by default) and answer nothing when the outcome did not come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"

namespace velmor::test {

class FakeClients {
 public:
  explicit FakeClients(std::filesystem::path record_dir);
  // Kills every fake client that recorded itself here and still runs.
  ~FakeClients();
  FakeClients(const FakeClients&) = delete;
  FakeClients& operator=(const FakeClients&) = delete;

  // A copy of the fake client at `path` (parent folders made).
  static void install(const std::filesystem::path& path);
  // The fake wine script as `<folder>/wine`.
  static void install_wine(const std::filesystem::path& folder);

  // The variables a launcher needs in its environment for its clients (and the fake wine).
  std::map<std::string, std::string> env() const;
  // Puts env() into this process's environment, so that clients it starts inherit it.
  void export_env() const;

  const std::filesystem::path& dir() const { return dir_; }
  std::optional<nlohmann::json> record(pid_t pid,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The arguments the fake wine got (its own path first), once it has written them.
  std::optional<std::vector<std::string>> wine_args(
      pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Writes one command line to the client's FIFO; false when the client does not take it.
  bool send(pid_t pid, const std::string& command) const;
  // Has the client ask the token socket for `login`; its whole reply, or what it saw instead.
  std::optional<std::string> ask_token(pid_t pid, const std::string& login);
  // Pids of every client that recorded itself so far.
  std::vector<pid_t> recorded() const;

 private:
  std::filesystem::path dir_;
  std::map<pid_t, int> replies_;
};

}  // namespace velmor::test
