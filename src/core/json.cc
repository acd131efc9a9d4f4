/*
 * Turns JSON text into a tree of nodes, converts nodes to typed values or to the library's own
 * values, and writes JSON text. While parsing, nlohmann's reader pulls bytes through an iterator
 * that feeds a position tracker, and reports each value to a builder. The builder assembles the
 * tree from the innermost values outwards, enforces the depth, item and value limits, and can hand
 * the elements of one array to a callback instead of keeping them. Errors carry the path and,
 * where known, the line and column. Other helpers wipe string values in both representations.
 */
#include "core/json.h"

#include <cmath>
#include <iterator>
#include <unordered_map>

#include "core/encoding.h"

namespace velmor::json {

// Searches in member order, so a repeated key gives its first value, whereas to_value keeps the
// last. The pointer refers into this node and holds only while its members stay unchanged; a
// missing key gives null.
const Node* Node::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// The texts carry their article because wrong_kind places them straight after "found ".
const char* kind_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "a boolean";
    case Node::Kind::Integer:
    case Node::Kind::Unsigned: return "an integer";
    case Node::Kind::Float: return "a number with a fraction or exponent";
    case Node::Kind::String: return "a string";
    case Node::Kind::Array: return "an array";
    case Node::Kind::Object: return "an object";
  }
  return "a value";
}

// ---- paths and errors ----

void Path::push_key(std::string_view key) {
  // The length before the step is recorded first, so the mark tells where this step begins in the
  // text. Key "a", index 2 and key "b" together give a[2].b.
  marks_.push_back(text_.size());
  if (!text_.empty()) text_ += '.';
  text_ += key;
}

void Path::push_index(std::size_t index) {
  marks_.push_back(text_.size());
  text_ += '[' + std::to_string(index) + ']';
}

Error error_at(Position at, const Path& path, std::string_view what) {
  std::string message;
  if (!path.text().empty()) message += "\"" + path.text() + "\": ";
  message += what;
  if (at.line != 0)
    message += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  return Error(std::move(message));
}

Error error_at(const Node& at, const Path& path, std::string_view what) {
  return error_at(at.pos, path, what);
}

Error wrong_kind(const Node& node, const Path& path, std::string_view expected) {
  return error_at(node, path,
                  "expected " + std::string(expected) + ", found " + kind_name(node.kind));
}

namespace detail {

// Points at the key, not at its value: for the second member of {"a":1,"a":2} that is column 8.
Error repeated_key(const Member& m, const Path& path) {
  return error_at(m.key_pos, path, "repeated key \"" + m.key + "\"");
}

Error too_many_values(const Node& extra, const Path& path, std::size_t fields) {
  return error_at(extra, path,
                  "trailing values: more than " + std::to_string(fields) + " values in the array");
}

// Both 64-bit kinds are widened to 128 bits, so one comparison serves signed and unsigned targets
// alike: -1 against the range 0 to 255 fails instead of wrapping. `out` is written only on
// success.
Result<void> read_integer(const Node& n, Path& path, __int128 min, __int128 max, __int128& out) {
  __int128 v = 0;
  switch (n.kind) {
    case Node::Kind::Integer: v = n.integer; break;
    case Node::Kind::Unsigned: v = n.unsigned_; break;
    case Node::Kind::Float: {
      // A number written without fraction or exponent arrives as a float only when it does not
      // fit in 64 bits; values from an already parsed document carry no text, so judge by size.
      bool integral_text = !n.text.empty() && n.text.find_first_of(".eE") == std::string::npos;
      // 0x1p63 is 2^63, one above the largest signed 64-bit value. Without text, 1e20 counts as
      // out of range, while 2.0 gets the fraction message below. The finite test keeps infinity
      // out, which would otherwise equal its own floor.
      bool huge = n.text.empty() && std::isfinite(n.number) && std::fabs(n.number) >= 0x1p63 &&
                  n.number == std::floor(n.number);
      // With text, 99999999999999999999 is out of range because it has no point or exponent; 1e3
      // and 2.0 are refused as non-integers although their values are whole.
      if (integral_text || huge) return std::unexpected(error_at(n, path, "number out of range"));
      return std::unexpected(
          error_at(n, path, "expected an integer, found a number with a fraction or exponent"));
    }
    default: return std::unexpected(wrong_kind(n, path, "an integer"));
  }
  if (v < min || v > max) return std::unexpected(error_at(n, path, "number out of range"));
  out = v;
  return {};
}

}  // namespace detail

// Nothing is converted: 1 or "true" is refused. On failure `out` keeps its earlier value, as in
// the other readers here.
Result<void> Codec<bool>::read(const Node& n, bool& out, Path& path) {
  if (n.kind != Node::Kind::Bool) return std::unexpected(wrong_kind(n, path, "a boolean"));
  out = n.boolean;
  return {};
}

Result<void> Codec<std::string>::read(const Node& n, std::string& out, Path& path) {
  if (n.kind != Node::Kind::String) return std::unexpected(wrong_kind(n, path, "a string"));
  out = n.text;
  return {};
}

// Takes any number kind. Integers beyond 2^53 in magnitude may be rounded: 9007199254740993
// becomes 9007199254740992.
Result<void> Codec<double>::read(const Node& n, double& out, Path& path) {
  switch (n.kind) {
    case Node::Kind::Integer: out = static_cast<double>(n.integer); return {};
    case Node::Kind::Unsigned: out = static_cast<double>(n.unsigned_); return {};
    case Node::Kind::Float: out = n.number; return {};
    default: return std::unexpected(wrong_kind(n, path, "a number"));
  }
}

// ---- parsing ----

namespace {

// Follows the text as the parser consumes it, byte by byte, and remembers where the last two tokens
// began. The parser reports a value only after reading its token, and for a number one byte more,
// so the value's own start is the last token start, or the one before it for a number.
struct Tracker {
  // The first byte is kept beside the position so that number_pos can tell a number from the
  // delimiter read after it.
  struct Start {
    Position pos;
    char c = 0;
  };
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool in_string = false;
  bool escape = false;
  // True inside a run of bytes forming a number or literal, so that only the first byte of `true`
  // or `12` starts a token.
  bool in_word = false;
  Start last, prev;

  void start(char c) {
    prev = last;
    last = Start{Position{line, column}, c};
  }

  // Must see every byte once and in order. The string state is tested first, so brackets and
  // commas inside a string start no token. A backslash shields exactly one byte, so the \" in
  // "a\"b" does not end the string.
  void consume(char c) {
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      start(c);
      in_string = true;
      in_word = false;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      start(c);
      in_word = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_word = false;
    } else {
      if (!in_word) start(c);
      in_word = true;
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      // Columns count bytes, so a character of two UTF-8 bytes moves the column by two.
      ++column;
    }
  }

  Position value_pos() const { return last.pos; }
  // In [12,3] the value 12 is reported once the comma has been consumed: `last` is the comma at
  // column 4 and `prev` the 1 at column 2. Before a blank or at the end of the text no new token
  // has begun, so `last` is still the number itself.
  Position number_pos() const {
    bool numeric = last.c == '-' || (last.c >= '0' && last.c <= '9');
    return numeric ? last.pos : prev.pos;
  }
};

// Advancing this iterator is what drives the tracker. Copies share one tracker through the
// pointer, so the text may be walked only once; a second pass would count its bytes again.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    // The byte being left is consumed before the pointer moves, so the tracker has seen exactly
    // the bytes before p_.
    t_->consume(*p_);
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  Tracker* t_;
};

Position position_of_offset(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position pos{1, 1};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  pos.column = static_cast<std::uint32_t>(offset - line_start + 1);
  return pos;
}

// Receives the library's parse events; answering false stops the parse. Open containers wait on
// stack_, and a finished one is moved into its parent, or into root_ when no parent is left.
// Serves one parse, since finish() moves the result out.
class Builder {
 public:
  using json_t = nlohmann::json;

  // Without a tracker every position is 0 (unknown).
  Builder(const Tracker* tracker, std::string_view text, const Limits& limits,
          const Streamed* streamed = nullptr)
      : t_(tracker), text_(text), limits_(limits), streamed_(streamed) {}

  bool null() { return value(make(Node::Kind::Null, pos())); }
  bool boolean(bool b) {
    Node n = make(Node::Kind::Bool, pos());
    n.boolean = b;
    return value(std::move(n));
  }
  // The library calls this for integers written with a minus sign and number_unsigned for the
  // others; one that does not fit in 64 bits arrives in number_float.
  bool number_integer(json_t::number_integer_t v) {
    Node n = make(Node::Kind::Integer, number_pos());
    n.integer = v;
    return value(std::move(n));
  }
  bool number_unsigned(json_t::number_unsigned_t v) {
    Node n = make(Node::Kind::Unsigned, number_pos());
    n.unsigned_ = v;
    return value(std::move(n));
  }
  bool number_float(json_t::number_float_t v, const json_t::string_t& written) {
    Node n = make(Node::Kind::Float, number_pos());
    n.number = v;
    // The text as written lets read_integer tell an oversized integer from a number with an
    // exponent.
    n.text = written;
    return value(std::move(n));
  }
  bool string(json_t::string_t& s) {
    Node n = make(Node::Kind::String, pos());
    n.text = std::move(s);
    return value(std::move(n));
  }
  bool binary(json_t::binary_t&) { return false; }  // text never holds binary values
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json_t::string_t& k) {
    // A dropped container has no frame of its own: the top of stack_ is still the array that
    // dropped it.
    if (skipping_ > 0) return true;
    stack_.back().key = std::move(k);
    // Taken now, while the key is the last token begun; the colon that follows would replace it.
    stack_.back().key_pos = pos();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::json::exception& ex) {
    // The library's text is "[json.exception...] parse error at line L, column C: <what>".
    std::string what = ex.what();
    // Cuts the library's prefix together with its position, because error_at appends one of its
    // own.
    if (auto col = what.find("column "); col != std::string::npos)
      if (auto colon = what.find(": ", col); colon != std::string::npos) what = what.substr(colon + 2);
    // `byte` counts the bytes read, so 5 means offset 4. The position is worked out from the text,
    // not the tracker, and is therefore also there when parsing without positions.
    error_ = error_at(position_of_offset(text_, byte > 0 ? byte - 1 : 0), Path{}, what);
    return false;
  }

  Result<Node> finish(bool ok) {
    if (!ok) {
      // Covers a stop for which no handler recorded an error.
      if (!error_) error_ = Error("invalid JSON");
      return std::unexpected(std::move(*error_));
    }
    return std::move(root_);
  }

 private:
  struct Frame {
    Node node;
    std::string key;
    Position key_pos;
    std::size_t streamed = 0;  // values handed on instead of kept
  };

  Position pos() const { return t_ != nullptr ? t_->value_pos() : Position{}; }
  Position number_pos() const { return t_ != nullptr ? t_->number_pos() : Position{}; }

  static Node make(Node::Kind kind, Position pos) {
    Node n;
    n.kind = kind;
    n.pos = pos;
    return n;
  }

  bool open(Node::Kind kind) {
    // Skipped containers count too, so a dropped value cannot nest deeper than a kept one. With
    // kMaxDepth containers open, the next one is refused.
    if (stack_.size() + skipping_ >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = error_at(pos(), Path{},
                        "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    // Whether a container is kept is settled when it opens. From then on, containers inside a
    // dropped one only move the counter, which close() brings back to zero.
    if (skipping_ > 0 || dropped()) {
      ++skipping_;
      return true;
    }
    stack_.push_back(Frame{make(kind, pos()), {}, {}, 0});
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // The frame must be gone before value() runs, which takes the top of stack_ as the parent.
    Node n = std::move(stack_.back().node);
    stack_.pop_back();
    return value(std::move(n));
  }

  // A value that starts now, in an array already holding its share, is read but not kept.
  bool dropped() const {
    return !stack_.empty() && stack_.back().node.kind == Node::Kind::Array &&
           stack_.back().node.items.size() >= limits_.max_items;
  }

  bool value(Node n) {
    if (skipping_ > 0) return true;
    // Only scalars are tested here, as open() has already decided about containers. With max_items
    // 2, [1,2,3,[4]] keeps 1 and 2; the 3 ends here and [4] in open().
    if (n.kind != Node::Kind::Array && n.kind != Node::Kind::Object && dropped()) return true;
    // Dropped values are not counted, streamed ones are. A container counts when it closes, after
    // its contents: [1,2] makes three values, which a limit of 3 still admits.
    if (++kept_ > limits_.max_values) {
      error_ = error_at(n.pos, Path{}, "more than " + std::to_string(limits_.max_values) + " values");
      return false;
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& f = stack_.back();
    // Depth 2 means an element of an array directly under the root object, whose frame holds the
    // array's key until that array closes. The callback gets the complete element and its index
    // from 0, before the rest of the text is parsed, so a syntax error may still follow. The array
    // itself ends up empty in the tree.
    if (streamed_ != nullptr && stack_.size() == 2 && f.node.kind == Node::Kind::Array &&
        stack_[0].node.kind == Node::Kind::Object && stack_[0].key == streamed_->key) {
      if (auto r = streamed_->each(n, f.streamed++); !r) {
        error_ = std::move(r.error());
        return false;
      }
      return true;
    }
    if (f.node.kind == Node::Kind::Array)
      f.node.items.push_back(std::move(n));
    else
      f.node.members.push_back(Member{std::move(f.key), f.key_pos, std::move(n)});
    return true;
  }

  const Tracker* t_;
  std::string_view text_;
  Limits limits_;
  const Streamed* streamed_;
  std::size_t skipping_ = 0;  // open containers inside a dropped value
  std::size_t kept_ = 0;
  std::vector<Frame> stack_;
  Node root_;
  std::optional<Error> error_;
};

// Recurses once per nesting level without a limit of its own; check_depth is the separate test for
// that. There is no source text, so positions keep their defaults. Binary and discarded values
// become null.
template <class J>
Node from_value_impl(const J& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: n.kind = Node::Kind::Null; break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = v.template get<std::int64_t>();
      // Non-negative values become Unsigned, as they do when parsed from text without a minus
      // sign, so both routes give the same kind.
      if (i >= 0) {
        n.kind = Node::Kind::Unsigned;
        n.unsigned_ = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Kind::Integer;
        n.integer = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.unsigned_ = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.number = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.text = v.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(v.size());
      for (const auto& e : v) n.items.push_back(from_value_impl(e));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      n.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it)
        n.members.push_back(Member{it.key(), {}, from_value_impl(it.value())});
      break;
    case nlohmann::json::value_t::binary: n.kind = Node::Kind::Null; break;
  }
  return n;
}

}  // namespace

Result<Node> parse(std::string_view text) { return parse(text, Limits{}); }

Result<Node> parse(std::string_view text, const Limits& limits) { return parse(text, limits, Streamed{}); }

Result<Node> parse(std::string_view text, const Limits& limits, const Streamed& streamed) {
  // The library skips a leading byte-order mark; here it is not white space, so it is refused.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(
        error_at(Position{1, 1}, Path{}, "syntax error: unexpected byte-order mark"));
  Tracker tracker;
  // An empty callback is passed on as null, so the builder needs to test only the pointer.
  Builder builder(&tracker, text, limits, streamed.each ? &streamed : nullptr);
  TrackingIterator first(text.data(), &tracker), last(text.data() + text.size(), &tracker);
  // Strict mode makes anything but white space after the value an error.
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  return builder.finish(ok);
}

// Values get position 0, so errors about them name no line or column; syntax errors found by the
// library still do. `streamed` may be null.
Result<Node> parse_without_positions(std::string_view text, const Limits& limits, const Streamed* streamed) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error: unexpected byte-order mark");
  Builder builder(nullptr, text, limits, streamed != nullptr && streamed->each ? streamed : nullptr);
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  return builder.finish(ok);
}

namespace {
// Stops at the first container beyond the limit, which also bounds its own recursion. With
// `levels` 1, [1] passes and [[1]] does not; an empty container counts as a level.
bool deeper_than(const nlohmann::json& v, int levels) {
  if (!v.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& e : v)
    if (deeper_than(e, levels - 1)) return true;
  return false;
}
}  // namespace

Result<void> check_depth(const nlohmann::json& value) {
  if (deeper_than(value, kMaxDepth))
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  return {};
}

Node from_value(const nlohmann::json& value) { return from_value_impl(value); }
Node from_value(const nlohmann::ordered_json& value) { return from_value_impl(value); }

nlohmann::ordered_json to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Integer: return n.integer;
    case Node::Kind::Unsigned: return n.unsigned_;
    case Node::Kind::Float: return n.number;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : n.items) a.push_back(to_value(e));
      return a;
    }
    case Node::Kind::Object: {
      // A repeated key keeps the place of its first member and the value of its last.
      auto o = nlohmann::ordered_json::object();
      // Maps a key to its slot in `members`. The views point into the keys of `n`, which stays
      // unchanged meanwhile. {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      std::unordered_map<std::string_view, std::size_t> at;
      at.reserve(n.members.size());
      auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
          o.get_ref<nlohmann::ordered_json::object_t&>());
      // Room for every member at once: a growing object copies its members to the new room and
      // leaves the old copies behind, unwiped, and a value may be a password.
      members.reserve(n.members.size());
      for (const auto& m : n.members) {
        auto [it, fresh] = at.emplace(m.key, members.size());
        if (fresh) {
          append_member(o, m.key, to_value(m.value));
        } else {
          wipe_strings(members[it->second].second);  // the value it replaces goes as wiped
          members[it->second].second = to_value(m.value);
        }
      }
      return o;
    }
  }
  return nullptr;
}

namespace {
// Reaches string values at any depth; member names are left as they are.
template <class Json>
void wipe_json_strings(Json& v) {
  if (v.is_string()) {
    encoding::wipe(v.template get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipe_json_strings(e);
  }
}
}  // namespace

void wipe_strings(Node& n) {
  // Done whatever the kind, since a Float node may carry its written digits here.
  encoding::wipe(n.text);
  for (auto& e : n.items) wipe_strings(e);
  for (auto& m : n.members) wipe_strings(m.value);
}
void wipe_strings(nlohmann::json& value) { wipe_json_strings(value); }
void wipe_strings(nlohmann::ordered_json& value) { wipe_json_strings(value); }

// ---- writing ----

namespace {

// `indent` -1: one line.
template <class Json>
std::string dump_text(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string dump_compact(const nlohmann::ordered_json& value) { return dump_text(value, -1); }
std::string dump_compact(const nlohmann::json& value) { return dump_text(value, -1); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump_text(value, 2); }
std::string dump_pretty(const nlohmann::json& value) { return dump_text(value, 2); }

void append_string(std::string& out, std::string_view value) {
  // Plain printable ASCII is written as it stands; anything else (escapes, other bytes, text that
  // is not valid UTF-8) goes through the library's own writer, so that both give the same bytes.
  bool plain = true;
  for (unsigned char c : value)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (plain) {
    out += '"';
    out += value;
    out += '"';
    return;
  }
  // For example a"b comes out as "a\"b", quotes included.
  out += dump_compact(nlohmann::ordered_json(std::string(value)));
}

// Appends straight to the underlying vector, without the search for an equal key that the
// library's own insertion makes. The caller must therefore know that the key is new, and `object`
// must already be an object, or get_ref throws.
void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value) {
  auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
  static_cast<nlohmann::ordered_json::object_t::Container&>(members).emplace_back(std::move(key),
                                                                                  std::move(value));
}

}  // namespace velmor::json
