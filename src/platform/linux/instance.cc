#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/error_stream.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/local_socket.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using asio::local::stream_protocol;

// Between two tries while the launcher is not reachable yet (it has the lock but is not listening,
// or its queue is full).
constexpr std::chrono::milliseconds kRetryPause{20};

std::chrono::milliseconds left_until(Clock::time_point until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

// Waits until `until` for the launcher's answer on `fd`; true when it took the report.
bool report_taken(int fd, Clock::time_point until) {
  std::string answer;
  while (answer.size() < kReportTaken.size()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left_until(until).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[8];
    const ssize_t n = ::recv(fd, buf, kReportTaken.size() - answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer == kReportTaken;
}

// One report to the launcher at `place`, answered by `until` at the latest. `reached` says
// whether a server was there at all.
bool report_to_first(const SocketPlace& place, Clock::time_point until, bool* reached = nullptr) {
  const auto wait = std::min(left_until(until), kLocalConnectWait);
  if (wait.count() == 0) return false;
  Reached first = connect_local(place, wait);
  if (reached != nullptr) *reached = first.reach != Reach::nobody;
  if (first.reach != Reach::connected) return false;
  // The path may come from a file in a shared folder: only this user's launcher gets a report.
  auto peer = peer_credentials(first.fd.get());
  if (!peer || peer->uid != current_user()) return false;
  char cwd[4096];
  const nlohmann::json report = {{"cwd", text::utf8_lossy(::getcwd(cwd, sizeof cwd) ? cwd : "")}};
  const std::string line = json::dump_compact(report) + "\n";
  // A fresh connection's buffer holds the line whole, so this never waits.
  const ssize_t sent = ::send(first.fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(line.size()) && report_taken(first.fd.get(), until);
}

// The same for a socket named by its path (the one a data folder's lock names).
bool report_to_first(const fs::path& socket_path, Clock::time_point until, bool* reached = nullptr) {
  auto place = socket_place(socket_path);
  if (reached != nullptr) *reached = false;
  return place && report_to_first(*place, until, reached);
}

struct Reports {
  Reports(asio::io_context& io, ReportSettings s, std::function<void()> f)
      : io(io), settings(s), on_second(std::move(f)), acceptor(asio::make_strand(io)),
        user(current_user()) {}

  asio::io_context& io;
  ReportSettings settings;
  std::function<void()> on_second;
  stream_protocol::acceptor acceptor;
  std::uint32_t user;
};

bool is_report(std::string_view line) {
  auto value = json::parse(line);
  return value && value->is_object();
}

// One connection, on a strand of its own. Its deadline covers the whole exchange; the timer's
// handler may outlive this frame, so it holds the socket by a shared reference.
asio::awaitable<void> take_report(std::shared_ptr<Reports> reports,
                                  std::shared_ptr<stream_protocol::socket> socket) {
  asio::steady_timer deadline(socket->get_executor(), reports->settings.deadline);
  deadline.async_wait([socket](std::error_code ec) {
    if (ec) return;
    std::error_code ignored;
    socket->close(ignored);
  });
  std::string line;
  std::error_code ec;
  // Fails at the line limit, at an end before the line feed and when the deadline closes it.
  const std::size_t n = co_await asio::async_read_until(
      *socket, asio::dynamic_buffer(line, reports->settings.line_limit), '\n',
      asio::redirect_error(asio::use_awaitable, ec));
  bool taken = false;
  if (!ec && is_report(std::string_view(line).substr(0, n - 1))) {
    // A start that has given up has closed its end, and this write then fails: it is not counted.
    co_await asio::async_write(*socket, asio::buffer(kReportTaken.data(), kReportTaken.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    taken = !ec;
  }
  deadline.cancel();
  socket->close(ec);
  if (taken) reports->on_second();
}

asio::awaitable<void> accept_reports(std::shared_ptr<Reports> reports) {
  for (;;) {
    auto socket = std::make_shared<stream_protocol::socket>(asio::make_strand(reports->io));
    std::error_code ec;
    co_await reports->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      asio::steady_timer pause(reports->acceptor.get_executor(), reports->settings.accept_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto peer = peer_credentials(socket->native_handle());
    if (!peer || peer->uid != reports->user) {
      socket->close(ec);
      continue;
    }
    asio::co_spawn(socket->get_executor(), take_report(reports, socket), asio::detached);
  }
}

}  // namespace

Result<Claim> claim_single_instance() {
  // The runtime folder as checked, used through its descriptor from here on.
  auto folder = xdg::open_runtime_dir();
  if (!folder) return fail("single instance", folder.error());
  const SocketPlace place{*folder, std::string(kInstanceSocketName)};
  const fs::path socket_path = place.path();
  const fs::path lock_path = folder->shown("velmor-launcher.lock");

  posix::Fd lock(::openat(folder->fd->get(), "velmor-launcher.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return fail("single instance", posix::os_error("open", lock_path.native(), errno));
  }
  const auto until = Clock::now() + kReportWait;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail("single instance", posix::os_error("flock", lock_path.native(), errno));
    }
    // The lock is held, so a launcher lives: this start is its report, never a second launcher.
    if (report_to_first(place, until)) return Claim{Instance::forwarded, {}};
    if (Clock::now() >= until) {
      return fail("single instance: a launcher is running (it holds " + lock_path.string() +
                  ") but did not take this start's report at " + socket_path.string() + " within " +
                  std::to_string(kReportWait.count()) + " ms; not starting a second launcher");
    }
    std::this_thread::sleep_for(std::min(kRetryPause, left_until(until)));
  }

  // The lock is ours for the life of the process (its descriptor is never closed), so a socket
  // file left there is stale.
  (void)lock.release();
  ::unlinkat(folder->fd->get(), place.name.c_str(), 0);
  auto listener = listen_local(place, SOMAXCONN);
  if (!listener) return fail("single instance", listener.error());
  return Claim{Instance::primary, std::move(*listener)};
}

namespace {
// The data folder's lock of this process, once taken (never closed).
int held_data_lock = -1;
}  // namespace

namespace {

// Whether the open lock file `fd` is still the file named `path` (a launcher that tidied the
// folder away removes it, and a start that took its lock then has an orphan).
bool still_named(int fd, const fs::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The data folder's lock file, opened (made when missing); or, in `instead`, what this start is
// without one: `gone` when the folder is gone, `primary` for a folder this process cannot write.
struct OpenedLock {
  posix::Fd fd;
  std::optional<Instance> instead;
};

Result<OpenedLock> open_data_lock(const fs::path& data_root, const fs::path& lock_path) {
  posix::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock && errno == ENOENT) return OpenedLock{{}, Instance::gone};
  if (!lock && (errno == EROFS || (errno == EACCES && ::access(data_root.c_str(), W_OK) != 0))) {
    // A folder this process cannot write is one it never writes into: nothing to guard.
    say("data folder lock: " + error_chain(posix::os_error("open", lock_path.native(), errno)) +
        "; the data folder is read-only for this launcher");
    return OpenedLock{{}, Instance::primary};
  }
  if (!lock) return fail("data folder lock", posix::os_error("open", lock_path.native(), errno));
  // Only a lock file of this user's own: anything else (a fifo, another user's file, whose
  // text would name a socket of theirs) is no launcher's, and no start waits on it.
  if (const std::string why = not_own_lock_reason(lock.get()); !why.empty()) {
    return fail("data folder lock: " + lock_path.string() + " is " + why +
                ", not a lock of this user's launcher; not starting a launcher from this data folder");
  }
  return OpenedLock{std::move(lock), std::nullopt};
}

// The socket the lock's holder names in the lock file, read anew from its start ("" when unread).
fs::path holder_socket(int lock) {
  std::string holder;
  if (::lseek(lock, 0, SEEK_SET) == 0) {
    if (auto text = fileio::read_fd_bounded(lock, kReportLimit)) holder = std::move(*text);
  }
  return holder;
}

}  // namespace

Result<Instance> claim_data_folder(const fs::path& data_root) {
  const fs::path lock_path = data_root / kDataLockName;
  const auto starting_until = Clock::now() + kHolderStartWait;
  std::optional<Clock::time_point> until;  // from the moment the holder says where it listens
  bool said = false;
  posix::Fd lock;
  for (;;) {
    if (!lock) {
      auto opened = open_data_lock(data_root, lock_path);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (opened->instead) return *opened->instead;
      lock = std::move(opened->fd);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      if (still_named(lock.get(), lock_path)) break;
      lock.reset();  // its folder was tidied meanwhile: open it anew (or find the folder gone)
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail("data folder lock", posix::os_error("flock", lock_path.native(), errno));
    }
    // Read anew at each try: the holder writes its socket's path once it takes reports (what an
    // earlier launcher wrote may stand there until then, and nobody serves it yet).
    const fs::path socket_path = holder_socket(lock.get());
    bool reached = false;
    if (socket_path.is_absolute() && report_to_first(socket_path, until.value_or(Clock::now() + kReportWait), &reached))
      return Instance::forwarded;
    if (!reached && !until) {
      if (Clock::now() >= starting_until) {
        return fail("single instance: a launcher is starting from this data folder (it holds " + lock_path.string() +
                    ") and has not taken reports within " + std::to_string(kHolderStartWait.count() / 1000) +
                    " s; not starting a second launcher");
      }
      if (!said) {
        say("single instance: a launcher is starting from this data folder (it holds " + lock_path.string() +
            "); waiting for it");
        said = true;
      }
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (!until) until = Clock::now() + kReportWait;
    if (Clock::now() >= *until) {
      return fail("single instance: a launcher is running from this data folder (it holds " + lock_path.string() +
                  ") but did not take this start's report at " + socket_path.string() + " within " +
                  std::to_string(kReportWait.count()) + " ms; not starting a second launcher");
    }
    std::this_thread::sleep_for(std::min(kRetryPause, left_until(*until)));
  }
  // Held for the life of the process: the descriptor is never closed (close-on-exec, so a program
  // this process turns into, or starts, does not hold it).
  held_data_lock = lock.release();
  return Instance::primary;
}

void release_data_folder() {
  if (held_data_lock < 0) return;
  ::close(held_data_lock);
  held_data_lock = -1;
}

void publish_data_folder() {
  if (held_data_lock < 0) return;
  auto socket_path = local_socket_path(kInstanceSocketName);
  if (!socket_path) return;
  // Mostly what stands there already: the same environment finds the same path.
  if (!posix::pwrite_all(held_data_lock, socket_path->native(), 0)) return;
  (void)::ftruncate(held_data_lock, static_cast<off_t>(socket_path->native().size()));
}

Result<> serve_second_starts(asio::io_context& io, posix::Fd listener,
                             std::function<void()> on_second, ReportSettings settings) {
  auto reports = std::make_shared<Reports>(io, settings, std::move(on_second));
  std::error_code ec;
  reports->acceptor.assign(stream_protocol(), listener.get(), ec);
  // Asio registers the socket with its epoll set.
  if (ec) return fail("single instance", posix::os_error("epoll_ctl", {}, ec));
  (void)listener.release();
  asio::co_spawn(reports->acceptor.get_executor(), accept_reports(reports), asio::detached);
  return {};
}

}  // namespace velmor::platform
