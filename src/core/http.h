// The HTTP client of network jobs, on libcurl. A ClientBuilder gathers every setting explicitly
// (nothing is read from the environment: the proxies come in too, platform::env_proxies); build()
// makes a Client whose requests reuse connections, DNS answers and TLS sessions among themselves.
//
// Certificate verification is always on: the system's roots, plus the build's extra CA file when the
// build names one. Bodies are never decompressed. Redirects, when enabled, never go from https to
// plain http, and headers that carry credentials are not sent on to another origin.
//
// A Client may be used from several threads at once; perform() blocks the calling thread for the
// whole exchange, so callers run it on the runtime's blocking pool or a thread of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmor::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// A header name is an HTTP token; a value is visible ASCII with inner blanks and tabs (no control
// characters, no line breaks, nothing above 0x7E, no blank at either end).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

class Client;

// The proxies of a client's requests, in the form of the usual variables: one for http addresses,
// one for https, one for either where its own is empty, and the hosts reached without one (no_proxy's
// list). All empty: every request goes direct (curl's own look at the environment is turned off).
struct Proxies {
  std::string http;
  std::string https;
  std::string all;
  std::string none_for;
};

struct ClientBuilder {
  std::string user_agent;  // empty: no User-Agent header
  Headers headers;         // sent with every request; see add_header
  std::chrono::milliseconds connect_timeout{0};  // name resolution + TCP + TLS; 0: curl's default
  std::chrono::milliseconds request_timeout{0};  // the whole exchange; 0: none
  // A transfer that moves fewer than one byte per second for this long ends; 0: never.
  std::chrono::seconds stall_timeout{0};
  unsigned max_idle_per_host = 1;  // idle connections kept per host (at least 1)
  unsigned max_redirects = 0;      // 0: a 3xx answer is the response
  std::size_t receive_buffer = 0;  // curl's receive buffer (CURLOPT_BUFFERSIZE), a request curl may not
                                   // follow; 0: its default (16 KiB). Sinks must not count on chunks
                                   // of that size: here they arrive in pieces of 16 KiB at most.
  bool allow_http = true;          // false: plain http addresses (and redirects to them) are refused
  Proxies proxies;                 // none unless given
  std::string extra_ca_file;       // PEM file added to the system roots; empty: none
  // Raised to abort every running and later request of the client with "err.cancelled".
  std::shared_ptr<const std::atomic<bool>> cancel;

  // Adds a default header. An invalid pair is skipped (answers false). A name already present, in
  // any letter case, has its value replaced; a "User-Agent" pair replaces the user agent.
  bool add_header(std::string_view name, std::string_view value);

  // Fails only when libcurl cannot be set up or the extra CA file cannot be read.
  Result<std::shared_ptr<Client>> build() const;
};

// Sets the launcher's user agent; answers the same builder.
ClientBuilder& set_user_agent(ClientBuilder& builder);

struct Request {
  enum class Method { get, head, post };
  Method method = Method::get;
  std::string url;
  Headers headers;      // added to the client's, replacing a default of the same name
  std::string body;     // sent with post
  // The body's size cap: a larger announced or received body ends the request with
  // "body larger than N bytes". 0: no cap.
  std::uint64_t max_body = 0;
  // The whole exchange, redirects included, ends after this long, whatever pace the data comes at;
  // the client's request_timeout still holds when it is shorter. 0: only the client's.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, in the order received
  std::string url;  // the address that answered (after redirects)

  // The first header of that name (any letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Called once when the final response's head has arrived, before any body byte. An error ends the
// exchange at once (the body is not read) and is perform()'s answer.
using HeadHandler = std::function<Result<>(const Response&)>;
// Called for each received body chunk, in order. An error ends the exchange and is perform()'s answer.
using BodySink = std::function<Result<>(std::string_view chunk)>;

// Failure texts of perform() besides the handlers' own errors: "err.cancelled" when the cancel flag
// ended it, otherwise the transport's description (connection, TLS, time-out, stall, refused
// redirect). Whether the failure came before or after the response head, the caller tells by whether
// its HeadHandler ran. An address in such a text (its own, a redirect's, the proxy's) is given as
// url::redact_text gives it: no user information, no query values.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> perform(const Request& request, const HeadHandler& on_head,
                                   const BodySink& on_body) = 0;

  // The whole body in memory, for small documents; `request.max_body` should be set.
  Result<std::pair<Response, std::string>> fetch(const Request& request);
};

}  // namespace velmor::http
