#include "app/dispatcher.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "app/request.h"
#include "core/error_stream.h"
#include "core/json.h"
#include "core/runtime.h"

namespace velmor::app {
namespace {

const char* type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer: return "a negative integer";
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number with a fraction or exponent";
    default: return "an unsupported value";
  }
}

std::string mismatch(std::string_view expected, const nlohmann::json& found) {
  return "expected " + std::string(expected) + ", found " + type_name(found);
}

const Command* find_command(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs the handler and sends its one answer. A handler is not meant to throw; should one do so
// anyway, the call still gets its answer. Once the handler is done with the arguments their strings
// are wiped, before the answer goes out: some carry a password or a code. Every command's are, as a
// mark kept beside the table could miss a new command; page arguments are small, and one pass over
// them costs less than the reading that built them.
void run_and_answer(const Command& command, App& app, Request& request) {
  Args args(command, request.args, request.window, request.responder);
  Answer answer = [&]() -> Answer {
    try {
      return command.run(app, args);
    } catch (const std::exception& e) {
      return fail(std::string("internal error: ") + e.what());
    }
  }();
  json::wipe_strings(request.args);
  if (args.answered_later()) return;
  if (!answer) report_rejection(command.name, answer.error());
  send_answer(*request.responder, answer);
}

}  // namespace

Args::Args(std::string_view command, const nlohmann::json& args, std::string_view window)
    : command_(command), window_(window), args_(args) {}

Args::Args(const Command& command, const nlohmann::json& args, std::string_view window,
           std::shared_ptr<Responder> responder)
    : command_(command.name), window_(window), args_(args), declared_(&command.keys),
      responder_(std::move(responder)) {}

LaterAnswer Args::answer_later() const {
  later_ = true;
  return LaterAnswer(command_, responder_);
}

void LaterAnswer::operator()(const Answer& answer) const {
  if (!answer) report_rejection(command_, answer.error());
  if (responder_) send_answer(*responder_, answer);
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
  return Error(invalid_argument_text(command_, key, reason));
}

Result<nlohmann::json> Args::value(std::string_view key) const {
  if (declared_ != nullptr && std::ranges::find(*declared_, key) == declared_->end()) {
    return fail(invalid(key, "not an argument of this command"));
  }
  if (!args_.is_object()) return fail(invalid(key, "missing required key"));
  auto it = args_.find(key);
  if (it == args_.end()) return fail(invalid(key, "missing required key"));
  return *it;
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (!v->is_string()) return fail(invalid(key, mismatch("a string", *v)));
  return v->get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (!v->is_boolean()) return fail(invalid(key, mismatch("a boolean", *v)));
  return v->get<bool>();
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail(invalid(key, mismatch("an array of strings", *v)));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return fail(invalid(key, "element " + std::to_string(out.size()) + ": " +
                                   mismatch("a string", item)));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::uint32_t>> Args::pids(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail(invalid(key, mismatch("an array of process ids", *v)));
  std::vector<std::uint32_t> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    const std::string where = "element " + std::to_string(out.size()) + ": ";
    if (item.is_number_unsigned()) {
      auto n = item.get<std::uint64_t>();
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        return fail(invalid(key, where + "process id " + std::to_string(n) +
                                     " is above 4294967295"));
      }
      out.push_back(static_cast<std::uint32_t>(n));
    } else if (item.is_number_integer()) {
      return fail(invalid(key, where + "process id " + std::to_string(item.get<std::int64_t>()) +
                                   " is negative"));
    } else {
      return fail(invalid(key, where + mismatch("an unsigned 32-bit integer", item)));
    }
  }
  return out;
}

Result<std::string> Args::one_of(std::string_view key,
                                 std::initializer_list<std::string_view> words) const {
  auto t = text(key);
  if (!t) return t;
  std::string list;
  for (std::string_view w : words) {
    if (*t == w) return t;
    list += list.empty() ? "" : ", ";
    list += "`" + std::string(w) + "`";
  }
  return fail(invalid(key, "unknown variant `" + *t + "`, expected one of " + list));
}

void send_answer(Responder& responder, const Answer& answer) {
  if (!answer) {
    responder.reject(error_to_string(answer.error()));
    return;
  }
  std::string text;
  try {
    text = json::dump_compact(*answer);
  } catch (const std::exception& e) {
    responder.reject(e.what());
    return;
  }
  responder.resolve(std::move(text));
}

std::string rejection_line(std::string_view command, const Error& error) {
  return std::string(command) + " rejected: " + error_chain(error);
}

// Causes may carry a server's or the system's words, and addresses: say() keeps the report one line
// and the addresses' secrets out.
void report_rejection(std::string_view command, const Error& error) { say(rejection_line(command, error)); }

bool invoke_handler(App& app, Request& request) { return invoke_handler(app, request, command_table()); }

bool invoke_handler(App& app, Request& request, std::span<const Command> table) {
  const Command* command = find_command(table, request.command);
  if (command == nullptr) return false;
  if (command->runs == Runs::sync) {
    run_and_answer(*command, app, request);
    return true;
  }
  // A task owns the whole request; nobody waits for it, and it answers when it ends. It may block
  // (network requests, waits on hashing or downloads), so it runs on the task pool, never on the
  // workers that serve timers, sockets and the progress ticker.
  auto owned = std::make_shared<Request>(std::move(request));
  App copy = app;
  app.runtime.spawn_task([copy, owned, command]() mutable { run_and_answer(*command, copy, *owned); });
  return true;
}

}  // namespace velmor::app
