#include "game/gamecfg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/errors.h"
#include "core/fileio.h"
#include "core/posix.h"
#include "core/text.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVideo = "Video";
constexpr std::string_view kAudio = "Audio";

// The 21 values in the order in which a write sets them, which is also the answer's order.
struct Value {
  std::string_view section;
  std::string_view key;
  std::int64_t fallback;
  std::int64_t GameSettings::*number;  // exactly one of the two is set
  bool GameSettings::*flag;
};

using G = GameSettings;
constexpr Value kValues[] = {
    {kVideo, "RenderWid", 1920, &G::width, nullptr},
    {kVideo, "RenderHei", 1080, &G::height, nullptr},
    {kVideo, "FullScreen", 0, nullptr, &G::fullScreen},
    {kVideo, "WideScreen", 0, nullptr, &G::wideScreen},
    {kVideo, "VerticalSync", 0, nullptr, &G::verticalSync},
    {kVideo, "Gamma", 51, &G::gamma, nullptr},
    {kVideo, "Level", 3, &G::level, nullptr},
    {kVideo, "Sight", 3, &G::sight, nullptr},
    {kVideo, "Shadow", 0, &G::shadow, nullptr},
    {kVideo, "WaterEffect", 2, &G::waterEffect, nullptr},
    {kVideo, "TreeDetail", 3, &G::treeDetail, nullptr},
    {kVideo, "GrassDetail", 3, &G::grassDetail, nullptr},
    {kVideo, "CloudDetail", 3, &G::cloudDetail, nullptr},
    {kVideo, "TexDetail", 0, &G::texDetail, nullptr},
    {kVideo, "SimpleTerrain", 0, nullptr, &G::simpleTerrain},
    {kVideo, "FullGlow", 0, nullptr, &G::fullGlow},
    {kVideo, "SpaceWarp", 0, nullptr, &G::spaceWarp},
    {kVideo, "SunFlare", 0, nullptr, &G::sunFlare},
    {kVideo, "ScaleUI", 0, &G::scaleUi, nullptr},
    {kAudio, "SoundVol", 1, &G::soundVol, nullptr},
    {kAudio, "MusicVol", 1, &G::musicVol, nullptr},
};

constexpr Resolution kBuiltInSizes[] = {
    {1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},
    {1440, 900},  {1600, 900},  {1680, 1050}, {1920, 1080}, {1920, 1200},
    {2560, 1080}, {2560, 1440}, {3440, 1440}, {3840, 2160},
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Little-endian code units; an odd last byte is dropped, an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes) {
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  std::string out;
  out.reserve(units * 3 / 2);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
  }
  return out;
}

std::string_view trim(std::string_view s) { return text::trim_unicode_space(s); }

// Optional "+" or "-", then one or more of 0-9, within the signed 64-bit range.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a "-" but no "+".
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string page_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace

std::string decode_ini_text(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    return utf16le_to_utf8(bytes.substr(2));
  std::string out = text::utf8_lossy(bytes);
  // A byte-order mark would otherwise stick to the first line and hide a "[Video]" header there.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

namespace {

using Kind = IniLine::Kind;

Kind classify(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return Kind::Section;
  if (t.find('=') != std::string_view::npos && t.front() != '#' && t.front() != ';') return Kind::KeyValue;
  return Kind::Raw;
}

std::string_view section_name(std::string_view line) {
  const std::string_view t = trim(line);
  return t.substr(1, t.size() - 2);
}

std::pair<std::string_view, std::string_view> key_and_value(std::string_view line) {
  const std::string_view t = trim(line);
  const std::size_t eq = t.find('=');
  return {trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

}  // namespace

IniDoc IniDoc::parse(std::string text) {
  IniDoc doc;
  doc.text_ = std::move(text);
  const std::string_view all = doc.text_;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    std::size_t size = (end == std::string_view::npos ? all.size() : end) - start;
    if (end != std::string_view::npos && size > 0 && all[start + size - 1] == '\r') --size;
    doc.spans_.push_back(Span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size),
                              classify(all.substr(start, size))});
    start = end == std::string_view::npos ? all.size() : end + 1;
  }
  return doc;
}

std::vector<IniLine> IniDoc::lines() const {
  std::vector<IniLine> out;
  out.reserve(spans_.size());
  std::string_view section;
  for (const Span& s : spans_) {
    const std::string_view line = std::string_view(text_).substr(s.start, s.size);
    IniLine l{.kind = s.kind, .text = {}, .section = {}, .key = {}, .value = {}};
    switch (s.kind) {
      case Kind::Raw: l.text = line; break;
      case Kind::Section: l.text = section = section_name(line); break;
      case Kind::KeyValue:
        l.section = section;
        std::tie(l.key, l.value) = key_and_value(line);
        break;
    }
    out.push_back(l);
  }
  return out;
}

std::int64_t IniDoc::get_int(std::string_view section, std::string_view key,
                             std::int64_t fallback) const {
  std::string_view current;
  for (const Span& s : spans_) {
    const std::string_view line = std::string_view(text_).substr(s.start, s.size);
    if (s.kind == Kind::Section) {
      current = section_name(line);
    } else if (s.kind == Kind::KeyValue && text::iequals_ascii(current, section)) {
      const auto [k, v] = key_and_value(line);
      if (text::iequals_ascii(k, key)) return parse_decimal(v).value_or(fallback);
    }
  }
  return fallback;
}

IniDoc::Span IniDoc::add_text(std::string_view line, Kind kind) {
  Span s{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(line.size()), kind};
  text_ += line;
  return s;
}

void IniDoc::set(std::string_view section, std::string_view key, std::string_view value) {
  std::string_view current;
  std::size_t header = spans_.size();  // the first matching section's header
  std::size_t header_end = spans_.size();  // the line after that section's last line
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const Span s = spans_[i];
    const std::string_view line = std::string_view(text_).substr(s.start, s.size);
    if (s.kind == Kind::Section) {
      current = section_name(line);
      if (header < spans_.size() && header_end == spans_.size()) header_end = i;
      if (header == spans_.size() && text::iequals_ascii(current, section)) header = i;
    } else if (s.kind == Kind::KeyValue && text::iequals_ascii(current, section)) {
      const auto [k, v] = key_and_value(line);
      if (!text::iequals_ascii(k, key)) continue;
      // The key keeps its spelling as read; the line is rewritten in the form render() gives it.
      const std::string rewritten = std::string(k) + " = " + std::string(value);
      spans_[i] = add_text(rewritten, Kind::KeyValue);
      return;
    }
  }
  const std::string added = std::string(key) + " = " + std::string(value);
  // The first matching section ends at the next header (or the end); every line before that,
  // blank lines and comments included, belongs to it, so the new key goes right there.
  if (header < spans_.size()) {
    const Span line = add_text(added, Kind::KeyValue);
    spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(header_end), line);
    return;
  }
  spans_.push_back(add_text("", Kind::Raw));
  spans_.push_back(add_text("[" + std::string(section) + "]", Kind::Section));
  spans_.push_back(add_text(added, Kind::KeyValue));
}

std::string IniDoc::render() const {
  std::string out;
  out.reserve(text_.size() + 2 * spans_.size());
  for (const Span& s : spans_) {
    const std::string_view line = std::string_view(text_).substr(s.start, s.size);
    switch (s.kind) {
      case Kind::Raw: out += line; break;
      case Kind::Section: ((out += '[') += section_name(line)) += ']'; break;
      case Kind::KeyValue: {
        const auto [k, v] = key_and_value(line);
        ((out += k) += " = ") += v;
        break;
      }
    }
    out += "\r\n";
  }
  return out;
}

GameSettings default_game_settings(std::string path) {
  GameSettings s;
  s.path = std::move(path);
  for (const Value& v : kValues) {
    if (v.number != nullptr) s.*v.number = v.fallback;
    else s.*v.flag = v.fallback != 0;
  }
  return s;
}

fs::path game_settings_path(const fs::path& game_dir) {
  return game_dir / "element/userdata/systemsettings.ini";
}

GameSettings read_game_settings(const fs::path& file) {
  GameSettings s = default_game_settings(page_text(file));
  auto bytes = fileio::read_regular_file_if_exists(file, kMaxGameSettingsBytes);
  if (!bytes || !bytes->has_value()) return s;
  const IniDoc doc = IniDoc::parse(decode_ini_text(**bytes));
  s.available = true;
  for (const Value& v : kValues) {
    const std::int64_t n = doc.get_int(v.section, v.key, v.fallback);
    if (v.number != nullptr) s.*v.number = n;
    else s.*v.flag = n != 0;
  }
  return s;
}

namespace {

// Where `file` ends up after its symbolic links (each relative one taken from its own folder); a
// path that is no link, or does not exist, is itself.
Result<fs::path> follow_links(fs::path file) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec)) || ec) return file;
    fs::path to = fs::read_symlink(file, ec);
    if (ec) return fail(ec.message());
    file = to.is_absolute() ? to : file.parent_path() / to;
  }
  return fail(posix::error_text(ELOOP));
}

}  // namespace

Result<GameSettings> write_game_settings(const fs::path& file, const GameSettings& values) {
  // A link stays a link: the file it points to is the one replaced.
  auto target = follow_links(file);
  if (!target) return fail(err::write_game_config, target.error());
  // Content that cannot be read is never replaced by the launcher's keys alone.
  auto bytes = fileio::read_regular_file_if_exists(*target, kMaxGameSettingsBytes);
  if (!bytes) return fail(err::write_game_config, bytes.error());
  mode_t mode = fileio::kModeDefault;
  if (bytes->has_value()) {
    struct stat st{};
    if (::stat(target->c_str(), &st) != 0) return fail(err::write_game_config, Error(posix::error_text(errno)));
    mode = st.st_mode & 07777;
    // The rename below would replace the file whatever its mode, so the mode is asked first. The
    // bits count even for a user whom access() lets write anything.
    if ((mode & 0222) == 0 || ::access(target->c_str(), W_OK) != 0)
      return fail(err::write_game_config, Error("the file is read-only"));
  }
  IniDoc doc = bytes->has_value() ? IniDoc::parse(decode_ini_text(**bytes)) : IniDoc{};
  bytes->reset();
  for (const Value& v : kValues) {
    std::string text = v.number != nullptr ? std::to_string(values.*v.number)
                                           : std::string(values.*v.flag ? "1" : "0");
    doc.set(v.section, v.key, text);
  }
  if (auto w = fileio::write_file_atomic(*target, doc.render(), mode); !w)
    return fail(err::write_game_config, w.error());
  return read_game_settings(file);
}

std::vector<Resolution> resolutions_with(const GameSettings& settings) {
  std::vector<Resolution> out(std::begin(kBuiltInSizes), std::end(kBuiltInSizes));
  if (settings.width > 0 && settings.height > 0) out.emplace_back(settings.width, settings.height);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Resolution> game_resolutions(const fs::path& game_dir) {
  return resolutions_with(read_game_settings(game_settings_path(game_dir)));
}

}  // namespace velmor::game
