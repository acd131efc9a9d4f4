#include "core/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include <velmor/build_config.h>

#include "core/encoding.h"
#include "core/error_keys.h"
#include "core/mutex.h"
#include "core/text.h"
#include "core/url.h"

namespace velmor::http {
namespace {

using text::iequals_ascii;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Sets `name: value` in `headers`, replacing an entry of the same name in any letter case.
void put_header(Headers& headers, std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (iequals_ascii(h.first, name)) {
      h.second = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

// Headers that carry credentials stay with the origin they were meant for.
bool credential_header(std::string_view name) {
  return iequals_ascii(name, "authorization") || iequals_ascii(name, "cookie") ||
         iequals_ascii(name, "proxy-authorization");
}

// The address's scheme, lower-cased; "" when it does not parse.
std::string scheme_of(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed ? parsed->scheme : std::string();
}

// The address's origin, for the same-origin test of redirects; "" (no origin) when it does not parse.
std::string origin_of(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed ? parsed->origin() : std::string();
}

// libcurl's own buffers hold what it sends: a short request body goes out appended to the request's
// headers, in a buffer of its own. Every block libcurl allocates carries its size in front and is
// wiped before it goes back, so a password sent leaves no copy behind there either.
namespace curl_memory {

constexpr std::size_t kHead = alignof(std::max_align_t);

std::size_t size_of(void* block) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<char*>(block) - kHead, sizeof size);
  return size;
}

void* allocate(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kHead) return nullptr;
  auto* head = static_cast<char*>(std::malloc(kHead + size));
  if (head == nullptr) return nullptr;
  std::memcpy(head, &size, sizeof size);
  return head + kHead;
}

void release(void* block) {
  if (block == nullptr) return;
  char* head = static_cast<char*>(block) - kHead;
  encoding::wipe(std::span(head, kHead + size_of(block)));
  std::free(head);
}

void* reallocate(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, size_of(block)));
  release(block);
  return moved;
}

char* duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(allocate(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

}  // namespace curl_memory

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_memory::allocate, curl_memory::release,
                         curl_memory::reallocate, curl_memory::duplicate, curl_memory::allocate_zeroed);
  });
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

Result<std::vector<X509Ptr>> load_pem_certs(const std::string& file) {
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) return fail("cannot read the CA file " + file);
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(x);
  BIO_free(bio);
  if (certs.empty()) return fail("no certificate in the CA file " + file);
  return certs;
}

// The request a transport failure belongs to, for its `where`: "GET https://host/path", the address
// without its user information and query.
std::string request_text(Request::Method method, std::string_view address) {
  std::string shown = url::redact(address);
  if (const auto query = shown.find('?'); query != std::string::npos) shown.resize(query);
  const char* verb = method == Request::Method::head ? "HEAD" : method == Request::Method::post ? "POST" : "GET";
  return std::string(verb) + " " + shown;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlClient final : public Client {
 public:
  CurlClient(ClientBuilder settings, std::vector<X509Ptr> extra_ca)
      : s_(std::move(settings)), extra_ca_(std::move(extra_ca)) {
    s_.max_idle_per_host = std::max(1u, s_.max_idle_per_host);
    // Set once: the user agent is sent as a header so that it follows the header rules.
    if (!s_.user_agent.empty()) {
      Headers merged{{"User-Agent", s_.user_agent}};
      for (auto& [n, v] : s_.headers) put_header(merged, n, v);
      s_.headers = std::move(merged);
    }
  }

  bool init() {
    share_ = curl_share_init();
    if (share_ == nullptr) return false;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock_cb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock_cb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    CURL* probe = acquire();
    if (probe == nullptr) return false;
    release(probe);
    return true;
  }

  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Result<Response> perform(const Request& request, const HeadHandler& on_head,
                           const BodySink& on_body) override;

 private:
  // One hop of an exchange: what the callbacks see and record.
  struct Exchange {
    CurlClient* self = nullptr;
    const Request* request = nullptr;
    const HeadHandler* on_head = nullptr;
    const BodySink* on_body = nullptr;
    bool follow = false;  // a redirect of this hop will be followed
    Response response;
    bool head_done = false;
    bool redirecting = false;
    std::uint64_t received = 0;
    bool too_large = false;
    std::optional<Error> handler_error;
  };

  using SlistPtr = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

  std::optional<std::chrono::steady_clock::time_point> deadline_of(const Request& request) const;
  // One hop's exchange on `h`, which `x` records; fails with the cause (the handler's error, the
  // cancel, a body too large, curl's error) when it did not complete.
  Result<> transfer(CURL* h, const Request& hop, const std::string& scheme, const Headers& defaults,
                    std::optional<std::chrono::steady_clock::time_point> deadline, Exchange& x);
  // The steps of one hop: the transfer's options, its header list, and where a redirect leads.
  void set_hop_options(CURL* h, const Request& hop, const std::string& scheme,
                       std::optional<std::chrono::steady_clock::time_point> deadline, char* errbuf);
  static Result<SlistPtr> header_list(const Headers& defaults, const Request& hop);
  static Result<> next_hop(CURL* h, const std::string& scheme, long status, Headers& defaults,
                           Request& hop);

  // curl locks in one call and unlocks in another, which the analysis cannot pair.
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user)
      VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (auto& cert : self->extra_ca_) X509_STORE_add_cert(store, cert.get());
    return CURLE_OK;
  }

  static size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      x->response.headers.clear();
      auto sp = line.find(' ');
      x->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      return line.size();
    }
    if (trim(line).empty()) {
      // End of one head. Interim (1xx) answers are followed by another.
      if (x->response.status >= 100 && x->response.status < 200) return line.size();
      if (x->follow && is_redirect(x->response.status) && x->response.header("location")) {
        x->redirecting = true;
        return line.size();
      }
      x->head_done = true;
      if (*x->on_head) {
        if (auto r = (*x->on_head)(x->response); !r) {
          x->handler_error = std::move(r.error());
          return 0;
        }
      }
      return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      x->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (x->redirecting) {
      // A redirect's own body is dropped; a large one is not worth reading.
      x->received += n;
      return x->received > 65536 ? 0 : n;
    }
    x->received += n;
    if (x->request->max_body != 0 && x->received > x->request->max_body) {
      x->too_large = true;
      return 0;
    }
    if (*x->on_body) {
      if (auto r = (*x->on_body)(std::string_view(data, n)); !r) {
        x->handler_error = std::move(r.error());
        return 0;
      }
    }
    return n;
  }

  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    return x->self->cancelled() ? 1 : 0;
  }

  bool cancelled() const { return s_.cancel && s_.cancel->load(); }

  CURL* acquire() {
    {
      Lock lock(pool_mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Keeps at most max_idle_per_host handles; each holds at most one idle connection per host.
  void release(CURL* h) {
    {
      Lock lock(pool_mutex_);
      if (idle_.size() < s_.max_idle_per_host) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static constexpr std::size_t kLocks = 8;
  ClientBuilder s_;
  std::vector<X509Ptr> extra_ca_;
  CURLSH* share_ = nullptr;
  std::array<Mutex, kLocks> locks_;  // curl's shared name lookups and TLS sessions
  Mutex pool_mutex_;
  std::vector<CURL*> idle_ VELMOR_GUARDED_BY(pool_mutex_);
};

void CurlClient::set_hop_options(CURL* h, const Request& hop, const std::string& scheme,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 char* errbuf) {
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, s_.allow_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 4L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!extra_ca_.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlClient::ssl_ctx_cb);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  }
  if (s_.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_.connect_timeout.count()));
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
  }
  if (s_.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s_.stall_timeout.count()));
  }
  // Proxies only as the builder gave them; an empty value turns curl's own lookup off.
  const Proxies& p = s_.proxies;
  const std::string& proxy = scheme == "https" ? (p.https.empty() ? p.all : p.https) : (p.http.empty() ? p.all : p.http);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, p.none_for.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (s_.receive_buffer != 0)
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(s_.receive_buffer));

  switch (hop.method) {
    case Request::Method::get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Request::Method::head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Request::Method::post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl reads the body where it is, so that no copy of it (a password) stays in curl's memory.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.c_str());
      break;
  }
  if (hop.max_body != 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(hop.max_body));
}

// The client's headers with the request's own over them, and an empty "Expect:" for a POST that
// sets none (curl would otherwise wait for a "100 Continue").
Result<CurlClient::SlistPtr> CurlClient::header_list(const Headers& defaults, const Request& hop) {
  Headers all = defaults;
  for (auto& [n, v] : hop.headers) put_header(all, n, v);
  SlistPtr list(nullptr, &curl_slist_free_all);
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  bool has_expect = false;
  for (auto& [n, v] : all) {
    if (iequals_ascii(n, "expect")) has_expect = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(v.empty() ? n + ";" : n + ": " + v)) return fail("cannot set up a transfer");
  }
  if (!has_expect && hop.method == Request::Method::post && !append("Expect:"))
    return fail("cannot set up a transfer");
  return list;
}

// Turns `hop` into the request for the redirect's target: no step down from https to http, no
// credentials to another origin, and a POST answered with 301/302/303 becomes a GET without body.
Result<> CurlClient::next_hop(CURL* h, const std::string& scheme, long status, Headers& defaults,
                              Request& hop) {
  char* next_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next_url);
  if (next_url == nullptr) return fail("redirect without a usable Location");
  std::string target = next_url;
  const std::string next_scheme = scheme_of(target);
  if (scheme == "https" && next_scheme == "http")
    return fail("refused redirect from https to http: " + url::redact(target));
  if (const std::string origin = origin_of(target); origin.empty() || origin != origin_of(hop.url)) {
    std::erase_if(defaults, [](const Header& hd) { return credential_header(hd.first); });
    std::erase_if(hop.headers, [](const Header& hd) { return credential_header(hd.first); });
  }
  if (status == 303 || ((status == 301 || status == 302) && hop.method == Request::Method::post)) {
    if (hop.method != Request::Method::head) hop.method = Request::Method::get;
    encoding::wipe(hop.body);
  }
  hop.url = std::move(target);
  return {};
}

// The earlier of the client's and the request's own time limits, for every hop together.
std::optional<std::chrono::steady_clock::time_point> CurlClient::deadline_of(const Request& request) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto start = std::chrono::steady_clock::now();
  for (const auto limit : {s_.request_timeout, request.timeout}) {
    if (limit.count() > 0 && (!deadline || start + limit < *deadline)) deadline = start + limit;
  }
  return deadline;
}

Result<> CurlClient::transfer(CURL* h, const Request& hop, const std::string& scheme, const Headers& defaults,
                              std::optional<std::chrono::steady_clock::time_point> deadline, Exchange& x) {
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_hop_options(h, hop, scheme, deadline, errbuf);
  auto list = header_list(defaults, hop);
  if (!list) return fail(std::move(list.error()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list->get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClient::header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClient::write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlClient::progress_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  CURLcode rc = curl_easy_perform(h);
  // The list must outlive the transfer, and nothing may keep pointing at this hop's locals.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);

  if (x.handler_error) return fail(std::move(*x.handler_error));
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancelled()) return fail(err::cancelled);
  if (x.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("body larger than " + std::to_string(hop.max_body) + " bytes");
  if (rc != CURLE_OK && !(x.redirecting && rc == CURLE_WRITE_ERROR)) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // curl quotes the address or the proxy string it stumbled on, credentials and all.
    Error error(url::redact_text(text));
    error.where = request_text(hop.method, hop.url);
    return fail(std::move(error));
  }
  return {};
}

Result<Response> CurlClient::perform(const Request& request, const HeadHandler& on_head,
                                     const BodySink& on_body) {
  if (cancelled()) return fail(err::cancelled);

  Request hop = request;
  // The body may hold a password: its copy here is wiped however the exchange ends.
  struct WipeBody {
    std::string& body;
    ~WipeBody() { encoding::wipe(body); }
  } wipe_body{hop.body};
  Headers defaults = s_.headers;
  const auto deadline = deadline_of(request);

  CURL* h = acquire();
  if (h == nullptr) return fail("cannot set up a transfer");
  struct Release {
    CurlClient* self;
    CURL* h;
    ~Release() { self->release(h); }
  } release_guard{this, h};

  for (unsigned hops = 0;; ++hops) {
    const std::string scheme = scheme_of(hop.url);
    if (scheme != "http" && scheme != "https") return fail("unsupported address: " + url::redact(hop.url));
    if (scheme == "http" && !s_.allow_http) return fail("plain http is not allowed: " + url::redact(hop.url));

    Exchange x;
    x.self = this;
    x.request = &hop;
    x.on_head = &on_head;
    x.on_body = &on_body;
    x.follow = hops < s_.max_redirects;
    x.response.url = hop.url;
    if (auto done = transfer(h, hop, scheme, defaults, deadline, x); !done) return fail(std::move(done.error()));

    if (!x.redirecting) {
      if (!x.head_done) return fail("the server sent no response");
      return std::move(x.response);
    }
    if (auto moved = next_hop(h, scheme, x.response.status, defaults, hop); !moved)
      return fail(std::move(moved.error()));
  }
}

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenPunct.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t'))
    return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x21 && u <= 0x7E) || u == ' ' || u == '\t';
  });
}

bool ClientBuilder::add_header(std::string_view name, std::string_view value) {
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  if (iequals_ascii(name, "user-agent")) {
    user_agent = std::string(value);
    std::erase_if(headers, [](const Header& h) { return iequals_ascii(h.first, "user-agent"); });
    return true;
  }
  put_header(headers, name, value);
  return true;
}

ClientBuilder& set_user_agent(ClientBuilder& builder) {
  builder.user_agent = std::string(build::kUserAgent);
  return builder;
}

Result<std::shared_ptr<Client>> ClientBuilder::build() const {
  global_init();
  std::vector<X509Ptr> extra;
  if (!extra_ca_file.empty()) {
    auto certs = load_pem_certs(extra_ca_file);
    if (!certs) return fail(std::move(certs.error()));
    extra = std::move(*certs);
  }
  auto client = std::make_shared<CurlClient>(*this, std::move(extra));
  if (!client->init()) return fail("cannot set up libcurl");
  return std::shared_ptr<Client>(std::move(client));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (auto& h : headers) {
    if (iequals_ascii(h.first, name)) return std::string_view(h.second);
  }
  return std::nullopt;
}

Result<std::pair<Response, std::string>> Client::fetch(const Request& request) {
  std::string body;
  auto response = perform(request, nullptr, [&body](std::string_view chunk) -> Result<> {
    body.append(chunk);
    return {};
  });
  if (!response) return fail(std::move(response.error()));
  return std::pair<Response, std::string>(std::move(*response), std::move(body));
}

}  // namespace velmor::http
