// A responder that keeps the answer of one call, for calling the dispatcher in the caller's own
// process (the tests, and the commands fuzz target). A task's answer comes on another thread: read
// the fields once answers() says it has come.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "app/shell.h"

namespace velmor::test {

struct Recorder final : app::Responder {
  std::mutex m;
  int calls = 0;     // answers so far; a call gets exactly one
  bool ok = false;   // the last answer resolved
  std::string text;  // its JSON, or the rejection's text

  void resolve(std::string json) override { note(true, std::move(json)); }
  void reject(std::string t) override { note(false, std::move(t)); }
  int answers() {
    std::lock_guard lock(m);
    return calls;
  }

 private:
  void note(bool o, std::string t) {
    std::lock_guard lock(m);
    ++calls;
    ok = o;
    text = std::move(t);
  }
};

}  // namespace velmor::test
