/*
 * Checks how an update job turns counters, texts and phases into progress events, with a recorder
 * standing in for the receiver. Setting a phase emits a snapshot at once, while file and detail
 * texts are only stored until the next one. Speed tests pass explicit time points, so they need no
 * sleeping. The last test runs the periodic reporter on a runtime, where finishing it before the
 * final phase is set fixes the order of the last events.
 */
#include "patcher/progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/runtime.h"

namespace velmor::patcher {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex m;
  std::vector<nlohmann::json> events;
  // The returned function keeps a pointer to this recorder, so each test declares the recorder
  // before the job that calls it.
  Emitter emitter() {
    return [this](std::string_view name, std::string payload) {
      EXPECT_EQ(name, "update:progress");
      std::lock_guard l(m);
      events.push_back(nlohmann::json::parse(payload));
    };
  }
  std::size_t count() {
    std::lock_guard l(m);
    return events.size();
  }
};

TEST(Progress, JsonShape) {
  Recorder rec;
  UpdateJob job(rec.emitter());
  job.set_phase(phase::scan);
  ASSERT_EQ(rec.count(), 1u);
  UpdateJob fresh([](std::string_view, std::string) {});
  EXPECT_EQ(progress_json(fresh.snapshot()).dump(),
            R"({"phase":"idle","file":"","detail":"","filesDone":0,"filesTotal":0,"bytesDone":0,)"
            R"("bytesTotal":0,"speed":0,"eta":0,"percent":0.0})");
  Progress p;
  p.percent = 25.0;
  EXPECT_NE(progress_json(p).dump().find(R"("percent":25.0)"), std::string::npos);
  // A whole percentage keeps its ".0", and a fraction is written with enough digits to read back
  // as the same double.
  p.percent = 100.0 / 3;
  EXPECT_NE(progress_json(p).dump().find(R"("percent":33.333333333333336)"), std::string::npos);
}

TEST(Progress, PercentAndEta) {
  struct Case {
    std::uint64_t fd, ft, bd, bt;
    // Bytes decide when their total is known: 50 of 200 gives 25 although no file is done.
    // Otherwise files count, zero totals give 0, and 300 of 200 is capped at 100.
    double percent;
  } cases[] = {{1, 4, 0, 0, 25.0}, {0, 0, 0, 0, 0.0}, {0, 1, 50, 200, 25.0}, {0, 0, 300, 200, 100.0}};
  for (const auto& c : cases) {
    UpdateJob job(nullptr);
    job.begin_phase(c.ft, c.bt);
    job.files_done() = c.fd;
    job.bytes_done() = c.bd;
    auto p = job.snapshot();
    EXPECT_DOUBLE_EQ(p.percent, c.percent);
    EXPECT_EQ(p.eta, 0u);  // no speed yet, or nothing left
  }
}

TEST(Progress, SpeedSampling) {
  UpdateJob job(nullptr);
  const auto t0 = UpdateJob::Clock::now();
  job.begin_phase(1, 10'000'000, t0);
  job.bytes_done() = 1'000'000;
  auto p = job.snapshot(t0 + 1s);  // first sample: taken as measured
  EXPECT_NEAR(double(p.speed), 1e6, 1e3);
  // 9,000,000 bytes remain at 1,000,000 per second.
  EXPECT_EQ(p.eta, 9u);
  job.bytes_done() = 3'000'000;
  // This early snapshot must not move the baseline, or the next sample would miss the 2,000,000
  // bytes added since the first.
  p = job.snapshot(t0 + 1100ms);   // under a quarter second later: same speed
  EXPECT_NEAR(double(p.speed), 1e6, 1e3);
  p = job.snapshot(t0 + 2s);       // 2 MB in 1 s blended: 0.3 * 2e6 + 0.7 * 1e6
  EXPECT_NEAR(double(p.speed), 1.3e6, 1e3);
  job.bytes_done() = 0;            // counters going back give no negative rate
  // The new rate counts as zero: 0.3 * 0 + 0.7 * 1.3e6 = 0.91e6.
  p = job.snapshot(t0 + 3s);
  EXPECT_NEAR(double(p.speed), 0.91e6, 1e3);
}

TEST(Progress, TextsWaitForTheNextSnapshot) {
  Recorder rec;
  UpdateJob job(rec.emitter());
  job.set_file("a/b.bin");
  job.set_detail("detail.partial|1.0 MB");
  EXPECT_EQ(rec.count(), 0u);
  job.set_phase(phase::download);
  ASSERT_EQ(rec.count(), 1u);
  EXPECT_EQ(rec.events[0]["file"], "a/b.bin");
  EXPECT_EQ(rec.events[0]["detail"], "detail.partial|1.0 MB");
  EXPECT_EQ(rec.events[0]["phase"], "download");

  job.set_file("bad-\xff.bin");  // a file name that is not UTF-8 still goes out
  job.set_phase(phase::download);
  ASSERT_EQ(rec.count(), 2u);
  // The invalid byte becomes U+FFFD, three bytes in UTF-8; left as it was, the recorder's parse
  // would throw.
  EXPECT_EQ(rec.events[1]["file"], "bad-\xef\xbf\xbd.bin");
}

TEST(Progress, TickerEndsWithOneSnapshotAndTheFinalPhaseIsLast) {
  Runtime rt(2, 1);
  {
    // Finished before it ever ran: still exactly one snapshot.
    Recorder rec;
    UpdateJob job(rec.emitter());
    auto ticker = spawn_progress_reporter(rt, job);
    ticker.finish();
    const auto n = rec.count();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);  // the ticker may have sent its first one just before
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.count(), n);
  }
  Recorder rec;
  UpdateJob job(rec.emitter());
  job.set_phase(phase::scan);
  auto ticker = spawn_progress_reporter(rt, job);
  while (rec.count() < 3) std::this_thread::sleep_for(10ms);
  ticker.finish();
  // Set only after finish(), so the reporter's closing "scan" snapshot cannot follow "idle".
  job.set_phase(phase::idle);
  std::this_thread::sleep_for(450ms);
  std::lock_guard l(rec.m);
  EXPECT_EQ(rec.events.back()["phase"], "idle");
  EXPECT_EQ(rec.events[rec.events.size() - 2]["phase"], "scan");
}

}  // namespace
}  // namespace velmor::patcher
