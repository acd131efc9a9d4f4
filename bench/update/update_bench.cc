// One update run of a generated tree, for bench/update.sh: every manifest file fetched whole into an
// empty game folder, or one file repaired by the chunk ranges given. Prints one JSON line with the
// wall time, the bytes received, and the resident memory before and at most during the run.
//
//   velmor_bench_update --manifest FILE --base URL --game DIR --data DIR [--concurrency N]
//                       [--speed KIB] [--seconds S] [--repair PATH --chunks I,J,K --chunk BYTES]
// --seconds stops the run (through the cancel flag) after S seconds, for the speed-limit run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "core/http.h"
#include "core/runtime.h"
#include "patcher/update_run.h"
#include "support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::string manifest_file, base, game, data, repair, chunk_list;
  std::uint64_t concurrency = 6, speed = 0, chunk = 1 << 20;
  double seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--manifest") manifest_file = v;
    else if (k == "--base") base = v;
    else if (k == "--game") game = v;
    else if (k == "--data") data = v;
    else if (k == "--concurrency") concurrency = std::stoull(v);
    else if (k == "--speed") speed = std::stoull(v);
    else if (k == "--seconds") seconds = std::stod(v);
    else if (k == "--repair") repair = v;
    else if (k == "--chunks") chunk_list = v;
    else if (k == "--chunk") chunk = std::stoull(v);
  }
  auto manifest = velmor::bench::load_manifest(manifest_file, base);
  if (!manifest) return 1;

  // The plan holds the manifest and an entry for each file to fetch, as the program's plan does.
  velmor::patcher::UpdatePlan plan;
  plan.entries.reserve(manifest->files.size());
  for (const auto& f : manifest->files) {
    if (!repair.empty() && f.path != repair) continue;
    velmor::patcher::PlanEntry e{f, {}, f.size};
    if (!repair.empty()) {
      std::stringstream list(chunk_list);
      std::string item;
      e.transfer = 0;
      while (std::getline(list, item, ',')) {
        std::uint64_t i = std::stoull(item);
        e.ranges.push_back({i * chunk, std::min((i + 1) * chunk, f.size) - 1});
        e.transfer += e.ranges.back().end - e.ranges.back().start + 1;
      }
    }
    plan.entries.push_back(std::move(e));
  }
  plan.manifest = std::make_shared<const velmor::patcher::Manifest>(std::move(*manifest));

  velmor::Runtime runtime(4, 64);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  velmor::http::ClientBuilder builder;
  velmor::http::set_user_agent(builder);
  builder.connect_timeout = std::chrono::seconds(15);
  builder.stall_timeout = std::chrono::seconds(30);
  builder.max_idle_per_host = unsigned(std::max<std::uint64_t>(1, concurrency));
  builder.receive_buffer = 128 * 1024;
  builder.cancel = cancel;
  auto client = builder.build();
  if (!client) return std::fprintf(stderr, "no client: %s\n", client.error().message.c_str()), 1;

  std::atomic<std::uint64_t> received{0};
  velmor::patcher::UpdateRunSetup setup;
  setup.client = *client;
  setup.cancel = cancel;
  setup.emit = [&received](std::string_view, std::string payload) {
    // The last progress snapshot carries the bytes received.
    auto at = payload.find("\"bytesDone\":");
    if (at != std::string::npos) received = std::stoull(payload.substr(at + 12));
  };
  setup.concurrency = concurrency;
  setup.speed_limit_kib = speed;
  setup.game_dir = game;
  setup.cache_file = fs::path(data) / "cache" / "filecache.json";
  setup.version_file = fs::path(data) / "data" / "version.json";

  const long idle_kib = velmor::bench::status_kib("VmRSS");
  std::thread stopper;
  std::atomic<bool> finished{false};
  if (seconds > 0) {
    stopper = std::thread([&] {
      const auto until = Clock::now() + std::chrono::duration<double>(seconds);
      while (!finished && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel->store(true);
    });
  }
  const auto t0 = Clock::now();
  auto result = velmor::patcher::run_update(runtime, plan, setup);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  finished = true;
  if (stopper.joinable()) stopper.join();
  const bool ok = result.has_value() || (seconds > 0 && result.error().message == "err.cancelled");
  if (!ok) std::fprintf(stderr, "run failed: %s\n", velmor::error_chain(result.error()).c_str());
  std::printf("{\"ok\": %s, \"seconds\": %.3f, \"bytes\": %llu, \"files\": %zu, \"idleKiB\": %ld, \"peakKiB\": %ld}\n",
              ok ? "true" : "false", elapsed, (unsigned long long)received.load(), plan.entries.size(), idle_kib,
              velmor::bench::status_kib("VmHWM"));
  return ok ? 0 : 1;
}
