// One running launcher per user. The first process holds an exclusive lock on
// "<identifier>.lock" and listens on the stream socket "<identifier>.sock", both in the user's
// runtime folder ($XDG_RUNTIME_DIR, else a private folder of our own under /tmp). A later process
// finds the lock taken, connects, waits briefly for the first one's acknowledgement and is then
// told to end (exit code 0). When the lock is taken but nobody answers, it starts as if it were
// the first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmor::gtk {

class SingleInstance {
 public:
  enum class Role { first, forwarded, unguarded };

  // `runtime_dir` empty: the user's runtime folder as above.
  static SingleInstance acquire(std::string_view identifier, std::string runtime_dir = {});

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }

  // First process: calls `on_second` on the GTK main loop for every later start of the same user.
  void watch(std::function<void()> on_second);

 private:
  SingleInstance() = default;
  static int on_ready(int fd, unsigned condition, void* self);

  Role role_ = Role::unguarded;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned source_ = 0;
  std::function<void()> on_second_;
};

}  // namespace velmor::gtk
