/*
 * Decides who may still write the data root, from one state and two counts kept under a mutex.
 * Each token handed out raises a count, and its destructor lowers it and wakes whoever waits in
 * wait_closed or seal. State and counts are tested together, so no write slips in between a zero
 * count and the seal.
 */
#include "app/data_gate.h"

#include "core/error_keys.h"

namespace velmor::app {

DataGate::Pass::~Pass() {
  // Null in a moved-from token, so that each admission is counted down once.
  if (gate_ != nullptr) gate_->release_pass();
}

DataGate::Writing::~Writing() {
  if (gate_ != nullptr) gate_->release_writing();
}

Result<DataGate::Pass> DataGate::enter() {
  Lock lock(mutex_);
  if (state_ != State::open) return fail(err::closing);
  ++passes_;
  return Pass(*this);
}

Result<DataGate::Writing> DataGate::writing(const Pass* pass) {
  Lock lock(mutex_);
  if (state_ == State::sealed || (state_ == State::closing && pass == nullptr)) return fail(err::closing);
  ++writes_;
  return Writing(*this);
}

Result<> DataGate::close_for_move(std::chrono::milliseconds bound,
                                  const std::function<void(std::size_t)>& waiting) {
  auto closing = begin_close();
  if (!closing) return fail(std::move(closing.error()));
  // wait_closed would read this seal as the end of the process and answer err::closing.
  if (closing->sealed) return {};
  if (closing->passes > 0 && waiting) waiting(closing->passes);
  return wait_closed(bound);
}

Result<DataGate::Closing> DataGate::begin_close() {
  Lock lock(mutex_);
  if (state_ == State::sealed) return fail(err::closing);
  if (passes_ == 0 && writes_ == 0) {
    state_ = State::sealed;
    return Closing{true, 0};
  }
  state_ = State::closing;
  // A write without a pass also leads here: one write and no pass give {false, 0}, and the caller
  // must still wait.
  return Closing{false, passes_};
}

Result<> DataGate::wait_closed(std::chrono::milliseconds bound) {
  Lock lock(mutex_);
  const bool ended = lock.wait_for(changed_, bound, [this]() VELMOR_REQUIRES(mutex_) {
    return state_ != State::closing || (passes_ == 0 && writes_ == 0);
  });
  // The end of the process sealed it meanwhile: there is nothing left to move for.
  if (state_ != State::closing) return fail(err::closing);
  if (!ended) {
    state_ = State::open;
    return fail(err::busy);
  }
  state_ = State::sealed;
  return {};
}

void DataGate::reopen() {
  Lock lock(mutex_);
  state_ = State::open;
}

void DataGate::seal(const std::function<void()>& waiting) {
  Lock lock(mutex_);
  state_ = State::sealed;
  changed_.notify_all();  // a move that waits gives up
  if (writes_ > 0 && waiting) {
    lock.unlock();
    // writing() already refuses at this point, so giving up the lock for the callback lets no new
    // write start.
    waiting();
    lock.lock();
  }
  lock.wait(changed_, [this]() VELMOR_REQUIRES(mutex_) { return writes_ == 0; });
}

void DataGate::release_pass() {
  Lock lock(mutex_);
  --passes_;
  changed_.notify_all();
}

void DataGate::release_writing() {
  Lock lock(mutex_);
  --writes_;
  changed_.notify_all();
}

}  // namespace velmor::app
