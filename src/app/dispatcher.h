// The page's command interface: one table of named commands, each synchronous (run on the thread
// that delivers the call) or a task (run on the runtime's task pool). Every call ends in exactly one
// answer: a JSON value, or a rejection with one text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "app/shell.h"

namespace velmor {
class Runtime;
}

namespace velmor::app {

struct AppState;
struct Command;

// What a command receives: the shared state, the shell, and the async runtime.
struct App {
  AppState& state;
  Shell& shell;
  Runtime& runtime;
};

// A handler's outcome: the answer value (written compact, keys in declared order) or an error text.
using Answer = Result<nlohmann::ordered_json>;

// The answer of a synchronous command given after its handler has returned (Args::answer_later):
// a command that has to wait for something hands the wait to another thread instead of holding the
// one that delivers the commands, and answers once, from any thread, when it is done. A rejection
// is reported on the error stream as every rejection is. Without a call behind it (a handler run
// directly, as tests do) the answer goes nowhere.
class LaterAnswer {
 public:
  LaterAnswer(std::string command, std::shared_ptr<Responder> responder)
      : command_(std::move(command)), responder_(std::move(responder)) {}
  void operator()(const Answer& answer) const;

 private:
  std::string command_;
  std::shared_ptr<Responder> responder_;
};

// Reads a call's arguments. Every reader fails with the shell's invalid-argument text naming the
// key and the command. Keys the command does not use are ignored.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args, std::string_view window = "main");
  // Arguments limited to the command's declared keys: reading another key is the handler's fault
  // and fails as an invalid argument, so that the table cannot drift from its handlers.
  Args(const Command& command, const nlohmann::json& args, std::string_view window,
       std::shared_ptr<Responder> responder = nullptr);

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<nlohmann::json> value(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  Result<std::vector<std::uint32_t>> pids(std::string_view key) const;
  // A text that must be one of `words` (compared byte for byte).
  Result<std::string> one_of(std::string_view key, std::initializer_list<std::string_view> words) const;

  // Builds the invalid-argument error for `key`, for typed readers defined elsewhere.
  Error invalid(std::string_view key, std::string_view reason) const;

  std::string_view command() const { return command_; }
  // The label of the window whose page made the call.
  std::string_view window() const { return window_; }
  const nlohmann::json& raw() const { return args_; }

  // Takes the call's answer out of the handler's hands: what the handler then returns is not
  // sent, the answer is given through the LaterAnswer (exactly once, on every path).
  LaterAnswer answer_later() const;
  bool answered_later() const { return later_; }

 private:
  std::string command_;
  std::string window_;
  const nlohmann::json& args_;
  const std::vector<std::string_view>* declared_ = nullptr;  // null: any key
  std::shared_ptr<Responder> responder_;                     // null: no call behind it
  mutable bool later_ = false;
};

enum class Runs { sync, task };

struct Command {
  std::string_view name;
  Runs runs;
  // A plain function, so that the table can be built where the answer's type is only named.
  Answer (*run)(App&, const Args&);
  // The argument keys the handler reads; a call through the table fails on any other key read.
  std::vector<std::string_view> keys;
};

// The command table (commands.cc): every page command whose handler exists.
const std::vector<Command>& command_table();

// Selects the handler by name (byte for byte). Answers false, leaving the request untouched, when
// the name is not a command; the shell then rejects it with its not-found text. The arguments'
// strings are wiped once the handler has returned; the shell wipes its own copies of the call.
bool invoke_handler(App& app, Request& request);
// The same over another table, which must outlive every task it starts.
bool invoke_handler(App& app, Request& request, std::span<const Command> table);

// Sends a handler's outcome through `responder`: the value as compact JSON (invalid UTF-8 replaced,
// never throws), or the error's outermost message as the rejection.
void send_answer(Responder& responder, const Answer& answer);

// A rejected command's report on the error stream: one line (through say()), "<command> rejected: "
// and the error's whole cause chain, outermost first. Error texts never hold a password or a
// token, so neither does the line. `invoke_handler` writes it for every rejection, before the
// answer is sent.
std::string rejection_line(std::string_view command, const Error& error);
void report_rejection(std::string_view command, const Error& error);

}  // namespace velmor::app
