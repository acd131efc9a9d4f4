// The update check side by side with its peers on one generated tree:
//  (a) a full check (every file hashed, chunk digests too) against sha256sum run by xargs with the
//      same parallelism as hashJobs;
//  (b) a normal check with a warm file cache against a find walk that prints size and mtime, and the
//      bytes the check read meanwhile (/proc/self/io), which must hold no file contents.
//
//   velmor_bench_check TREE [--jobs N] [--repeat R]
// TREE holds www/client/manifest.json (as tests/fixtures/gen_tree.py writes it) and game/.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/runtime.h"
#include "core/paths.h"
#include "patcher/scan.h"
#include "patcher/fetch.h"
#include "support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// rchar of /proc/self/io: bytes this process asked read() for, page cache or not.
std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmor_bench_check TREE [--jobs N] [--repeat R]\n");
    return 2;
  }
  const fs::path tree = argv[1];
  unsigned jobs = 4, repeat = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--jobs") jobs = unsigned(std::stoul(argv[i + 1]));
    if (k == "--repeat") repeat = unsigned(std::stoul(argv[i + 1]));
  }
  const fs::path game = tree / "game", data = tree / "data";
  const fs::path manifest_file = tree / "www" / "client" / "manifest.json";
  auto manifest = velmor::bench::load_manifest(manifest_file, "http://127.0.0.1/client/files");
  if (!manifest) return 1;

  std::uint64_t total = 0, big = 0, big_count = 0;
  for (const auto& f : manifest->files) {
    total += f.size;
    if (f.size >= (64ull << 20)) big += f.size, ++big_count;
  }
  std::printf("tree: %zu files, %.1f MiB; %.1f MiB in %llu files of 64 MiB or more; hashJobs %u\n",
              manifest->files.size(), double(total) / 1048576, double(big) / 1048576,
              (unsigned long long)big_count, jobs);

  velmor::Runtime rt(4, std::max(64u, jobs));
  velmor::patcher::PlanRequest req;
  req.manifest = std::make_shared<const velmor::patcher::Manifest>(*manifest);
  req.settings.hash_jobs = jobs;
  req.settings.prune_unknown = true;
  req.settings.partial_files = true;
  req.game_dir = game;
  req.data_dir = data;
  req.cancel = std::make_shared<std::atomic<bool>>(false);
  const velmor::patcher::Emitter quiet = [](std::string_view, std::string) {};
  const fs::path cache_file = velmor::filecache_path(data);

  // (a) Full check against parallel sha256sum; the first round of each warms the page cache.
  const std::string sha_cmd = "cd " + quote(game) + " && find . -type f -print0 | xargs -0 -P " +
                              std::to_string(jobs) + " -n 16 sha256sum > /dev/null";
  double ours_full = 1e9, peer_full = 1e9;
  std::size_t planned = 0;
  for (unsigned r = 0; r <= repeat; ++r) {
    const double p = seconds_of([&] { run_shell(sha_cmd); });
    fs::remove(cache_file);
    req.mode = velmor::patcher::CheckMode::full;
    const double o = seconds_of([&] {
      auto plan = velmor::patcher::plan_update(rt, quiet, req);
      planned = plan ? plan->entries.size() : ~std::size_t(0);
    });
    if (r == 0) continue;
    ours_full = std::min(ours_full, o);
    peer_full = std::min(peer_full, p);
  }
  const double ratio_a = ours_full / peer_full;
  std::printf("(a) full check        %8.3f s   sha256sum xargs -P %u  %8.3f s   ratio %5.2f  (goal <= 1.10) %s\n",
              ours_full, jobs, peer_full, ratio_a, ratio_a <= 1.10 ? "ok" : "MISSED");
  if (planned != 0) std::printf("    note: the full check planned %zu files; the tree is not up to date\n", planned);

  // (b) Normal check with the cache the full check left, against a find walk of the same tree.
  const std::string find_cmd = "find " + quote(game) + " -printf '%s %T@\\n' > /dev/null";
  double ours_normal = 1e9, peer_walk = 1e9;
  std::uint64_t read_during = 0;
  req.mode = velmor::patcher::CheckMode::normal;
  for (unsigned r = 0; r <= repeat; ++r) {
    const double p = seconds_of([&] { run_shell(find_cmd); });
    const std::uint64_t before = rchar();
    const double o = seconds_of([&] { (void)velmor::patcher::plan_update(rt, quiet, req); });
    const std::uint64_t after = rchar();
    if (r == 0) continue;
    ours_normal = std::min(ours_normal, o);
    peer_walk = std::min(peer_walk, p);
    read_during = after - before;
  }
  std::error_code ec;
  const std::uint64_t cache_bytes = fs::file_size(cache_file, ec);
  // What remains beside the cache file is the /proc/self/io read itself (a few hundred bytes).
  const std::uint64_t contents = read_during > cache_bytes + 4096 ? read_during - cache_bytes : 0;
  const double ratio_b = ours_normal / peer_walk;
  std::printf("(b) normal check      %8.3f s   find -printf            %8.3f s   ratio %5.2f  (goal <= 3.00) %s\n",
              ours_normal, peer_walk, ratio_b, ratio_b <= 3.0 ? "ok" : "MISSED");
  std::printf("    bytes read during the normal check: %llu (file cache %llu) -> file contents %llu  %s\n",
              (unsigned long long)read_during, (unsigned long long)cache_bytes,
              (unsigned long long)contents, contents == 0 ? "ok" : "MISSED");
  return 0;
}
