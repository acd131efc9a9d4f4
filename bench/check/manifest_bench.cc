// The check's document work alone, for bench/check.sh; prints one JSON line.
//
//   velmor_bench_manifest --manifest FILE --key KEY.pub
//       reads FILE and FILE.sig, verifies the signature with the Base64 key in KEY.pub, reads and
//       normalises the records: {"seconds": S, "files": N, "peakKiB": K}
//   velmor_bench_manifest --cache N --dir DIR
//       saves a file cache of N entries into DIR: {"seconds": S, "bytes": B}
#include <chrono>
#include <cstdio>
#include <string>

#include "patcher/filecache.h"
#include "support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string manifest_file, key_file, dir;
  std::uint64_t entries = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--manifest") manifest_file = v;
    else if (k == "--key") key_file = v;
    else if (k == "--cache") entries = std::stoull(v);
    else if (k == "--dir") dir = v;
  }
  using namespace velmor;
  if (!manifest_file.empty()) {
    const auto t0 = Clock::now();
    auto manifest = bench::load_manifest(manifest_file, "http://127.0.0.1/client/files", key_file);
    if (!manifest) return 1;
    const double s = since(t0);
    std::printf("{\"seconds\": %.4f, \"files\": %zu, \"peakKiB\": %ld}\n", s, manifest->files.size(),
                bench::status_kib("VmHWM"));
    return 0;
  }
  if (entries != 0 && !dir.empty()) {
    patcher::Cache cache;
    cache.set_version("bench");
    for (std::uint64_t i = 0; i < entries; ++i) {
      char path[64];
      std::snprintf(path, sizeof path, "element/small/%03llu/f%06llu.bin", (unsigned long long)(i / 100),
                    (unsigned long long)i);
      cache.insert(path, patcher::CacheEntry{8192 + i % 8192, 1700000000000ull + i, std::string(64, 'a' + i % 6), {}, 0});
    }
    const fs::path file = fs::path(dir) / "filecache.json";
    const auto t0 = Clock::now();
    auto saved = cache.save(file);
    const double s = since(t0);
    if (!saved) return std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str()), 1;
    std::error_code ec;
    std::printf("{\"seconds\": %.4f, \"bytes\": %llu}\n", s, (unsigned long long)fs::file_size(file, ec));
    return 0;
  }
  std::fprintf(stderr, "usage: velmor_bench_manifest --manifest FILE --key KEY.pub | --cache N --dir DIR\n");
  return 2;
}
