// ICMP traceroute across a chain of network namespaces (client - r1 - r2 -
// target; needs root), side by side with Debian's `traceroute -I -n -q 1 -w 1`
// from the same client namespace, interleaved run by run: the hop lists must
// agree; the run time of each (ours in process, the anchor as a process
// started with `ip netns exec`, so the anchor's time includes its start).
// Medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/netns_chain.h"
#include "base/thread/queue_runner.h"
#include "base/thread/task_io.h"
#include "kernel/modules/net-detect/qc_trace_route.h"
#include "platform/net_namespace.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each benchmark iteration runs this many paired traces, ours then the anchor's, so with
// Iterations(1) the runs counter reads 10.
constexpr int kRounds = 10;

// Set by main only after the chain reports ok, and before any benchmark runs; the benchmark thread
// reads it for the client namespace and the anchor's hops.
vexo::test::Chain* g_chain = nullptr;

// Takes v by value, so sorting leaves the caller's order alone. With an even count it picks the
// upper middle: 10 runs give index 5. An empty vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Hops are kept in callback order; every field is guarded by m, because Ours waits on cv for done
// while the trace calls back.
class Collect : public IQCTraceRouteCallback {
 public:
  void OnHop(uint32_t, uint32_t, int32_t, const std::string& address) override {
    std::lock_guard<std::mutex> g(m);
    hops.push_back(address);
  }
  // done is set under m before notify, so the predicate wait in Ours cannot miss the finish.
  void OnFinish(uint32_t, int32_t c, const std::string&) override {
    std::lock_guard<std::mutex> g(m);
    code = c;
    done = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> hops;
  int32_t code = -1;
  bool done = false;
};

// Runs `fn` on `task` and waits for it.
template <typename Fn>
void RunOn(CVEXOTaskIO* task, Fn fn) {
  // These live in this frame; the wait below keeps them alive until the lambda has set ran under
  // m.
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  VEXO::BASE::CVexoQueueRunner runner;
  runner.AsyncRun(
      [&] {
        fn();
        std::lock_guard<std::mutex> g(m);
        ran = true;
        cv.notify_all();
      },
      task, 2);
  std::unique_lock<std::mutex> lock(m);
  // Returns only after fn has run on the task, so fn may capture locals by reference.
  cv.wait(lock, [&] { return ran; });
}

bool Ours(CVEXOTaskIO* task, std::vector<std::string>* hops, double* ms) {
  Collect c;
  QCTraceRoute* route = nullptr;
  int started = -1;
  const auto start = Clock::now();
  RunOn(task, [&] {
    route = new QCTraceRoute();
    // Any Start result other than 0 skips the wait, and Ours then returns false.
    started = route->Start(1, vexo::test::Chain::kTarget, 0, false, 30, 2000, 1, &c);
  });
  if (started == 0) {
    std::unique_lock<std::mutex> lock(c.m);
    // If 70 seconds pass first, done stays false and Ours fails, but any hops already collected
    // are still copied out.
    c.cv.wait_for(lock, std::chrono::seconds(70), [&] { return c.done; });
  }
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Deleted on the task, the same thread that created it, and only after the wait.
  RunOn(task, [&] { delete route; });
  // Taken so that a late OnHop cannot race the copy.
  std::lock_guard<std::mutex> g(c.m);
  *hops = c.hops;
  return started == 0 && c.done && c.code == 0;
}

// The measured time includes starting the anchor's process, and an empty hop list counts as a
// failure.
bool Debian(std::vector<std::string>* hops, double* ms) {
  const auto start = Clock::now();
  *hops = g_chain->DebianHops();
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return !hops->empty();
}

void BM_ChainAgainstDebianTraceroute(benchmark::State& state) {
  std::vector<double> ours_ms, debian_ms;
  int agree = 0;
  size_t hop_count = 0;
  // Cleared by the worker on any failure; this stops the remaining rounds and makes the benchmark
  // skip instead of reporting.
  std::atomic<bool> ok{true};
  // Entering a namespace affects only the calling thread, so all tracing runs on this thread after
  // it enters the client namespace, and the main thread is left where it was.
  std::thread t([&] {
    if (!vexo::platform::net::EnterNetNamespace(g_chain->client.name())) {
      ok = false;
      return;
    }
    auto* task = new CVEXOTaskIO("trace_bench", 10, 1);
    task->Start();
    for (auto _ : state) {
      for (int i = 0; i < kRounds && ok; ++i) {
        std::vector<std::string> a, b;
        double ta = 0, tb = 0;
        // A failed round still records its times and compares its lists; the loop condition then
        // stops further rounds.
        if (!Ours(task, &a, &ta) || !Debian(&b, &tb)) ok = false;
        // A mismatch is printed but not fatal; hop_lists_agree counts the matching rounds out of
        // runs.
        if (a == b) {
          ++agree;
        } else {
          std::string x, y;
          for (const auto& h : a) x += h + " ";
          for (const auto& h : b) y += h + " ";
          std::fprintf(stderr, "differ: ours [%s] debian [%s]\n", x.c_str(), y.c_str());
        }
        // The hops counter reports the length of our list from the last round.
        hop_count = a.size();
        ours_ms.push_back(ta);
        debian_ms.push_back(tb);
      }
    }
    task->Stop();
    task->Release();
  });
  t.join();
  if (!ok) {
    state.SkipWithError("a trace failed");
    return;
  }
  state.counters["hops"] = static_cast<double>(hop_count);
  state.counters["runs"] = static_cast<double>(ours_ms.size());
  state.counters["hop_lists_agree"] = agree;
  state.counters["ours_run_ms"] = Median(ours_ms);
  state.counters["debian_run_ms"] = Median(debian_ms);
}

BENCHMARK(BM_ChainAgainstDebianTraceroute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vexo::test::Chain chain;
  if (!chain.ok()) {
    std::fprintf(stderr, "traceroute_bench: the namespaces are unavailable (root? traceroute?)\n");
    return 1;
  }
  g_chain = &chain;
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
