#include "game/token/socket_server.h"

#include <sys/socket.h>

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/error_stream.h"
#include "core/posix.h"
#include "platform/local_socket.h"

namespace velmor::game {

namespace {

using asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

// Everything of one server lives on one strand: the accept loop, each exchange's steps between its
// waits, and the timers. Blocking work (the account service) runs elsewhere and comes back here.
struct Server {
  Server(Runtime& rt, TokenServerSettings s, TokenPeerCheck c, TokenAnswerer a)
      : runtime(rt),
        settings(std::move(s)),
        admit(std::move(c)),
        answer(std::move(a)),
        strand(asio::make_strand(rt.io())),
        acceptor(strand),
        place_free(strand),
        user(platform::current_user()) {}

  Runtime& runtime;
  TokenServerSettings settings;
  TokenPeerCheck admit;
  TokenAnswerer answer;
  Strand strand;
  stream_protocol::acceptor acceptor;
  asio::steady_timer place_free;  // woken whenever an exchange ends
  std::size_t active = 0;
  std::map<std::uint32_t, std::size_t> held;  // places taken, by peer process
  std::uint32_t user;
};

// Frees the exchange's place, whichever way the exchange ends.
struct Place {
  std::shared_ptr<Server> server;
  std::uint32_t pid;
  ~Place() {
    --server->active;
    if (auto it = server->held.find(pid); it != server->held.end() && --it->second == 0) {
      server->held.erase(it);
    }
    server->place_free.cancel();
  }
};

asio::awaitable<void> exchange(std::shared_ptr<Server> server, stream_protocol::socket accepted,
                               std::uint32_t pid) {
  Place place{server, pid};
  // Timer handlers may outlive this frame, so they hold the socket by a shared reference.
  auto socket = std::make_shared<stream_protocol::socket>(std::move(accepted));
  struct Closer {
    std::shared_ptr<stream_protocol::socket> socket;
    ~Closer() {
      std::error_code ignored;
      socket->close(ignored);
    }
  } closer{socket};

  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer deadline(server->strand, server->settings.exchange_timeout);
  deadline.async_wait([socket, expired](std::error_code ec) {
    if (ec) return;
    expired->store(true);
    std::error_code ignored;
    socket->close(ignored);
  });

  std::string buffer;
  char chunk[kTokenLineLimit];
  // Which read a read timer belongs to: a timer that fires just after its read has completed must
  // not cancel the next operation.
  auto reading = std::make_shared<std::uint64_t>(0);
  for (std::uint64_t read_no = 1; buffer.find('\n') == std::string::npos; ++read_no) {
    const std::size_t room = kTokenLineLimit - buffer.size();
    if (room == 0) co_return;  // the line is longer than allowed
    *reading = read_no;
    asio::steady_timer read_timer(server->strand, server->settings.read_timeout);
    read_timer.async_wait([socket, reading, read_no](std::error_code ec) {
      if (ec || *reading != read_no) return;
      std::error_code ignored;
      socket->cancel(ignored);
    });
    std::error_code ec;
    const std::size_t n = co_await socket->async_read_some(
        asio::buffer(chunk, room), asio::redirect_error(asio::use_awaitable, ec));
    *reading = 0;
    if (ec || n == 0 || expired->load()) co_return;
    buffer.append(chunk, n);
  }

  std::string reply;
  if (auto login = token_request_login(buffer)) {
    TokenAnswer answer = co_await server->answer(pid, std::move(*login), expired);
    reply = token_reply(answer);
  } else {
    say("token request of process " + std::to_string(pid) + " refused (bad_request): no \"TOKEN <login>\" line");
    reply = token_reply(TokenRefusal::bad_request);
  }
  if (expired->load()) co_return;
  std::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  // A failing accept (out of descriptors, mostly) is tried again after a pause: said once when it
  // starts failing or fails otherwise, and once when it accepts again.
  std::error_code failing;
  for (;;) {
    while (server->active >= server->settings.max_exchanges) {
      // Later connections wait in the listen queue until a place is free.
      server->place_free.expires_at(asio::steady_timer::time_point::max());
      std::error_code ignored;
      co_await server->place_free.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    stream_protocol::socket socket(server->strand);
    std::error_code ec;
    co_await server->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != failing) {
        say("token socket: " + error_chain(posix::os_error("accept", server->settings.socket.path().native(), ec)) +
            "; trying again");
        failing = ec;
      }
      asio::steady_timer wait(server->strand, server->settings.accept_pause);
      std::error_code ignored;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (failing) {
      say("token socket: accepting again");
      failing.clear();
    }
    // Who is calling, as the kernel saw it at connect time. Another user gets nothing; a process
    // that may not ask gets its answer at once. Neither is read, nor takes a place, so peers that
    // connect and hold can never keep a launched client waiting.
    auto peer = platform::peer_credentials(socket.native_handle());
    if (!peer || peer->uid != server->user) {
      socket.close(ec);
      continue;
    }
    if (!server->admit(peer->pid)) {
      say("token request of process " + std::to_string(peer->pid) +
          " refused (unknown): not a running client launched with an account");
      // A fresh connection's buffer takes the short line whole: this never waits.
      const std::string unknown = token_reply(TokenRefusal::unknown);
      (void)!::send(socket.native_handle(), unknown.data(), unknown.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      socket.close(ec);
      continue;
    }
    // One process holds at most a few places, so that a client cannot keep another waiting by
    // holding connections of its own; one over its share is closed unread, without a reply.
    std::size_t& held = server->held[peer->pid];
    if (held >= server->settings.max_exchanges_per_peer) {
      socket.close(ec);
      continue;
    }
    ++held;
    ++server->active;
    asio::co_spawn(server->strand, exchange(server, std::move(socket), peer->pid), asio::detached);
  }
}

}  // namespace

Result<> start_token_server(Runtime& runtime, TokenServerSettings settings, TokenPeerCheck admit,
                            TokenAnswerer answer) {
  auto listening = platform::listen_local(settings.socket, SOMAXCONN);
  if (!listening) return fail(listening.error());
  auto server = std::make_shared<Server>(runtime, std::move(settings), std::move(admit),
                                         std::move(answer));
  std::error_code ec;
  server->acceptor.assign(stream_protocol(), listening->get(), ec);
  // Asio registers the socket with its epoll set.
  if (ec) return posix::os_fail("epoll_ctl", server->settings.socket.path().native(), ec);
  (void)listening->release();
  asio::co_spawn(server->strand, accept_loop(server), asio::detached);
  return {};
}

}  // namespace velmor::game
