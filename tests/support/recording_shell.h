// A shell for calling command handlers in the test's own process: it performs nothing and records
// the window operations and events it is asked for.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace velmor::test {

class RecordingShell final : public app::Shell {
 public:
  // What main_window() answers; no window unless a test says otherwise.
  app::WindowState window{};

  app::WindowState main_window() override { return window; }
  void show() override { op("show"); }
  void hide() override { op("hide"); }
  void minimize() override { op("minimize"); }
  void unminimize() override { op("unminimize"); }
  void focus() override { op("focus"); }
  void close() override { op("close"); }
  void emit(std::string_view name, std::string) override {
    std::lock_guard lock(m_);
    events_.emplace_back(name);
  }
  std::optional<std::string> pick_folder() override { return std::nullopt; }
  Result<> open(std::string_view) override { return {}; }
  void exit(int) override { op("exit"); }
  // Kept until the test runs it (run_posted), as a window's loop would run it later.
  void post(std::function<void()> f) override {
    std::lock_guard lock(m_);
    posted_.push_back(std::move(f));
  }
  // Runs what was posted so far, in order; answers how many.
  std::size_t run_posted() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(m_);
      due.swap(posted_);
    }
    for (auto& f : due) f();
    return due.size();
  }

  std::vector<std::string> ops() const {
    std::lock_guard lock(m_);
    return ops_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  void op(std::string name) {
    std::lock_guard lock(m_);
    ops_.push_back(std::move(name));
  }

  mutable std::mutex m_;
  std::vector<std::string> ops_;
  std::vector<std::string> events_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace velmor::test
