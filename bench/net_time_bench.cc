// Network time against chronyd on a loopback address (port 123; needs root),
// side by side with chronyd's own one-shot client (`chronyd -Q`) on the same
// server, interleaved round by round:
// - ours: a QCNtp sync of 8 samples at a 100 ms poll interval; its offset,
//   its deviation (half the round trip plus the server's dispersion) and the
//   run time;
// - chronyd -Q 'server <ip> iburst maxsamples 4': the offset it reports
//   ("System clock wrong by ...") and its run time.
// Medians of each. The true offset is 0 (same host).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/thread_pool.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/net-detect/qc_ntp.h"
#include "servers/ntp/chrony_server.h"
#include "servers/ntp/ntp_test_address.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
std::string g_ip;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One sync; false on an error.
bool Ours(double* offset_s, double* deviation_ms, double* ms) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  QCNtpResult final_result;
  QCNtpConfig c;
  c.uMaxSamples = 8;
  c.uMinSamples = 8;
  c.uMinReplies = 5;
  c.uPollIntervalMs = 100;
  c.uReplyTimeoutMs = 1000;
  c.uSyncTimeoutMs = 30000;
  const auto start = Clock::now();
  QCNtp::GetInstance()->StartNTPSync({g_ip}, c, [&](const QCNtpResult& r) {
    if (!r.bFinished) return;
    std::lock_guard<std::mutex> g(m);
    final_result = r;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, std::chrono::seconds(40), [&] { return done; });
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  *offset_s = final_result.offset;
  *deviation_ms = final_result.maxDeviation;
  return done && final_result.error == 0;
}

bool Chronyd(double* offset_s, double* ms) {
  const std::string command = "chronyd -Q -t 5 'server " + g_ip + " iburst maxsamples 4' 2>&1";
  const auto start = Clock::now();
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  bool found = false;
  char line[512];
  while (fgets(line, sizeof(line), p) != nullptr) {
    const char* at = std::strstr(line, "System clock wrong by ");
    if (at != nullptr) {
      *offset_s = std::atof(at + 22);
      found = true;
    }
  }
  pclose(p);
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return found;
}

void BM_OffsetAgainstChronyd(benchmark::State& state) {
  std::vector<double> our_offset, our_deviation, our_ms, anchor_offset, anchor_ms;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      double o = 0, d = 0, t = 0, ao = 0, at = 0;
      if (!Ours(&o, &d, &t) || !Chronyd(&ao, &at)) {
        state.SkipWithError("a sync failed");
        return;
      }
      our_offset.push_back(o * 1e6);
      our_deviation.push_back(d);
      our_ms.push_back(t);
      anchor_offset.push_back(ao * 1e6);
      anchor_ms.push_back(at);
    }
  }
  state.counters["ours_offset_us"] = Median(our_offset);
  state.counters["ours_deviation_ms"] = Median(our_deviation);
  state.counters["ours_run_ms"] = Median(our_ms);
  state.counters["chronyd_offset_us"] = Median(anchor_offset);
  state.counters["chronyd_run_ms"] = Median(anchor_ms);
}

BENCHMARK(BM_OffsetAgainstChronyd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_ip = ntp_test::LoopbackForTest(0);
  ntp_test::ChronyServer chrony(g_ip);
  if (!chrony.ok()) {
    std::fprintf(stderr, "net_time_bench: chronyd is unavailable (installed? root?)\n");
    return 1;
  }
  QCThreadPool::GetInstance()->Init(15, 60000);
  QCDNS::GetInstance()->Init();
  QCNtp::GetInstance()->Init();
  benchmark::RunSpecifiedBenchmarks();
  QCNtp::GetInstance()->Uninit();
  QCDNS::GetInstance()->Uninit();
  QCThreadPool::GetInstance()->UnInit();
  return 0;
}
