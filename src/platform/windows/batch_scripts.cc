#include "platform/windows/batch_scripts.h"

#include <string_view>

#include "core/text.h"

namespace velmor::platform::windows {

std::string escape_cmd_percent(std::string_view text) {
  std::string valid = text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string escape_cmd_percent(const std::filesystem::path& path) {
  return escape_cmd_percent(std::string_view(path.native()));
}

namespace {

// The value between double quotes, each "%" doubled.
std::string q(std::string_view value) { return '"' + escape_cmd_percent(value) + '"'; }

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

void copy_loop(std::string& out, std::string_view from, std::string_view to) {
  line(out, "@echo off");
  line(out, "chcp 65001 > nul");
  line(out, "for /l %%i in (1,1,40) do (");
  line(out, "  ping -n 2 127.0.0.1 > nul");
  line(out, "  copy /y " + q(from) + " " + q(to) + " > nul && goto done");
  line(out, ")");
  line(out, ":done");
}

constexpr std::string_view kDeleteSelf = "(goto) 2>nul & del \"%~f0\"";

}  // namespace

std::string relocate_cmd_text(const RelocateCmd& c) {
  std::string out;
  copy_loop(out, c.exe, c.target);
  // The loop also ends here after 40 failed copies: the old executable goes only when the target
  // is a true copy of it, so the launcher never loses its only copy.
  line(out, "fc /b " + q(c.exe) + " " + q(c.target) + " > nul 2>&1 || goto failed");
  line(out, "del " + q(c.exe) + " > nul 2>&1");
  // "(goto)" ends the batch file, so that it can be deleted; the rest of its line still runs.
  line(out, std::string(kDeleteSelf) + " & start \"\" /d " + q(c.new_dir) + " " + q(c.target));
  line(out, ":failed");
  if (!c.record.empty()) line(out, "del " + q(c.record) + " > nul 2>&1");
  line(out, std::string(kDeleteSelf) + " & start \"\" /d " + q(c.exe_dir) + " " + q(c.exe));
  return out;
}

std::string apply_update_cmd_text(const ApplyUpdateCmd& c) {
  std::string out;
  copy_loop(out, c.update, c.exe);
  line(out, "start \"\" /d " + q(c.exe_dir) + " " + q(c.exe));
  line(out, "del " + q(c.update) + " > nul 2>&1");
  line(out, kDeleteSelf);
  return out;
}

}  // namespace velmor::platform::windows
