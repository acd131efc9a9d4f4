// The game client's settings file, "element/userdata/systemsettings.ini" under the game folder.
//
// The file is edited in place: `IniDoc` keeps every line of it (raw lines, section headers and
// key-value lines), and a write changes or adds only the launcher's 21 keys. Sections and keys match
// under ASCII case folding ("[VIDEO]" is the section "Video"). Reading takes UTF-16LE after the bytes
// FF FE, otherwise UTF-8 with ill-formed sequences replaced by U+FFFD and a UTF-8 byte-order mark at
// the start dropped. A write gives back every line it did not change exactly as read, its line end
// and any bytes that are no UTF-8 (the game's own code page) included; a line it changes or adds is
// UTF-8 ending in CR LF. A UTF-16 file is written back as UTF-8.
// No value is validated or clamped: any signed 64-bit integer passes both ways.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace velmor::game {

// One line as the model sees it; the views point into the IniDoc they came from.
struct IniLine {
  enum class Kind : std::uint8_t { Raw, Section, KeyValue };
  Kind kind = Kind::Raw;
  std::string_view text;     // Raw: the line as read, without its line end. Section: the name as read.
  std::string_view section;  // KeyValue: the nearest header's name above it ("" before the first header)
  std::string_view key;      // KeyValue: trimmed
  std::string_view value;    // KeyValue: trimmed
  bool operator==(const IniLine&) const = default;
};

// The whole file as one text and, per line, where it lies and what kind it is: a dozen bytes a
// line beside the text itself, so even a file of nothing but line ends stays a small multiple of
// its size in memory. A line's section, key and value are found from its text when asked.
class IniDoc {
 public:
  // Splits at line feeds (a carriage return before one goes with it; a final line feed adds no
  // empty line) and classifies each line. Texts up to 4 GiB.
  static IniDoc parse(std::string text);
  // A file's bytes: UTF-16 (after FF FE) decoded by decode_ini_text; any other bytes parsed as they
  // are, after a UTF-8 byte-order mark, so that lines nobody changes render as they were read.
  static IniDoc read(std::string bytes);
  std::size_t size() const { return spans_.size(); }
  // Every line in order; the views stay valid until the document changes.
  std::vector<IniLine> lines() const;
  // The first matching key-value line's value as a decimal signed 64-bit integer (optional sign,
  // digits only, in range), else `fallback`.
  std::int64_t get_int(std::string_view section, std::string_view key, std::int64_t fallback) const;
  // Replaces the first matching line's value; else adds the key at the end of the first matching
  // section; else appends an empty line, the header `section` and the key.
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Every line as read, with its own line end (CR LF after a last line that had none and is no
  // longer last); a line that set() changed or added as "key = value" (or "[name]", or empty) and
  // CR LF. set() with the value a line holds already leaves it as read.
  std::string render() const;

 private:
  struct Span {
    std::uint32_t start = 0;  // in text_, without the line end
    std::uint32_t size = 0;
    IniLine::Kind kind = IniLine::Kind::Raw;
    std::uint8_t line_end = 0;  // bytes after the line: 0 (the last line), 1 (LF) or 2 (CR LF)
    bool as_read = true;        // false: written by set(), rendered from its text and CR LF
  };
  Span add_text(std::string_view line, IniLine::Kind kind);

  std::string text_;  // the parsed text, then every line a change wrote, appended
  std::vector<Span> spans_;
};

// Files larger than this read as missing and are never written: a real settings file is a few
// kilobytes.
inline constexpr std::size_t kMaxGameSettingsBytes = 1 << 20;
// How often a write reads the file and tries to replace it, while the game keeps saving it.
inline constexpr int kWriteAttempts = 3;

// The file's bytes as UTF-8 text, by the reading rules above.
std::string decode_ini_text(std::string_view bytes);

// What the settings dialog shows and edits. A value the argument of a write leaves out is 0, false
// or ""; `default_game_settings` holds the values of a missing file or key.
struct GameSettings {
  bool available = false;  // the file could be read
  std::string path;        // the file's path as text
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool fullScreen = false;
  bool wideScreen = false;
  bool verticalSync = false;
  std::int64_t gamma = 0;
  std::int64_t level = 0;
  std::int64_t sight = 0;
  std::int64_t shadow = 0;
  std::int64_t waterEffect = 0;
  std::int64_t treeDetail = 0;
  std::int64_t grassDetail = 0;
  std::int64_t cloudDetail = 0;
  std::int64_t texDetail = 0;
  bool simpleTerrain = false;
  bool fullGlow = false;
  bool spaceWarp = false;
  bool sunFlare = false;
  std::int64_t scaleUi = 0;
  std::int64_t soundVol = 0;
  std::int64_t musicVol = 0;

  bool operator==(const GameSettings&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    using G = GameSettings;
    return std::tuple{
        field("available", &G::available),       field("path", &G::path),
        field("width", &G::width),               field("height", &G::height),
        field("fullScreen", &G::fullScreen),     field("wideScreen", &G::wideScreen),
        field("verticalSync", &G::verticalSync), field("gamma", &G::gamma),
        field("level", &G::level),               field("sight", &G::sight),
        field("shadow", &G::shadow),             field("waterEffect", &G::waterEffect),
        field("treeDetail", &G::treeDetail),     field("grassDetail", &G::grassDetail),
        field("cloudDetail", &G::cloudDetail),   field("texDetail", &G::texDetail),
        field("simpleTerrain", &G::simpleTerrain), field("fullGlow", &G::fullGlow),
        field("spaceWarp", &G::spaceWarp),       field("sunFlare", &G::sunFlare),
        field("scaleUi", &G::scaleUi),           field("soundVol", &G::soundVol),
        field("musicVol", &G::musicVol)};
  }
};

// `available` false, `path` as given, every value at its default (1920 x 1080, gamma 51, ...).
GameSettings default_game_settings(std::string path);

// game_dir joined with "element/userdata/systemsettings.ini".
std::filesystem::path game_settings_path(const std::filesystem::path& game_dir);

// The file's values; a file that cannot be read gives `default_game_settings`. Never fails, never
// waits: only a regular file (after links) of at most kMaxGameSettingsBytes is read.
GameSettings read_game_settings(const std::filesystem::path& file);

// Sets the 21 keys of `values` in the file (created with its folders when missing) and answers the
// values read back. The file is replaced whole through a fsynced temporary sibling with a name of
// its own (fileio::stage_file), keeping its permission bits, so it is always either the old or the
// new file; a file reached through symbolic links is replaced where they lead (as the system
// follows them, the rule the reading uses too), and the links stay. Refused, leaving the file as it is:
// - a file that exists but cannot be read (too large, not a regular file), and a read-only one (no
//   write permission bit, or not writable by us): players make it so to keep the game's settings;
// - a result the reader would refuse (larger than kMaxGameSettingsBytes);
// - a file that keeps changing: when the file is no longer the one read (device, inode, size,
//   modification time) at the moment it would be replaced, the game saved it meanwhile, and the
//   write starts again from that save, up to kWriteAttempts times.
// - a path through a link of another user (fileio::Links::own): it could lead to any file of the
//   player's; the player's own links, and the system's, are followed.
// A refusal is "err.writeGameConfig|<reason>": the step that failed ("cannot follow the path",
// "cannot read the file", "the file is read-only", ...), with the error of that step, its call and
// path, as cause. `before_replace` runs after the new text is staged, right before the replacement
// (tests hold the write there).
Result<GameSettings> write_game_settings(const std::filesystem::path& file, const GameSettings& values,
                                         const std::function<void()>& before_replace = {});

using Resolution = std::pair<std::int64_t, std::int64_t>;  // width, height

// The built-in screen sizes, plus the file's own size when both of its numbers are above 0,
// sorted by width and height, each once.
std::vector<Resolution> resolutions_with(const GameSettings& settings);
std::vector<Resolution> game_resolutions(const std::filesystem::path& game_dir);

}  // namespace velmor::game
