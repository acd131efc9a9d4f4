// The file cache text: a cache that reads is written and read back as the same cache.
#include "patcher/filecache.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto cache = patcher::Cache::parse(fuzz::text_of(data, size));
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
