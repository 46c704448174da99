// Task threads against standalone Asio's io_context::post:
// - post→run latency on an idle worker (the poster spins until the function
//   ran, then posts the next), as p50 / p99 in microseconds;
// - wake-ups per second of an idle worker, counted as the context switches of
//   its thread (/proc/self/task/<tid>/status) over one second.
#define ASIO_STANDALONE
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/queue_runner.h"
#include "base/task_base.h"

namespace {

using Clock = std::chrono::steady_clock;

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Lets the worker fall asleep again before the next post, so that every post
// measures the wake-up of an idle thread.
void SettleIdle() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

void BM_PostToRun_TaskRunner(benchmark::State& state) {
  CVEXOTaskBase* task = new CVEXOTaskBase("bench", 10, 1);
  task->Start();
  VEXO::BASE::CVexoQueueRunner runner;
  std::atomic<int64_t> ran_at{0};
  std::vector<double> us;
  us.reserve(state.max_iterations);
  for (auto _ : state) {
    state.PauseTiming();
    SettleIdle();
    ran_at = 0;
    state.ResumeTiming();
    auto t0 = Clock::now();
    runner.AsyncRun([&] { ran_at = Clock::now().time_since_epoch().count(); }, task, 2);
    int64_t t1;
    while ((t1 = ran_at.load(std::memory_order_acquire)) == 0) {
    }
    us.push_back((t1 - t0.time_since_epoch().count()) / 1000.0);
  }
  ReportPercentiles(state, us);
  task->Stop();
  task->Release();
}

void BM_PostToRun_Asio(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  std::atomic<int64_t> ran_at{0};
  std::vector<double> us;
  us.reserve(state.max_iterations);
  for (auto _ : state) {
    state.PauseTiming();
    SettleIdle();
    ran_at = 0;
    state.ResumeTiming();
    auto t0 = Clock::now();
    asio::post(io, [&] { ran_at = Clock::now().time_since_epoch().count(); });
    int64_t t1;
    while ((t1 = ran_at.load(std::memory_order_acquire)) == 0) {
    }
    us.push_back((t1 - t0.time_since_epoch().count()) / 1000.0);
  }
  ReportPercentiles(state, us);
  guard.reset();
  io.stop();
  worker.join();
}

long ContextSwitches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Counts the idle worker's wake-ups during one second.
template <typename Setup>
void MeasureIdle(benchmark::State& state, Setup setup) {
  for (auto _ : state) {
    std::atomic<long> tid{0};
    auto teardown = setup(tid);
    while (tid.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // settle
    long before = ContextSwitches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = ContextSwitches(tid);
    state.counters["wakeups_per_s"] = static_cast<double>(after - before);
    teardown();
  }
}

void BM_IdleWakeups_Task(benchmark::State& state) {
  MeasureIdle(state, [](std::atomic<long>& tid) {
    CVEXOTaskBase* task = new CVEXOTaskBase("idle", 10, 1);
    task->Start();
    VEXO::BASE::CVexoQueueRunner runner;
    runner.SyncRun([&] { tid = syscall(SYS_gettid); }, task, -1);
    return [task] {
      task->Stop();
      task->Release();
    };
  });
}

void BM_IdleWakeups_Asio(benchmark::State& state) {
  struct Ctx {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread worker;
  };
  MeasureIdle(state, [](std::atomic<long>& tid) {
    auto* ctx = new Ctx;
    ctx->worker = std::thread([ctx] { ctx->io.run(); });
    asio::post(ctx->io, [&tid] { tid = syscall(SYS_gettid); });
    return [ctx] {
      ctx->guard.reset();
      ctx->io.stop();
      ctx->worker.join();
      delete ctx;
    };
  });
}

BENCHMARK(BM_PostToRun_TaskRunner)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_PostToRun_Asio)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_IdleWakeups_Task)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups_Asio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
