// Progress of an update check, update run or self-update: the shared UpdateJob that the operation's
// tasks write into, the "update:progress" snapshot built from it, and the 200 ms ticker that sends it.
//
// An UpdateJob is a handle: copies share one state. Counters are atomics that workers add to from any
// thread; the texts and the speed sample each have their own lock, taken only to copy or replace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_fwd.h"
#include "patcher/hashing.h"

namespace velmor {
class Runtime;
}

namespace velmor::patcher {

// Sends one event to the page (name, compact JSON payload). Failures are the sender's to ignore.
using Emitter = std::function<void(std::string_view event, std::string payload_json)>;

// Phase names of "update:progress".
namespace phase {
inline constexpr std::string_view idle = "idle", scan = "scan", download = "download",
                                  apply = "apply", done = "done", error = "error",
                                  cancelled = "cancelled";
}

// One "update:progress" payload.
struct Progress {
  std::string phase, file, detail;
  std::uint64_t files_done = 0, files_total = 0, bytes_done = 0, bytes_total = 0;
  std::uint64_t speed = 0;  // bytes per second, smoothed
  std::uint64_t eta = 0;    // seconds
  double percent = 0.0;     // 0 to 100

  static constexpr auto fields() {
    using P = Progress;
    using velmor::json::field;
    return std::tuple{field("phase", &P::phase),          field("file", &P::file),
                      field("detail", &P::detail),        field("filesDone", &P::files_done),
                      field("filesTotal", &P::files_total), field("bytesDone", &P::bytes_done),
                      field("bytesTotal", &P::bytes_total), field("speed", &P::speed),
                      field("eta", &P::eta),              field("percent", &P::percent)};
  }
};

// The compact JSON object with the keys of Progress in declared order.
nlohmann::ordered_json progress_json(const Progress& p);

class UpdateJob {
 public:
  using Clock = std::chrono::steady_clock;

  // A new job: phase "idle", empty texts, counters 0.
  explicit UpdateJob(Emitter emit);
  // A job whose snapshots go nowhere (tests, and work that reports through another job).
  UpdateJob() : UpdateJob(Emitter{}) {}

  // Starts the totals of a new stretch of work: done counters to 0, totals set, speed sample reset.
  // Emits nothing.
  void begin_phase(std::uint64_t files, std::uint64_t bytes, Clock::time_point now = Clock::now());
  // Sets the phase and emits a snapshot at once.
  void set_phase(std::string_view name);
  // The current file and detail texts; they go out with the next snapshot.
  void set_file(std::string path);
  void set_detail(std::string text);

  std::atomic<std::uint64_t>& files_done();
  std::atomic<std::uint64_t>& bytes_done();
  std::atomic<std::uint64_t>& files_total();
  std::atomic<std::uint64_t>& bytes_total();
  // The bytes-done counter as a shared handle, for hash_file and downloads.
  ByteCounter bytes_done_counter() const;

  // Builds a snapshot at `now`, re-sampling the speed when the last sample is at least 0.25 s old.
  Progress snapshot(Clock::time_point now = Clock::now()) const;
  // Builds a snapshot and emits "update:progress".
  void emit_progress() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The ticker: emits a snapshot at once and then every 200 ms on the runtime's workers. finish() (also
// run by the destructor) makes sure exactly one snapshot goes out after it is called, and none after
// it returns, so an operation that sets its final phase after finish() sends the last event.
class ProgressTicker {
 public:
  ProgressTicker(ProgressTicker&&) noexcept = default;
  ProgressTicker& operator=(ProgressTicker&&) = delete;
  ~ProgressTicker();
  void finish();

  struct State;

 private:
  friend ProgressTicker spawn_progress_reporter(Runtime& runtime, const UpdateJob& job);
  explicit ProgressTicker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

ProgressTicker spawn_progress_reporter(Runtime& runtime, const UpdateJob& job);

}  // namespace velmor::patcher
