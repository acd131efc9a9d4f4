// A local socket whose server listens but never accepts, with its queue already full: a connect
// to it can only wait. For tests of checks that must not wait for such a peer.
//
//   test::StuckSocket stuck(layout.runtime_dir() / "velmor-launcher.sock");
//   ASSERT_TRUE(stuck.full());
#pragma once

#include <filesystem>
#include <vector>

namespace velmor::test {

class StuckSocket {
 public:
  explicit StuckSocket(const std::filesystem::path& path);  // binds, listens, fills the queue
  ~StuckSocket();  // closes everything and removes the socket file
  StuckSocket(const StuckSocket&) = delete;
  StuckSocket& operator=(const StuckSocket&) = delete;

  // Whether it listens and a further connect finds the queue full.
  bool full() const { return full_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  std::vector<int> queued_;
  bool full_ = false;
};

}  // namespace velmor::test
