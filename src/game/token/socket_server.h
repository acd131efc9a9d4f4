// The token socket: the token service for Linux clients (protocol.h has the lines and limits).
//
// One local stream socket for this user's session (platform/local_socket.h). Who is calling is
// settled at accept, from the kernel's record of the peer: a peer of another user is closed, and a
// process that the peer check refuses (not a running launched client) is answered "ERR unknown\n"
// and closed, both before anything is read, so neither takes a place. A read that waits longer than
// the read time-out, an exchange longer than the exchange time-out, and an over-long line are closed
// without a reply. Up to `max_exchanges` admitted connections are served at once; later ones wait
// for a place. One peer process holds at most `max_exchanges_per_peer` of them: a connection beyond
// that is closed at accept, unread and without a reply, so that no client can keep another waiting.
// The server runs until the runtime stops; a failed accept is retried after a pause.
//
//   auto place = platform::token_socket_place();
//   start_token_server(runtime, {.socket = *place}, token_peer_check(lookups),
//                      token_answerer(runtime, lookups));           // answers.h
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "core/error.h"
#include "core/runtime.h"
#include "game/token/answers.h"
#include "game/token/protocol.h"
#include "platform/local_socket.h"

namespace velmor::game {

struct TokenServerSettings {
  platform::SocketPlace socket;  // in the runtime folder held open
  std::chrono::milliseconds read_timeout = kTokenReadTimeout;
  std::chrono::milliseconds exchange_timeout = kTokenExchangeTimeout;
  std::chrono::milliseconds accept_pause = kTokenAcceptPause;
  std::size_t max_exchanges = kTokenPlaces;
  std::size_t max_exchanges_per_peer = kTokenPlacesPerPeer;
};

// Listens at `settings.socket` (made through its held folder, mode 0600; a stale socket file is replaced) and serves on the
// runtime's workers until the runtime stops. Fails when the socket cannot be made, also when a live
// process holds its path (answering or not; the check is bounded in time); nothing is served then.
Result<> start_token_server(Runtime& runtime, TokenServerSettings settings, TokenPeerCheck admit,
                            TokenAnswerer answer);

}  // namespace velmor::game
