/* The token service's wire rules, in one place for the launcher (C++) and its Windows relay (C).
 *
 * A game client that the launcher started asks for a fresh game token over one connection: one
 * request line, "TOKEN <login>\n" (at most VELMOR_TOKEN_LINE_LIMIT bytes with the line feed; a
 * carriage return before it and white space around the line and the login are allowed), and at
 * most one reply line, "OK <token>\n" or "ERR <reason>\n". Linux clients reach the launcher's local
 * socket (socket_server.h); Windows clients under wine reach the pipe
 * "\\.\pipe\velmor-launcher-<session id>" that the wine relay serves (wine_relay.h). Both follow the
 * same limits:
 *   - each single read waits at most VELMOR_TOKEN_READ_TIMEOUT_MS, the whole exchange at most
 *     VELMOR_TOKEN_EXCHANGE_TIMEOUT_MS; a time-out, an over-long line or a closed client end the
 *     connection without a reply;
 *   - at most VELMOR_TOKEN_PLACES connections are served at once, of them at most
 *     VELMOR_TOKEN_PLACES_PER_PEER by one peer process;
 *   - a failed wait for a client is retried after VELMOR_TOKEN_ACCEPT_PAUSE_MS.
 */
#ifndef VELMOR_GAME_TOKEN_PROTOCOL_H
#define VELMOR_GAME_TOKEN_PROTOCOL_H

#define VELMOR_TOKEN_LINE_LIMIT 128
#define VELMOR_TOKEN_READ_TIMEOUT_MS 5000
#define VELMOR_TOKEN_EXCHANGE_TIMEOUT_MS 30000
#define VELMOR_TOKEN_PLACES 15
#define VELMOR_TOKEN_PLACES_PER_PEER 3
#define VELMOR_TOKEN_ACCEPT_PAUSE_MS 200
#define VELMOR_TOKEN_REQUEST_PREFIX "TOKEN "

#ifdef __cplusplus
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::game {

inline constexpr std::size_t kTokenLineLimit = VELMOR_TOKEN_LINE_LIMIT;
inline constexpr std::chrono::milliseconds kTokenReadTimeout{VELMOR_TOKEN_READ_TIMEOUT_MS};
inline constexpr std::chrono::milliseconds kTokenExchangeTimeout{VELMOR_TOKEN_EXCHANGE_TIMEOUT_MS};
inline constexpr std::size_t kTokenPlaces = VELMOR_TOKEN_PLACES;
inline constexpr std::size_t kTokenPlacesPerPeer = VELMOR_TOKEN_PLACES_PER_PEER;
inline constexpr std::chrono::milliseconds kTokenAcceptPause{VELMOR_TOKEN_ACCEPT_PAUSE_MS};

// Why a request gets no token. The answer step gives the last four; a line without the prefix is
// the transport's "bad_request".
enum class TokenRefusal { bad_request, unknown, revoked, code, server };
// "bad_request", "unknown", "revoked", "code", "server".
std::string_view refusal_word(TokenRefusal refusal);

// A game token, or why there is none.
using TokenAnswer = std::variant<std::string, TokenRefusal>;

// The login of a request line as it arrived (up to and with its line feed; bytes after it are not
// looked at): the text after "TOKEN ", ill-formed UTF-8 replaced and white space around the line and
// the login trimmed; nothing when the line lacks the prefix.
std::optional<std::string> token_request_login(std::string_view bytes);

// The reply line for an answer: "OK <token>\n" or "ERR <reason>\n".
std::string token_reply(const TokenAnswer& answer);

}  // namespace velmor::game
#endif

#endif
