// The desktop shell as the application sees it: the one window "main", events to the page, the
// folder picker, the default-handler opener and the application's exit. The GTK window (shell/gtk)
// and the headless harness (shell/headless), above the application, implement it; tests use fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::app {

// Takes the one answer of a page command. Exactly one of the two is called, exactly once, from any
// thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // Success: `json` is the compact JSON text of the answer.
  virtual void resolve(std::string json) = 0;
  // Rejection: the page receives a JSON string holding exactly `text`.
  virtual void reject(std::string text) = 0;
};

// One page command as the shell hands it over (app/request.h).
struct Request;

struct WindowState {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Window "main". Callable from any thread; the work happens on the GUI thread. When the window
  // does not exist these do nothing.
  virtual WindowState main_window() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void close() = 0;

  // Sends the event `name` with a JSON payload text to the page. Any thread.
  virtual void emit(std::string_view name, std::string payload_json) = 0;

  // The blocking folder picker: the chosen folder, or nothing when the user cancels. Called from a
  // task thread, never from the GUI thread.
  virtual std::optional<std::string> pick_folder() = 0;

  // Opens an address or a folder with the system's default handler, passed as one argument.
  virtual Result<> open(std::string_view target) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

  // Runs `f` on the thread that delivers the synchronous commands, after what that thread is doing
  // now; for a command that finishes there after a wait elsewhere. Any thread. Once the loop has
  // ended, `f` never runs (it is dropped, with what it holds).
  virtual void post(std::function<void()> f) = 0;
};

// The shell's own rejection texts.
std::string command_not_found_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);

}  // namespace velmor::app
