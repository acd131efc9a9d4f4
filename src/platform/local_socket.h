// Local stream sockets for this user only: where they live, how a listening one is made, and who is
// on the other end of a connection.
//
// Linux: AF_UNIX stream sockets in the user's runtime folder; the peer's process id and user id come
// from the kernel (SO_PEERCRED), never from what the peer sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/posix.h"
#include "platform/xdg.h"

namespace velmor::platform {

// Where this user's local socket `name` lives: in the runtime folder (xdg::runtime_dir, a private
// folder under the user's home when XDG_RUNTIME_DIR is unset), however long the path; connect_local
// and listen_local reach a path too long for a socket address through a descriptor of its folder.
// Every process of the user finds the same path by the same rule.
Result<std::filesystem::path> local_socket_path(std::string_view name);

// Where the token socket of this login session lives: local_socket_path of
// "velmor-launcher-<session id>" (getsid). A game client started by the launcher inherits its
// session and its environment, so it finds the same path by the same rule.
Result<std::filesystem::path> token_socket_path();

// A socket's name in a folder held open: the runtime folder as checked (xdg::open_runtime_dir), so
// that the socket is made, checked and removed through the folder's descriptor and never through
// the folder's path, which another user may have pointed elsewhere since the check.
struct SocketPlace {
  xdg::HeldFolder folder;
  std::string name;
  std::filesystem::path path() const { return folder.shown(name); }  // for messages
};
// The token socket's place: token_socket_path's name in the runtime folder held open.
Result<SocketPlace> token_socket_place();
// `path`'s name in its folder, which is opened as it is (for sockets of folders the caller made).
Result<SocketPlace> socket_place(const std::filesystem::path& path);

// How long a connect to a local socket waits at most for room in a live server's queue.
inline constexpr std::chrono::milliseconds kLocalConnectWait{500};

// What one connect to a local socket found. It never waits longer than its bound: a server that
// listens but never accepts (its queue full) is `silent`, not waited for.
enum class Reach {
  connected,  // a live server took the connection into its queue (it may not have accepted it yet)
  nobody,     // no server there: no socket file, one that nobody serves, or no access
  silent,     // a live server whose queue stayed full for the whole wait
};
struct Reached {
  Reach reach = Reach::nobody;
  posix::Fd fd;  // the connected socket (blocking, close-on-exec) when `connected`
};
Reached connect_local(const std::filesystem::path& path,
                      std::chrono::milliseconds wait = kLocalConnectWait);
Reached connect_local(const SocketPlace& place, std::chrono::milliseconds wait = kLocalConnectWait);

// A listening AF_UNIX stream socket bound at `path`, close-on-exec and non-blocking, whose file has
// mode 0600 before anyone can connect. A socket file left at `path` that nobody serves is
// replaced; one that a live server holds, answering or silent, is left alone (the error then says
// the address is in use, and for a silent one that it does not answer). Anything else at `path` is
// never removed. The check takes at most kLocalConnectWait.
Result<posix::Fd> listen_local(const std::filesystem::path& path, int backlog);
Result<posix::Fd> listen_local(const SocketPlace& place, int backlog);

struct PeerCredentials {
  std::uint32_t pid = 0;  // 0 when the peer's process is not visible from here
  std::uint32_t uid = 0;
};
// The credentials the kernel recorded for the peer of a connected local socket.
Result<PeerCredentials> peer_credentials(int connected_fd);

// The effective user id of this process.
std::uint32_t current_user();

}  // namespace velmor::platform
