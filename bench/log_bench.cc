// Sustained throughput and producer latency of the SDK's logger against
// spdlog's async logger, in one run, under the main log's configuration:
// a rotating file (8 MiB x 3 files), a queue of 8192 entries that blocks the
// writer when full, one worker, every info line flushed. Ours scrambles
// every line. Each case runs its producers for a fixed number of lines and
// stops the clock only once the worker has written the last one.
//
// Each iteration runs one round of each side, alternating which goes first.
// Counters per side: lines_per_s (sustained), p50_ns / p99_ns (time a
// producer spends in one write call, queue waits included), and the ratios
// of ours to spdlog's.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/common/qlogger/logger.h"
#include "base/common/qlogger/rotating_file_sink.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kQueueSize = 8192;
constexpr uint64_t kMaxFileSize = 8 << 20;
constexpr uint64_t kMaxFiles = 3;
constexpr int kLinesPerThread = 100000;

fs::path FreshFolder(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("vexo_log_bench_" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string Message(int i) {
  return "Login room:room-1234 user:user-5678 result:0 seq:" + std::to_string(i);
}

// Runs `threads` producers calling write(i) kLinesPerThread times each, and
// records the duration of every call.
template <typename Write>
std::vector<uint32_t> Produce(int threads, Write write) {
  std::vector<std::vector<uint32_t>> per_thread(threads);
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      std::vector<uint32_t>& lat = per_thread[t];
      lat.reserve(kLinesPerThread);
      for (int i = 0; i < kLinesPerThread; ++i) {
        const std::string msg = Message(i);
        const auto start = std::chrono::steady_clock::now();
        write(msg);
        const auto end = std::chrono::steady_clock::now();
        lat.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
      }
    });
  }
  for (auto& p : producers) p.join();
  std::vector<uint32_t> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// One side's figures over every round: lines written and the time the
// rounds took (producers start to last line written), and every call's
// duration.
struct Side {
  double lines = 0;
  double seconds = 0;
  std::vector<uint32_t> latencies;

  void Add(std::vector<uint32_t> round, std::chrono::steady_clock::duration took) {
    lines += static_cast<double>(round.size());
    seconds += std::chrono::duration<double>(took).count();
    latencies.insert(latencies.end(), round.begin(), round.end());
  }
  double Percentile(int pct) {
    const size_t n = latencies.size();
    if (n == 0) return 0;
    std::nth_element(latencies.begin(), latencies.begin() + n * pct / 100, latencies.end());
    return latencies[n * pct / 100];
  }
};

// One round of ours: a fresh logger and file, `threads` producers.
void RoundQLogger(int threads, Side* side) {
  const fs::path dir = FreshFolder("qlogger");
  auto file = qlogger::CreateRotatingFileSink((dir / "vexoavlog.txt").string(), kMaxFileSize,
                                              kMaxFiles, "vXq", false);
  auto logger = qlogger::CreateMultiSinkLogger({file});
  logger->SetFlushLevel(qlogger::level::kInfo);
  const qlogger::LogTags tags = {"api"};
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> latencies = Produce(threads, [&](const std::string& msg) {
    logger->Log(tags, qlogger::level::kInfo, "AVApi", 1014, msg);
  });
  logger.reset();  // waits for the worker to write every queued line
  side->Add(std::move(latencies), std::chrono::steady_clock::now() - start);
  file.reset();
  fs::remove_all(dir);
}

// One round of spdlog's async logger under the same configuration.
void RoundSpdlog(int threads, Side* side) {
  const fs::path dir = FreshFolder("spdlog");
  auto pool = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
  auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      (dir / "spdlog.txt").string(), kMaxFileSize, kMaxFiles, false);
  auto logger = std::make_shared<spdlog::async_logger>("bench", file, pool,
                                                       spdlog::async_overflow_policy::block);
  // The same fields as ours: time, elapsed, level, thread, source, tag, text.
  logger->set_pattern("[%m%d %H:%M:%S.%e][%o][%L][:%t][%!:%#][api]:%v");
  logger->flush_on(spdlog::level::info);
  const spdlog::source_loc where{"log_bench.cc", 1014, "AVApi"};
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> latencies = Produce(threads, [&](const std::string& msg) {
    logger->log(where, spdlog::level::info, spdlog::string_view_t(msg));
  });
  logger.reset();
  pool.reset();  // waits for the worker to write every queued line
  side->Add(std::move(latencies), std::chrono::steady_clock::now() - start);
  file.reset();
  fs::remove_all(dir);
}

// Each iteration runs one round of each logger, alternating which goes
// first (A, B, B, A ...), so that load drifting during the run cannot favour
// one side.
void BM_Logger_SideBySide(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Side ours, spd;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      RoundQLogger(threads, &ours);
      RoundSpdlog(threads, &spd);
    } else {
      RoundSpdlog(threads, &spd);
      RoundQLogger(threads, &ours);
    }
    ours_first = !ours_first;
  }
  const double ours_rate = ours.seconds > 0 ? ours.lines / ours.seconds : 0;
  const double spd_rate = spd.seconds > 0 ? spd.lines / spd.seconds : 0;
  state.counters["ours_lines_per_s"] = ours_rate;
  state.counters["spdlog_lines_per_s"] = spd_rate;
  state.counters["rate_ratio"] = spd_rate > 0 ? ours_rate / spd_rate : 0;
  state.counters["ours_p50_ns"] = ours.Percentile(50);
  state.counters["ours_p99_ns"] = ours.Percentile(99);
  state.counters["spdlog_p50_ns"] = spd.Percentile(50);
  state.counters["spdlog_p99_ns"] = spd.Percentile(99);
  const double spd_p99 = spd.Percentile(99);
  state.counters["p99_ratio"] = spd_p99 > 0 ? ours.Percentile(99) / spd_p99 : 0;
}

BENCHMARK(BM_Logger_SideBySide)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
