// The avertp control connection against the local avertp media server,
// through a UDP relay that holds every datagram 25 ms each way (the kernel's
// netem is not available where this runs, so the delay is the relay's):
// - AvertpHandshake: Open to session up (client hello, server hello, create
//   session, session info: two round trips);
// - AvertpHeartbeatRtt: the heartbeat RTT the connection measures (engine
//   clock, 1 ms steps), one reply per iteration;
// - UdpEchoRtt: the anchor, a plain UDP datagram through an identical relay
//   to an echo thread and back (steady_clock) — what ping would show on the
//   same link;
// - AvertpLossEstimate/N: the relay drops N% of the client's datagrams; the
//   counter loss_avg is the connection's smoothed loss (1/256 units) after
//   150 heartbeats, beside configured = N * 2.56.
// Run with --benchmark_enable_random_interleaving=true and repetitions to
// interleave the sides; compare the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "comp/core/engine_log.h"
#include "comp/transport/cs_conn.h"
#include "servers/avertp/avertp_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDelayMs = 25;

void Quiet(int, const char*) {}

// A connection whose callbacks signal the waiting benchmark.
class Client {
 public:
  explicit Client(int interval_ms) : conn_("sink", true) {
    AVE::CSConnCallbacks cb;
    cb.on_session_up = {this, [](void* c) { static_cast<Client*>(c)->Signal(&Client::up_); }};
    cb.heartbeat_result = {this, [](void* c, int, int rtt, int) {
                             auto* self = static_cast<Client*>(c);
                             self->rtt_ = rtt;
                             self->loss_avg_ = self->conn_.stats().loss_avg;
                             self->Signal(&Client::replies_);
                           }};
    conn_.Init(cb, interval_ms);
  }
  AVE::CCSConn& conn() { return conn_; }
  // Waits until *counter reaches `n`; false after 30 s.
  bool WaitUp() { return WaitFor(&up_, 1); }
  bool WaitReplies(int n) { return WaitFor(&replies_, n); }
  int replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  int rtt() const { return rtt_.load(); }
  float loss_avg() const { return loss_avg_.load(); }

 private:
  void Signal(int Client::*counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(this->*counter);
    cv_.notify_all();
  }
  bool WaitFor(int* counter, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return *counter >= n; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int up_ = 0;
  int replies_ = 0;
  std::atomic<int> rtt_{0};
  std::atomic<float> loss_avg_{-1};
  AVE::CCSConn conn_;
};

// The server and its delaying relay, made once.
struct Link {
  Link() {
    AVE::SetLogCallback(&Quiet);
    server.Start();
    relay.SetRule(0, kDelayMs);
    relay.Start(server.port());
  }
  avertp_server::TestServer server{avertp_server::TestServer::Transport::kUdp};
  avertp_server::UdpRelay relay;
};
Link& SharedLink() {
  static Link link;
  return link;
}

void AvertpHandshake(benchmark::State& state) {
  Link& link = SharedLink();
  for (auto _ : state) {
    Client client(1000);
    const auto start = Clock::now();
    client.conn().Open("127.0.0.1", link.relay.port());
    if (!client.WaitUp()) {
      state.SkipWithError("no session");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(AvertpHandshake)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void AvertpHeartbeatRtt(benchmark::State& state) {
  Link& link = SharedLink();
  Client client(100);
  client.conn().Open("127.0.0.1", link.relay.port());
  if (!client.WaitUp() || !client.WaitReplies(1)) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    const int n = client.replies();
    if (!client.WaitReplies(n + 1)) {
      state.SkipWithError("no reply");
      return;
    }
    state.SetIterationTime(client.rtt() / 1000.0);
  }
}
BENCHMARK(AvertpHeartbeatRtt)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// An echo thread on loopback behind its own delaying relay.
struct EchoLink {
  EchoLink() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    relay.SetRule(0, kDelayMs);
    relay.Start(ntohs(a.sin_port));
    echo = std::thread([this] {
      uint8_t b[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        const ssize_t got = recvfrom(fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0 || stop) return;
        sendto(fd, b, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    });
  }
  int fd = -1;
  std::atomic<bool> stop{false};
  avertp_server::UdpRelay relay;
  std::thread echo;
};
EchoLink& SharedEcho() {
  static EchoLink* link = new EchoLink;  // lives to the end of the process
  return *link;
}

void UdpEchoRtt(benchmark::State& state) {
  EchoLink& link = SharedEcho();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(link.relay.port());
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  uint8_t packet[40] = {};  // the size of a heartbeat
  for (auto _ : state) {
    const auto start = Clock::now();
    send(fd, packet, sizeof(packet), 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || recv(fd, packet, sizeof(packet), 0) <= 0) {
      state.SkipWithError("no echo");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the heartbeat's pace
  }
  close(fd);
}
BENCHMARK(UdpEchoRtt)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void AvertpLossEstimate(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  float loss_avg = -1;
  for (auto _ : state) {
    avertp_server::TestServer server(avertp_server::TestServer::Transport::kUdp);
    avertp_server::Options options;
    options.session_info_tail = false;  // one running sequence
    server.core().SetOptions(options);
    server.Start();
    avertp_server::UdpRelay relay;
    relay.SetRule(percent, 0, 11);
    relay.Start(server.port());
    Client client(100);
    client.conn().Open("127.0.0.1", relay.port());
    if (!client.WaitUp() || !client.WaitReplies(150)) {
      state.SkipWithError("no session");
      return;
    }
    loss_avg = client.loss_avg();
  }
  state.counters["loss_avg"] = loss_avg;
  state.counters["configured"] = percent * 2.56;
}
BENCHMARK(AvertpLossEstimate)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
