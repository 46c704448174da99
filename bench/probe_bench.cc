// The network probe's uplink pacing at 200 kbit/s, 1 Mbit/s and 4 Mbit/s on
// loopback, side by side with iperf3 sending UDP at the same rate in
// 1000-byte datagrams:
// - ProbeUplink/R: a measuring probe session publishes to the local avertp
//   media server, then its 40 ms probe timer pays out fillers for 3 s; the
//   server times each filler's arrival;
// - Iperf3Udp/R: `iperf3 -c 127.0.0.1 -u -b R -l 1000 -t 3 -J` against a
//   one-off `iperf3 -s`.
// Counters: kbps (achieved rate: payload bits over the time between the
// first and last arrival; iperf3: its receiver's figure), target_pct
// (kbps / R in percent), jitter_ms (the RFC 3550 interarrival jitter: the
// smoothed change of transit time, from the packets' send stamps, which are
// engine milliseconds for ours and microseconds for iperf3), and for ours
// gap_sd_ms (the standard deviation of the arrival gaps).
// Each iteration is one 3-second run. Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=3 to
// interleave the sides; compare the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/engine_log.h"
#include "comp/transport/probe_session.h"
#include "servers/avertp/avertp_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRunSeconds = 3;

void Quiet(int, const char*) {}

struct Arrival {
  double at_ms;       // steady clock
  uint32_t stamp_ms;  // the packet's send stamp
  size_t payload;
};

// RFC 3550: J += (|D| - J) / 16 over consecutive transit times.
double Jitter(const std::vector<Arrival>& a) {
  double j = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    const double d = (a[i].at_ms - a[i - 1].at_ms) -
                     static_cast<double>(static_cast<int32_t>(a[i].stamp_ms - a[i - 1].stamp_ms));
    j += (std::fabs(d) - j) / 16;
  }
  return j;
}

void ProbeUplink(benchmark::State& state) {
  AVE::SetLogCallback(&Quiet);
  const int rate = static_cast<int>(state.range(0));
  avertp_server::TestServer server(avertp_server::TestServer::Transport::kUdp);
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  server.core().SetFillerObserver([&](const uint8_t* p, size_t n) {
    const double at =
        std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    const uint32_t stamp = static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
    std::lock_guard<std::mutex> lock(mutex);
    arrivals.push_back({at, stamp, n - 12});
  });
  if (!server.Start()) {
    state.SkipWithError("no server");
    return;
  }
  const std::string url = "avertp://127.0.0.1:" + std::to_string(server.port()) + "/live/bench";
  double kbps = 0, jitter = 0, gap_sd = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.clear();
    }
    AVE::CProbeSession probe("sink", true);
    probe.Setup(-1, {}, true, 1000);
    probe.SetBitrate(rate, false);
    probe.Start(url.c_str(), nullptr, 0);
    std::this_thread::sleep_for(std::chrono::seconds(kRunSeconds));
    probe.TearDown();
    std::vector<Arrival> a;
    {
      std::lock_guard<std::mutex> lock(mutex);
      a = arrivals;
    }
    if (a.size() < 3) {
      state.SkipWithError("no fillers");
      return;
    }
    // The first arrival opens the window: its bytes were sent before it.
    double bits = 0;
    for (size_t i = 1; i < a.size(); ++i) bits += a[i].payload * 8.0;
    kbps = bits / (a.back().at_ms - a.front().at_ms);
    jitter = Jitter(a);
    double sum = 0, sum2 = 0;
    for (size_t i = 1; i < a.size(); ++i) {
      const double g = a[i].at_ms - a[i - 1].at_ms;
      sum += g;
      sum2 += g * g;
    }
    const double n = static_cast<double>(a.size() - 1);
    gap_sd = std::sqrt(std::max(sum2 / n - (sum / n) * (sum / n), 0.0));
  }
  state.counters["kbps"] = kbps;
  state.counters["target_pct"] = kbps * 100000.0 / rate;
  state.counters["jitter_ms"] = jitter;
  state.counters["gap_sd_ms"] = gap_sd;
}
BENCHMARK(ProbeUplink)
    ->Arg(200000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The number after `"key":` in the JSON text's "sum" block of "end".
double JsonNumber(const std::string& json, const std::string& key) {
  const size_t end = json.find("\"end\"");
  const size_t sum = json.find("\"sum\"", end == std::string::npos ? 0 : end);
  const size_t at = json.find("\"" + key + "\"", sum == std::string::npos ? 0 : sum);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + json.find(':', at) + 1, nullptr);
}

void Iperf3Udp(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  double kbps = 0, jitter = 0;
  for (auto _ : state) {
    const std::string port = std::to_string(FreeTcpPort());
    // A one-off server in the background, reaped by its own exit.
    std::thread server([&] { Run("timeout 20 iperf3 -s -1 -B 127.0.0.1 -p " + port + " >/dev/null 2>&1"); });
    std::string json;
    for (int attempt = 0; attempt < 50 && json.find("\"end\"") == std::string::npos; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      json = Run("iperf3 -c 127.0.0.1 -p " + port + " -u -b " + std::to_string(rate) +
                 " -l 1000 -t " + std::to_string(kRunSeconds) + " -J 2>/dev/null");
      if (json.find("\"error\"") != std::string::npos) json.clear();
    }
    server.join();
    if (json.empty()) {
      state.SkipWithError("iperf3 did not run");
      return;
    }
    kbps = JsonNumber(json, "bits_per_second") / 1000;
    jitter = JsonNumber(json, "jitter_ms");
  }
  state.counters["kbps"] = kbps;
  state.counters["target_pct"] = kbps * 100000.0 / rate;
  state.counters["jitter_ms"] = jitter;
}
BENCHMARK(Iperf3Udp)
    ->Arg(200000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
