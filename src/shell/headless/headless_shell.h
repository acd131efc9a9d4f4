// The headless shell: the launcher's window and page replaced by JSON lines on two file descriptors,
// for tests and automation.
//
// Input, one object a line: {"id": ID, "cmd": NAME, "args": {...}}. The command "__window" with
// "op" "show", "hide", "state" or "looks" drives the fake window ("state" answers
// {"visible","minimized"}; "looks" how often the launcher has asked for the window's state and found
// it shown, so that a test can wait for the launcher to see it shown).
// Output, one object a line: {"id": ID, "ok": ANSWER} or {"id": ID, "err": TEXT}; events as
// {"event": NAME, "payload": ...}; shell actions as {"shell": "show"} and the like, with their
// arguments ("open" carries "target", "exit" carries "code"). The folder picker answers
// VELMOR_HEADLESS_PICK (unset: cancelled); opening is recorded, never performed.
//
// The fake window "main" exists from the start, hidden. Closing it ends the loop with code 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "core/mutex.h"

namespace velmor::shell {

class HeadlessShell final : public app::Shell {
 public:
  // How long the answers still owed when the input ends may take to come: a command on its way
  // gets them, one that a server holds (however slowly it sends) is cut off with the process, as
  // the window's close cuts it off. As long as the harness gives a program to end.
  static constexpr std::chrono::milliseconds kOwedAfterInput{30'000};

  // Reads requests from `in_fd`, writes lines to `out_fd`.
  explicit HeadlessShell(int in_fd = 0, int out_fd = 1, std::chrono::milliseconds owed_after_input = kOwedAfterInput);
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // The event loop on the calling thread. Each request goes to `handler`, which answers false for
  // a name that is no command. At end of input the loop waits for the answers still owed (up to
  // `owed_after_input`, then a line on standard error says how many it ends without), then ends
  // with 0; exit() and closing the window end it at once. Answers the exit code.
  int run(const std::function<bool(app::Request&)>& handler);


  app::WindowState main_window() override;
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void focus() override;
  void close() override;
  void emit(std::string_view name, std::string payload_json) override;
  std::optional<std::string> pick_folder() override;
  Result<> open(std::string_view target) override;
  void exit(int code) override;
  // Runs `f` on the loop's thread, after what the loop is doing now.
  void post(std::function<void()> f) override;

 private:
  struct Loop;  // the loop's queue and output, shared with responders that outlive a call
  class LineResponder;

  void action(std::string_view name);
  // Applies `edit` to the fake window and records the action, when the window exists.
  void window_op(std::string_view name, void (*edit)(app::WindowState&));
  void handle_line(std::string_view line, const std::function<bool(app::Request&)>& handler);
  // Handles each whole line at the front of `buffer` (running posted work after each) and keeps the
  // rest; answers the exit code when the loop is to end.
  std::optional<int> handle_lines(std::string& buffer, const std::function<bool(app::Request&)>& handler);
  // How long the loop still waits, after the input ended at `input_ended`, for answers owed;
  // nothing when none is owed or the wait is over (which is said).
  std::optional<std::chrono::milliseconds> owed_wait(std::chrono::steady_clock::time_point input_ended);

  std::shared_ptr<Loop> loop_;
  int in_fd_;
  std::chrono::milliseconds owed_after_input_;
  Mutex window_mutex_;
  app::WindowState window_ VELMOR_GUARDED_BY(window_mutex_){true, false, false};
  // Calls of main_window() that found the window shown.
  std::uint64_t window_looks_ VELMOR_GUARDED_BY(window_mutex_) = 0;
};

}  // namespace velmor::shell
