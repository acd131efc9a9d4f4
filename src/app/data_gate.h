// The gate in front of the data root's writers. The move beside the game copies the data root and
// the next start reads only the copy; the process's end cuts off whatever still runs. So a write
// either lands before the move's copy (or the process's end) or is refused, and a command told ok
// has its data where the next start reads it.
//
//   auto pass = state.data.enter();        // a command that writes after a network request
//   if (!pass) return fail(pass.error());  // err::closing
//   ...request...
//   auto writing = state.data.writing(&*pass);   // every write, around the edit and the save
//   if (!writing) return fail(writing.error());
//
// The move closes the gate (close_for_move): it turns new commands away, waits for the commands
// that hold a pass, and then seals it. The end of the process seals it at once (seal) and waits
// only for the writes under way: a command whose request is still out is refused when it comes
// to write, and is never answered ok.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <utility>

#include "core/error.h"
#include "core/mutex.h"

namespace velmor::app {

class DataGate {
 public:
  // A command that is to write the data root later: held from its start to its last write.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class DataGate;
    explicit Pass(DataGate& gate) : gate_(&gate) {}
    DataGate* gate_;
  };

  // One write under way: the edit of a member and the saving of its file.
  class Writing {
   public:
    Writing(Writing&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Writing& operator=(Writing&&) = delete;
    ~Writing();

   private:
    friend class DataGate;
    explicit Writing(DataGate& gate) : gate_(&gate) {}
    DataGate* gate_;
  };

  // err::closing unless the gate is open.
  Result<Pass> enter();
  // err::closing once sealed, and while a move waits, to a writer without a pass.
  Result<Writing> writing(const Pass* pass = nullptr);

  // For the move: turns new commands and writers without a pass away, calls `waiting` (without
  // holding the gate's lock) with the number of passes out when there are any, and waits up to `bound` for them and for every write
  // under way to end. Then the gate is sealed; err::busy when they have not ended in time (the
  // gate is open again), err::closing when it was sealed already.
  Result<> close_for_move(std::chrono::milliseconds bound,
                          const std::function<void(std::size_t passes)>& waiting = {});
  // close_for_move in two steps, for a move that must not wait on its own thread. begin_close
  // turns new commands and writers without a pass away; when nothing is out it seals the gate at
  // once (sealed true), else it answers the passes out. wait_closed then waits up to `bound` for
  // them and for the writes under way, with the outcomes of close_for_move.
  struct Closing {
    bool sealed = false;
    std::size_t passes = 0;
  };
  Result<Closing> begin_close();
  Result<> wait_closed(std::chrono::milliseconds bound);

  // A move that failed: the launcher runs on where its data is.
  void reopen();
  // For the end of the process: seals the gate and waits for the writes under way. `waiting` is
  // called, once, when there are any.
  void seal(const std::function<void()>& waiting = {});

 private:
  enum class State { open, closing, sealed };
  void release_pass();
  void release_writing();

  Mutex mutex_;
  std::condition_variable changed_;
  State state_ VELMOR_GUARDED_BY(mutex_) = State::open;
  std::size_t passes_ VELMOR_GUARDED_BY(mutex_) = 0;
  std::size_t writes_ VELMOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace velmor::app
