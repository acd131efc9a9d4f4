/*
 * Writes wall-clock marks to the error stream, each call first passing the cached switch.
 */
#include "shell/gtk/start_trace.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "core/error_stream.h"
#include "platform/system.h"

namespace velmor::shell {

bool start_trace_on() {
  // Read once, at the first call; a variable set to an empty value may count too, as only presence
  // is tested.
  static const bool on = platform::env("VELMOR_START_TRACE").has_value();
  return on;
}

void start_mark(std::string_view what) {
  if (!start_trace_on()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.3f", ms);
  say("velmor-start " + std::string(stamp) + " " + std::string(what));
}

}  // namespace velmor::shell
