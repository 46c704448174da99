// Task threads against standalone Asio's io_context::post:
// - post→run latency on an idle worker (the poster spins until the function
//   ran, then posts the next), as p50 / p99 in microseconds;
// - wake-ups per second of idle workers, ours, Asio's and the logger's, all
//   idle at once over a window that covers timers slower than a second.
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
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/common/qlogger/logger.h"
#include "base/common/qlogger/sink.h"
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

// A sink that tells which thread writes: the logger's worker.
class ThreadIdSink : public qlogger::sink {
 public:
  explicit ThreadIdSink(std::atomic<long>* tid) : tid_(tid) {}

 protected:
  void WriteRecord(const qlogger::log_record&) override { tid_->store(syscall(SYS_gettid)); }
  void FlushOutput() override {}

 private:
  std::atomic<long>* tid_;
};

// Idle subjects, each with the thread whose wake-ups count.
struct IdleSubjects {
  CVEXOTaskBase* task = new CVEXOTaskBase("idle", 10, 1);
  CVEXOTaskBase* task_io = new CVEXOTaskIO("idle-io", 10, 1);
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread asio_worker;
  std::shared_ptr<qlogger::queued_logger> logger;
  std::atomic<long> task_tid{0}, task_io_tid{0}, asio_tid{0}, log_tid{0};

  IdleSubjects() {
    VEXO::BASE::CVexoQueueRunner runner;
    for (auto [t, tid] : {std::pair{task, &task_tid}, std::pair{task_io, &task_io_tid}}) {
      t->Start();
      runner.SyncRun([tid] { tid->store(syscall(SYS_gettid)); }, t, -1);
    }
    asio_worker = std::thread([this] { io.run(); });
    asio::post(io, [this] { asio_tid = syscall(SYS_gettid); });
    logger = qlogger::CreateMultiSinkLogger({std::make_shared<ThreadIdSink>(&log_tid)});
    logger->Log({}, qlogger::level::kInfo, "Bench", 1, "start");
    while (asio_tid.load() == 0 || log_tid.load() == 0) std::this_thread::yield();
  }
  ~IdleSubjects() {
    logger.reset();
    guard.reset();
    io.stop();
    asio_worker.join();
    for (CVEXOTaskBase* t : {task, task_io}) {
      t->Stop();
      t->Release();
    }
  }
};

// Wake-ups of idle workers: a task thread, the socket-capable form ("mt" is
// one, sleeping in poll()), Asio's io_context and the logger's worker, all
// idle at once in one window of 21 s, long enough to see the timers slower
// than a second (the logger's worker looks at its queue every 10 s).
// Counters: wake-ups per second of each, from the context switches of its
// thread (/proc/self/task/<tid>/status).
void BM_IdleWakeups_SideBySide(benchmark::State& state) {
  constexpr int kWindowMs = 21000;
  for (auto _ : state) {
    IdleSubjects subjects;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // settle
    const long tids[] = {subjects.task_tid, subjects.task_io_tid, subjects.asio_tid,
                         subjects.log_tid};
    long before[4];
    for (int i = 0; i < 4; ++i) before[i] = ContextSwitches(tids[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    const char* names[] = {"task_wakeups_per_s", "task_io_wakeups_per_s", "asio_wakeups_per_s",
                           "log_worker_wakeups_per_s"};
    for (int i = 0; i < 4; ++i) {
      state.counters[names[i]] = (ContextSwitches(tids[i]) - before[i]) * 1000.0 / kWindowMs;
    }
  }
}

BENCHMARK(BM_PostToRun_SideBySide)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_IdleWakeups_SideBySide)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
