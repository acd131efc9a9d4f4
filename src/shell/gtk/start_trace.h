// Marks of the window's start, for measuring it from outside (bench/window.sh). With the variable
// VELMOR_START_TRACE set in the environment, each mark writes one line to standard error:
// "velmor-start <milliseconds since the epoch, with three decimals> <what>". Without it a mark
// costs one test of a flag read once.
#pragma once

#include <string_view>

namespace velmor::shell {

bool start_trace_on();
void start_mark(std::string_view what);

}  // namespace velmor::shell
