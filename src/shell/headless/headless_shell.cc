#include "shell/headless/headless_shell.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>

#include "app/request.h"
#include "core/encoding.h"
#include "core/error_stream.h"
#include "core/json.h"
#include "core/posix.h"
#include "platform/system.h"
#include "platform/wake_event.h"

namespace velmor::shell {

namespace {

std::string json_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_string(std::string_view s) { return json_text(nlohmann::json(std::string(s))); }

// Reads what `fd` holds onto the end of `buffer`, as posix::read_some answers: the bytes read, 0 at
// the input's end, nothing when there was nothing after all. The input is read straight into the
// line buffer, which is wiped rather than left to be freed or moved with its text: a line may
// carry a password.
Result<std::optional<std::size_t>> read_into(int fd, std::string& buffer) {
  constexpr std::size_t kChunk = 65536;
  const std::size_t held = buffer.size();
  if (buffer.capacity() - held < kChunk) {
    std::string larger;
    larger.reserve(std::max(held + kChunk, 2 * buffer.capacity()));
    larger.assign(buffer);
    encoding::wipe(buffer);
    buffer = std::move(larger);
  }
  buffer.resize(held + kChunk);
  auto got = posix::read_some(fd, std::span(buffer).subspan(held));
  buffer.resize(held + (got && *got ? **got : 0));
  return got;
}

}  // namespace

struct HeadlessShell::Loop {
  int out_fd = 1;
  platform::WakeEvent wake_event;
  std::optional<Error> no_wake_event;  // why it could not be made: the loop then cannot run
  Mutex out_mutex;  // one line at a time on the output
  Mutex mutex;
  std::deque<std::function<void()>> posted VELMOR_GUARDED_BY(mutex);
  std::optional<int> exit_code VELMOR_GUARDED_BY(mutex);
  std::atomic<long> owed{0};

  void write_line(std::string line) {
    line.push_back('\n');
    Lock lock(out_mutex);
    // A failed write means the reader went away; nothing more can be told.
    (void)posix::write_all(out_fd, line);
  }

  void wake() { wake_event.signal(); }

  void post(std::function<void()> f) {
    {
      Lock lock(mutex);
      posted.push_back(std::move(f));
    }
    wake();
  }

  void end(int code) {
    Lock lock(mutex);
    if (!exit_code) exit_code = code;
  }

  std::optional<int> ended() {
    Lock lock(mutex);
    return exit_code;
  }

  // Runs what other threads posted, in order, until none is left or the loop is to end.
  void run_posted() {
    for (;;) {
      std::function<void()> f;
      {
        Lock lock(mutex);
        if (exit_code || posted.empty()) return;
        f = std::move(posted.front());
        posted.pop_front();
      }
      f();
    }
  }
};

// Writes the one answer line of a call. A responder dropped without an answer (a handler bug)
// still settles the call, so that nobody waits for it forever.
class HeadlessShell::LineResponder final : public app::Responder {
 public:
  LineResponder(std::shared_ptr<Loop> loop, std::string id)
      : loop_(std::move(loop)), id_(std::move(id)) {
    ++loop_->owed;
  }
  ~LineResponder() override {
    if (!done_.load()) reject("the command ended without an answer");
  }

  void resolve(std::string json) override { settle("{\"id\":" + id_ + ",\"ok\":" + json + "}"); }
  void reject(std::string text) override {
    settle("{\"id\":" + id_ + ",\"err\":" + json_string(text) + "}");
  }

 private:
  void settle(std::string line) {
    if (done_.exchange(true)) return;
    loop_->write_line(std::move(line));
    --loop_->owed;
    loop_->wake();
  }

  std::shared_ptr<Loop> loop_;
  std::string id_;
  std::atomic<bool> done_{false};
};

HeadlessShell::HeadlessShell(int in_fd, int out_fd, std::chrono::milliseconds owed_after_input)
    : loop_(std::make_shared<Loop>()), in_fd_(in_fd), owed_after_input_(owed_after_input) {
  loop_->out_fd = out_fd;
  if (auto wake = platform::WakeEvent::create()) {
    loop_->wake_event = std::move(*wake);
  } else {
    loop_->no_wake_event = std::move(wake.error());
  }
}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::post(std::function<void()> f) { loop_->post(std::move(f)); }

void HeadlessShell::action(std::string_view name) {
  loop_->write_line("{\"shell\":" + json_string(name) + "}");
}

app::WindowState HeadlessShell::main_window() {
  Lock lock(window_mutex_);
  if (window_.visible) ++window_looks_;
  return window_;
}

void HeadlessShell::window_op(std::string_view name, void (*edit)(app::WindowState&)) {
  Lock lock(window_mutex_);
  if (!window_.exists) return;
  edit(window_);
  action(name);
}

void HeadlessShell::show() {
  window_op("show", [](app::WindowState& w) { w.visible = true; });
}

void HeadlessShell::hide() {
  window_op("hide", [](app::WindowState& w) { w.visible = false; });
}

void HeadlessShell::minimize() {
  window_op("minimize", [](app::WindowState& w) { w.minimized = true; });
}

void HeadlessShell::unminimize() {
  window_op("unminimize", [](app::WindowState& w) { w.minimized = false; });
}

void HeadlessShell::focus() {
  window_op("focus", [](app::WindowState&) {});
}

void HeadlessShell::close() {
  Lock lock(window_mutex_);
  if (!window_.exists) return;
  action("close");
  // The window goes away on the loop's thread, after the current call has answered; the last
  // window closing ends the loop.
  loop_->post([this] {
    {
      Lock inner(window_mutex_);
      window_ = app::WindowState{};
    }
    loop_->end(0);
  });
}

void HeadlessShell::emit(std::string_view name, std::string payload_json) {
  loop_->write_line("{\"event\":" + json_string(name) + ",\"payload\":" + payload_json + "}");
}

std::optional<std::string> HeadlessShell::pick_folder() {
  action("pick");
  return platform::env("VELMOR_HEADLESS_PICK");
}

Result<> HeadlessShell::open(std::string_view target) {
  loop_->write_line("{\"shell\":\"open\",\"target\":" + json_string(target) + "}");
  return {};
}

void HeadlessShell::exit(int code) {
  loop_->write_line("{\"shell\":\"exit\",\"code\":" + std::to_string(code) + "}");
  loop_->post([loop = loop_.get(), code] { loop->end(code); });
}

void HeadlessShell::handle_line(std::string_view line, const std::function<bool(app::Request&)>& handler) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // The strict reader bounds the nesting while it reads, so no deep value is ever built or copied.
  auto node = json::parse(line);
  if (!node) {
    LineResponder(loop_, "null").reject("invalid request line: " + error_to_string(node.error()));
    return;
  }
  // A call may carry a password: every copy of it made here is wiped once the command has it.
  nlohmann::ordered_json ordered = json::to_value(*node);
  json::wipe_strings(*node);
  nlohmann::json parsed(ordered);
  json::wipe_strings(ordered);
  app::Request request;
  struct WipeOnReturn {
    nlohmann::json& parsed;
    nlohmann::json& args;
    ~WipeOnReturn() {
      json::wipe_strings(parsed);
      json::wipe_strings(args);
    }
  } wipe_on_return{parsed, request.args};
  nlohmann::json id = nullptr;
  if (parsed.is_object() && parsed.contains("id")) id = parsed["id"];
  auto responder = std::make_shared<LineResponder>(loop_, json_text(id));

  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    responder->reject("invalid request line: expected {\"id\", \"cmd\", \"args\"}");
    return;
  }
  request.command = parsed["cmd"].get<std::string>();
  if (auto it = parsed.find("args"); it != parsed.end()) request.args = std::move(*it);
  request.responder = responder;

  if (request.command == "__window") {
    const nlohmann::json& args = request.args;
    std::string op = args.is_object() && args.contains("op") && args["op"].is_string()
                         ? args["op"].get<std::string>()
                         : std::string();
    Lock lock(window_mutex_);
    if (op == "show" || op == "hide") {
      if (window_.exists) window_.visible = op == "show";
      responder->resolve("null");
    } else if (op == "state") {
      responder->resolve(std::string("{\"visible\":") + (window_.visible ? "true" : "false") +
                         ",\"minimized\":" + (window_.minimized ? "true" : "false") + "}");
    } else if (op == "looks") {
      responder->resolve(std::to_string(window_looks_));
    } else {
      responder->reject(app::invalid_argument_text("__window", "op", "expected show, hide, state or looks"));
    }
    return;
  }

  std::string name = request.command;
  if (!handler(request)) responder->reject(app::command_not_found_text(name));
}

std::optional<int> HeadlessShell::handle_lines(std::string& buffer,
                                               const std::function<bool(app::Request&)>& handler) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    handle_line(std::string_view(buffer).substr(start, nl - start), handler);
    loop_->run_posted();
    if (auto code = loop_->ended()) return code;
  }
  // What is left, a line not yet ended, moves to the front; the bytes behind it are wiped.
  const std::size_t rest = buffer.size() - start;
  std::memmove(buffer.data(), buffer.data() + start, rest);
  encoding::wipe(std::span(buffer).subspan(rest));
  buffer.resize(rest);
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> HeadlessShell::owed_wait(std::chrono::steady_clock::time_point input_ended) {
  const long owed = loop_->owed.load();
  if (owed == 0) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(input_ended + owed_after_input_ -
                                                                          std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    say("headless shell: the input has ended; ending without " + std::to_string(owed) + " answer(s) still owed");
    return std::nullopt;
  }
  return left;
}

int HeadlessShell::run(const std::function<bool(app::Request&)>& handler) {
  if (loop_->no_wake_event) {
    // Without it, work posted by other threads would wait for the next input line.
    say("headless shell: no wake-up event: " + error_chain(*loop_->no_wake_event));
    return 1;
  }
  std::string buffer;
  struct WipeOnReturn {
    std::string& buffer;
    ~WipeOnReturn() { encoding::wipe(buffer); }
  } wipe_on_return{buffer};
  bool input_open = true;
  std::chrono::steady_clock::time_point input_ended;
  for (;;) {
    loop_->run_posted();
    if (auto code = loop_->ended()) return *code;
    std::optional<std::chrono::milliseconds> left;
    if (!input_open) {
      left = owed_wait(input_ended);
      if (!left) return 0;
    }
    const std::array<int, 2> fds = {loop_->wake_event.fd(), in_fd_};
    const auto ready = posix::wait_readable(std::span(fds).first(input_open ? 2 : 1), left);
    if (!ready) return 1;
    if ((*ready & 1u) != 0) loop_->wake_event.clear();
    if (!input_open || (*ready & 2u) == 0) continue;
    const auto got = read_into(in_fd_, buffer);
    if (got && !*got) continue;  // nothing yet after all
    if (!got || **got == 0) {
      input_open = false;
      input_ended = std::chrono::steady_clock::now();
      if (!buffer.empty()) handle_line(buffer, handler);
      encoding::wipe(buffer);
      continue;
    }
    if (auto code = handle_lines(buffer, handler)) return *code;
  }
}

}  // namespace velmor::shell
