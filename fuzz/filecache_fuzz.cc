// The file cache text: a cache that reads is written and read back as the same cache; a cache in
// the object form reads the same when a member that only the library's event reader takes (so the
// text goes to it) is put first.
#include "patcher/filecache.h"
#include "fuzz.h"

namespace {

bool same(const velmor::Result<velmor::patcher::Cache>& a, const velmor::Result<velmor::patcher::Cache>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->version() == b->version() && a->overlay() == b->overlay() && a->files() == b->files());
}

}  // namespace

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string_view text = fuzz::text_of(data, size);
  auto cache = patcher::Cache::parse(text);

  const std::size_t brace = text.find_first_not_of(" \t\r\n");
  if (brace != std::string_view::npos && text[brace] == '{') {
    const std::size_t next = text.find_first_not_of(" \t\r\n", brace + 1);
    const bool empty = next != std::string_view::npos && text[next] == '}';
    std::string other(text.substr(0, brace + 1));
    other += empty ? R"("\u0000": 18446744073709551616)" : R"("\u0000": 18446744073709551616, )";
    other += text.substr(brace + 1);
    fuzz::expect(same(cache, patcher::Cache::parse(other)), "the two cache readers disagree", text);
  }

  if (!cache) return 0;
  const std::string written = cache->to_json();
  auto again = patcher::Cache::parse(written);
  fuzz::expect(again.has_value(), "a written cache does not read", written);
  fuzz::expect(again->version() == cache->version() && again->overlay() == cache->overlay() &&
                   again->files() == cache->files(),
               "a written cache reads differently", written);
  fuzz::expect(!again->dirty(), "a cache just read is marked changed");
  return 0;
}
