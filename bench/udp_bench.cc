// Loopback UDP echo through the UDP socket class on an IO task thread, side by
// side with a plain epoll loop doing the same work. Both talk to one echo
// thread on ::1. "RoundTrip" keeps one datagram in flight (time per
// iteration = one round trip); "Window32" keeps 32 in flight and reports
// datagrams per second (items_per_second).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "base/net/socket_interfaces.h"
#include "base/thread/net_task_holder.h"
#include "base/thread/task_io.h"

namespace {

constexpr int kBatch = 2000;
constexpr int kPayload = 200;

// Echoes every datagram back to its sender until stopped.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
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

 private:
  void Run() {
    char buf[2048];
    while (!stop_.load()) {
      sockaddr_in6 from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

EchoPeer& Peer() {
  static EchoPeer* peer = new EchoPeer();
  return *peer;
}

// Runs `count` echoes with `window` in flight through the UDP socket class.
class ClassClient : public CVEXOIUDPSocketSink {
 public:
  ClassClient() : task_(new CVEXOTaskIO("udp_bench", 10, 1)), holder_(new QCNetTaskHolder()) {
    task_->Start();
    RunOnTask([this] {
      socket_ = CreateUDPSocket();
      socket_->SetSink(this);
      socket_->Create(0, "", 0);
    });
  }
  ~ClassClient() {
    RunOnTask([this] { delete socket_; });
    task_->Stop();
    task_->Release();
    delete holder_;
  }

  bool Run(int count, int window) {
    std::unique_lock<std::mutex> lock(m_);
    done_ = false;
    holder_->AsyncRun(
        [this, count, window] {
          to_send_ = count;
          to_recv_ = count;
          for (int i = 0; i < window && to_send_ > 0; ++i) SendOne();
        },
        task_, 0);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
  }

  void OnCreate(bool, uint16_t, CVEXOIUDPSocket*) override {}
  void OnRecv(const uint8_t*, int, const char*, uint16_t, CVEXOIUDPSocket*) override {
    if (to_send_ > 0) SendOne();
    if (--to_recv_ == 0) {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
      cv_.notify_one();
    }
  }

 private:
  void SendOne() {
    --to_send_;
    socket_->SendTo6("::1", 23, Peer().port(), payload_, kPayload);
  }
  void RunOnTask(std::function<void()> fn) {
    std::promise<void> done;
    holder_->AsyncRun(
        [&] {
          fn();
          done.set_value();
        },
        task_, 0);
    done.get_future().wait();
  }

  CVEXOTaskIO* task_;
  QCNetTaskHolder* holder_;
  CVEXOIUDPSocket* socket_ = nullptr;
  char payload_[kPayload] = {};
  int to_send_ = 0, to_recv_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The same work on a plain non-blocking socket and epoll, on the calling
// thread.
class EpollClient {
 public:
  EpollClient() {
    fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ep_ = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
    to_.sin6_family = AF_INET6;
    to_.sin6_addr = in6addr_loopback;
    to_.sin6_port = htons(Peer().port());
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
        sockaddr_in6 from{};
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
    sendto(fd_, payload_, kPayload, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
  }
  int fd_, ep_;
  sockaddr_in6 to_{};
  char payload_[kPayload] = {};
};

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

void UdpClassEcho(benchmark::State& state) { Echo<ClassClient>(state); }
void UdpEpollEcho(benchmark::State& state) { Echo<EpollClient>(state); }

BENCHMARK(UdpClassEcho)
    ->Arg(1)
    ->Arg(32)
    ->ArgName("window")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(UdpEpollEcho)
    ->Arg(1)
    ->Arg(32)
    ->ArgName("window")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
