// The name-service client against the fake name service, side by side with
// the system resolver (getaddrinfo, one A question) asking dnsmasq, all in a
// network namespace made for the run (needs root):
// - OneServer: time to the answer of one question with one UDP server,
//   interleaved with one getaddrinfo call per iteration; p50/p99 of each.
// - ThreeServersOneDead: the same question raced over a dead UDP server and
//   two live ones (UDP and TCP); p50/p99 (the dead one must not matter).
// - Throughput: questions per second on one IO task, 32 in flight.
#include <benchmark/benchmark.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread/net_task_holder.h"
#include "base/thread/task_io.h"
#include "kernel/modules/dns/vexons-request/qns_req.h"
#include "servers/dnsmasq/dnsmasq_fixture.h"
#include "servers/nameservice/fake_name_service.h"

namespace {

// Each attempt of a question gets this many milliseconds, so a question that never ends in a reply
// is still bounded by it.
constexpr uint32_t kTimeoutMs = 3000;
// Each Latency iteration takes this many pairs of samples, one of ours and one of getaddrinfo per
// pair.
constexpr int kSamples = 400;

using Clock = std::chrono::steady_clock;

// One NTP question raced over its addresses; `done` runs on the IO task.
class BenchReq : public QCQNSReq {
 public:
  BenchReq() : QCQNSReq(nullptr, QCNAAppInfo{}) {}
  // Starts one attempt per address through StartAttempts; each reply updates the stats, and done_
  // runs with the reply's code only when OnAttemptDone reports true for it.
  void Start(const std::vector<QCQNSAddress>& addresses, std::function<void(int32_t)> done) {
    done_ = std::move(done);
    stats_ = NewStats();
    const size_t started = StartAttempts(
        kQNSReqNtpAddrs, addresses,
        [&](QCQNSImplBase& t, const std::string& id, const QCQNSAddress&) {
          // The callback captures this, so the request must stay alive until its attempts have
          // replied; AskOnce and BM_Throughput destroy requests on the IO task only after done_
          // has run.
          return t.GetNtpAddrs(id, kTimeoutMs, [this, id](const auto& r) {
            UpdateStat(r->code, r->message, id);
            if (OnAttemptDone(r->code, id)) done_(r->code);
          });
        });
    // With no attempt started no callback would ever come, so done_ gets -1 at once and the
    // waiting caller ends with a failure.
    if (started == 0) done_(-1);
  }

 private:
  std::function<void(int32_t)> done_;
};

// State shared by the benchmarks: main builds it, fills it inside the namespace, and points
// g_world at it only while the benchmarks run.
struct World {
  dnsmasq_test::DnsmasqFixture dnsmasq{{"bench.vexo.test,10.77.0.9"}};
  std::unique_ptr<ns_fake::FakeNameService> live_a;
  std::unique_ptr<ns_fake::FakeNameService> live_b;
  // A port that a fake service held and then released, so nothing listens there.
  uint16_t dead_port = 0;
  CVEXOTaskIO* task = nullptr;
  std::shared_ptr<QCNetTaskHolder> holder = QCNetTaskHolder::GetInstance();
};
World* g_world = nullptr;

// Every request gets an NTP answer carrying its own request_id.
ns_fake::Reply Answer(const ns_fake::Request& r) {
  return ns_fake::Send(ns_fake::NtpAnswer(r.request_id, {"ntp.bench"}));
}

// Asks one question on the IO task and waits for its end; the time taken.
double AskOnce(const std::vector<QCQNSAddress>& addresses, bool* ok) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  int32_t code = -1;
  // The request is created and destroyed on the IO task; the shared holder is captured by value so
  // both posted tasks reach the same slot.
  auto req = std::make_shared<std::unique_ptr<BenchReq>>();
  // The clock starts before the hop to the IO task, so the time includes that hop.
  const auto start = Clock::now();
  g_world->holder->AsyncRun(
      [&, req] {
        *req = std::make_unique<BenchReq>();
        (*req)->Start(addresses, [&](int32_t c) {
          std::lock_guard<std::mutex> g(m);
          code = c;
          finished = true;
          cv.notify_one();
        });
      },
      g_world->task, 2);
  // The function waits here until done has run, so the locals captured by reference outlive the
  // callback's use of them.
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return finished; });
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  l.unlock();
  // Destruction is posted without waiting for it.
  g_world->holder->AsyncRun([req] { req->reset(); }, g_world->task, 2);
  *ok = code == 0;
  return us;
}

// Times one getaddrinfo call for the name the dnsmasq fixture serves; ok is true only when the
// call returns 0.
double GaiOnce(bool* ok) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // one A question
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* out = nullptr;
  const auto start = Clock::now();
  const int rv = getaddrinfo("bench.vexo.test", nullptr, &hints, &out);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (out != nullptr) freeaddrinfo(out);
  *ok = rv == 0;
  return us;
}

// Sorts a copy and truncates p × (n − 1) to an index: with 400 samples, p = 0.99 gives 395.01, so
// index 395, and p = 0.5 gives index 199; an empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

QCQNSAddress Udp(uint16_t port) { return {kQNSTransportUdp, "127.0.0.1", 2, port}; }
QCQNSAddress Tcp(uint16_t port) { return {kQNSTransportTcp, "127.0.0.1", 2, port}; }

// The first failed question on either side ends the benchmark with an error, and no counters are
// set.
void Latency(benchmark::State& state, const std::vector<QCQNSAddress>& addresses) {
  std::vector<double> ours;
  std::vector<double> gai;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      bool ok_a = false;
      bool ok_b = false;
      // Alternate which side goes first.
      if (i % 2 == 0) {
        ours.push_back(AskOnce(addresses, &ok_a));
        gai.push_back(GaiOnce(&ok_b));
      } else {
        gai.push_back(GaiOnce(&ok_b));
        ours.push_back(AskOnce(addresses, &ok_a));
      }
      if (!ok_a || !ok_b) {
        state.SkipWithError("a question failed");
        return;
      }
    }
  }
  state.counters["ours_p50_us"] = Percentile(ours, 0.5);
  state.counters["ours_p99_us"] = Percentile(ours, 0.99);
  state.counters["gai_p50_us"] = Percentile(gai, 0.5);
  state.counters["gai_p99_us"] = Percentile(gai, 0.99);
  state.counters["p50_ratio"] = Percentile(ours, 0.5) / Percentile(gai, 0.5);
}

void BM_OneServer(benchmark::State& state) {
  Latency(state, {Udp(g_world->live_a->udp_port())});
}

void BM_ThreeServersOneDead(benchmark::State& state) {
  // The dead server comes first in the list, ahead of the UDP and TCP live ones.
  Latency(state, {Udp(g_world->dead_port), Udp(g_world->live_a->udp_port()),
                  Tcp(g_world->live_b->tcp_port())});
}

// Starts 32 questions on the IO task; each completion starts the next until 2000 have started, so
// at most 32 are ever outstanding.
void BM_Throughput(benchmark::State& state) {
  constexpr int kQuestions = 2000;
  constexpr int kWindow = 32;
  const std::vector<QCQNSAddress> addresses = {Udp(g_world->live_a->udp_port())};
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    int failed = 0;
    std::vector<std::unique_ptr<BenchReq>> reqs(kQuestions);
    int next = 0;
    std::function<void()> launch = [&] {
      const int i = next++;
      reqs[static_cast<size_t>(i)] = std::make_unique<BenchReq>();
      reqs[static_cast<size_t>(i)]->Start(addresses, [&](int32_t code) {
        if (code != 0) ++failed;
        // The next question starts before done is counted, so the waiter cannot see all 2000 done
        // while one is still unstarted.
        if (next < kQuestions) launch();
        std::lock_guard<std::mutex> g(m);
        ++done;
        cv.notify_one();
      });
    };
    g_world->holder->AsyncRun(
        [&] {
          for (int i = 0; i < kWindow; ++i) launch();
        },
        g_world->task, 2);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done == kQuestions; });
    l.unlock();
    // The requests are cleared on the IO task, and the loop waits for that before its locals go
    // out of scope.
    std::promise<void> cleared;
    g_world->holder->AsyncRun(
        [&] {
          reqs.clear();
          cleared.set_value();
        },
        g_world->task, 2);
    cleared.get_future().wait();
    if (failed > 0) state.SkipWithError("questions failed");
  }
  state.SetItemsProcessed(state.iterations() * kQuestions);
}

BENCHMARK(BM_OneServer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeServersOneDead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World world;
  // Without the fixture the benchmarks cannot run, so main exits with 1.
  if (!world.dnsmasq.ok()) {
    std::fprintf(stderr, "nameservice_bench: dnsmasq or the namespace is unavailable (root?)\n");
    return 1;
  }
  bool ran = world.dnsmasq.RunInside([&] {
    world.live_a = std::make_unique<ns_fake::FakeNameService>();
    world.live_b = std::make_unique<ns_fake::FakeNameService>();
    {
      // The block's end closes this service, leaving its UDP port unused.
      ns_fake::FakeNameService dead;  // its ports, closed again
      world.dead_port = dead.udp_port();
    }
    world.live_a->SetHandler(Answer);
    world.live_b->SetHandler(Answer);
    world.task = new CVEXOTaskIO("qns_bench", 10, 1);
    world.task->Start();
    g_world = &world;
    benchmark::RunSpecifiedBenchmarks();
    // The IO task is stopped and released before the fake services are destroyed.
    world.task->Stop();
    world.task->Release();
    world.live_a.reset();
    world.live_b.reset();
  });
  benchmark::Shutdown();
  // Returns 1 when RunInside reports false.
  return ran ? 0 : 1;
}
