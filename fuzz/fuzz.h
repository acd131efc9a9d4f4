// What every fuzz target shares: the input as text, and a failed property as a crash that libFuzzer
// records with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmor::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` (and `detail`) when `ok` is false.
inline void expect(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The compact text of a record through its codec: two records read the same when these agree.
template <class T>
std::string record_text(const T& value) {
  return json::dump_compact(json::to_ordered_json(value));
}

}  // namespace velmor::fuzz

#define VELMOR_FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
