// The reference side of the UDP benches: an echo thread and a client that
// does the work on a plain non-blocking socket with epoll, over IPv6 (::1)
// or IPv4 (127.0.0.1) loopback. Header-only.
#ifndef VEXO_BENCH_UDP_ECHO_LOOP_H_
#define VEXO_BENCH_UDP_ECHO_LOOP_H_

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace udp_bench {

constexpr int kPayload = 200;
// Echoes per measured iteration.
constexpr int kBatch = 2000;

// Echoes every datagram back to its sender until stopped.
class EchoPeer {
 public:
  explicit EchoPeer(int family = AF_INET6) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage a{};
    socklen_t len = Loopback(family, 0, &a);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int family() const { return family_; }

  // The loopback address of `family` with `port`; its length.
  static socklen_t Loopback(int family, uint16_t port, sockaddr_storage* out) {
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(out);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }

 private:
  void Run() {
    char buf[2048];
    while (!stop_.load()) {
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int family_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `count` echoes with `window` in flight on a plain non-blocking socket
// and epoll, on the calling thread.
class EpollClient {
 public:
  explicit EpollClient(const EchoPeer& peer) {
    fd_ = socket(peer.family(), SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ep_ = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
    to_len_ = EchoPeer::Loopback(peer.family(), peer.port(), &to_);
  }
  ~EpollClient() {
    close(ep_);
    close(fd_);
  }
  bool Run(int count, int window) {
    int to_send = count, to_recv = count;
    for (int i = 0; i < window && to_send > 0; ++i, --to_send) SendOne();
    char buf[10240];
    while (to_recv > 0) {
      epoll_event ev[8];
      int n = epoll_wait(ep_, ev, 8, 5000);
      if (n <= 0) return false;
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (r <= 0) break;
        --to_recv;
        if (to_send > 0) {
          SendOne();
          --to_send;
        }
      }
    }
    return true;
  }

 private:
  void SendOne() {
    sendto(fd_, payload_, kPayload, 0, reinterpret_cast<const sockaddr*>(&to_), to_len_);
  }
  int fd_, ep_;
  sockaddr_storage to_{};
  socklen_t to_len_ = 0;
  char payload_[kPayload] = {};
};

// One iteration: kBatch echoes with state.range(0) in flight through a
// Client (a constructor without arguments and Run(count, window) -> bool).
template <typename Client>
void Echo(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  Client client;
  for (auto _ : state) {
    if (!client.Run(kBatch, window)) {
      state.SkipWithError("datagrams lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["time_per_echo"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// Time per echo of one batch through `client`, in microseconds; negative
// when datagrams were lost.
template <typename Client>
double TimeBatch(Client& client, int window) {
  const auto start = std::chrono::steady_clock::now();
  if (!client.Run(kBatch, window)) return -1;
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / kBatch;
}

inline double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// One iteration: a batch through each client, A then B, the next B then A,
// so that load drifting during the run cannot favour one side. Counters: the
// median time per echo of each side in microseconds (`a_name`_us_per_echo)
// and their ratio (a over b).
template <typename A, typename B>
void EchoSideBySide(benchmark::State& state, const std::string& a_name,
                    const std::string& b_name) {
  const int window = static_cast<int>(state.range(0));
  A a;
  B b;
  std::vector<double> a_us, b_us;
  bool a_first = true;
  for (auto _ : state) {
    double ta, tb;
    if (a_first) {
      ta = TimeBatch(a, window);
      tb = TimeBatch(b, window);
    } else {
      tb = TimeBatch(b, window);
      ta = TimeBatch(a, window);
    }
    if (ta < 0 || tb < 0) {
      state.SkipWithError("datagrams lost");
      break;
    }
    a_us.push_back(ta);
    b_us.push_back(tb);
    a_first = !a_first;
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
  const double a_median = Median(a_us);
  const double b_median = Median(b_us);
  state.counters[a_name + "_us_per_echo"] = a_median;
  state.counters[b_name + "_us_per_echo"] = b_median;
  state.counters[a_name + "_over_" + b_name] = b_median > 0 ? a_median / b_median : 0;
}

}  // namespace udp_bench

#endif  // VEXO_BENCH_UDP_ECHO_LOOP_H_
