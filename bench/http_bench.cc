// The HTTP module against the local nginx, side by side with libcurl's multi
// interface driven directly on one thread (curl_multi_poll), on the same URLs
// and the same address (the module pins it; the direct side is given it with
// CURLOPT_RESOLVE), with a new easy handle per request on both sides and 16
// requests in flight (well within the event set's 64 sockets). Runs of the
// two sides are interleaved, five rounds each; the direct loop runs on a
// thread of its own, as the module runs on "hc".
// - Http: plain HTTP with keep-alive.
// - Https: HTTPS with keep-alive; the test CA as the module's root text and
//   as CURLOPT_CAINFO (given once).
// - HttpsNewConnections: HTTPS against a server that closes every
//   connection (keepalive_timeout 0): a TLS handshake per request.
// Counters: requests per second and p99 latency (send to completion) of
// each side, and the ratio ours/direct of the request rates.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/thread_pool.h"
#include "kernel/modules/dns/local_dns.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/http/qc_http.h"
#include "servers/http/nginx_server.h"
#include "support/test_pki.h"

namespace {

constexpr int kInFlight = 16;
constexpr int kPerRound = 1000;
constexpr int kRounds = 5;
constexpr char kHost[] = "bench.vexo.test";
constexpr char kAddress[] = "127.0.0.2";

using Clock = std::chrono::steady_clock;

vexo::test::TestPki g_pki;
http_test::NginxServer* g_keep = nullptr;   // keep-alive
http_test::NginxServer* g_close = nullptr;  // closes every connection

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double seconds = 0;
  int done = 0;
  int failed = 0;
  std::vector<double> latency_us;
};

// kPerRound requests through the module, kInFlight at a time.
void RunOurs(const std::string& url, Figures* f) {
  std::mutex mutex;
  std::condition_variable cv;
  int sent = 0, finished = 0;
  const auto start = Clock::now();
  std::function<void()> send_one;
  send_one = [&] {
    const auto t0 = Clock::now();
    QCHttp::GetInstance()->SendRequest(
        [url](uint32_t, std::shared_ptr<QCHttpClient> client) {
          return QCHttp::GetInstance()->HttpGet(client, url);
        },
        [&, t0](std::shared_ptr<VEXO::CONNECTION::HttpContext> c) {
          std::lock_guard<std::mutex> g(mutex);
          f->latency_us.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (c->httpCode != 0) ++f->failed;
          ++finished;
          if (sent < kPerRound) {
            ++sent;
            send_one();  // only posts
          }
          // Only the last completion wakes the waiting thread: a wake-up per
          // request would take CPU from "hc" that the direct loop never pays.
          if (finished == kPerRound) cv.notify_all();
        },
        QCHttpRequestOptions());
  };
  {
    std::lock_guard<std::mutex> g(mutex);
    for (; sent < kInFlight; ++sent) send_one();
  }
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return finished == kPerRound; });
  f->seconds += std::chrono::duration<double>(Clock::now() - start).count();
  f->done += finished;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same through one multi handle on this thread.
void RunDirect(CURLM* multi, const std::string& url, uint16_t port, Figures* f) {
  const std::string resolve = std::string(kHost) + ":" + std::to_string(port) + ":" + kAddress;
  curl_slist* resolve_list = curl_slist_append(nullptr, resolve.c_str());
  int sent = 0, finished = 0;
  auto add = [&] {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
    curl_easy_setopt(easy, CURLOPT_CAINFO, g_pki.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, new Clock::time_point(Clock::now()));
    curl_multi_add_handle(multi, easy);
    ++sent;
  };
  const auto start = Clock::now();
  while (sent < kInFlight) add();
  while (finished < kPerRound) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      Clock::time_point* t0 = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t0);
      f->latency_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - *t0).count());
      delete t0;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (msg->data.result != CURLE_OK || status != 200) ++f->failed;
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      ++finished;
      if (sent < kPerRound) add();
    }
    if (finished < kPerRound) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  f->seconds += std::chrono::duration<double>(Clock::now() - start).count();
  f->done += finished;
  curl_slist_free_all(resolve_list);
}

void Compare(benchmark::State& state, const std::string& url, uint16_t port) {
  Figures ours, direct;
  CURLM* multi = curl_multi_init();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      RunOurs(url, &ours);
      // The direct loop gets a thread of its own, like "hc": on the main
      // thread it would allocate from the main heap, which grows and shrinks
      // with brk (page faults included) where a thread's heap does not.
      std::thread loop([&] { RunDirect(multi, url, port, &direct); });
      loop.join();
    }
  }
  curl_multi_cleanup(multi);
  const double ours_rps = ours.done / ours.seconds;
  const double direct_rps = direct.done / direct.seconds;
  state.counters["ours_req_per_s"] = ours_rps;
  state.counters["direct_req_per_s"] = direct_rps;
  state.counters["ratio"] = ours_rps / direct_rps;
  state.counters["ours_p99_us"] = Percentile(ours.latency_us, 0.99);
  state.counters["direct_p99_us"] = Percentile(direct.latency_us, 0.99);
  state.counters["failed"] = ours.failed + direct.failed;
}

std::string Url(const char* scheme, uint16_t port) {
  return std::string(scheme) + "://" + kHost + ":" + std::to_string(port) + "/hello.txt";
}

void BM_Http(benchmark::State& state) {
  Compare(state, Url("http", g_keep->port()), g_keep->port());
}
void BM_Https(benchmark::State& state) {
  Compare(state, Url("https", g_keep->https_port()), g_keep->https_port());
}
void BM_HttpsNewConnections(benchmark::State& state) {
  Compare(state, Url("https", g_close->https_port()), g_close->https_port());
}

BENCHMARK(BM_Http)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Https)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsNewConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

bool StartNginx(http_test::NginxServer* server, const std::string& extra) {
  std::ofstream(server->www() + "/hello.txt") << "hello from nginx\n";
  http_test::NginxOptions options;
  options.http_addresses = {kAddress};
  options.https_addresses = {kAddress};
  options.cert_file = g_pki.server_cert_file;
  options.key_file = g_pki.server_key_file;
  return server->Start(extra, options);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_ALL);
  if (!vexo::test::MakeTestPki(&g_pki, {"*.vexo.test", kAddress})) return 1;
  http_test::NginxServer keep, close;
  g_keep = &keep;
  g_close = &close;
  if (!StartNginx(&keep, "    keepalive_requests 100000;\n") ||
      !StartNginx(&close, "    keepalive_timeout 0;\n")) {
    std::fprintf(stderr, "http_bench: nginx did not start\n");
    return 1;
  }
  SetLocalResolveFunctionForTest([](const char*, ResolvedAddressList* out, bool*, vexo::strutf8*) {
    out->count = 1;
    out->entries[0].ip = kAddress;
    out->entries[0].family = 2;
    return true;
  });
  QCThreadPool::GetInstance()->Init(15, 60000);
  std::shared_ptr<QCDNS> dns = QCDNS::GetInstance();
  dns->Init();
  dns->EnableVexoNS(false);
  dns->SetStrategy(0);
  std::shared_ptr<QCHttp> http = QCHttp::GetInstance();
  http->Init();
  http->SetFrequentLimit(0);
  http->SetRootCert(g_pki.ca_pem);
  benchmark::RunSpecifiedBenchmarks();
  http->Uninit();
  dns->Uninit();
  QCThreadPool::GetInstance()->UnInit();
  SetLocalResolveFunctionForTest(nullptr);
  vexo::test::RemoveTestPki(g_pki);
  curl_global_cleanup();
  benchmark::Shutdown();
  return 0;
}
