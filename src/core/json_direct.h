// Reading long documents into records straight from simdjson's parse of the text, with no `Node`
// tree: for the manifest and the file cache, read at every check.
//
//   Manifest m = json::record_default<Manifest>();
//   if (!json::read_direct(text, text.capacity(), m)) m = *json::parse_as<Manifest>(text);  // and its error
//
// `read_direct<T>(text, room, out)` takes only documents that `parse_as<T>` (core/json.h) takes and
// reads them to the same values: simdjson checks the JSON itself (white space, strings and all of
// their UTF-8, escapes, control characters, numbers, nothing after the value) and the depth limit;
// the record rules are the same as Codec's (known keys byte for byte, unknown keys skipped whatever
// they hold, a repeated known key refused, the array form with no more values than fields, null only
// for an optional, integers of the field's range with no fraction or exponent). It never explains a
// refusal: it answers false for a fault and for whatever simdjson does not read as the library does
// (an integer beyond 64 bits in a skipped value), and the caller reads the same text with the reader
// of core/json.h, for the answer and the error text. It takes bool, std::string, the integers,
// std::optional, std::vector and records of those (`kDirect<T>`).
//
// simdjson reads up to kReadAhead bytes past the text's end: `room` says how many bytes from the
// text's start may be read (a std::string's capacity; fileio's readers leave kReadAhead spare).
// With less, the text is copied once.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/fileio.h"
#include "core/json.h"

namespace velmor::json {

inline constexpr std::size_t kReadAhead = simdjson::SIMDJSON_PADDING;
static_assert(kReadAhead <= fileio::kSpareBytes, "fileio's readers leave the room simdjson reads ahead");

namespace detail {

// The text parsed into `parser` (made for it, with the depth limit of core/json.h); false for a
// document simdjson refuses.
bool parse_dom(simdjson::dom::parser& parser, std::string_view text, std::size_t room,
               simdjson::dom::element& root);

using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;

template <class T, class Enable = void>
struct Direct {
  static constexpr bool kOk = false;
};

template <>
struct Direct<bool> {
  static constexpr bool kOk = true;
  static bool read(Element e, bool& out) {
    if (e.type() != ElementType::BOOL) return false;
    out = e.get_bool().value_unsafe();
    return true;
  }
};

template <>
struct Direct<std::string> {
  static constexpr bool kOk = true;
  static bool read(Element e, std::string& out) {
    if (e.type() != ElementType::STRING) return false;
    out.assign(e.get_string().value_unsafe());
    return true;
  }
};

// simdjson gives a number without fraction or exponent as INT64 (what fits there, "-0" as 0, as the
// library gives it) or UINT64; anything else is DOUBLE, which no integer field takes.
template <class T>
struct Direct<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool kOk = true;
  static bool read(Element e, T& out) {
    __int128 v;
    if (e.type() == ElementType::INT64)
      v = e.get_int64().value_unsafe();
    else if (e.type() == ElementType::UINT64)
      v = e.get_uint64().value_unsafe();
    else
      return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
};

template <class T>
struct Direct<std::optional<T>> {
  static constexpr bool kOk = Direct<T>::kOk;
  static bool read(Element e, std::optional<T>& out) {
    if (e.type() == ElementType::NULL_VALUE) {
      out.reset();
      return true;
    }
    return Direct<T>::read(e, out.emplace(record_default<T>()));
  }
};

template <class T>
struct Direct<std::vector<T>> {
  static constexpr bool kOk = Direct<T>::kOk;
  static bool read(Element e, std::vector<T>& out) {
    if (e.type() != ElementType::ARRAY) return false;
    const auto array = e.get_array().value_unsafe();
    out.reserve(out.size() + array.size());
    for (Element item : array) {
      if constexpr (requires { T::json_default(); })
        out.push_back(T::json_default());
      else
        out.emplace_back();
      if (!Direct<T>::read(item, out.back())) return false;
    }
    return true;
  }
};

template <IsRecord T>
struct Direct<T> {
  static constexpr auto kFields = T::fields();
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  static constexpr bool kOk = std::apply(
      [](const auto&... f) {
        return (Direct<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>>::kOk && ...);
      },
      kFields);

  static bool read(Element e, T& v) {
    if (e.type() == ElementType::OBJECT) {
      bool seen[kCount > 0 ? kCount : 1] = {};
      const auto members = e.get_object().value_unsafe();  // held: the result is a temporary
      for (auto [key, value] : members) {
        const std::size_t index = index_of(key);
        if (index == kCount) continue;  // checked by the parse, and skipped
        if (seen[index]) return false;  // a repeated key
        seen[index] = true;
        if (!read_at(value, index, v, std::make_index_sequence<kCount>{})) return false;
      }
      return true;
    }
    if (e.type() == ElementType::ARRAY) {
      std::size_t i = 0;
      const auto values = e.get_array().value_unsafe();
      for (Element value : values)
        if (i == kCount || !read_at(value, i++, v, std::make_index_sequence<kCount>{})) return false;
      return true;
    }
    return false;
  }

 private:
  static constexpr auto kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{std::string_view(f.key)...}; },
      kFields);

  // kCount for a key that names no field.
  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < kCount; ++i)
      if (kKeys[i] == key) return i;
    return kCount;
  }

  template <std::size_t... I>
  static bool read_at(Element e, std::size_t index, T& v, std::index_sequence<I...>) {
    bool ok = false;
    ((I == index ? (void)(ok = read_field(e, v.*(std::get<I>(kFields).member))) : (void)0), ...);
    return ok;
  }

  // A member starts from its type's default, as through Codec, not from the record's default.
  template <class M>
  static bool read_field(Element e, M& member) {
    if constexpr (IsRecord<M>)
      member = record_default<M>();
    else if constexpr (requires { member.emplace_back(); })
      member.clear();
    else if constexpr (requires { member.reset(); })
      member.reset();
    return Direct<M>::read(e, member);
  }
};

}  // namespace detail

template <class T>
inline constexpr bool kDirect = detail::Direct<T>::kOk;

// True with `out` filled when the text is read this way; false (and `out` as it was) otherwise.
// `room`: the bytes from text.data() that may be read, text.size() or more.
template <class T>
bool read_direct(std::string_view text, std::size_t room, T& out) {
  static_assert(kDirect<T>, "read_direct takes bool, strings, integers, optionals, vectors and records of those");
  simdjson::dom::parser parser;
  detail::Element root;
  if (!detail::parse_dom(parser, text, room, root)) return false;
  T v = record_default<T>();
  if (!detail::Direct<T>::read(root, v)) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool read_direct(std::string_view text, T& out) {
  return read_direct(text, text.size(), out);
}

// `parse_as_streamed(text, key, member)` (core/json.h), read straight from the text when it can.
template <class T, class E>
Result<T> parse_as_direct(std::string_view text, std::size_t room, std::string_view key,
                          std::vector<E> T::*member) {
  T direct = record_default<T>();
  if (read_direct(text, room, direct)) return direct;
  return parse_as_streamed(text, key, member);
}

}  // namespace velmor::json
