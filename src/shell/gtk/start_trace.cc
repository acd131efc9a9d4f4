#include "shell/gtk/start_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace velmor::shell {

bool start_trace_on() {
  static const bool on = std::getenv("VELMOR_START_TRACE") != nullptr;
  return on;
}

void start_mark(std::string_view what) {
  if (!start_trace_on()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  std::fprintf(stderr, "velmor-start %.3f %.*s\n", ms, static_cast<int>(what.size()), what.data());
}

}  // namespace velmor::shell
