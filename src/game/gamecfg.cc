#include "game/gamecfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/error_keys.h"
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

// Where `file` ends up after its symbolic links, taken one by one (each relative one from its own
// folder), for a file that is not there: a path that is no link is itself.
Result<fs::path> follow_dangling_links(fs::path file) {
  // As many as the system follows when it opens a path.
  for (int hops = 0; hops <= 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec)) || ec) return file;
    fs::path to = fs::read_symlink(file, ec);
    if (ec) return fail(ec.message());
    file = to.is_absolute() ? to : file.parent_path() / to;
  }
  return posix::os_fail(ELOOP);
}

// Where the settings are: `file` after its links, resolved by the system itself (so a read and a
// write follow the same chains, to the same limit); for a file not there yet, also at the end of a
// dangling link, where a write creates it.
Result<fs::path> settings_target(const fs::path& file) {
  posix::Fd fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return follow_dangling_links(file);
    return posix::os_fail(errno);
  }
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec || !real.is_absolute()) return follow_dangling_links(file);  // no /proc
  return real;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The file's bytes and what the file was (device, inode, size, modification time) when they were
// read; no file at all is nullopt in all three. The file stays open (`held`) while the snapshot
// lives, so that its inode number cannot pass to a newer file meanwhile: a game saving again and
// again, each save the same size and within one tick of the clock, would otherwise look unchanged.
struct Snapshot {
  std::optional<std::string> bytes;
  std::optional<struct stat> file;
  posix::Fd held;
};

std::optional<struct stat> stat_of(const fs::path& path, int& error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return st;
  if (errno != ENOENT && errno != ENOTDIR) error = errno;
  return std::nullopt;
}

Result<Snapshot> read_snapshot(const fs::path& target) {
  // A file replaced or rewritten while it is read is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Snapshot s;
    s.held = posix::Fd(::open(target.c_str(), O_PATH | O_CLOEXEC));
    struct stat st{};
    if (s.held && ::fstat(s.held.get(), &st) == 0) s.file = st;
    else if (errno != ENOENT && errno != ENOTDIR) return posix::os_fail(errno);
    auto bytes = fileio::read_regular_file_if_exists(target, kMaxGameSettingsBytes);
    if (!bytes) return fail(std::move(bytes.error()));
    s.bytes = std::move(*bytes);
    int error = 0;
    const auto after = stat_of(target, error);
    if (error != 0) return posix::os_fail(error);
    if (!s.file && !after && !s.bytes) return s;
    if (s.file && after && s.bytes && same_file(*s.file, *after)) return s;
  }
  return fail("the file kept changing while it was read");
}

Result<Snapshot> read_settings_file(const fs::path& file) {
  auto target = settings_target(file);
  if (!target) return fail(std::move(target.error()));
  return read_snapshot(*target);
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
  if (!read || !read->bytes) return default_game_settings(page_text(file));
  return settings_from(IniDoc::read(std::move(*read->bytes)), page_text(file));
}

namespace {

// A refusal: the key with the reason as its argument, and the reason again as the cause.
std::unexpected<Error> refuse(const std::string& reason) {
  return fail(keyed(err::write_game_config, reason), Error(reason));
}

void sync_folder(const fs::path& folder) {
  posix::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// Puts `staged` where `target` is, unless `target` is no longer the file `was_read` describes (or,
// when that is nullopt, has appeared meanwhile). Answers whether it did; either way `staged` is
// gone afterwards. The swap of the two names is one step, and the file it took away is checked
// after it, so a game that saves in between is found out: its file goes back in place.
Result<bool> replace_unless_changed(const fs::path& staged, const fs::path& target,
                                    const std::optional<struct stat>& was_read) {
  auto give_up = [&](int error) {
    ::unlink(staged.c_str());
    return posix::os_fail(error);
  };
  auto changed = [&] {
    ::unlink(staged.c_str());
    return false;
  };
  const unsigned how = was_read ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), how) == 0) {
    if (!was_read) return true;
    struct stat taken{};
    if (::lstat(staged.c_str(), &taken) == 0 && same_file(taken, *was_read)) {
      ::unlink(staged.c_str());
      return true;
    }
    ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    return changed();
  }
  if (errno == EEXIST || (errno == ENOENT && was_read)) return changed();
  if (errno != EINVAL && errno != ENOSYS) return give_up(errno);
  // A filesystem without those kinds of rename: look, then rename.
  int error = 0;
  const auto now = stat_of(target, error);
  if (error != 0) return give_up(error);
  if (now.has_value() != was_read.has_value() || (now && !same_file(*now, *was_read))) return changed();
  if (::rename(staged.c_str(), target.c_str()) != 0) return give_up(errno);
  return true;
}

}  // namespace

Result<GameSettings> write_game_settings(const fs::path& file, const GameSettings& values,
                                         const std::function<void()>& before_replace) {
  // A link stays a link: the file it points to is the one replaced.
  auto target = settings_target(file);
  if (!target) return refuse("cannot follow the path: " + target.error().message);
  fs::path staged = *target;
  staged += ".tmp";
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // Content that cannot be read is never replaced by the launcher's keys alone.
    auto read = read_snapshot(*target);
    if (!read) return refuse("cannot read the file: " + read.error().message);
    mode_t mode = fileio::kModeDefault;
    if (read->file) {
      mode = read->file->st_mode & 07777;
      // The rename below would replace the file whatever its mode, so the mode is asked first. The
      // bits count even for a user whom access() lets write anything.
      if ((mode & 0222) == 0 || ::access(target->c_str(), W_OK) != 0) return refuse("the file is read-only");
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
    if (auto w = fileio::write_file_atomic(staged, text, mode); !w) return refuse(w.error().message);
    if (before_replace) before_replace();
    auto placed = replace_unless_changed(staged, *target, read->file);
    if (!placed) return refuse(placed.error().message);
    if (*placed) {
      sync_folder(target->parent_path());
      return read_game_settings(file);
    }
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
