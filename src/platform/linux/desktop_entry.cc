/*
 * Writes and reads the text of freedesktop desktop entries and finds the user's desktop folder. On
 * the way out, desktop_entry_text checks its values and builds the entry, with the Exec line
 * quoted first and escaped as a value second. On the way in, entry_program finds the Exec line and
 * parse_exec undoes those layers in the reverse order, so a change to one side needs the matching
 * change to the other. The functions share no state, and only read_desktop_file touches the disk.
 */
#include "platform/linux/desktop_entry.h"

#include "core/fileio.h"
#include "core/text.h"

namespace velmor::platform::xdg {
namespace {

namespace fs = std::filesystem;

// A path holding "%" is started through the shell with the path as its $0, never as script text:
// GLib looks up the program of an Exec line before it undoes "%%", so such a path would be "not
// found" as a plain first argument.
constexpr std::string_view kShell = "/bin/sh";
// The quotes keep a path with blanks as one word, and exec lets the program take the shell's
// place. entry_program compares with this exact text, so after a change here it would answer
// /bin/sh for entries already written.
constexpr std::string_view kShellStart = "exec \"$0\"";

// "\r" goes only from the end, so files with CRLF line ends read like others.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lines split at "\n", each without it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final "\n" adds no empty line: "a\n"
  // gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_group_header(std::string_view line) { return trim_blanks(line).starts_with('['); }
bool is_main_group(std::string_view line) { return trim_blanks(line) == "[Desktop Entry]"; }

// The key of a "key=value" line ("" for comments, blank lines and headers).
std::string_view key_of(std::string_view line) {
  const std::string_view t = trim_blanks(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return {};
  const std::size_t eq = t.find('=');
  return eq == std::string_view::npos ? std::string_view() : trim_blanks(t.substr(0, eq));
}

// Meant for a line where key_of found a key. Only the first "=" splits, so the value may hold more
// of them.
std::string_view value_of(std::string_view line) {
  const std::string_view t = trim_blanks(line);
  return trim_blanks(t.substr(t.find('=') + 1));
}

// Whether `s` is UTF-8 without control characters (C0, DEL and C1).
bool is_clean_text(std::string_view s) {
  if (!text::valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls are U+0080 to U+009F, in UTF-8 the byte C2 followed by 80 to 9F. C2 A0, the
    // no-break space, passes. In valid UTF-8 C2 is always a first byte, so looking at single bytes
    // is enough.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

// One pass from left to right, so an escaped backslash followed by "s" gives a backslash and "s",
// not a blank. An unknown escape and a lone backslash at the end stay as they are.
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char n = v[i + 1];
      const char plain = n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == '\\' ? '\\' : 0;
      if (plain != 0) {
        out += plain;
        ++i;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

std::string undo_percent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Skips the second "%" of a pair, so "50%%" becomes "50%" while a field code such as "%f"
    // stays.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

std::optional<fs::path> desktop_dir_in(std::string_view user_dirs, const fs::path& home) {
  std::optional<fs::path> found;
  for (std::string_view line : split_lines(user_dirs)) {
    std::string_view t = trim_blanks(line);
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
    if (!t.starts_with(kKey)) continue;
    t = trim_blanks(t.substr(kKey.size()));
    // Also turns away longer names that merely begin with the key.
    if (!t.starts_with('=')) continue;
    t = trim_blanks(t.substr(1));
    if (!t.starts_with('"')) continue;
    t.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) {
        value += t[++i];
      } else if (t[i] == '"') {
        closed = true;
        break;
      } else {
        value += t[i];
      }
    }
    if (!closed) continue;
    fs::path dir;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // Drops "$HOME/" (6 characters): "$HOME/Desk" leaves "Desk". A bare "$HOME" has only 5, and
      // the min keeps substr within range.
      dir = home / std::string_view(value).substr(std::min<std::size_t>(value.size(), 6));
    } else if (value.starts_with('/')) {
      dir = value;
    } else {
      continue;
    }
    std::string text = dir.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // A later valid line replaces an earlier one; an invalid line leaves the earlier result
    // standing.
    found = fs::path(text);
  }
  return found;
}

std::optional<std::string> read_desktop_file(const fs::path& path) {
  auto text = fileio::read_regular_file_if_exists(path, kMaxDesktopFileBytes);
  // A failed read and a missing file look the same to the caller.
  if (!text || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

std::optional<fs::path> desktop_dir(const std::optional<fs::path>& config_home, const std::optional<fs::path>& home) {
  if (!home || !home->is_absolute()) return std::nullopt;
  if (config_home)
    if (auto text = read_desktop_file(*config_home / "user-dirs.dirs"))
      if (auto dir = desktop_dir_in(*text, *home)) return dir;
  // Reached when the configuration is absent, unreadable or names no usable folder.
  return *home / "Desktop";
}

std::string desktop_entry_file_name(std::string_view lnk_name) {
  if (lnk_name.ends_with(".lnk")) lnk_name.remove_suffix(4);
  return std::string(lnk_name) + ".desktop";
}

// Readers trim blanks around a value, so a blank at either end is written as "\s"; those inside
// stay plain. Line feeds are not escaped here: desktop_entry_text refuses them beforehand.
std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') out += "\\\\";
    else if (c == ' ' && (i == 0 || i + 1 == value.size())) out += "\\s";
    else out += c;
  }
  return out;
}

std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string exec_value(const fs::path& program) {
  const std::string& text = program.native();
  std::string exec;
  if (text.find('%') == std::string::npos) {
    exec = quote_exec_argument(text);
  } else {
    // With the path /a%b the arguments are /bin/sh, -c, the start text and /a%%b; the shell
    // receives the last as $0.
    exec = quote_exec_argument(kShell) + " -c " + quote_exec_argument(kShellStart) + " " +
           quote_exec_argument(text);
  }
  return escape_value(exec);
}

Result<std::string> desktop_entry_text(std::string_view name, const fs::path& target,
                                       const fs::path& working_dir) {
  // Checked before anything is written, since a line feed in a value would start a line of its own
  // and could add a key.
  for (std::string_view v : {name, std::string_view(target.native()), std::string_view(working_dir.native())})
    if (!is_clean_text(v)) return fail("a shortcut value holds a control character or is not UTF-8");
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + escape_value(name) + "\n";
  out += "Exec=" + exec_value(target) + "\n";
  out += "Path=" + escape_value(working_dir.native()) + "\n";
  out += "Icon=" + std::string(kIconName) + "\n";
  out += "Terminal=false\n";
  out += "Categories=Game;\n";
  return out;
}

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  // The value's escapes go first, then the quoting: a "$" in a path is stored with two backslashes
  // before it, this leaves one, and the quoted branch below removes that.
  const std::string s = unescape_value(value);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size() && std::string_view("\"`$\\").find(s[i + 1]) != std::string_view::npos) {
          arg += s[i + 1];
          i += 2;
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          arg += c;
          ++i;
        }
      }
      // An unclosed quote makes the whole value unusable, whereas an empty value gives an empty
      // list.
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t') arg += s[i++];
    }
    // Comes last, once quotes are gone, and applies to unquoted arguments too.
    args.push_back(undo_percent(arg));
  }
  return args;
}

std::optional<fs::path> entry_program(std::string_view entry_text) {
  bool in_main = false;
  for (std::string_view line : split_lines(entry_text)) {
    if (is_group_header(line)) {
      // The next header ends the main group, so the Exec of a later group, such as an action's, is
      // not taken.
      if (in_main) break;
      in_main = is_main_group(line);
      continue;
    }
    if (!in_main || key_of(line) != "Exec") continue;
    auto args = parse_exec(value_of(line));
    if (!args || args->empty()) return std::nullopt;
    // The shell form that exec_value writes for a path with "%": the program is the fourth
    // argument, not the shell.
    if (args->size() == 4 && (*args)[0] == kShell && (*args)[1] == "-c" && (*args)[2] == kShellStart)
      return fs::path((*args)[3]);
    return fs::path(args->front());
  }
  return std::nullopt;
}

std::optional<std::string> with_icon(std::string_view entry_text, std::string_view icon) {
  const std::vector<std::string_view> lines = split_lines(entry_text);
  std::size_t group = lines.size();
  for (std::size_t i = 0; i < lines.size() && group == lines.size(); ++i)
    if (is_main_group(lines[i])) group = i;
  // No answer means there is nothing to write: either no main group exists, or, below, the icon is
  // already the one asked for.
  if (group == lines.size()) return std::nullopt;
  std::size_t end = group + 1;
  while (end < lines.size() && !is_group_header(lines[end])) ++end;

  std::vector<std::string> out(lines.begin(), lines.end());
  const std::string icon_line = "Icon=" + std::string(icon);
  std::size_t at = group + 1;
  while (at < end && key_of(lines[at]) != "Icon") ++at;
  if (at < end) {
    if (unescape_value(value_of(lines[at])) == icon) return std::nullopt;
    out[at] = icon_line;
  } else {
    // After the group's last line that is not blank.
    std::size_t last = end;
    while (last > group + 1 && trim_blanks(lines[last - 1]).empty()) --last;
    // Keeps the blank lines before the next group where they are: with the header at 0, Name at 1,
    // a blank at 2 and the next header at 3, the icon goes in at 2.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(last), icon_line);
  }
  std::string text;
  for (const auto& l : out) (text += l) += '\n';
  return text;
}

}  // namespace velmor::platform::xdg
