#include "game/token/wine_relay.h"

#include <atomic>
#include <charconv>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error_stream.h"
#include "core/async.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "core/mutex.h"
#include "core/posix.h"
#include "platform/wine.h"

namespace velmor::game {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLineLimit = 1024;  // every line of the relay is far shorter

// The next space-separated word of `rest`, taken off it.
std::string_view next_word(std::string_view& rest) {
  const std::size_t end = rest.find(' ');
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

template <class T>
bool read_number(std::string_view word, T& out, int base) {
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out, base);
  return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

std::optional<RelayLine> parse_relay_line(std::string_view line) {
  RelayLine request;
  if (line.starts_with("CON ")) {
    request.kind = RelayLine::Kind::connect;
  } else if (line.starts_with("REQ ")) {
    request.kind = RelayLine::Kind::request;
  } else if (line.starts_with("BYE ")) {
    request.kind = RelayLine::Kind::bye;
  } else {
    return std::nullopt;
  }
  std::string_view rest = line.substr(4);
  if (!read_number(next_word(rest), request.id, 10)) return std::nullopt;
  if (request.kind == RelayLine::Kind::bye) {
    if (!rest.empty()) return std::nullopt;
    return request;
  }
  if (!read_number(next_word(rest), request.win_pid, 10) || !read_number(next_word(rest), request.win_tid, 10) ||
      !read_number(next_word(rest), request.teb, 16)) {
    return std::nullopt;
  }
  if (request.kind == RelayLine::Kind::connect) {
    if (!rest.empty()) return std::nullopt;
    return request;
  }
  auto bytes = encoding::hex_decode(next_word(rest));
  if (!bytes || bytes->empty() || !rest.empty()) return std::nullopt;  // a request has its line feed at least
  request.bytes = std::move(*bytes);
  return request;
}

std::string relay_answer_line(std::uint64_t id, std::optional<std::string_view> reply) {
  if (!reply) return "END " + std::to_string(id) + "\n";
  return "ANS " + std::to_string(id) + " " + encoding::hex_lower(*reply) + "\n";
}

std::string relay_admit_line(std::uint64_t id) { return "ADM " + std::to_string(id) + "\n"; }

std::optional<std::uint32_t> launched_windows_client(const std::vector<platform::ProcessHandle>& launched,
                                                     std::uint32_t win_pid, std::uint32_t win_tid,
                                                     std::uint64_t teb) {
  for (const auto& client : launched) {
    if (!client.running()) continue;
    // Still running after the read: the pid named that very process while it was read.
    if (platform::wine_thread_in(client.pid(), teb, win_pid, win_tid) && client.running()) {
      return client.pid();
    }
  }
  return std::nullopt;
}

namespace {

// One running relay: its process, the pipe to its standard input (written only on the strand)
// and its standard output, read on the strand.
struct Session {
  Session(Runtime& runtime, platform::PipedProcess piped)
      : process(std::move(piped.process)),
        input(std::move(piped.input)),
        strand(asio::make_strand(runtime.io())),
        output(strand, piped.output.release()),
        ended(strand) {}

  platform::ProcessHandle process;
  posix::Fd input;
  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor output;
  asio::posix::stream_descriptor ended;  // readable once the process has ended
  std::string pending;
  // Connections admitted at connect, by the relay's id: the launched client's Linux pid (on the
  // strand only).
  std::map<std::uint64_t, std::uint32_t> admitted;

  // One whole line in one write: lines are shorter than PIPE_BUF, so none is ever torn. A relay
  // that does not read loses the line (its own deadline then closes the connection).
  void send(const std::string& line) {
    if (input) (void)posix::write_all(input.get(), line);
  }

  std::size_t held_by(std::uint32_t pid) const {
    std::size_t n = 0;
    for (const auto& [id, holder] : admitted) n += holder == pid ? 1 : 0;
    return n;
  }
};

std::shared_future<Result<>> settled(Result<> outcome) {
  std::promise<Result<>> promise;
  promise.set_value(std::move(outcome));
  return promise.get_future().share();
}

// Waits for a start's outcome; a start the stopping runtime dropped is an error too.
Result<> outcome_of(const std::shared_future<Result<>>& start) {
  auto get = [&start]() -> Result<> { return start.get(); };
  return catch_as_error(get);
}

// "3 s", or "250 ms" for a time that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
  return std::to_string(t.count()) + " ms";
}

// Reads the relay's first line from `fd` (blocking, until `deadline`, `timeout` after the start);
// bytes after it stay in `rest`. Fails with why it did not come: the time ran out, the relay ended
// or closed its output first, its line was too long, or the read or the wait failed.
Result<std::string> first_line(int fd, std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds timeout, const platform::ProcessHandle& process,
                               std::string& rest) {
  std::string got;
  for (;;) {
    if (auto end = got.find('\n'); end != std::string::npos) {
      rest = got.substr(end + 1);
      return got.substr(0, end);
    }
    if (got.size() > kLineLimit) return fail("its first line is longer than " + std::to_string(kLineLimit) + " bytes");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("it did not serve within " + duration_text(timeout));
    // The relay's end is watched too: its output may stay open in a wineserver it started.
    const int watched[] = {fd, process.wait_fd()};
    const auto ready = posix::wait_readable(watched, std::min(left, std::chrono::milliseconds(1000)));
    if (!ready) return fail("waiting for its first line failed", std::move(ready.error()));
    if ((*ready & 1u) != 0) {
      char chunk[256];
      auto n = posix::read_some(fd, chunk);
      if (!n) return fail("reading its first line failed", std::move(n.error()));
      if (*n && **n == 0) {
        // Its output ends with it, mostly: which of the two, the end tells.
        const int end[] = {process.wait_fd()};
        const auto ended = posix::wait_readable(end, left);
        if (ended && *ended != 0) return fail("it ended before it served");
        return fail("it closed its output before it served");
      }
      if (*n) got.append(chunk, **n);
    } else if ((*ready & 2u) != 0) {
      return fail("it ended before it served");
    }
  }
}

void say(const std::string& text) {
  velmor::say("token pipe for Windows clients: " + text);
}

bool any_running(std::vector<platform::ProcessHandle>& clients) {
  std::erase_if(clients, [](const platform::ProcessHandle& c) { return !c.running(); });
  return !clients.empty();
}

}  // namespace

struct WineTokenRelay::Shared {
  Runtime& runtime;
  WineRelaySettings settings;
  TokenAnswerer answer;
  std::function<std::vector<platform::ProcessHandle>()> launched;

  // Guards the members below; held for a look or a short edit only, never across a start's wait.
  Mutex mutex;
  std::shared_ptr<Session> session VELMOR_GUARDED_BY(mutex);
  std::optional<std::shared_future<Result<>>> starting VELMOR_GUARDED_BY(mutex);  // the start under way
  platform::ProcessHandle starting_process VELMOR_GUARDED_BY(mutex);              // its relay, once started
  // Windows clients that keep the relay running.
  std::vector<platform::ProcessHandle> clients VELMOR_GUARDED_BY(mutex);
  std::filesystem::path cwd VELMOR_GUARDED_BY(mutex);  // of the last start that served
  bool stopped VELMOR_GUARDED_BY(mutex) = false;       // the owner has ended it

  // The running relay's outcome, the start under way, or a new start in `cwd`.
  static std::shared_future<Result<>> start_locked(const std::shared_ptr<Shared>& shared, const fs::path& cwd)
      VELMOR_REQUIRES(shared->mutex);
  // One start, on the blocking pool: started by start_locked, which made it the one under way.
  static Result<> run_start(const std::shared_ptr<Shared>& shared, const fs::path& cwd)
      VELMOR_EXCLUDES(shared->mutex);
  // Ends the start under way with `outcome`.
  Result<> end_start(Result<> outcome) VELMOR_REQUIRES(mutex) {
    starting.reset();
    starting_process = {};
    return outcome;
  }

  static void take_connection(const Shared& shared, Session& session, const RelayLine& request);
  static asio::awaitable<void> answer_one(std::shared_ptr<const Shared> shared, std::shared_ptr<Session> session,
                                          RelayLine request);
  static asio::awaitable<void> read_lines(std::shared_ptr<const Shared> shared, std::shared_ptr<Session> session);
  static void restart_when_ended(std::shared_ptr<Shared> shared, std::shared_ptr<Session> session);
};

// A connection: answered "unknown" at once unless it comes from a launched client that holds fewer
// than its share of connections (one beyond that is closed without a reply), else admitted.
void WineTokenRelay::Shared::take_connection(const Shared& shared, Session& session, const RelayLine& request) {
  const auto pid = launched_windows_client(shared.launched(), request.win_pid, request.win_tid, request.teb);
  if (!pid) {
    say("Windows process " + std::to_string(request.win_pid) +
        " refused (unknown): not a running client launched with an account");
    session.send(relay_answer_line(request.id, token_reply(TokenRefusal::unknown)));
  } else if (session.held_by(*pid) >= shared.settings.max_exchanges_per_peer) {
    session.send(relay_answer_line(request.id, std::nullopt));
  } else {
    session.admitted.insert_or_assign(request.id, *pid);
    session.send(relay_admit_line(request.id));
  }
}

asio::awaitable<void> WineTokenRelay::Shared::answer_one(std::shared_ptr<const Shared> shared,
                                                         std::shared_ptr<Session> session, RelayLine request) {
  const auto admitted = session->admitted.find(request.id);
  if (admitted == session->admitted.end()) {
    session->send(relay_answer_line(request.id, std::nullopt));  // never admitted: not served
    co_return;
  }
  const std::uint32_t admitted_pid = admitted->second;
  std::optional<std::string> login = token_request_login(request.bytes);
  if (!login) {
    say("Windows process " + std::to_string(request.win_pid) + " refused (bad_request): no \"TOKEN <login>\" line");
    session->send(relay_answer_line(request.id, token_reply(TokenRefusal::bad_request)));
    co_return;
  }
  // Still the process that connected: one that has ended (or any other) is unknown.
  const auto pid =
      launched_windows_client(shared->launched(), request.win_pid, request.win_tid, request.teb);
  if (!pid || *pid != admitted_pid) {
    say("Windows process " + std::to_string(request.win_pid) +
        " refused (unknown): no longer the running client that connected");
    session->send(relay_answer_line(request.id, token_reply(TokenRefusal::unknown)));
    co_return;
  }
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer deadline(session->strand, shared->settings.exchange_timeout);
  deadline.async_wait([expired](std::error_code ec) {
    if (!ec) expired->store(true);
  });
  TokenAnswer answer = co_await shared->answer(*pid, std::move(*login), expired);
  deadline.cancel();
  if (expired->load()) {
    session->send(relay_answer_line(request.id, std::nullopt));
    co_return;
  }
  session->send(relay_answer_line(request.id, token_reply(answer)));
}

asio::awaitable<void> WineTokenRelay::Shared::read_lines(std::shared_ptr<const Shared> shared,
                                                         std::shared_ptr<Session> session) {
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await asio::async_read_until(
        session->output, asio::dynamic_buffer(session->pending, kLineLimit), '\n',
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the relay ended, or this session was replaced
    std::string line = session->pending.substr(0, n - 1);
    session->pending.erase(0, n);
    auto request = parse_relay_line(line);
    if (!request) continue;
    switch (request->kind) {
      case RelayLine::Kind::connect:
        take_connection(*shared, *session, *request);
        break;
      case RelayLine::Kind::request:
        asio::co_spawn(session->strand, answer_one(shared, session, std::move(*request)), asio::detached);
        break;
      case RelayLine::Kind::bye:
        session->admitted.erase(request->id);
        break;
    }
  }
}

// Once `session`'s relay has ended: while the Windows clients it serves run, start it again
// (waited for on the blocking pool), trying again after a pause until it serves.
void WineTokenRelay::Shared::restart_when_ended(std::shared_ptr<Shared> shared, std::shared_ptr<Session> session) {
  auto copy = posix::duplicate(session->process.wait_fd());
  if (!copy) return;
  std::error_code ec;
  session->ended.assign(copy->get(), ec);
  if (ec) return;
  (void)copy->release();
  session->ended.async_wait(asio::posix::descriptor_base::wait_read, [shared, session](std::error_code ec) {
    if (ec) return;
    (void)shared->runtime.spawn_blocking([shared, session] {
      for (;;) {
        std::shared_future<Result<>> start;
        bool joined = false;  // a start that someone else began: its outcome is theirs to tell
        {
          Lock lock(shared->mutex);
          if (shared->stopped || (shared->session != session && shared->session != nullptr)) return;
          if (!any_running(shared->clients)) return;
          joined = shared->starting.has_value();
          if (shared->session == session) say("the relay ended while Windows clients run; starting it again");
          start = start_locked(shared, shared->cwd);
        }
        auto started = outcome_of(start);
        if (joined) continue;  // look again: it serves now, or it is this loop's turn
        if (started) {
          say("the relay serves again");
          return;
        }
        say("the relay could not start again: " + error_chain(started.error()));
        std::this_thread::sleep_for(shared->settings.restart_pause);
      }
    });
  });
}

std::shared_future<Result<>> WineTokenRelay::Shared::start_locked(const std::shared_ptr<Shared>& shared,
                                                                 const fs::path& cwd) {
  if (shared->stopped) return settled(fail("the wine relay has ended"));
  if (shared->session && shared->session->process.running()) return settled({});
  if (shared->starting) return *shared->starting;
  if (shared->session) {
    // A relay that ended: stop reading its output (which a wineserver may still hold open).
    auto old = std::move(shared->session);
    asio::post(old->strand, [old] {
      std::error_code ignored;
      old->output.close(ignored);
      old->ended.close(ignored);
    });
  }
  shared->starting = shared->runtime.spawn_blocking([shared, cwd] { return run_start(shared, cwd); }).share();
  return *shared->starting;
}

Result<> WineTokenRelay::Shared::run_start(const std::shared_ptr<Shared>& shared, const fs::path& cwd) {
  auto given_up = [&shared](Result<> outcome) {
    Lock lock(shared->mutex);
    return shared->end_start(std::move(outcome));
  };
  const std::string_view program(reinterpret_cast<const char*>(kTokenRelayProgram), kTokenRelayProgramSize);
  // Written and started through the folder's descriptor: the folder is the one that was checked,
  // whatever its path names by now.
  const platform::xdg::HeldFolder& folder = shared->settings.folder;
  const std::string& name = shared->settings.exe_name;
  if (!folder.fd) return given_up(fail("the wine relay has no folder"));
  auto current = fileio::read_file_at(folder.fd->get(), name, folder.path);
  if (!current || *current != program) {
    if (auto written = fileio::write_file_atomic_at(folder.fd->get(), name, program, fileio::kModePrivate, folder.path);
        !written) {
      return given_up(fail(written.error()));
    }
  }
  auto piped = platform::start_piped_process_in(*folder.fd, folder.path, name, {}, cwd);
  if (!piped) return given_up(fail(piped.error()));
  {
    // Known from here on to the end, which kills it rather than wait for its start.
    Lock lock(shared->mutex);
    if (shared->stopped) {
      (void)piped->process.kill();
      return shared->end_start(fail("the wine relay has ended"));
    }
    shared->starting_process = piped->process;
  }

  std::string rest;
  const auto deadline = std::chrono::steady_clock::now() + shared->settings.start_timeout;
  auto line = first_line(piped->output.get(), deadline, shared->settings.start_timeout, piped->process, rest);
  if (!line || !line->starts_with("READY ")) {
    (void)piped->process.kill();
    if (line) return given_up(fail("the wine relay could not serve the pipe: " + *line));
    return given_up(fail("the wine relay did not start", std::move(line.error())));
  }
  (void)posix::set_nonblocking(piped->input.get());

  auto session = std::make_shared<Session>(shared->runtime, std::move(*piped));
  session->pending = std::move(rest);
  Lock lock(shared->mutex);
  if (shared->stopped) {
    (void)session->process.kill();
    return shared->end_start(fail("the wine relay has ended"));
  }
  shared->session = session;
  shared->cwd = cwd;
  asio::co_spawn(session->strand, read_lines(shared, session), asio::detached);
  asio::post(session->strand, [shared, session] { restart_when_ended(shared, session); });
  return shared->end_start({});
}

WineTokenRelay::WineTokenRelay(Runtime& runtime, WineRelaySettings settings, TokenAnswerer answer,
                                 std::function<std::vector<platform::ProcessHandle>()> launched)
    : shared_(std::make_shared<Shared>(runtime, std::move(settings), std::move(answer), std::move(launched))) {}

WineTokenRelay::~WineTokenRelay() {
  Lock lock(shared_->mutex);
  shared_->stopped = true;
  if (shared_->session) (void)shared_->session->process.kill();
  if (!shared_->starting_process.empty()) (void)shared_->starting_process.kill();
}

Result<> WineTokenRelay::ensure_running(const fs::path& cwd) { return outcome_of(start(cwd)); }

std::shared_future<Result<>> WineTokenRelay::start(const fs::path& cwd) {
  Lock lock(shared_->mutex);
  return Shared::start_locked(shared_, cwd);
}

void WineTokenRelay::client_started(platform::ProcessHandle client) {
  Lock lock(shared_->mutex);
  (void)any_running(shared_->clients);
  shared_->clients.push_back(std::move(client));
}

}  // namespace velmor::game
