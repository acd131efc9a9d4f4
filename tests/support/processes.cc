/*
 * Finds processes by walking the numeric folders of /proc and letting a predicate judge each one.
 * The searches by executable and by wine prefix are both predicates handed to that one walk. An
 * entry holds just the pid, so each question reads /proc afresh and two answers can come from
 * different moments.
 */
#include "support/processes.h"

#include <algorithm>

#include "support/files.h"

namespace velmor::test {

namespace fs = std::filesystem;

namespace {

fs::path proc_dir(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The NUL-separated fields of a /proc file.
std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    // A last field without a closing NUL ends at the text's end. "a\0\0b" gives "a", "" and "b":
    // empty arguments keep their place.
    const std::size_t end = std::min(text.find('\0', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

fs::path ProcessEntry::exe() const {
  std::error_code ec;
  fs::path target = fs::read_symlink(proc_dir(pid) / "exe", ec);
  return ec ? fs::path() : target;
}

std::vector<std::string> ProcessEntry::args() const { return fields(read_file(proc_dir(pid) / "cmdline")); }

bool ProcessEntry::has_env(const std::string& name, const std::string& value) const {
  return std::ranges::count(fields(read_file(proc_dir(pid) / "environ")), name + "=" + value) > 0;
}

std::vector<pid_t> processes(const std::function<bool(const ProcessEntry&)>& match) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const ProcessEntry entry{static_cast<pid_t>(std::stol(name))};
    // Checked after the match, so a process that ended while it was being read is dropped.
    if (match(entry) && !process_gone(entry.pid)) out.push_back(entry.pid);
  }
  return out;
}

std::vector<pid_t> running(const fs::path& exe) {
  return processes([&](const ProcessEntry& p) { return p.exe() == exe; });
}

std::vector<pid_t> running_under_wine(const fs::path& prefix, const std::string& name) {
  const auto last_part = [](const std::string& a) { return a.substr(a.find_last_of("/\\") + 1); };
  return processes([&](const ProcessEntry& p) {
    if (!p.has_env("WINEPREFIX", prefix.string())) return false;
    std::vector<std::string> args = p.args();
    // Later arguments are cut off, so a program that is merely passed the name as a parameter does
    // not count.
    if (args.size() > 2) args.resize(2);
    return std::ranges::any_of(args, [&](const std::string& a) { return last_part(a) == name; });
  });
}

bool process_exists(pid_t pid) { return fs::exists(proc_dir(pid)); }

bool process_gone(pid_t pid) {
  const std::string stat = read_file(proc_dir(pid) / "stat");
  if (stat.empty()) return true;
  // The command name stands in parentheses and may itself hold ")" or spaces, so the last ")" is
  // the one that counts. In "7 (a) b) Z 1" the state letter is two characters after it.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace velmor::test
