/*
 * Both script builders double the quote characters in their paths, then paste them into a one-line
 * program around a single shortcut object; powershell_arguments wraps the finished text for the
 * process start.
 */
#include "platform/windows/shortcut_scripts.h"

#include "core/text.h"

namespace velmor::platform::windows {

std::string powershell_quote(std::string_view text) {
  const std::string valid = text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 8);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\'') {
      out += "''";
    } else if (valid.compare(i, 2, "\xE2\x80") == 0 && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(valid[i + 2]) <= 0x9B) {
      // U+2018 to U+201B: PowerShell reads each of them as an apostrophe too.
      const std::string_view quote(valid.data() + i, 3);
      (out += quote) += quote;
      // Passes the two trailing bytes of the quote; the loop's own step passes the first.
      i += 2;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string shortcut_create_script(std::string_view link, std::string_view target,
                                   std::string_view working_dir) {
  const std::string t = powershell_quote(target);
  // Nothing reaches the disk before Save, so it comes after every property.
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + powershell_quote(link) +
         "');$s.TargetPath='" + t + "';$s.WorkingDirectory='" + powershell_quote(working_dir) +
         "';$s.IconLocation='" + t + ",0';$s.Save()";
}

std::string shortcut_refresh_script(std::string_view link, std::string_view exe) {
  const std::string e = powershell_quote(exe);
  // CreateShortcut loads an existing link, so TargetPath holds its present target; Save runs only
  // on a match.
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('" + powershell_quote(link) +
         "');if ($s.TargetPath -ieq '" + e + "') { $s.IconLocation='" + e + ",0'; $s.Save() }";
}

std::vector<std::string> powershell_arguments(std::string script) {
  // "-Command" stays last, since PowerShell takes everything after it as script text.
  return {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", std::move(script)};
}

}  // namespace velmor::platform::windows
