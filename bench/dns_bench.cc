// The DNS module's resolves side by side with getaddrinfo (AF_UNSPEC, as the
// module's local resolver asks), both against dnsmasq in a network namespace
// made for the run (needs root):
// - Cold: a name never resolved before, through the module (a miss: a local
//   lookup on the pool and the wait for it) and through getaddrinfo,
//   interleaved, each on a name of its own; p50/p99 of each.
// - Warm: a name the module has cached (a hit) against getaddrinfo of the
//   same name (which always asks dnsmasq); p50/p99.
// - HitsPerSecond: 8 threads resolving cached names through the module,
//   then 8 threads calling getaddrinfo; resolves per second of each.
#include <benchmark/benchmark.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/thread_pool.h"
#include "kernel/modules/dns/dns_impl.h"
#include "servers/dnsmasq/dnsmasq_fixture.h"

namespace {

constexpr int kSamples = 200;
constexpr int kThreads = 8;
constexpr uint32_t kTimeoutMs = 3000;

using Clock = std::chrono::steady_clock;

std::shared_ptr<QCDNSImpl> g_dns;

std::string Name(const char* side, int i) {
  char name[64];
  std::snprintf(name, sizeof(name), "%s%d.vexo.test", side, i);
  return name;
}

double Us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool Ours(const std::string& name, double* us) {
  const auto start = Clock::now();
  const QCDNSResult r = g_dns->Resolve(name, kTimeoutMs, false);
  *us = Us(start);
  return !r.ips.empty();
}

bool Gai(const std::string& name, double* us) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* out = nullptr;
  const auto start = Clock::now();
  const int rv = getaddrinfo(name.c_str(), nullptr, &hints, &out);
  *us = Us(start);
  if (out != nullptr) freeaddrinfo(out);
  return rv == 0;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void Report(benchmark::State& state, const std::vector<double>& ours,
            const std::vector<double>& gai) {
  state.counters["ours_p50_us"] = Percentile(ours, 0.5);
  state.counters["ours_p99_us"] = Percentile(ours, 0.99);
  state.counters["gai_p50_us"] = Percentile(gai, 0.5);
  state.counters["gai_p99_us"] = Percentile(gai, 0.99);
  state.counters["p50_ratio"] = Percentile(ours, 0.5) / Percentile(gai, 0.5);
}

void BM_Cold(benchmark::State& state) {
  std::vector<double> ours;
  std::vector<double> gai;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      double a = 0;
      double b = 0;
      bool ok = true;
      // Alternate which side goes first; each side asks for a name of its own.
      if (i % 2 == 0) {
        ok = Ours(Name("c", i), &a) && Gai(Name("g", i), &b);
      } else {
        ok = Gai(Name("g", i), &b) && Ours(Name("c", i), &a);
      }
      if (!ok) {
        state.SkipWithError("a resolve failed");
        return;
      }
      ours.push_back(a);
      gai.push_back(b);
    }
  }
  Report(state, ours, gai);
}

void BM_Warm(benchmark::State& state) {
  std::vector<double> ours;
  std::vector<double> gai;
  double us = 0;
  if (!Ours("warm.vexo.test", &us)) state.SkipWithError("no answer to cache");
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      double a = 0;
      double b = 0;
      const bool ok = i % 2 == 0 ? Ours("warm.vexo.test", &a) && Gai("warm.vexo.test", &b)
                                 : Gai("warm.vexo.test", &b) && Ours("warm.vexo.test", &a);
      if (!ok) {
        state.SkipWithError("a resolve failed");
        return;
      }
      ours.push_back(a);
      gai.push_back(b);
    }
  }
  Report(state, ours, gai);
}

// Resolves per second of `fn` on kThreads threads for about `ms`.
template <typename Fn>
double PerSecond(Fn fn, int ms) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      uint64_t n = 0;
      double us = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!fn(&us)) failed = true;
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : static_cast<double>(done) / seconds;
}

void BM_HitsPerSecond(benchmark::State& state) {
  double us = 0;
  if (!Ours("warm.vexo.test", &us)) state.SkipWithError("no answer to cache");
  double ours = 0;
  double gai = 0;
  for (auto _ : state) {
    // Two rounds each, interleaved.
    for (int round = 0; round < 2; ++round) {
      ours += PerSecond([](double* t) { return Ours("warm.vexo.test", t); }, 500) / 2;
      gai += PerSecond([](double* t) { return Gai("warm.vexo.test", t); }, 500) / 2;
    }
  }
  if (ours < 0 || gai < 0) state.SkipWithError("a resolve failed");
  state.counters["ours_per_s"] = ours;
  state.counters["gai_per_s"] = gai;
  state.counters["ratio"] = ours / gai;
}

BENCHMARK(BM_Cold)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Warm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HitsPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> records = {"warm.vexo.test,10.77.0.9"};
  for (int i = 0; i < kSamples; ++i) {
    char record[96];
    std::snprintf(record, sizeof(record), "c%d.vexo.test,10.77.1.%d", i, i % 250 + 1);
    records.push_back(record);
    std::snprintf(record, sizeof(record), "g%d.vexo.test,10.77.2.%d", i, i % 250 + 1);
    records.push_back(record);
  }
  dnsmasq_test::DnsmasqFixture dnsmasq(records);
  if (!dnsmasq.ok()) {
    std::fprintf(stderr, "dns_bench: dnsmasq or the namespace is unavailable (root?)\n");
    return 1;
  }
  const bool ran = dnsmasq.RunInside([&] {
    QCThreadPool::GetInstance()->Init(15, 60000);
    g_dns = std::make_shared<QCDNSImpl>();
    g_dns->Init();
    benchmark::RunSpecifiedBenchmarks();
    g_dns->Uninit();
    g_dns.reset();
    QCThreadPool::GetInstance()->UnInit();
  });
  benchmark::Shutdown();
  return ran ? 0 : 1;
}
