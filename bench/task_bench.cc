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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/queue_runner.h"
#include "base/thread/task_base.h"
#include "base/thread/task_io.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double>& us, int pct) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() * pct / 100];
}

// Lets the worker fall asleep again before the next post, so that every post
// measures the wake-up of an idle thread.
void SettleIdle() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

// Posts with `post`, spins until the function stored its run time, and
// returns the post→run latency in microseconds.
template <typename Post>
double PostAndWait(Post post) {
  std::atomic<int64_t> ran_at{0};
  auto t0 = Clock::now().time_since_epoch().count();
  post([&ran_at] { ran_at.store(Clock::now().time_since_epoch().count()); });
  int64_t t1;
  while ((t1 = ran_at.load(std::memory_order_acquire)) == 0) {
  }
  return (t1 - t0) / 1000.0;
}

// One task thread and one Asio io_context thread, both idle between posts;
// each iteration posts once to each, alternating which goes first, so that
// both see the same machine load.
void BM_PostToRun_SideBySide(benchmark::State& state) {
  CVEXOTaskBase* task = new CVEXOTaskBase("bench", 10, 1);
  task->Start();
  VEXO::BASE::CVexoQueueRunner runner;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread asio_worker([&] { io.run(); });

  auto post_task = [&](std::function<void()> fn) { runner.AsyncRun(std::move(fn), task, 2); };
  auto post_asio = [&](std::function<void()> fn) { asio::post(io, std::move(fn)); };
  std::vector<double> task_us, asio_us;
  task_us.reserve(state.max_iterations);
  asio_us.reserve(state.max_iterations);
  bool task_first = true;
  for (auto _ : state) {
    SettleIdle();
    if (task_first) {
      task_us.push_back(PostAndWait(post_task));
      SettleIdle();
      asio_us.push_back(PostAndWait(post_asio));
    } else {
      asio_us.push_back(PostAndWait(post_asio));
      SettleIdle();
      task_us.push_back(PostAndWait(post_task));
    }
    task_first = !task_first;
  }
  state.counters["task_p50_us"] = Percentile(task_us, 50);
  state.counters["task_p99_us"] = Percentile(task_us, 99);
  state.counters["asio_p50_us"] = Percentile(asio_us, 50);
  state.counters["asio_p99_us"] = Percentile(asio_us, 99);

  guard.reset();
  io.stop();
  asio_worker.join();
  task->Stop();
  task->Release();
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

// The socket-capable form ("mt" is one), sleeping in poll().
void BM_IdleWakeups_TaskIO(benchmark::State& state) {
  MeasureIdle(state, [](std::atomic<long>& tid) {
    CVEXOTaskBase* task = new CVEXOTaskIO("idle-io", 10, 1);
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

BENCHMARK(BM_PostToRun_SideBySide)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_IdleWakeups_Task)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups_TaskIO)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups_Asio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
