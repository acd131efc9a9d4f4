#include "patcher/filecache.h"

#include <charconv>

#include "core/error_stream.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/json_direct.h"
#include "core/text.h"

namespace velmor::patcher {
namespace {

// Reads the cache's text straight into its entries, without a tree of the whole document: the same
// documents pass as for the strict record reader (core/json.h) with the cache's records. The top is
// an object ("version", "overlay", "files") or an array of those values in that order; "files" maps
// each path to an object ("size", "mtime", "sha256", "chunks", "chunk") or an array of those values,
// of which the first three must be there. Unknown keys are skipped whatever they hold, a repeated
// known key fails, a repeated path keeps its last entry; sizes are non-negative integers, digests
// strings, and null is refused everywhere.
class CacheReader {
 public:
  using json_t = nlohmann::json;

  CacheReader(std::string& version, std::string& overlay, Cache::Files& files)
      : version_(version), overlay_(overlay), files_(files) {}

  bool null() { return scalar(Kind::other); }
  bool boolean(bool) { return scalar(Kind::other); }
  bool number_integer(json_t::number_integer_t) { return scalar(Kind::other); }
  bool number_unsigned(json_t::number_unsigned_t v) {
    number_ = v;
    return scalar(Kind::number);
  }
  bool number_float(json_t::number_float_t, const json_t::string_t&) { return scalar(Kind::other); }
  bool string(json_t::string_t& s) {
    text_ = &s;
    return scalar(Kind::text);
  }
  bool binary(json_t::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json_t::string_t& k) {
    Frame& f = stack_.back();
    if (f.what == In::skip) return true;
    if (f.what == In::files) {
      path_ = std::move(k);
      pending_ = Slot::entry;
      return true;
    }
    static constexpr std::string_view kTop[] = {"version", "overlay", "files"};
    static constexpr std::string_view kEntry[] = {"size", "mtime", "sha256", "chunks", "chunk"};
    const bool top = f.what == In::top_object;
    const auto* names = top ? kTop : kEntry;
    const std::size_t count = top ? std::size(kTop) : std::size(kEntry);
    pending_ = Slot::skip;
    for (std::size_t i = 0; i < count; ++i)
      if (k == names[i]) {
        if (f.seen & (1u << i)) return false;  // a repeated key
        f.seen |= 1u << i;
        pending_ = slot_at(f.what, i);
      }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  enum class In { top_object, top_array, files, entry_object, entry_array, chunks, skip };
  enum class Slot { top, version, overlay, files, entry, size, mtime, sha256, chunks, chunk, chunk_item, skip, none };
  enum class Kind { number, text, other };
  struct Frame {
    In what;
    unsigned seen = 0;       // objects: the known keys met; arrays: the values met
  };

  static Slot slot_at(In in, std::size_t i) {
    static constexpr Slot kTop[] = {Slot::version, Slot::overlay, Slot::files};
    static constexpr Slot kEntry[] = {Slot::size, Slot::mtime, Slot::sha256, Slot::chunks, Slot::chunk};
    if (in == In::top_object || in == In::top_array) return i < std::size(kTop) ? kTop[i] : Slot::none;
    return i < std::size(kEntry) ? kEntry[i] : Slot::none;
  }

  // What the value that starts now is; for an array, counts it.
  Slot take() {
    if (stack_.empty()) return done_ ? Slot::none : Slot::top;
    Frame& f = stack_.back();
    switch (f.what) {
      case In::top_array:
      case In::entry_array: return slot_at(f.what, f.seen++);
      case In::chunks: return Slot::chunk_item;
      case In::skip: return Slot::skip;
      default: return std::exchange(pending_, Slot::none);
    }
  }

  bool scalar(Kind kind) {
    switch (take()) {
      case Slot::skip: return true;
      case Slot::version: return kind == Kind::text && (version_ = std::move(*text_), true);
      case Slot::overlay: return kind == Kind::text && (overlay_ = std::move(*text_), true);
      case Slot::sha256: return kind == Kind::text && (entry_.sha256 = std::move(*text_), true);
      case Slot::chunk_item: return kind == Kind::text && (entry_.chunks.push_back(std::move(*text_)), true);
      case Slot::size: return kind == Kind::number && (entry_.size = number_, true);
      case Slot::mtime: return kind == Kind::number && (entry_.mtime = number_, true);
      case Slot::chunk: return kind == Kind::number && (entry_.chunk = number_, true);
      default: return false;
    }
  }

  bool open(bool object) {
    if (stack_.size() >= static_cast<std::size_t>(json::kMaxDepth)) return false;
    In in;
    switch (take()) {
      case Slot::skip: in = In::skip; break;
      case Slot::top: in = object ? In::top_object : In::top_array; break;
      case Slot::files:
        if (!object) return false;
        in = In::files;
        break;
      case Slot::entry:
        in = object ? In::entry_object : In::entry_array;
        entry_ = CacheEntry{};
        break;
      case Slot::chunks:
        if (object) return false;
        in = In::chunks;
        entry_.chunks.clear();
        break;
      default: return false;
    }
    stack_.push_back(Frame{in});
    return true;
  }

  bool close() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.what == In::entry_object || f.what == In::entry_array) {
      // size, mtime and sha256: the first three keys, or values
      const bool complete = f.what == In::entry_object ? (f.seen & 7u) == 7u : f.seen >= 3;
      if (!complete) return false;
      files_.insert_or_assign(std::move(path_), std::move(entry_));
    }
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string& version_;
  std::string& overlay_;
  Cache::Files& files_;
  std::vector<Frame> stack_;
  Slot pending_ = Slot::none;
  bool done_ = false;
  std::string path_;
  CacheEntry entry_;
  std::uint64_t number_ = 0;
  std::string* text_ = nullptr;
};

// The same reading from simdjson's parse of the text (core/json_direct.h), for the cache as the
// launcher writes it and most others. A text that simdjson does not parse, or may parse otherwise
// than the library (a negative zero), is left to CacheReader, which gives the answer.
class CompactReader {
 public:
  CompactReader(std::string& version, std::string& overlay, Cache::Files& files)
      : version_(version), overlay_(overlay), files_(files) {}

  enum class Outcome { read, refused, not_parsed };

  // `refused`: simdjson parsed the text and the cache's rules refuse it, as CacheReader does;
  // `not_parsed`: only CacheReader can tell. With `text_owner`, the text is freed once parsed.
  Outcome read(std::string_view text, std::size_t room, std::string* text_owner = nullptr) {
    // The library reads "-0" as a negative integer, which no size takes; simdjson as 0.
    if (may_hold_negative_zero(text)) return Outcome::not_parsed;
    simdjson::dom::parser parser;
    Element root;
    if (!json::detail::parse_dom(parser, text, room, root)) return Outcome::not_parsed;
    if (text_owner != nullptr) std::string().swap(*text_owner);  // the parse holds its strings
    return read_top(root) ? Outcome::read : Outcome::refused;
  }

 private:
  using Element = simdjson::dom::element;
  using Type = simdjson::dom::element_type;

  bool read_top(Element root) {
    if (root.type() == Type::OBJECT) {
      unsigned seen = 0;
      const auto members = root.get_object().value_unsafe();  // held: the result is a temporary
      for (auto [key, value] : members) {
        const int index = key == "version" ? 0 : key == "overlay" ? 1 : key == "files" ? 2 : -1;
        if (index < 0) continue;  // checked by the parse, and skipped
        if (seen & (1u << index)) return false;  // a repeated key
        seen |= 1u << index;
        if (!top_value(index, value)) return false;
      }
      return true;
    }
    if (root.type() == Type::ARRAY) {
      int index = 0;
      const auto values = root.get_array().value_unsafe();
      for (Element value : values)
        if (index > 2 || !top_value(index++, value)) return false;
      return true;
    }
    return false;
  }

  // A "-" and a "0" after a colon, a comma or a bracket: a negative zero, or a text that looks like
  // one inside a string, which only costs the second reading.
  static bool may_hold_negative_zero(std::string_view text) {
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
      if (at == 0) return true;
      const std::size_t before = text.find_last_not_of(" \t\r\n", at - 1);
      if (before == std::string_view::npos || text[before] == ':' || text[before] == ',' || text[before] == '[')
        return true;
    }
    return false;
  }

  // The string and number rules of json::read_direct: a string; a non-negative integer of 64 bits,
  // nothing with a fraction or exponent.
  static bool string(Element e, std::string& out) { return json::detail::Direct<std::string>::read(e, out); }
  static bool number(Element e, std::uint64_t& out) { return json::detail::Direct<std::uint64_t>::read(e, out); }

  bool top_value(int index, Element value) {
    if (index == 0) return string(value, version_);
    if (index == 1) return string(value, overlay_);
    if (value.type() != Type::OBJECT) return false;
    const auto members = value.get_object().value_unsafe();
    for (auto [path, entry] : members) {
      if (!read_entry(entry)) return false;
      files_.insert_or_assign(std::string(path), std::move(entry_));
    }
    return true;
  }

  // One entry: an object of "size", "mtime", "sha256", "chunks", "chunk", or an array of those
  // values; the first three must be there.
  bool read_entry(Element e) {
    entry_ = CacheEntry{};
    unsigned seen = 0;
    if (e.type() == Type::OBJECT) {
      const auto members = e.get_object().value_unsafe();
      for (auto [key, value] : members) {
        const int index = key == "size"     ? 0
                          : key == "mtime"  ? 1
                          : key == "sha256" ? 2
                          : key == "chunks" ? 3
                          : key == "chunk"  ? 4
                                            : -1;
        if (index < 0) continue;
        if (seen & (1u << index)) return false;  // a repeated key
        seen |= 1u << index;
        if (!entry_value(index, value)) return false;
      }
    } else if (e.type() == Type::ARRAY) {
      int index = 0;
      const auto values = e.get_array().value_unsafe();
      for (Element value : values) {
        if (index > 4 || !entry_value(index, value)) return false;
        seen |= 1u << index++;
      }
    } else {
      return false;
    }
    return (seen & 7u) == 7u;
  }

  bool entry_value(int index, Element value) {
    switch (index) {
      case 0: return number(value, entry_.size);
      case 1: return number(value, entry_.mtime);
      case 2: return string(value, entry_.sha256);
      case 4: return number(value, entry_.chunk);
      default: break;
    }
    entry_.chunks.clear();
    return json::detail::Direct<std::vector<std::string>>::read(value, entry_.chunks);
  }

  std::string& version_;
  std::string& overlay_;
  Cache::Files& files_;
  CacheEntry entry_;
};

// The text through CacheReader; false for a document it refuses (and a byte-order mark).
bool read_with_events(std::string_view text, std::string& version, std::string& overlay, Cache::Files& files) {
  // The library would skip a byte-order mark; the strict reader refuses it, and so does this one.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  files.reserve(text.size() / 128);
  CacheReader reader(version, overlay, files);
  return nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  const auto version = fileio::version_of(path);
  if (!version || !*version || !(*version)->regular) return std::nullopt;
  const fileio::FileVersion& v = **version;
  FileStamp s;
  s.size = v.size;
  if (v.modified_sec >= 0) s.mtime = std::uint64_t(v.modified_sec) * 1000 + std::uint64_t(v.modified_nsec) / 1000000;
  return s;
}

Result<Cache> Cache::parse(std::string_view text) {
  // The library would skip a byte-order mark; the strict reader refuses it, and so does this one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("the file cache is not valid JSON");
  Cache c;
  c.files_.reserve(text.size() / 128);
  if (CompactReader(c.version_, c.overlay_, c.files_).read(text, text.size()) == CompactReader::Outcome::read)
    return c;
  c = Cache{};
  if (!read_with_events(text, c.version_, c.overlay_, c.files_))
    return fail("the file cache is not valid JSON or not a file cache");
  return c;
}

Cache Cache::load(const std::filesystem::path& file) {
  auto read = fileio::read_regular_file_if_exists(file);
  // Only a speed-up: one that cannot be read costs a full check, which the error stream tells.
  if (!read) say("file cache: " + file.string() + " not read, every file is hashed: " + error_chain(read.error()));
  if (!read || !*read) return Cache{};
  std::string* text = &**read;
  // simdjson checks the UTF-8 of the whole text; the check below is left for the others.
  Cache fast;
  fast.files_.reserve(text->size() / 128);
  switch (CompactReader(fast.version_, fast.overlay_, fast.files_).read(*text, text->capacity(), &*text)) {
    case CompactReader::Outcome::read: return fast;
    case CompactReader::Outcome::refused: return Cache{};
    case CompactReader::Outcome::not_parsed: break;
  }
  Cache c;
  if (!text::valid_utf8(*text) || !read_with_events(*text, c.version_, c.overlay_, c.files_)) return Cache{};
  return c;
}

std::string Cache::to_json() const {
  // Appended member by member: one step per entry however many there are.
  // Room for the whole text at once (a doubling buffer would hold up to twice it): the members'
  // own lengths and the fixed text around them with numbers at their longest (pages never written
  // cost no memory); only escapes go past it.
  std::size_t size = 64 + version_.size() + overlay_.size();
  for (const auto& [path, e] : files_) {
    size += path.size() + e.sha256.size() + 140;
    for (const auto& c : e.chunks) size += c.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out += "{\"version\":";
  json::append_string(out, version_);
  out += ",\"overlay\":";
  json::append_string(out, overlay_);
  out += ",\"files\":{";
  char number[24];
  auto append_number = [&](std::uint64_t v) {
    auto end = std::to_chars(number, number + sizeof number, v).ptr;
    out.append(number, end);
  };
  bool first = true;
  for (const auto& [path, e] : files_) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, path);
    out += ":{\"size\":";
    append_number(e.size);
    out += ",\"mtime\":";
    append_number(e.mtime);
    out += ",\"sha256\":";
    json::append_string(out, e.sha256);
    if (!e.chunks.empty()) {
      out += ",\"chunks\":[";
      for (std::size_t i = 0; i < e.chunks.size(); ++i) {
        if (i != 0) out += ',';
        json::append_string(out, e.chunks[i]);
      }
      out += ']';
    }
    if (e.chunk != 0) {
      out += ",\"chunk\":";
      append_number(e.chunk);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

Result<> Cache::save(const std::filesystem::path& file) {
  if (!dirty_) return {};
  // The writer makes the missing folders itself and names the step that failed.
  if (auto written = fileio::write_file_atomic(file, to_json()); !written) return fail(std::move(written.error()));
  dirty_ = false;
  return {};
}

void Cache::set_version(std::string_view version) {
  if (version_ == version) return;
  version_ = std::string(version);
  dirty_ = true;
}

void Cache::set_overlay(std::string_view overlay) {
  if (overlay_ == overlay) return;
  overlay_ = std::string(overlay);
  dirty_ = true;
}

void Cache::insert(std::string path, CacheEntry entry) {
  files_.insert_or_assign(std::move(path), std::move(entry));
  dirty_ = true;
}

void Cache::remove(std::string_view path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  files_.erase(it);
  dirty_ = true;
}

void Cache::clear() {
  files_.clear();
  dirty_ = true;
}

const CacheEntry* Cache::find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace velmor::patcher
