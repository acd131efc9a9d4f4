#include "app/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <velmor/build_config.h>

#include "accounts/store.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/system.h"
#include "platform/xdg.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

// The built-in default configuration with the built-in server section; the code defaults should
// the built-in text ever fail to read.
Config builtin_config() {
  Config config = parse_config(default_config_text).value_or(Config{});
  config.server = default_server_config();
  return config;
}

// Step 4: the configuration, recovered from a broken file, with the built-in server section. A
// file that exists but cannot be used is set aside as "config.json.broken" before the defaults
// are written; when it cannot be set aside, the defaults are used without writing over it.
Config load_config(const fs::path& data_root) {
  const fs::path file = config_path(data_root);
  std::error_code ec;
  const bool exists = fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
  auto text = fileio::read_file(file);
  std::optional<Error> parse_error;
  if (text) {
    auto parsed = parse_config(*text);
    if (parsed) {
      parsed->server = default_server_config();
      return std::move(*parsed);
    }
    parse_error = parsed.error();
  }
  bool set_aside = true;
  if (exists) {
    fs::path broken = file;
    broken.replace_extension(".json.broken");
    fs::rename(file, broken, ec);
    set_aside = !ec;
  }
  if (parse_error) {
    std::string line = "config.json is not valid (" + error_to_string(*parse_error) +
                       "); regenerating from defaults\n";
    std::fputs(line.c_str(), stderr);
  }
  Config defaults = builtin_config();
  if (set_aside) (void)write_config(data_root, defaults);
  return defaults;
}

// Step 7: the version mark.
void mark_version(const fs::path& data_root) {
  const fs::path file = data_root / "data" / "lastrun.txt";
  if (auto text = fileio::read_file(file); text && text::trim_unicode_space(*text) == build::kVersion) return;
  (void)fileio::write_file_atomic(file, build::kVersion);
}

// The folder record's inputs from this process and the user's environment.
AppPaths::Environment current_environment() {
  AppPaths::Environment env;
  env.exe = platform::self_exe();
  env.cwd = platform::current_dir();
  env.roaming = platform::xdg::data_home();
  return env;
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Tells the running instance about this start. Answers false when nobody listens.
bool report_to_first(const fs::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    char cwd[4096];
    nlohmann::json msg = {{"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
    std::string line = json::dump_compact(msg) + "\n";
    ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  ::close(fd);
  return ok;
}

}  // namespace

void migrate_legacy_layout(const fs::path& data_root) {
  struct Row {
    const char* old_name;
    const char* folder;
  };
  static constexpr Row rows[] = {
      {"config.json", "data"},   {"accounts.json", "data"}, {"version.json", "data"},
      {"filecache.json", "cache"}, {"manifest.json", "release"}, {"manifest.json.sig", "release"},
  };
  for (const Row& row : rows) {
    std::error_code ec;
    const fs::path old = data_root / row.old_name;
    const fs::path target = data_root / row.folder / row.old_name;
    if (!fs::is_regular_file(old, ec)) continue;
    if (fs::exists(target, ec) || ec) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) continue;
    fs::rename(old, target, ec);
    if (!ec) continue;
    // A rename across devices fails; copy through a temporary sibling instead.
    auto bytes = fileio::read_file(old);
    if (!bytes) continue;
    const bool secret = std::string_view(row.old_name) == "accounts.json";
    if (!fileio::write_file_atomic(target, *bytes, secret ? fileio::kModePrivate : fileio::kModeDefault)) {
      continue;
    }
    fs::remove(old, ec);
  }
  std::error_code ec;
  const fs::path update = data_root / "update";
  if (fs::is_directory(fs::symlink_status(update, ec))) fs::remove_all(update, ec);
}

Result<std::unique_ptr<AppState>> prepare() {
  const AppPaths::Environment env = current_environment();
  auto first = AppPaths::resolve(std::nullopt, env);
  if (!first) return fail("не удалось определить пути: " + error_to_string(first.error()));
  const fs::path data_root = first->data_dir;

  migrate_legacy_layout(data_root);
  Config config = load_config(data_root);

  AppPaths paths = *first;
  if (!text::is_blank(config.game.dir)) {
    if (auto again = AppPaths::resolve(config.game.dir, env)) {
      paths = std::move(*again);
      // The data root belongs to the executable's place; the configured folder never moves it.
      paths.data_dir = data_root;
    }
  } else {
    config.game.dir = first->game_dir.string();
  }

  Book book = load_book(accounts_path(paths.data_dir));
  mark_version(paths.data_dir);

  return std::make_unique<AppState>(std::make_shared<const AppPaths>(std::move(paths)),
                                    std::move(config), std::move(book));
}

std::string launch_failure_message(const Error& error) {
  return "не удалось запустить лаунчер: " + error_chain(error);
}

Result<Instance> claim_single_instance(std::function<void()> on_second) {
  auto dir = platform::xdg::runtime_dir();
  if (!dir) return fail("single instance", dir.error());
  const fs::path lock_path = *dir / "velmor-launcher.lock";
  const fs::path socket_path = *dir / "velmor-launcher.sock";

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    return fail("single instance", Error(lock_path.string() + ": " + std::strerror(errno)));
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (report_to_first(socket_path)) return Instance::forwarded;
    return Instance::primary;  // the marker is taken but nobody answers: go on as the first
  }

  // The lock is ours for the life of the process (its descriptor is never closed), so a socket
  // file left there is stale.
  ::unlink(socket_path.c_str());
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return fail("single instance: socket path too long");
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return fail(std::string("single instance: ") + std::strerror(errno));
  const mode_t old_mask = ::umask(077);
  int bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd, 8) != 0) {
    std::string why = std::strerror(errno);
    ::close(listen_fd);
    return fail("single instance: " + socket_path.string() + ": " + why);
  }

  std::thread([listen_fd, on_second = std::move(on_second)] {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                             peer.uid == ::getuid();
      // The report's content (working folder) is not used; it is read so the sender is not cut off.
      char buf[4096];
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      [[maybe_unused]] ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
      if (same_user) on_second();
    }
  }).detach();
  return Instance::primary;
}

void on_second_instance(Shell& shell) {
  if (!shell.main_window().exists) return;
  shell.unminimize();
  shell.show();
  shell.focus();
}

}  // namespace velmor
