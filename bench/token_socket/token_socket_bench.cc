// The token socket under stuck peers: how long a launched client waits for its token while other
// processes of the same user hold connections, and the server process's peak memory.
//  (a) 300 silent peers, connected before the client (they never send a byte);
//  (b) 15 trickling peers (a byte every 4 s, inside the 5 s read time-out) ahead of the client;
//  (c) 45 trickling peers, each replaced by a new one as soon as the server closes it;
//  (d) launched client A holding 300 silent connections, ahead of launched client B;
//  (e) launched client A trickling 45 connections, replaced as they are closed, ahead of B.
// The server is the real one with its default time-outs; the answer step hands out a fixed token at
// once, so what is measured is the socket's own wait. The client and the peers are processes of
// their own (in (a) to (c) the client is the only "launched" one; in (d) and (e) the peers' process
// is launched too).
//
//   velmor_bench_token_socket FOLDER [--limit SECONDS] [--per-peer N]
//     (default limit 40 s; --per-peer sets the places one peer process may hold, to compare)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "platform/local_socket.h"
#include "game/token/socket_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> kib;
      break;
    }
    in.ignore(1 << 16, '\n');
  }
  return kib / 1024.0;
}

// The peers' process: opens `count` connections, tells `ready` once they are all open, then keeps
// them: silent, or sending a byte every 4 s; with `replace`, a connection the server closed is
// opened again at once. Runs until killed.
[[noreturn]] void peers(const fs::path& path, int count, bool trickle, bool replace, int start, int ready) {
  char go;
  (void)!::read(start, &go, 1);
  std::vector<pollfd> fds;
  std::vector<Clock::time_point> next;
  auto open_one = [&](std::size_t i) {
    fds[i] = {connect_to(path), POLLIN, 0};
    next[i] = Clock::now() + std::chrono::milliseconds(4000 * i / count);
  };
  fds.resize(count);
  next.resize(count);
  for (int i = 0; i < count; ++i) open_one(i);
  (void)!::write(ready, "r", 1);
  for (;;) {
    ::poll(fds.data(), fds.size(), 50);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0) continue;
      if (fds[i].revents != 0) {
        char buf[64];
        if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          if (replace) open_one(i);
          continue;
        }
      }
      if (trickle && now >= next[i]) {
        (void)::send(fds[i].fd, "x", 1, MSG_NOSIGNAL);
        next[i] = now + 4s;
      }
    }
  }
}

struct Outcome {
  bool answered = false;
  double seconds = 0;
  std::string reply;
};

// One scenario on a fresh server: the peers first, then the client's request.
Outcome run(const fs::path& socket, int count, bool trickle, bool replace, bool launched_peers, double limit,
            std::size_t per_peer) {
  velmor::Runtime runtime(4, 8);
  std::atomic<std::uint32_t> client_pid{0}, peer_pid{0};
  velmor::game::TokenServerSettings settings;
  auto place = velmor::platform::socket_place(socket);
  if (!place) {
    std::fprintf(stderr, "%s\n", place.error().message.c_str());
    std::exit(1);
  }
  settings.socket = *place;
  settings.max_exchanges_per_peer = per_peer;
  auto answer = [](std::uint32_t, std::string, std::shared_ptr<const std::atomic<bool>>)
      -> asio::awaitable<velmor::game::TokenAnswer> {
    co_return velmor::game::TokenAnswer(std::string("abcDEF0123456789wxyz"));
  };
#ifdef VELMOR_BENCH_NO_PEER_CHECK
  auto started = velmor::game::start_token_server(runtime, settings, answer);
#else
  auto started = velmor::game::start_token_server(
      runtime, settings,
      [&client_pid, &peer_pid, launched_peers](std::uint32_t pid) {
        return pid == client_pid.load() || (launched_peers && pid == peer_pid.load());
      },
      answer);
#endif
  if (!started) {
    std::fprintf(stderr, "cannot start the server: %s\n", started.error().message.c_str());
    std::exit(1);
  }

  int ready[2], start[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0) std::exit(1);
  const pid_t peer_proc = ::fork();
  if (peer_proc == 0) peers(socket, count, trickle, replace, start[0], ready[1]);
  peer_pid = static_cast<std::uint32_t>(peer_proc);
  (void)!::write(start[1], "s", 1);
  ::close(start[0]);
  ::close(start[1]);
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  std::this_thread::sleep_for(300ms);  // let the server take up what it takes of the peers

  int go[2], result[2];
  if (::pipe(go) != 0 || ::pipe(result) != 0) std::exit(1);
  const pid_t client = ::fork();
  if (client == 0) {
    char g;
    (void)!::read(go[0], &g, 1);
    const int fd = connect_to(socket);
    (void)!::send(fd, "TOKEN bob\n", 10, MSG_NOSIGNAL);
    std::string reply;
    char buf[128];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
    (void)!::write(result[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(result[1]);
  client_pid = static_cast<std::uint32_t>(client);
  const auto t0 = Clock::now();
  (void)!::write(go[1], "g", 1);

  Outcome out;
  pollfd p{result[0], POLLIN, 0};
  const int wait_ms = static_cast<int>(limit * 1000);
  if (::poll(&p, 1, wait_ms) == 1) {
    char buf[128];
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) out.reply.append(buf, n);
    out.answered = !out.reply.empty();
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(client, SIGKILL);
  ::kill(peer_proc, SIGKILL);
  ::waitpid(client, nullptr, 0);
  ::waitpid(peer_proc, nullptr, 0);
  ::close(result[0]);
  ::close(go[0]);
  ::close(go[1]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmor_bench_token_socket FOLDER [--limit SECONDS]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path folder = argv[1];
  double limit = 40;
  std::size_t per_peer = velmor::game::kTokenPlacesPerPeer;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--limit") limit = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--per-peer") per_peer = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::printf("idle peak RSS %.1f MiB\n", peak_mib());
  struct Scenario {
    const char* tag;
    const char* name;
    int count;
    bool trickle, replace, launched;
  } scenarios[] = {
      {"a", "300 silent peers", 300, false, false, false},
      {"b", "15 trickling peers", 15, true, false, false},
      {"c", "45 trickling peers, replaced", 45, true, true, false},
      {"d", "launched client A holding 300 silent connections", 300, false, false, true},
      {"e", "launched client A trickling 45 connections, replaced", 45, true, true, true},
  };
  int n = 0;
  for (const auto& s : scenarios) {
    const fs::path socket = folder / ("token-" + std::to_string(n++));
    const Outcome o = run(socket, s.count, s.trickle, s.replace, s.launched, limit, per_peer);
    if (o.answered) {
      std::printf("(%s) %s: token after %.3f s (%s); peak RSS %.1f MiB\n", s.tag, s.name, o.seconds,
                  o.reply.substr(0, o.reply.find(' ')).c_str(), peak_mib());
    } else {
      std::printf("(%s) %s: no answer within %.0f s; peak RSS %.1f MiB\n", s.tag, s.name, limit,
                  peak_mib());
    }
    std::fflush(stdout);
  }
}
