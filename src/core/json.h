// Strict JSON reading into records, and the two writers.
//
//   struct Mirror {
//     std::string url;
//     std::uint32_t weight = 1;
//     static constexpr auto fields() {
//       return std::tuple{json::field("url", &Mirror::url), json::field("weight", &Mirror::weight)};
//     }
//   };
//   Result<Mirror> a = json::parse_as<Mirror>(R"({"url": "https://x"})");  // weight stays 1
//   Result<Mirror> b = json::parse_as<Mirror>(R"(["https://x", 2])");      // array form
//   std::string page = json::dump_compact(json::to_ordered_json(*a));  // {"url":"https://x","weight":1}
//   std::string file = json::dump_pretty(json::to_sorted_json(*a));    // sorted keys, 2-space indent
//
// Reading. `parse` turns text into a `Node` tree that keeps member order, repeated keys, the kind of
// each number and the line and column of every value. Only white space (space, tab, line feed,
// carriage return) may surround the value; a byte-order mark is refused; nesting deeper than
// `kMaxDepth` is refused. `from_value` builds the same tree from an already parsed nlohmann value
// (positions unknown; `read_value` checks its depth first). `read<T>` fills a T from a node through
// its `Codec<T>`:
//   - a record (a type with a static `fields()` listing key and member pointer in declaration order)
//     is an object or an array. Object: known keys match byte for byte, unknown keys are skipped, a
//     repeated known key fails. Array: values by position; more values than fields fail. Fields not
//     given keep the record's default (`T::json_default()` when declared, else `T{}`).
//   - bool, std::string, every integer width (no fraction or exponent, within range), double,
//     std::optional<T> (null gives nullopt), std::vector<T>, std::map<std::string, T> (an object; a
//     repeated key keeps its last value), std::pair<A, B> (an array of exactly two), nested records,
//     and `Node` itself (taken as is). Null is refused everywhere else.
//   - other types: specialise `Codec<T>` with `read(const Node&, T&, Path&)` and `write(const T&)`.
// Errors read "<what> at line L column C"; the key path is part of <what> ("\"ui.lang\": expected a
// string, found null at line 3 column 13"); values from `from_value` have no line and column.
//
// Writing. `to_ordered_json` gives the declared key order (compact answers to the page);
// `to_sorted_json` the same values with every object's keys in byte order (files). `dump_compact`
// and `dump_pretty` (two-space indent, no final line end) escape control characters as \u00xx in
// lower case, leave "/" and non-ASCII as they are, and write text that is not valid UTF-8 with
// U+FFFD in place of the bad bytes; they never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_fwd.h"

namespace velmor::json {

inline constexpr int kMaxDepth = 128;

struct Position {
  std::uint32_t line = 0;  // 1-based; 0 when the value did not come from text
  std::uint32_t column = 0;
};

struct Member;

class Node {
 public:
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Integer (negative numbers from text)
  std::uint64_t unsigned_ = 0; // Kind::Unsigned (non-negative integers)
  double number = 0;           // Kind::Float
  std::string text;            // Kind::String: the decoded text; Kind::Float: the number as written
  std::vector<Node> items;     // Kind::Array
  std::vector<Member> members; // Kind::Object, in text order, repeated keys kept
  Position pos;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // The first member with this key, or nullptr.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_pos;
  Node value;
};

// "null", "a boolean", "a string", ... for error texts.
const char* kind_name(Node::Kind kind);

Result<Node> parse(std::string_view text);

// Bounded by `limits` (core/json_fwd.h).
Result<Node> parse(std::string_view text, const Limits& limits);

// For a document too large to keep as a whole tree: when the top value is an object, the values of
// the array that its member `key` holds are handed to `each` one at a time, as soon as each is read,
// and are not kept (the tree holds an empty array there). An error from `each` ends the parse.
struct Streamed {
  std::string_view key;
  std::function<Result<void>(const Node& value, std::size_t index)> each;
};
Result<Node> parse(std::string_view text, const Limits& limits, const Streamed& streamed);
// `parse` without positions (every line and column is 0), and quicker: for a reader that parses
// again with positions when it needs the place of an error.
Result<Node> parse_without_positions(std::string_view text, const Limits& limits = {},
                                     const Streamed* streamed = nullptr);

Node from_value(const nlohmann::json& value);
Node from_value(const nlohmann::ordered_json& value);
// The node as a plain value again (member order kept; a repeated key keeps its last value).
nlohmann::ordered_json to_value(const Node& node);

// Overwrites every string value in place (encoding::wipe) and leaves them empty; keys are kept.
// For a value that held a secret, before it is freed.
void wipe_strings(Node& node);
void wipe_strings(nlohmann::json& value);
void wipe_strings(nlohmann::ordered_json& value);

// Where a reader is, for error texts: "game.profiles[1].label".
class Path {
 public:
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop() {
    text_.resize(marks_.back());
    marks_.pop_back();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::size_t> marks_;  // length of text_ before each push
};

// An error at `at`: "\"<path>\": <what> at line L column C" (path and position when known).
Error error_at(const Node& at, const Path& path, std::string_view what);
Error error_at(Position at, const Path& path, std::string_view what);

// "expected <expected>, found <kind of node>".
Error wrong_kind(const Node& node, const Path& path, std::string_view expected);

// `Codec`, `Field`, `field`, `IsRecord` and `record_default` are declared in core/json_fwd.h.

// ---- reading ----

template <class T>
Result<T> read(const Node& node) {
  T out = record_default<T>();
  Path path;
  if (auto r = Codec<T>::read(node, out, path); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The document is read once without positions; only a document with a fault is read again, with
// them, for the error text.
template <class T>
Result<T> parse_as(std::string_view text) {
  if (auto quick = parse_without_positions(text))
    if (auto out = read<T>(*quick)) return out;
  auto node = parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return read<T>(*node);
}

// `parse_as<T>` for a record whose member `member` (key `key`) is a long array: its values are read
// one by one as the text is parsed (Streamed), so that the tree of the whole document never
// exists. The same documents pass; of several faults, the one reported may be another.
template <class T, class E>
Result<T> parse_as_streamed(std::string_view text, std::string_view key, std::vector<E> T::*member) {
  std::vector<E> values;
  const Streamed streamed{key, [&](const Node& n, std::size_t index) -> Result<void> {
                      E v = record_default<E>();
                      Path path;
                      path.push_key(key);
                      path.push_index(index);
                      if (auto r = Codec<E>::read(n, v, path); !r) return r;
                      values.push_back(std::move(v));
                      return {};
                    }};
  auto finish = [&](Result<Node> node) -> Result<T> {
    if (!node) return std::unexpected(std::move(node.error()));
    auto out = read<T>(*node);
    if (!out) return out;
    if (!values.empty()) (*out).*member = std::move(values);
    return out;
  };
  // Once without positions; a document with a fault again with them, for the error text.
  if (auto quick = finish(parse_without_positions(text, Limits{}, &streamed))) return quick;
  values.clear();
  return finish(parse(text, Limits{}, streamed));
}

// Refuses values nested deeper than kMaxDepth, as `parse` does.
Result<void> check_depth(const nlohmann::json& value);

template <class T>
Result<T> read_value(const nlohmann::json& value) {
  if (auto r = check_depth(value); !r) return std::unexpected(std::move(r.error()));
  return read<T>(from_value(value));
}

// ---- writing ----

template <class T>
nlohmann::ordered_json to_ordered_json(const T& value) {
  return Codec<T>::write(value);
}

template <class T>
nlohmann::json to_sorted_json(const T& value) {
  return nlohmann::json(Codec<T>::write(value));
}

std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_compact(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::json& value);

// Appends to `out` the text that dump_compact gives for the string `value`.
void append_string(std::string& out, std::string_view value);
// Appends the member `key` to the object `object` at its end, without looking for the key among
// the members already there: the caller knows that it is new. Building an object this way costs
// one step per member, where `object[key]` searches the members from the first.
void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);

// ---- built-in codecs ----

template <>
struct Codec<bool> {
  static Result<void> read(const Node& n, bool& out, Path& path);
  static nlohmann::ordered_json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<void> read(const Node& n, std::string& out, Path& path);
  static nlohmann::ordered_json write(const std::string& v) { return v; }
};

template <>
struct Codec<double> {
  static Result<void> read(const Node& n, double& out, Path& path);
  static nlohmann::ordered_json write(double v) { return v; }
};

template <>
struct Codec<Node> {
  static Result<void> read(const Node& n, Node& out, Path&) {
    out = n;
    return {};
  }
  static nlohmann::ordered_json write(const Node& v) { return to_value(v); }
};

namespace detail {
// Reads an integer in [min, max]; signed and unsigned meet here through 128 bits.
Result<void> read_integer(const Node& n, Path& path, __int128 min, __int128 max, __int128& out);
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<void> read(const Node& n, T& out, Path& path) {
    __int128 v = 0;
    auto r = detail::read_integer(n, path, std::numeric_limits<T>::min(),
                                  std::numeric_limits<T>::max(), v);
    if (!r) return r;
    out = static_cast<T>(v);
    return {};
  }
  static nlohmann::ordered_json write(T v) {
    if constexpr (std::is_signed_v<T>)
      return static_cast<std::int64_t>(v);
    else
      return static_cast<std::uint64_t>(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(const Node& n, std::optional<T>& out, Path& path) {
    if (n.is_null()) {
      out.reset();
      return {};
    }
    T v = record_default<T>();
    if (auto r = Codec<T>::read(n, v, path); !r) return r;
    out = std::move(v);
    return {};
  }
  static nlohmann::ordered_json write(const std::optional<T>& v) {
    return v ? Codec<T>::write(*v) : nlohmann::ordered_json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<void> read(const Node& n, std::vector<T>& out, Path& path) {
    if (!n.is_array()) return std::unexpected(wrong_kind(n, path, "an array"));
    std::vector<T> result;
    result.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      T v = record_default<T>();
      path.push_index(i);
      auto r = Codec<T>::read(n.items[i], v, path);
      path.pop();
      if (!r) return r;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return {};
  }
  static nlohmann::ordered_json write(const std::vector<T>& v) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(Codec<T>::write(e));
    return a;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<void> read(const Node& n, std::map<std::string, T>& out, Path& path) {
    if (!n.is_object()) return std::unexpected(wrong_kind(n, path, "an object"));
    std::map<std::string, T> result;
    for (const auto& m : n.members) {
      T v = record_default<T>();
      path.push_key(m.key);
      auto r = Codec<T>::read(m.value, v, path);
      path.pop();
      if (!r) return r;
      result.insert_or_assign(m.key, std::move(v));
    }
    out = std::move(result);
    return {};
  }
  static nlohmann::ordered_json write(const std::map<std::string, T>& v) {
    auto o = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v) append_member(o, k, Codec<T>::write(e));  // map keys are unique
    return o;
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Result<void> read(const Node& n, std::pair<A, B>& out, Path& path) {
    if (!n.is_array() || n.items.size() != 2)
      return std::unexpected(wrong_kind(n, path, "an array of two values"));
    std::pair<A, B> v{};
    path.push_index(0);
    auto r = Codec<A>::read(n.items[0], v.first, path);
    path.pop();
    if (!r) return r;
    path.push_index(1);
    r = Codec<B>::read(n.items[1], v.second, path);
    path.pop();
    if (!r) return r;
    out = std::move(v);
    return {};
  }
  static nlohmann::ordered_json write(const std::pair<A, B>& v) {
    return nlohmann::ordered_json::array({Codec<A>::write(v.first), Codec<B>::write(v.second)});
  }
};

namespace detail {
Error repeated_key(const Member& m, const Path& path);
Error too_many_values(const Node& extra, const Path& path, std::size_t fields);
}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static constexpr auto kFields = T::fields();
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  static Result<void> read(const Node& n, T& out, Path& path) {
    T v = record_default<T>();
    if (n.is_object()) {
      bool seen[kCount > 0 ? kCount : 1] = {};
      for (const auto& m : n.members) {
        std::size_t index = index_of(m.key);
        if (index == kNone) continue;
        if (seen[index]) return std::unexpected(detail::repeated_key(m, path));
        seen[index] = true;
        if (auto r = read_at(index, m.value, v, path, std::make_index_sequence<kCount>{}); !r)
          return r;
      }
    } else if (n.is_array()) {
      if (n.items.size() > kCount)
        return std::unexpected(detail::too_many_values(n.items[kCount], path, kCount));
      for (std::size_t i = 0; i < n.items.size(); ++i)
        if (auto r = read_at(i, n.items[i], v, path, std::make_index_sequence<kCount>{}); !r)
          return r;
    } else {
      return std::unexpected(wrong_kind(n, path, "an object or an array"));
    }
    out = std::move(v);
    return {};
  }

  static nlohmann::ordered_json write(const T& v) {
    auto o = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) {
          ((o[f.key] = Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::write(v.*(f.member))),
           ...);
        },
        kFields);
    return o;
  }

 private:
  static std::size_t index_of(std::string_view key) {
    std::size_t found = kNone, i = 0;
    std::apply([&](const auto&... f) { ((found = (found == kNone && key == f.key) ? i : found, ++i), ...); },
               kFields);
    return found;
  }

  template <std::size_t... I>
  static Result<void> read_at(std::size_t index, const Node& n, T& v, Path& path,
                              std::index_sequence<I...>) {
    Result<void> r;
    ((I == index ? (void)(r = read_field(n, v.*(std::get<I>(kFields).member),
                                         std::get<I>(kFields).key, path))
                 : (void)0),
     ...);
    return r;
  }

  template <class M>
  static Result<void> read_field(const Node& n, M& member, const char* key, Path& path) {
    path.push_key(key);
    auto r = Codec<M>::read(n, member, path);
    path.pop();
    return r;
  }
};

}  // namespace velmor::json
