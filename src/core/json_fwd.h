// The names of the strict JSON layer (core/json.h) for headers that only name its types: the
// nlohmann value types (incomplete here), the reader's node and path, the `Codec` template that a
// header specialises for its own types, a record's `fields()` list, and the reader's limits.
// Code that reads or writes values includes core/json.h.
#pragma once

#include <cstddef>
#include <limits>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

namespace velmor::json {

class Node;
class Path;

template <class T, class Enable = void>
struct Codec;

// ---- record fields ----

template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(const char* key, M C::*member) {
  return Field<C, M>{key, member};
}

template <class T>
concept IsRecord = requires { T::fields(); };

// The value a read starts from: `T::json_default()` when declared, else `T{}` (for a record and for
// any other value alike).
template <class T>
T record_default() {
  if constexpr (requires { T::json_default(); })
    return T::json_default();
  else
    return T{};
}

// Bounds on the tree built from a document that comes from outside, so that its memory follows
// what is kept, not how many values the text holds: an array keeps its first `max_items` values
// (the rest are still read as JSON, nesting limit included, then dropped), and a document that would
// keep more than `max_values` values in all is refused ("more than N values").
struct Limits {
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

}  // namespace velmor::json
