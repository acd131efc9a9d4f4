#include "shell/gtk/gui_queue.h"

namespace velmor::shell {

bool GuiQueue::post(std::function<void()> f) {
  Lock lock(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(f));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GuiQueue::drain, this, nullptr);
  return true;
}

void GuiQueue::close() {
  // `dropped` is declared before `lock`, so it is destroyed after the lock is released. Keep it so:
  // destroying a job destroys what it holds, which may post (a page call's responder answers from
  // its destructor), and post() takes this mutex: under the lock that would deadlock.
  std::deque<std::function<void()>> dropped;
  Lock lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
}

gboolean GuiQueue::drain(gpointer self) {
  auto* q = static_cast<GuiQueue*>(self);
  // Run, and destroyed, outside the lock: a job may post again (see close()).
  std::deque<std::function<void()>> items;
  {
    Lock lock(q->mutex_);
    items.swap(q->items_);
    q->source_ = 0;
  }
  for (auto& f : items) f();
  return G_SOURCE_REMOVE;
}

}  // namespace velmor::shell
