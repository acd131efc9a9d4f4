// Waiting for an outcome instead of for a time.
#pragma once

#include <chrono>
#include <functional>

namespace velmor::test {

// Polls `done` (every few milliseconds) until it holds or `timeout` passes; answers whether it holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmor::test
