#include "game/gamecfg.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "core/errors.h"
#include "core/fileio.h"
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

IniDoc IniDoc::parse(std::string_view text) {
  IniDoc doc;
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = next;

    IniLine out;
    const std::string_view t = trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      out.kind = IniLine::Kind::Section;
      out.text = std::string(t.substr(1, t.size() - 2));
      section = out.text;
    } else if (const std::size_t eq = t.find('='); eq != std::string_view::npos && t.front() != '#' &&
                                                   t.front() != ';') {
      out.kind = IniLine::Kind::KeyValue;
      out.section = section;
      out.key = std::string(trim(t.substr(0, eq)));
      out.value = std::string(trim(t.substr(eq + 1)));
    } else {
      out.text = std::string(line);
    }
    doc.lines.push_back(std::move(out));
  }
  return doc;
}

std::int64_t IniDoc::get_int(std::string_view section, std::string_view key,
                             std::int64_t fallback) const {
  for (const IniLine& line : lines) {
    if (line.kind == IniLine::Kind::KeyValue && text::iequals_ascii(line.section, section) &&
        text::iequals_ascii(line.key, key))
      return parse_decimal(line.value).value_or(fallback);
  }
  return fallback;
}

void IniDoc::set(std::string_view section, std::string_view key, std::string value) {
  for (IniLine& line : lines) {
    if (line.kind == IniLine::Kind::KeyValue && text::iequals_ascii(line.section, section) &&
        text::iequals_ascii(line.key, key)) {
      line.value = std::move(value);
      return;
    }
  }
  IniLine added{.kind = IniLine::Kind::KeyValue, .text = {}, .section = std::string(section),
                .key = std::string(key), .value = std::move(value)};
  // The first matching section ends at the next header (or the end); every line before that,
  // blank lines and comments included, belongs to it, so the new key goes right there.
  auto header = std::find_if(lines.begin(), lines.end(), [&](const IniLine& l) {
    return l.kind == IniLine::Kind::Section && text::iequals_ascii(l.text, section);
  });
  if (header != lines.end()) {
    auto next = std::find_if(header + 1, lines.end(),
                             [](const IniLine& l) { return l.kind == IniLine::Kind::Section; });
    // Keys under a header keep the header's own spelling as their section.
    added.section = header->text;
    lines.insert(next, std::move(added));
    return;
  }
  lines.push_back(IniLine{});
  lines.push_back(IniLine{.kind = IniLine::Kind::Section, .text = std::string(section), .section = {},
                          .key = {}, .value = {}});
  lines.push_back(std::move(added));
}

std::string IniDoc::render() const {
  std::string out;
  for (const IniLine& line : lines) {
    switch (line.kind) {
      case IniLine::Kind::Raw: out += line.text; break;
      case IniLine::Kind::Section: out += "[" + line.text + "]"; break;
      case IniLine::Kind::KeyValue: out += line.key + " = " + line.value; break;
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
  auto bytes = fileio::read_file(file);
  if (!bytes) return s;
  const IniDoc doc = IniDoc::parse(decode_ini_text(*bytes));
  s.available = true;
  for (const Value& v : kValues) {
    const std::int64_t n = doc.get_int(v.section, v.key, v.fallback);
    if (v.number != nullptr) s.*v.number = n;
    else s.*v.flag = n != 0;
  }
  return s;
}

Result<GameSettings> write_game_settings(const fs::path& file, const GameSettings& values) {
  // Content that cannot be read is never replaced by the launcher's keys alone.
  auto bytes = fileio::read_file_if_exists(file);
  if (!bytes) return fail(err::write_game_config, bytes.error());
  IniDoc doc = bytes->has_value() ? IniDoc::parse(decode_ini_text(**bytes)) : IniDoc{};
  for (const Value& v : kValues) {
    std::string text = v.number != nullptr ? std::to_string(values.*v.number)
                                           : std::string(values.*v.flag ? "1" : "0");
    doc.set(v.section, v.key, std::move(text));
  }

  mode_t mode = fileio::kModeDefault;
  if (struct stat st{}; bytes->has_value() && ::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto w = fileio::write_file_atomic(file, doc.render(), mode); !w)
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
