// Local stream sockets for this user only: where they live, how a listening one is made, and who is
// on the other end of a connection.
//
// Linux: AF_UNIX stream sockets in the user's runtime folder; the peer's process id and user id come
// from the kernel (SO_PEERCRED), never from what the peer sends.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "core/posix.h"

namespace velmor::platform {

// Where the token socket of this login session lives: the runtime folder (xdg::runtime_dir) joined
// with "velmor-launcher-<session id>" (getsid). A game client started by the launcher inherits its
// session and its environment, so it finds the same path by the same rule.
Result<std::filesystem::path> token_socket_path();

// A listening AF_UNIX stream socket bound at `path`, close-on-exec and non-blocking, whose file has
// mode 0600 before anyone can connect. A socket file left at `path` that nobody answers is
// replaced; one that answers belongs to a live server and is left alone (the error then says the
// address is in use). Anything else at `path` is never removed.
Result<posix::Fd> listen_local(const std::filesystem::path& path, int backlog);

struct PeerCredentials {
  std::uint32_t pid = 0;  // 0 when the peer's process is not visible from here
  std::uint32_t uid = 0;
};
// The credentials the kernel recorded for the peer of a connected local socket.
Result<PeerCredentials> peer_credentials(int connected_fd);

// The effective user id of this process.
std::uint32_t current_user();

}  // namespace velmor::platform
