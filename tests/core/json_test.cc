/*
 * Checks JSON reading and writing from four sides: a reader that fills structs described by a
 * fields() tuple, a second one that goes straight from text to struct, a node tree that keeps
 * order, and writers for compact and sorted output. Most reading tests are tables of texts run
 * through one loop, where an expected error is only a part of the message. The structs are shared
 * between tests, so their field order, field count and defaults decide many rows. The direct
 * reader is held against the tree reader: what it takes must give an equal struct.
 */
#include "core/json.h"
#include "core/json_direct.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::json {
namespace {

// The order in fields() is also the order of the array form, so [5, "b"] gives v = 5 and s = "b".
// Because v defaults to 1, a missing v can be told from one that was read as 0.
struct Inner {
  std::uint32_t v = 1;
  std::string s;
  bool operator==(const Inner&) const = default;
  static constexpr auto fields() {
    return std::tuple{field("v", &Inner::v), field("s", &Inner::s)};
  }
};

// The array rows rely on the order in fields(): in ["n", 1, 2, true, null, [], {}, 1.5, 3] the
// last 3 lands in tiny. Adding or moving a field changes those rows, and also the "more than 9
// values" message.
struct Sample {
  std::string name = "default";
  std::uint32_t small = 7;
  std::uint64_t big = 0;
  bool flag = false;
  // Takes null as well as a string, whereas null for the plain string in name is an error.
  std::optional<std::string> note;
  std::vector<Inner> list;
  std::map<std::string, std::string> tags;
  double ratio = 0.5;
  // The accepted range is -128 to 127, so the rows with -128 and 128 sit on either side of a
  // limit.
  std::int8_t tiny = 0;
  bool operator==(const Sample&) const = default;
  static constexpr auto fields() {
    return std::tuple{field("name", &Sample::name), field("small", &Sample::small),
                      field("big", &Sample::big),   field("flag", &Sample::flag),
                      field("note", &Sample::note), field("list", &Sample::list),
                      field("tags", &Sample::tags), field("ratio", &Sample::ratio),
                      field("tiny", &Sample::tiny)};
  }
};

// The enclosing object is a level too: depth 127 makes 128 levels, the most that is allowed, and
// depth 128 makes one too many. The brackets start at column 13, so the 128th stands at column
// 140, where the error is reported. The key belongs to no field, which shows that skipped values
// count towards the limit.
std::string nested_arrays(int depth) {
  return "{\"unknown\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Each row checks one part of the message, so the empty text is listed twice: once for the wording
// and once for the position.
struct ReadCase {
  std::string text;
  std::string error;  // empty: reads; else a part of the error text
};

TEST(JsonRead, AcceptsAndRejects) {
  const ReadCase cases[] = {
      {"", "unexpected end of input"},
      {"", "at line 1 column 1"},
      {" \n\t\r ", "at line 2 column 4"},
      {"\xEF\xBB\xBF{}", "byte-order mark at line 1 column 1"},
      {"{}", ""},
      {"[]", ""},
      {" {}\r\n\t ", ""},
      {"null", "expected an object or an array, found null"},
      {"\"x\"", "expected an object or an array, found a string"},
      {R"({"small": 4294967295, "big": 18446744073709551615})", ""},
      {R"({"small": 4294967296})", "\"small\": number out of range at line 1 column 11"},
      {R"({"small":-1})", "\"small\": number out of range at line 1 column 10"},
      {R"({"big": 18446744073709551616})", "\"big\": number out of range"},
      {R"({"big": 4000.0})", "expected an integer, found a number with a fraction"},
      {R"({"big": 4e3})", "expected an integer"},
      {R"({"tiny": -128})", ""},
      {R"({"tiny": 128})", "\"tiny\": number out of range"},
      {R"({"ratio": 3})", ""},
      {R"({"ratio": "3"})", "\"ratio\": expected a number, found a string"},
      {R"({"name": null})", "\"name\": expected a string, found null at line 1 column 10"},
      {R"({"flag": 1})", "\"flag\": expected a boolean, found an integer"},
      {R"({"note": null})", ""},
      {R"({"name": "a", "name": "b"})", "repeated key \"name\" at line 1 column 15"},
      {R"({"other": 1, "other": {"x": [null]}})", ""},
      {R"({"Name": 5})", ""},
      {R"({"list": {}})", "\"list\": expected an array, found an object"},
      {R"({"list": [{"v": 1}, {"v": 1.5}]})", "\"list[1].v\": expected an integer"},
      {R"({"list": [{"s": "a", "s": "b"}]})", "\"list[0]\": repeated key \"s\""},
      {R"({"tags": {"a": "x", "a": "y"}})", ""},
      {R"({"tags": {"a": 1}})", "\"tags.a\": expected a string"},
      {R"(["n", 1, 2, true, null, [], {}, 1.5, 3])", ""},
      {R"(["n", 1, 2, true, null, [], {}, 1.5, 3, 4])",
       "trailing values: more than 9 values in the array at line 1 column 41"},
      {R"(["n", 1,])", "syntax error"},
      {R"({"name": "n",})", "syntax error"},
      {"{} x", "syntax error"},
      {"{} {}", "line 1 column 4"},
      {R"({"name": "a)", "syntax error"},
      {"{\"name\": \"\xC3\"}", "syntax error"},
      {"{\"name\": \"a\x01\"}", "syntax error"},
      {"{\n  \"small\": 1.5\n}", "\"small\": expected an integer, found a number with a fraction "
                                 "or exponent at line 2 column 12"},
      {"// c\n{}", "syntax error"},
      {nested_arrays(127), ""},
      {nested_arrays(128), "nesting deeper than 128 levels at line 1 column 140"},
  };
  for (const auto& c : cases) {
    auto r = parse_as<Sample>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error().message);
    } else {
      // Must stop the test here, since the next check reads r.error(), which exists only when
      // reading failed.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << " -> " << r.error().message;
    }
  }
}

// One text mixes both forms of Inner, a repeated map key and an unknown key. Fields absent from
// it, such as small, must keep the values of a fresh Sample.
TEST(JsonRead, FillsValuesAndKeepsDefaults) {
  auto full = parse_as<Sample>(R"({"name": "n\u00e9\n", "big": 18446744073709551615,
      "note": "x", "list": [{"s": "a"}, [5, "b"]], "tags": {"k": "1", "k": "2"}, "unknown": [1]})");
  ASSERT_TRUE(full) << full.error().message;
  Sample want;
  want.name = "n\xC3\xA9\n";
  want.big = 18446744073709551615u;
  want.note = "x";
  // The first element gives only s, so its v stays at the default 1; the second is in array form
  // and sets both.
  want.list = {Inner{1, "a"}, Inner{5, "b"}};
  // The text has "k" twice in the map, and the last value wins.
  want.tags = {{"k", "2"}};
  EXPECT_EQ(*full, want);

  // An array shorter than the field list is accepted: it fills the first fields by position and
  // leaves the rest at their defaults.
  auto by_position = parse_as<Sample>(R"(["only name"])");
  ASSERT_TRUE(by_position);
  Sample defaults;
  defaults.name = "only name";
  EXPECT_EQ(*by_position, defaults);
}

// Here the input is an already parsed nlohmann value instead of text. There is no row for a
// repeated key, because an nlohmann object holds one value per key. Both 4000.0 and 1e30 arrive as
// doubles, yet the first must be reported as having a fraction and the second as out of range.
TEST(JsonRead, ParsedValuesFollowTheSameRules) {
  const ReadCase cases[] = {
      {R"({"small": 5, "unknown": null})", ""},
      {R"({"small": -1})", "\"small\": number out of range"},
      {R"({"small": 4000.0})", "expected an integer, found a number with a fraction"},
      {R"({"big": 1e30})", "\"big\": number out of range"},
      {R"({"list": [{}, {"v": "1"}]})", "\"list[1].v\": expected an integer, found a string"},
      {R"([1])", "\"name\": expected a string, found an integer"},
      {R"(["a", 1, 2, true, null, [], {}, 1.5, 3, 4])", "trailing values"},
      {R"(5)", "expected an object or an array"},
      {nested_arrays(127), ""},
      {nested_arrays(128), "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = read_value<Sample>(nlohmann::json::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << " -> " << r.error().message;
      // A parsed value no longer knows its place in the text, so the message must name the field
      // path without a line or column.
      EXPECT_EQ(r.error().message.find(" at line"), std::string::npos) << r.error().message;
    }
  }
}

// The types that the reader straight from the text takes.
struct Plain {
  std::string name = "default";
  std::uint32_t small = 7;
  std::uint64_t big = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<Inner> list;
  std::vector<std::string> words;
  std::int8_t tiny = 0;
  bool operator==(const Plain&) const = default;
  static constexpr auto fields() {
    return std::tuple{field("name", &Plain::name), field("small", &Plain::small), field("big", &Plain::big),
                      field("flag", &Plain::flag), field("note", &Plain::note), field("list", &Plain::list),
                      field("words", &Plain::words), field("tiny", &Plain::tiny)};
  }
};
// Plain has a list of strings where Sample has a map and a double. If Plain stopped qualifying for
// direct reading, the tests below would have nothing to run on, so this is settled at compile
// time.
static_assert(kDirect<Plain> && !kDirect<Sample>);

// The reader straight from the text takes only documents that parse_as<T> takes, and reads them to
// the same values; `direct` says whether it takes the text itself or leaves it to parse_as.
TEST(JsonReadDirect, TakesWhatTheTreeReaderTakesAndReadsTheSame) {
  struct Case {
    std::string text;
    bool direct;
  };
  // False does not mean that the text is bad JSON: the unknown integers just outside the 64-bit
  // ranges are left to the tree reader, which takes them as floats. A skipped float must still fit
  // a double, so 1e-400 may underflow but 1e400 is left. The row with a NUL byte gives its length,
  // as the literal would otherwise end at that byte. In the last two rows the object, the list and
  // its element use three levels, so 125 more arrays reach 128 and 126 exceed it.
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {" {}\r\n\t ", true},
      {"", false},
      {" ", false},
      {"\xEF\xBB\xBF{}", false},
      {"null", false},
      {"\"x\"", false},
      {"{} x", false},
      {"{} {}", false},
      {"// c\n{}", false},
      {std::string("{\0}", 3), false},
      // strings, escapes and UTF-8
      {R"({"name": "n\u00e9\n\"\\\/\b\f\r\t"})", true},
      {R"({"name": "\ud83d\ude00 \u0000 \u20AC"})", true},
      {R"({"na\u006de": "by an escaped key"})", true},
      {"{\"name\": \"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF \x7F\"}", true},
      {"{\"name\": \"\xC3\"}", false},
      {"{\"name\": \"\xC3\x28\"}", false},
      {"{\"name\": \"\xC0\x80\"}", false},
      {"{\"name\": \"\xE0\x80\x80\"}", false},
      {"{\"name\": \"\xED\xA0\x80\"}", false},
      {"{\"name\": \"\xF0\x8F\xBF\xBF\"}", false},
      {"{\"name\": \"\xF4\x90\x80\x80\"}", false},
      {"{\"name\": \"\xF5\x80\x80\x80\"}", false},
      {"{\"name\": \"\x80\"}", false},
      {"{\"other\": \"\xFF\"}", false},
      {"{\"n\xC3\": 1}", false},
      {"{\"name\": \"a\x01\"}", false},
      {"{\"name\": \"a\nb\"}", false},
      {R"({"name": "\ud800"})", false},
      {R"({"name": "\udc00"})", false},
      {R"({"name": "\ud800\u0041"})", false},
      {R"({"name": "\x41"})", false},
      {R"({"name": "\u12"})", false},
      {R"({"name": "abc)", false},
      {R"({"name": "a long text of plain ASCII that runs past several words\"of eight"})", true},
      // numbers
      {R"({"small": 0, "big": 18446744073709551615, "tiny": 127})", true},
      {R"({"small": 4294967295})", true},
      {R"({"small": 4294967296})", false},
      {R"({"big": 18446744073709551616})", false},
      {R"({"big": 99999999999999999999999})", false},
      {R"({"small": 01})", false},
      {R"({"small": -0})", true},  // 0, as the tree reader reads it
      {R"({"small": -1})", false},
      {R"({"tiny": -1})", true},
      {R"({"tiny": -128})", true},
      {R"({"tiny": -129})", false},
      {R"({"big": -9223372036854775809})", false},
      {R"({"tiny": 128})", false},
      {R"({"small": 1.5})", false},
      {R"({"small": 1e2})", false},
      {R"({"small": 1x})", false},
      {R"({"small": "1"})", false},
      // skipped values
      {R"({"other": [1.5, -2, 3e10, 0.1E-5, -0, 1e-400, 1e299, true, false, null, "x", {"a": {}}, []]})", true},
      {R"({"other": 1e400})", false},
      {R"({"other": 1e-10000})", true},
      {R"({"other": 123e298})", true},
      {R"({"other": 1.7976931348623158e308})", true},
      {R"({"other": 1.7976931348623159e308})", false},
      {R"({"other": 18446744073709551616})", false},  // the tree reader takes it (a float)
      {R"({"other": -9223372036854775809})", false},  // and this
      {R"({"other": -})", false},
      {R"({"other": 1.})", false},
      {R"({"other": .5})", false},
      {R"({"other": 1e})", false},
      {R"({"other": +1})", false},
      {R"({"other": 0x1})", false},
      {R"({"other": 00})", false},
      {R"({"other": tru})", false},
      {R"({"other": [1,]})", false},
      {R"({"other": {"a" 1}})", false},
      {R"({"other": {1: 1}})", false},
      {R"({"other": 1, "other": {"x": [null]}})", true},
      {R"({"Name": 5})", true},
      // kinds, repeated keys, the array form
      {R"({"flag": true, "note": null, "words": ["a", "b"]})", true},
      {R"({"flag": 1})", false},
      {R"({"name": null})", false},
      {R"({"words": [null]})", false},
      {R"({"note": "x"})", true},
      {R"({"name": "a", "name": "b"})", false},
      {R"({"list": [{"v": 1, "s": "a"}, [5, "b"], []]})", true},
      {R"({"list": [{"s": "a", "s": "b"}]})", false},
      {R"({"list": [[1, "a", 3]]})", false},
      {R"({"list": {}})", false},
      {R"(["n", 1, 2, true, null, [], ["w"], 3])", true},
      {R"(["n", 1, 2, true, null, [], [], 3, 4])", false},
      {R"(["n", 1,])", false},
      {R"({"name": "n",})", false},
      {R"({"name": "n" "small": 1})", false},
      {R"({"name" "n"})", false},
      {nested_arrays(127), true},
      {nested_arrays(128), false},
      {"{\"list\": [{\"s\": \"x\", \"y\": " + std::string(125, '[') + std::string(125, ']') + "}]}", true},
      {"{\"list\": [{\"s\": \"x\", \"y\": " + std::string(126, '[') + std::string(126, ']') + "}]}", false},
  };
  for (const auto& c : cases) {
    auto tree = parse_as<Plain>(c.text);
    Plain direct;
    // Marks the output before the call. For "{}" the result must still equal the tree reader's,
    // with name back at "default", so a successful read replaces what the struct held. After a
    // refusal the marker must still be there, so a caller can go on to parse_as with the struct
    // unchanged.
    direct.name = "untouched";
    const bool took = read_direct(c.text, direct);
    EXPECT_EQ(took, c.direct) << c.text;
    if (took) {
      // Whatever the direct reader takes, the tree reader must take too. The reverse is not
      // required, so nothing is checked about tree when the text was left.
      ASSERT_TRUE(tree) << c.text << " -> " << tree.error().message;
      EXPECT_EQ(direct, *tree) << c.text;
    } else {
      EXPECT_EQ(direct.name, "untouched") << c.text;
    }
  }
  Plain values;
  ASSERT_TRUE(read_direct(R"({"name": "n\u00e9\ud83d\ude00", "list": [[5, "b"]], "tiny": 3, "x": "y"})", values));
  EXPECT_EQ(values.name, "n\xC3\xA9\xF0\x9F\x98\x80");
  // The inner parentheses keep the comma in Inner{5, "b"} from splitting the macro's arguments;
  // braces alone do not protect it.
  EXPECT_EQ(values.list, std::vector<Inner>{(Inner{5, "b"})});
  EXPECT_EQ(values.tiny, 3);
  EXPECT_EQ(values.small, 7u);  // the default stays

  // Read where it is when the string has room past its end, as fileio's readers leave it.
  std::string padded = R"({"name": "in place", "small": 3})";
  // Reserve before the call, because the second argument tells the reader how many bytes the
  // buffer really has. That must cover the text and kReadAhead bytes after it.
  padded.reserve(padded.size() + kReadAhead);
  Plain in_place;
  ASSERT_TRUE(read_direct(padded, padded.capacity(), in_place));
  EXPECT_EQ(in_place.name, "in place");
  EXPECT_EQ(in_place.small, 3u);
}

TEST(JsonNode, KeepsOrderRepeatsAndNumberKinds) {
  // Both "b" members must survive in their places, so members is a list and not a map. Numbers are
  // sorted by how they are written: 1 is Unsigned, -2 is Integer and 2.50 is Float.
  auto n = parse(R"({"b": 1, "a": -2, "b": 2.50, "c": 18446744073709551615})");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->members.size(), 4u);
  EXPECT_EQ(n->members[0].key, "b");
  EXPECT_EQ(n->members[2].key, "b");
  EXPECT_EQ(n->members[0].value.kind, Node::Kind::Unsigned);
  EXPECT_EQ(n->members[1].value.kind, Node::Kind::Integer);
  EXPECT_EQ(n->members[2].value.kind, Node::Kind::Float);
  // The source spelling is kept, trailing zero included; a double printed again would give 2.5.
  EXPECT_EQ(n->members[2].value.text, "2.50");
  EXPECT_EQ(n->members[3].value.unsigned_, 18446744073709551615u);
  // Value and key positions are separate: -2 starts at column 15, and the second "b" key at column
  // 19.
  EXPECT_EQ(n->members[1].value.pos.column, 15u);
  EXPECT_EQ(n->members[2].key_pos.column, 19u);
}

TEST(JsonNode, LimitsKeepTheFirstItemsOfEachArrayAndBoundTheValues) {
  const Limits two{.max_items = 2, .max_values = 20};
  // max_items cuts arrays only: the object keeps its three members although the limit is 2. In "b"
  // both the outer array and [5, 6, 7] are cut to two items. The whole text holds 18 values, so
  // max_values = 20 does not come into play.
  auto n = parse(R"({"a": [1, 2, 3, {"k": [4]}], "b": [[5, 6, 7], [8], [9]], "c": "x"})", two);
  ASSERT_TRUE(n) << n.error().message;
  // A dropped value's own keys do not reach its parent.
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[2].key, "c");
  EXPECT_EQ(to_value(*n).dump(), R"({"a":[1,2],"b":[[5,6],[8]],"c":"x"})");

  // Dropped values are still JSON, and still within the nesting limit.
  EXPECT_FALSE(parse("[1, 2, [}]", two));
  EXPECT_FALSE(parse("[1, 2, " + std::string(200, '[') + std::string(200, ']') + "]", two));
  // The object itself counts as a value, so three members make four and exceed the limit of 3,
  // while the two members in the last check make exactly three.
  auto many = parse(R"({"a": 1, "b": 2, "c": 3})", Limits{.max_items = 10, .max_values = 3});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "more than 3 values at line 1 column 1");
  EXPECT_TRUE(parse(R"({"a": 1, "b": 2})", Limits{.max_items = 10, .max_values = 3}));
}

// The keys differ from the member names and are declared out of alphabetical order, so declared
// and sorted output cannot look alike.
struct Leaf {
  std::string text;
  std::map<std::string, std::string> names;
  std::vector<std::string> empty_list;
  static constexpr auto fields() {
    return std::tuple{field("zeta", &Leaf::text), field("alpha", &Leaf::names),
                      field("list", &Leaf::empty_list)};
  }
};

// Key "b" is declared last but sorts first, which separates the two writers at the top level as
// well.
struct Tree {
  std::uint64_t count = 3;
  Leaf leaf;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::string> none;
  static constexpr auto fields() {
    return std::tuple{field("count", &Tree::count), field("leaf", &Tree::leaf),
                      field("pairs", &Tree::pairs), field("b", &Tree::none)};
  }
};

TEST(JsonWipe, EmptiesEveryStringValueAndKeepsTheKeys) {
  // Longer than the 15 characters that libstdc++ stores inside the string object, so this value
  // lives on the heap.
  const std::string secret = "a password of more than fifteen bytes";
  auto node = parse(R"({"user":{"password":")" + secret + R"(","codes":["12","34"]},"n":1})");
  ASSERT_TRUE(node);
  // The same document is held in three forms, the node tree, ordered JSON and plain JSON, and each
  // is wiped in place.
  nlohmann::ordered_json ordered = to_value(*node);
  nlohmann::json plain(ordered);
  wipe_strings(*node);
  wipe_strings(ordered);
  wipe_strings(plain);
  // nlohmann turns a brace list into an object when every element is a pair starting with a
  // string. {"", ""} does not match that, so "codes" stays an array of two empty strings.
  const nlohmann::json wiped = {{"user", {{"password", ""}, {"codes", {"", ""}}}}, {"n", 1}};
  EXPECT_EQ(plain, wiped);
  // Converted to plain JSON for the comparison, which leaves member order out of it.
  EXPECT_EQ(nlohmann::json(ordered), wiped);
  EXPECT_EQ(nlohmann::json(to_value(*node)), wiped);
}

TEST(JsonWrite, CompactInDeclaredOrderPrettySorted) {
  Tree t;
  t.leaf.text = std::string("a\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xE2\x82\xAC");
  t.leaf.names = {{"ru", "R"}, {"en", "E"}};
  t.pairs = {{"X-Key", "v"}};

  // The middle literal is not raw, because \x escapes are not processed inside R"(...)". A pair is
  // written as an array of two, and empty containers still appear.
  EXPECT_EQ(dump_compact(to_ordered_json(t)),
            R"({"count":3,"leaf":{"zeta":"a\"\\/\b\f\n\r\t\u0001\u001f)"
            "\x7f \xC3\xA9 \xE2\x82\xAC"
            R"(","alpha":{"en":"E","ru":"R"},"list":[]},"pairs":[["X-Key","v"]],"b":{}})");

  // Keys are sorted at every level and indented by two spaces, while an empty object or list stays
  // on one line.
  EXPECT_EQ(dump_pretty(to_sorted_json(t)),
            "{\n"
            "  \"b\": {},\n"
            "  \"count\": 3,\n"
            "  \"leaf\": {\n"
            "    \"alpha\": {\n"
            "      \"en\": \"E\",\n"
            "      \"ru\": \"R\"\n"
            "    },\n"
            "    \"list\": [],\n"
            "    \"zeta\": \"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9 \xE2\x82\xAC\"\n"
            "  },\n"
            "  \"pairs\": [\n"
            "    [\n"
            "      \"X-Key\",\n"
            "      \"v\"\n"
            "    ]\n"
            "  ]\n"
            "}");
}

// nlohmann's dump throws on invalid UTF-8 by default, so the writers have to ask for replacement.
// Each bad byte here becomes U+FFFD, the bytes EF BF BD, in keys as well as in values.
TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  Leaf l;
  // The literal is split because \xFFb would be read as one longer hex escape.
  l.text = "a\xFF" "b\xC3";
  l.names = {{"k\x80", "v"}};
  std::string out;
  ASSERT_NO_THROW(out = dump_compact(to_ordered_json(l)));
  EXPECT_EQ(out, "{\"zeta\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\",\"alpha\":{\"k\xEF\xBF\xBD\":\"v\"},"
                 "\"list\":[]}");
  ASSERT_NO_THROW(out = dump_pretty(to_sorted_json(l)));
}

TEST(JsonWrite, RoundTrip) {
  Sample s;
  s.name = "tab\there \xF0\x9F\x98\x80";
  s.big = 18446744073709551615u;
  s.note = "n";
  // The 0 differs from the default 1, so a writer that left out zeros would be caught when the
  // text is read back.
  s.list = {Inner{0, ""}, Inner{4294967295u, "x"}};
  s.tags = {{"b", "2"}, {"a", "1"}};
  // Compared exactly after reading, so the writer must print enough digits to get the same double
  // back.
  s.ratio = 0.1;
  s.tiny = -5;
  for (const auto& text : {dump_pretty(to_sorted_json(s)), dump_compact(to_ordered_json(s))}) {
    auto back = parse_as<Sample>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s) << text;
  }
}

}  // namespace
}  // namespace velmor::json
