// A wake-up for a thread that waits on descriptors: other threads signal it, and its descriptor
// turns readable until the waiter clears it. Signals before the clear count as one.
//
//   auto wake = WakeEvent::create();
//   // another thread: wake->signal();
//   posix::wait_readable(std::array{wake->fd(), input});  then wake->clear();
#pragma once

#include "core/error.h"
#include "core/posix.h"

namespace velmor::platform {

class WakeEvent {
 public:
  WakeEvent() = default;  // signals nobody; fd() is -1
  // Fails with the system's message.
  static Result<WakeEvent> create();

  // The descriptor to wait on (close-on-exec); -1 when empty.
  int fd() const { return fd_.get(); }
  // Thread-safe; never blocks.
  void signal() const;
  // Takes the signals seen so far; never blocks.
  void clear() const;

 private:
  explicit WakeEvent(posix::Fd fd) : fd_(std::move(fd)) {}
  posix::Fd fd_;
};

}  // namespace velmor::platform
