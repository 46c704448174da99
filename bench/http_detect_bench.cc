// HTTP detection cost against the curl command line on the same nginx: one
// GET of /ping at a time, pinned to this process's loopback address at port
// 80 (where every HTTP detection goes; needs root), nginx closing every
// connection so both sides connect per request. Ours: the detection's own
// cost (end - begin) and the wall time from StartHttpDetect to the result
// callback; curl: `curl -w '%{time_connect} %{time_total}'` as it measures
// itself (its process start not included). Batches of the two sides are
// interleaved, ten rounds of 20. Medians in ms, and the ratio of our wall
// time to curl's total (the detection's own cost is in whole ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread/thread_pool.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/http/qc_http.h"
#include "kernel/modules/net-detect/qc_net_detect.h"
#include "servers/http/nginx_server.h"

namespace {

constexpr int kRounds = 10;
constexpr int kPerBatch = 20;

using Clock = std::chrono::steady_clock;

std::string g_address;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Url() { return "http://" + g_address + "/ping"; }

// One detection; false when it failed.
bool Detect(double* cost_ms, double* wall_ms) {
  VEXO::CONNECTION::VexoHttpDetectRequest request;
  request.url = Url();
  request.ip = g_address;
  request.body = false;
  request.report = false;
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<VEXO::CONNECTION::VexoNetDetectResult> result;
  const auto t0 = Clock::now();
  QCNetDetect::GetInstance()->StartHttpDetect(
      request, [&](std::shared_ptr<VEXO::CONNECTION::VexoNetDetectResult> r) {
        std::lock_guard<std::mutex> g(m);
        result = std::move(r);
        cv.notify_one();
      });
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return result != nullptr; })) return false;
  *wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  *cost_ms = static_cast<double>(result->cost);
  return result->code == 0;
}

// One curl run; false when it failed.
bool Curl(double* connect_ms, double* total_ms) {
  const std::string out = http_test::CommandOutput(
      "curl -s -o /dev/null -w '%{time_connect} %{time_total}' " + Url());
  std::istringstream in(out);
  double connect = 0;
  double total = 0;
  if (!(in >> connect >> total)) return false;
  *connect_ms = connect * 1000;
  *total_ms = total * 1000;
  return true;
}

void BM_HttpDetectVsCurl(benchmark::State& state) {
  std::vector<double> cost, wall, curl_connect, curl_total;
  int failed = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kPerBatch; ++i) {
        double c = 0, w = 0;
        if (Detect(&c, &w)) {
          cost.push_back(c);
          wall.push_back(w);
        } else {
          ++failed;
        }
      }
      for (int i = 0; i < kPerBatch; ++i) {
        double c = 0, t = 0;
        if (Curl(&c, &t)) {
          curl_connect.push_back(c);
          curl_total.push_back(t);
        } else {
          ++failed;
        }
      }
    }
  }
  state.counters["ours_cost_ms"] = Median(cost);
  state.counters["ours_wall_ms"] = Median(wall);
  state.counters["curl_connect_ms"] = Median(curl_connect);
  state.counters["curl_total_ms"] = Median(curl_total);
  state.counters["ratio"] = Median(curl_total) > 0 ? Median(wall) / Median(curl_total) : 0;
  state.counters["failed"] = failed;
}

BENCHMARK(BM_HttpDetectVsCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "http_detect_bench: port 80 needs root\n");
    return 0;
  }
  const unsigned pid = static_cast<unsigned>(getpid());
  g_address = "127.1." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + pid % 250);
  http_test::NginxServer nginx;
  if (!nginx.Start("    listen " + g_address + ":80;\n    keepalive_timeout 0;\n"
                   "    location = /ping { return 200 pong; }\n")) {
    std::fprintf(stderr, "http_detect_bench: nginx did not start\n");
    return 1;
  }
  QCThreadPool::GetInstance()->Init(15, 60000);
  std::shared_ptr<QCDNS> dns = QCDNS::GetInstance();
  dns->Init();
  dns->EnableVexoNS(false);
  std::shared_ptr<QCHttp> http = QCHttp::GetInstance();
  http->Init();
  http->SetFrequentLimit(0);
  QCNetDetect::GetInstance()->Init();
  benchmark::RunSpecifiedBenchmarks();
  QCNetDetect::GetInstance()->Uninit();
  http->Uninit();
  dns->Uninit();
  QCThreadPool::GetInstance()->UnInit();
  benchmark::Shutdown();
  return 0;
}
