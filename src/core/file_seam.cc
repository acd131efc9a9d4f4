#include "core/file_seam.h"

#include "core/posix.h"

#if VELMOR_TEST_SEAMS  // a build option of the test builds alone; other builds have no seam

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include "core/mutex.h"
#include "core/text.h"

namespace velmor::file_seam {
namespace {

struct Held {
  int id;
  Rule rule;
  int seen = 0;     // matching calls so far
  int refused = 0;  // of them refused
};

struct Rules {
  Mutex mutex;
  std::vector<Held> held VELMOR_GUARDED_BY(mutex);
  int next_id VELMOR_GUARDED_BY(mutex) = 1;
  // How many rules are in force, read without the lock: a call with none asks nothing more.
  std::atomic<int> count{0};
};

Rules& rules() {
  static Rules* all = new Rules;  // never destroyed: a call may come during the exit
  return *all;
}

bool ends_with_names(std::string_view path, std::string_view end) {
  if (end.empty()) return true;
  if (end.back() == '*') {
    // The last name begins with what stands before the "*", the folders before it end as given.
    end.remove_suffix(1);
    const std::size_t name_at = path.rfind('/') + 1, end_name_at = end.rfind('/') + 1;  // npos + 1 is 0
    if (!path.substr(name_at).starts_with(end.substr(end_name_at))) return false;
    return end_name_at == 0 || ends_with_names(path.substr(0, name_at), end.substr(0, end_name_at));
  }
  if (!path.ends_with(end)) return false;
  return path.size() == end.size() || end.front() == '/' || path[path.size() - end.size() - 1] == '/';
}

int ask(std::string_view call, std::string_view path) {
  // A file of a held folder is asked for by the folder's own name too, as the tests name it.
  const std::string shown = posix::shown_path(path);
  Rules& all = rules();
  Lock lock(all.mutex);
  for (Held& h : all.held) {
    if (h.rule.call != "*" && h.rule.call != call) continue;
    if (!ends_with_names(path, h.rule.path_end) && !ends_with_names(shown, h.rule.path_end)) continue;
    if (h.seen++ < h.rule.let_through) continue;
    ++h.refused;
    return h.rule.error;
  }
  return 0;
}

int add(Rule rule) {
  Rules& all = rules();
  Lock lock(all.mutex);
  const int id = all.next_id++;
  all.held.push_back(Held{id, std::move(rule)});
  all.count.fetch_add(1);
  return id;
}

}  // namespace

int refusal(std::string_view call, std::string_view path) {
  if (rules().count.load(std::memory_order_relaxed) == 0) return 0;
  return ask(call, path);
}

int refusal(std::string_view call, std::string_view folder, std::string_view name) {
  if (rules().count.load(std::memory_order_relaxed) == 0) return 0;
  std::string path(folder);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return ask(call, path);
}

Refusal::Refusal(Rule rule) : id_(add(std::move(rule))) {}

Refusal::~Refusal() {
  Rules& all = rules();
  Lock lock(all.mutex);
  std::erase_if(all.held, [this](const Held& h) { return h.id == id_; });
  all.count.fetch_sub(1);
}

int Refusal::refused() const {
  Rules& all = rules();
  Lock lock(all.mutex);
  for (const Held& h : all.held)
    if (h.id == id_) return h.refused;
  return 0;
}

int errno_named(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"EACCES", EACCES}, {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"EPERM", EPERM}, {"ENOENT", ENOENT}};
  for (const auto& [n, e] : kNames)
    if (n == name) return e;
  return 0;
}

Result<> refuse_for_good(std::string_view rules_text) {
  std::vector<Rule> parsed;
  for (std::string_view one : text::split(rules_text, ';')) {
    if (one.empty()) continue;
    const auto parts = text::split(one, ':');
    Rule rule;
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || (rule.error = errno_named(parts[2])) == 0)
      return fail("a refusal is \"call:path-end:ERRNO[:let-through]\": " + std::string(one));
    rule.call = parts[0];
    rule.path_end = parts[1];
    if (parts.size() == 4) {
      const auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), rule.let_through);
      if (ec != std::errc() || end != parts[3].data() + parts[3].size() || rule.let_through < 0)
        return fail("a refusal's let-through is a count: " + std::string(one));
    }
    parsed.push_back(std::move(rule));
  }
  for (Rule& rule : parsed) (void)add(std::move(rule));
  return {};
}

}  // namespace velmor::file_seam

#endif
