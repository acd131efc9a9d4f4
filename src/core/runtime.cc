#include "core/runtime.h"

#include <algorithm>

namespace velmor {

unsigned Runtime::default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned workers, unsigned blocking, unsigned tasks)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking)), tasks_(std::max(1u, tasks)) {
  threads_.reserve(std::max(1u, workers));
  for (unsigned i = 0; i < std::max(1u, workers); ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  tasks_.stop();
  tasks_.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace velmor
