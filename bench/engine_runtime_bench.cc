// The engine runtime against standalone Asio and the C allocator, each pair
// interleaved (A, B, A, B ...) in one run so that both see the same load:
// - CTaskQueue::PostTask against asio::post: post->run latency on an idle
//   worker (the poster spins until the task ran), p50 / p99 in microseconds;
// - CTimer against asio::steady_timer at 10 ms: how late each call comes
//   against its grid (start + 10 ms x n), p50 / p99 / max in microseconds;
// - a pooled data buffer (allocate, size plane 0, release) against
//   malloc/free of the same size, in nanoseconds per cycle (median of
//   batches).
#define ASIO_STANDALONE
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "comp/core/data_buffer.h"
#include "comp/core/engine_timer.h"
#include "comp/core/task_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

void SettleIdle() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

struct Mark {
  std::atomic<int64_t> ran_at{0};
  static int Run(void* self) {
    static_cast<Mark*>(self)->ran_at.store(NowNs(), std::memory_order_release);
    return 0;
  }
};

template <typename Post>
double PostAndWait(Post post) {
  Mark mark;
  const int64_t t0 = NowNs();
  post(&mark);
  int64_t t1;
  while ((t1 = mark.ran_at.load(std::memory_order_acquire)) == 0) {
  }
  return (t1 - t0) / 1000.0;
}

void BM_TaskQueuePostToRun_SideBySide(benchmark::State& state) {
  AVE::CTaskQueue queue;
  queue.Start("bench_queue");
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread asio_worker([&] { io.run(); });

  auto post_queue = [&](Mark* m) { queue.PostTask(AVE::Callback{m, &Mark::Run}); };
  auto post_asio = [&](Mark* m) { asio::post(io, [m] { Mark::Run(m); }); };
  std::vector<double> queue_us, asio_us;
  bool queue_first = true;
  for (auto _ : state) {
    SettleIdle();
    if (queue_first) {
      queue_us.push_back(PostAndWait(post_queue));
      SettleIdle();
      asio_us.push_back(PostAndWait(post_asio));
    } else {
      asio_us.push_back(PostAndWait(post_asio));
      SettleIdle();
      queue_us.push_back(PostAndWait(post_queue));
    }
    queue_first = !queue_first;
  }
  state.counters["queue_p50_us"] = Percentile(queue_us, 50);
  state.counters["queue_p99_us"] = Percentile(queue_us, 99);
  state.counters["asio_p50_us"] = Percentile(asio_us, 50);
  state.counters["asio_p99_us"] = Percentile(asio_us, 99);
  guard.reset();
  io.stop();
  asio_worker.join();
  queue.Stop();
}

// Call times of a periodic timer, in ns.
struct Calls {
  std::mutex mutex;
  std::vector<int64_t> at;
  size_t wanted = 0;
  void Note() {
    std::lock_guard<std::mutex> lock(mutex);
    if (at.size() < wanted) at.push_back(NowNs());
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return at.size() >= wanted;
  }
};

// How late each call came against start + period x n, in microseconds.
std::vector<double> Lateness(const std::vector<int64_t>& at, int64_t period_ns) {
  std::vector<double> late;
  for (size_t i = 1; i < at.size(); ++i) {
    late.push_back((at[i] - (at[0] + period_ns * static_cast<int64_t>(i))) / 1000.0);
  }
  return late;
}

// An Asio timer that re-arms itself on its grid, as a periodic timer does.
struct AsioPeriodic {
  asio::steady_timer timer;
  Calls* calls;
  Clock::time_point next;
  void Arm() {
    next += std::chrono::milliseconds(10);
    timer.expires_at(next);
    timer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      calls->Note();
      if (!calls->Done()) Arm();
    });
  }
};

void BM_TimerJitter10ms_SideBySide(benchmark::State& state) {
  const size_t ticks = static_cast<size_t>(state.range(0));
  std::vector<double> engine_late, asio_late;
  for (auto _ : state) {
    Calls engine_calls, asio_calls;
    engine_calls.wanted = asio_calls.wanted = ticks;
    AVE::CTimer timer("bench_timer");
    timer.SetPeriod(10);
    timer.SetCallback(AVE::Callback{&engine_calls, [](void* c) {
                                      static_cast<Calls*>(c)->Note();
                                      return 0;
                                    }});
    asio::io_context io;
    AsioPeriodic periodic{asio::steady_timer(io), &asio_calls, Clock::now()};
    asio_calls.Note();  // its first call, at once as the engine timer's
    periodic.Arm();
    std::thread asio_worker([&] { io.run(); });
    timer.Start();
    while (!engine_calls.Done() || !asio_calls.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    timer.Stop();
    asio_worker.join();
    for (double d : Lateness(engine_calls.at, 10000000)) engine_late.push_back(d);
    for (double d : Lateness(asio_calls.at, 10000000)) asio_late.push_back(d);
  }
  state.counters["ctimer_p50_us"] = Percentile(engine_late, 50);
  state.counters["ctimer_p99_us"] = Percentile(engine_late, 99);
  state.counters["ctimer_max_us"] = Percentile(engine_late, 100);
  state.counters["asio_p50_us"] = Percentile(asio_late, 50);
  state.counters["asio_p99_us"] = Percentile(asio_late, 99);
  state.counters["asio_max_us"] = Percentile(asio_late, 100);
}

constexpr int kBatch = 10000;
constexpr int kFrameBytes = 1920;  // 10 ms of 48 kHz stereo 16-bit audio

double PooledBatchNs(AVE::CRefDataBufferPool& pool) {
  const int64_t t0 = NowNs();
  for (int i = 0; i < kBatch; ++i) {
    AVE::CRefPtr<AVE::CRefDataBuffer> buffer;
    pool.Allocate(&buffer);
    buffer->Allocate(kFrameBytes);
    benchmark::DoNotOptimize(buffer->data[0]);
  }
  return static_cast<double>(NowNs() - t0) / kBatch;
}

double MallocBatchNs() {
  const int64_t t0 = NowNs();
  for (int i = 0; i < kBatch; ++i) {
    void* p = std::malloc(kFrameBytes);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  return static_cast<double>(NowNs() - t0) / kBatch;
}

void BM_PooledBufferVsMalloc(benchmark::State& state) {
  AVE::CRefDataBufferPool pool;
  PooledBatchNs(pool);  // warm-up
  std::vector<double> pooled, heap;
  for (auto _ : state) {
    pooled.push_back(PooledBatchNs(pool));
    heap.push_back(MallocBatchNs());
  }
  state.counters["pooled_ns"] = Percentile(pooled, 50);
  state.counters["malloc_ns"] = Percentile(heap, 50);
  state.counters["ratio"] = Percentile(pooled, 50) / Percentile(heap, 50);
}

BENCHMARK(BM_TaskQueuePostToRun_SideBySide)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_TimerJitter10ms_SideBySide)
    ->Arg(500)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PooledBufferVsMalloc)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
