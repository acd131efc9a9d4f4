// Work handed to the GTK thread, run there in the order it was posted.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>

#include "core/mutex.h"

namespace velmor::shell {

// Holders on other threads keep it alive (a shared_ptr); after close() nothing more runs.
class GuiQueue {
 public:
  // Any thread. Answers false, dropping `f` on the caller's thread, once the queue is closed.
  bool post(std::function<void()> f);

  // GTK thread only. The queued work is dropped unrun.
  void close();

 private:
  static gboolean drain(gpointer self);

  Mutex mutex_;
  std::deque<std::function<void()>> items_ VELMOR_GUARDED_BY(mutex_);
  guint source_ VELMOR_GUARDED_BY(mutex_) = 0;
  bool closed_ VELMOR_GUARDED_BY(mutex_) = false;
};

}  // namespace velmor::shell
