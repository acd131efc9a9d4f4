#include "game/gamecfg.h"

#include <algorithm>
#include <charconv>

#include "core/error_keys.h"
#include "core/error_stream.h"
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
    return text::utf16le_to_utf8(bytes.substr(2));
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
    std::uint8_t line_end = end == std::string_view::npos ? 0 : 1;
    if (line_end != 0 && size > 0 && all[start + size - 1] == '\r') {
      --size;
      ++line_end;
    }
    doc.spans_.push_back(Span{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size),
                              classify(all.substr(start, size)), line_end, true});
    start = end == std::string_view::npos ? all.size() : end + 1;
  }
  return doc;
}

IniDoc IniDoc::read(std::string bytes) {
  if (bytes.starts_with("\xFF\xFE")) return parse(decode_ini_text(bytes));
  // Other bytes stay as they are, valid UTF-8 or not (a name in the game's own code page): only the
  // launcher's keys, which are ASCII, are ever looked at, and a line nobody changed is written back
  // from these very bytes.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return parse(std::move(bytes));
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
  Span s{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(line.size()), kind, 0, false};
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
      // A line that already says so is left as it is, to the byte.
      if (v == value) return;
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
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const Span& s = spans_[i];
    if (s.as_read) {
      out += std::string_view(text_).substr(s.start, s.size + s.line_end);
      // Only a last line may lack its line end, and it is no longer last.
      if (s.line_end == 0 && i + 1 < spans_.size()) out += "\r\n";
    } else {
      (out += std::string_view(text_).substr(s.start, s.size)) += "\r\n";
    }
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

namespace {

Result<fileio::Snapshot> read_settings_file(const fs::path& file) {
  auto target = fileio::resolve_links(file);
  if (!target) return fail(std::move(target.error()));
  return fileio::read_snapshot(*target, kMaxGameSettingsBytes);
}

GameSettings settings_from(const IniDoc& doc, std::string path) {
  GameSettings s = default_game_settings(std::move(path));
  s.available = true;
  for (const Value& v : kValues) {
    const std::int64_t n = doc.get_int(v.section, v.key, v.fallback);
    if (v.number != nullptr) s.*v.number = n;
    else s.*v.flag = n != 0;
  }
  return s;
}

}  // namespace

GameSettings read_game_settings(const fs::path& file) {
  auto read = read_settings_file(file);
  // The page shows the defaults; for a file that is there but cannot be read, the error stream says
  // why (a write refuses the same file then). A file on the way (ENOTDIR) is "no file".
  if (!read && !fileio::is_missing(read.error())) say("game settings: " + file.string() + " not read: " + error_chain(read.error()));
  if (!read || !read->bytes) return default_game_settings(page_text(file));
  return settings_from(IniDoc::read(std::move(*read->bytes)), page_text(file));
}

namespace {

// A refusal: the key with the reason as its argument, and the error that made it, as it came, for
// the error stream.
std::unexpected<Error> refuse(const std::string& reason) { return fail(keyed(err::write_game_config, reason)); }
std::unexpected<Error> refuse(const std::string& reason, Error cause) {
  return fail(keyed(err::write_game_config, reason), std::move(cause));
}

}  // namespace

Result<GameSettings> write_game_settings(const fs::path& file, const GameSettings& values,
                                         const std::function<void()>& before_replace) {
  // A link stays a link: the file it points to is the one replaced. Only the player's own links
  // (and the system's) are followed: another user's could point at any file of the player.
  auto target = fileio::resolve_links(file, fileio::Links::own);
  if (!target) return refuse("cannot follow the path", std::move(target.error()));
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // Content that cannot be read is never replaced by the launcher's keys alone.
    auto read = fileio::read_snapshot(*target, kMaxGameSettingsBytes);
    if (!read) return refuse("cannot read the file", std::move(read.error()));
    mode_t mode = fileio::kModeDefault;
    if (read->version) {
      mode = read->version->permissions;
      // The rename below would replace the file whatever its mode, so the mode is asked first. The
      // bits count even for a user whom the access check lets write anything.
      if ((mode & 0222) == 0 || !fileio::writable(*target)) return refuse("the file is read-only");
    }
    IniDoc doc = read->bytes ? IniDoc::read(std::move(*read->bytes)) : IniDoc{};
    read->bytes.reset();
    for (const Value& v : kValues) {
      std::string text = v.number != nullptr ? std::to_string(values.*v.number)
                                             : std::string(values.*v.flag ? "1" : "0");
      doc.set(v.section, v.key, text);
    }
    const std::string text = doc.render();
    // A file the reader would refuse would read as the defaults from then on, and refuse every
    // later write.
    if (text.size() > kMaxGameSettingsBytes)
      return refuse("the file would grow to " + std::to_string(text.size()) + " bytes, over the " +
                    std::to_string(kMaxGameSettingsBytes) + " bytes a settings file may have");
    // A name of its own: a leftover of a crashed write, or another writer's staged file, is never
    // written through or removed.
    auto staged = fileio::stage_file(*target, text, mode);
    if (!staged) return refuse("cannot write the file", std::move(staged.error()));
    if (before_replace) before_replace();
    auto placed = fileio::replace_if_unchanged(*staged, *target, read->version);
    if (!placed) return refuse("cannot replace the file", std::move(placed.error()));
    if (*placed) return read_game_settings(file);
    // Someone else (the game) saved the file since it was read: the keys go into that file.
  }
  return refuse("the file kept changing while it was written");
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
