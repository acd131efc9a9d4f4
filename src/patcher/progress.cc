#include "patcher/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "core/json.h"
#include "core/mutex.h"
#include "core/runtime.h"

namespace velmor::patcher {

struct UpdateJob::State {
  Emitter emit;
  // The texts of a snapshot, read together under one lock; the speed sample has its own. No code
  // holds both.
  mutable Mutex text_lock, speed_lock;
  std::string phase VELMOR_GUARDED_BY(text_lock){phase::idle};
  std::string file VELMOR_GUARDED_BY(text_lock), detail VELMOR_GUARDED_BY(text_lock);
  std::atomic<std::uint64_t> files_done{0}, files_total{0}, bytes_done{0}, bytes_total{0};
  // The speed sample: when it was taken, bytesDone then, and the smoothed rate.
  mutable Clock::time_point sample_time VELMOR_GUARDED_BY(speed_lock) = Clock::now();
  mutable std::uint64_t sample_bytes VELMOR_GUARDED_BY(speed_lock) = 0;
  mutable double speed VELMOR_GUARDED_BY(speed_lock) = 0.0;
};

nlohmann::ordered_json progress_json(const Progress& p) { return json::to_ordered_json(p); }

UpdateJob::UpdateJob(Emitter emit) : state_(std::make_shared<State>()) {
  state_->emit = std::move(emit);
}

void UpdateJob::begin_phase(std::uint64_t files, std::uint64_t bytes, Clock::time_point now) {
  state_->files_done = 0;
  state_->bytes_done = 0;
  state_->files_total = files;
  state_->bytes_total = bytes;
  Lock lock(state_->speed_lock);
  state_->sample_time = now;
  state_->sample_bytes = 0;
  state_->speed = 0.0;
}

void UpdateJob::set_phase(std::string_view name) {
  {
    Lock lock(state_->text_lock);
    state_->phase = name;
  }
  emit_progress();
}

void UpdateJob::set_file(std::string path) {
  Lock lock(state_->text_lock);
  state_->file = std::move(path);
}

void UpdateJob::set_detail(std::string text) {
  Lock lock(state_->text_lock);
  state_->detail = std::move(text);
}

std::atomic<std::uint64_t>& UpdateJob::files_done() { return state_->files_done; }
std::atomic<std::uint64_t>& UpdateJob::bytes_done() { return state_->bytes_done; }
std::atomic<std::uint64_t>& UpdateJob::files_total() { return state_->files_total; }
std::atomic<std::uint64_t>& UpdateJob::bytes_total() { return state_->bytes_total; }

ByteCounter UpdateJob::bytes_done_counter() const {
  return ByteCounter(state_, &state_->bytes_done);
}

Progress UpdateJob::snapshot(Clock::time_point now) const {
  const State& s = *state_;
  Progress p;
  p.bytes_done = s.bytes_done.load();
  p.bytes_total = s.bytes_total.load();
  p.files_done = s.files_done.load();
  p.files_total = s.files_total.load();

  double rate;
  {
    Lock lock(s.speed_lock);
    const double elapsed = std::chrono::duration<double>(now - s.sample_time).count();
    if (elapsed >= 0.25) {
      const double fresh =
          p.bytes_done > s.sample_bytes ? double(p.bytes_done - s.sample_bytes) / elapsed : 0.0;
      s.speed = s.speed == 0.0 ? fresh : 0.3 * fresh + 0.7 * s.speed;
      s.sample_time = now;
      s.sample_bytes = p.bytes_done;
    }
    rate = s.speed;
  }
  if (!(rate > 0.0)) {
    p.speed = 0;
  } else if (rate >= 18446744073709551616.0) {
    p.speed = std::numeric_limits<std::uint64_t>::max();
  } else {
    p.speed = static_cast<std::uint64_t>(rate);
  }

  double percent = 0.0;
  if (p.bytes_total > 0) {
    percent = double(p.bytes_done) / double(p.bytes_total) * 100.0;
  } else if (p.files_total > 0) {
    percent = double(p.files_done) / double(p.files_total) * 100.0;
  }
  p.percent = std::clamp(percent, 0.0, 100.0);
  p.eta = (p.bytes_total > p.bytes_done && p.speed > 0) ? (p.bytes_total - p.bytes_done) / p.speed : 0;

  Lock lock(s.text_lock);
  p.phase = s.phase;
  p.file = s.file;
  p.detail = s.detail;
  return p;
}

void UpdateJob::emit_progress() const {
  // File names are bytes on Linux: the compact writer turns invalid UTF-8 into U+FFFD, never throws.
  const std::string payload = json::dump_compact(progress_json(snapshot()));
  if (state_->emit) state_->emit("update:progress", payload);
}

// The ticker's state. `lock` orders the ticker's emissions against finish(): whichever of the two
// sees `ended` false sends the one snapshot that follows `done`, and nothing is sent after `ended`.
struct ProgressTicker::State {
  UpdateJob job;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  Mutex lock;
  bool done VELMOR_GUARDED_BY(lock) = false;
  bool ended VELMOR_GUARDED_BY(lock) = false;

  State(asio::io_context& io, const UpdateJob& j)
      : job(j), strand(asio::make_strand(io)), timer(strand) {}
};

namespace {

void tick(const std::shared_ptr<ProgressTicker::State>& st) {
  {
    Lock lock(st->lock);
    if (st->ended) return;
    const bool was_done = st->done;
    st->job.emit_progress();
    if (was_done) {
      st->ended = true;
      return;
    }
  }
  st->timer.expires_after(std::chrono::milliseconds(200));
  st->timer.async_wait([st](const std::error_code&) { tick(st); });
}

}  // namespace

ProgressTicker spawn_progress_reporter(Runtime& runtime, const UpdateJob& job) {
  auto st = std::make_shared<ProgressTicker::State>(runtime.io(), job);
  asio::post(st->strand, [st] { tick(st); });
  return ProgressTicker(st);
}

void ProgressTicker::finish() {
  if (!state_) return;
  {
    Lock lock(state_->lock);
    state_->done = true;
    if (!state_->ended) {
      state_->job.emit_progress();
      state_->ended = true;
    }
  }
  // Wake a sleeping ticker so that it lets go of the state now; it sees `ended` and stops.
  auto st = state_;
  asio::post(st->strand, [st] { st->timer.cancel(); });
  state_.reset();
}

ProgressTicker::~ProgressTicker() { finish(); }

}  // namespace velmor::patcher
