// Loopback UDP echo through the UDP socket class on an IO task thread, side by
// side with a plain epoll loop doing the same work. Both talk to one echo
// thread on ::1. Each iteration runs one batch through each, alternating
// which goes first. window:1 keeps one datagram in flight (a round trip per
// echo); window:32 keeps 32 in flight. Counters: the median time per echo of
// each side in microseconds, and their ratio.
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
#include "udp_echo_loop.h"

namespace {

using udp_bench::kPayload;

udp_bench::EchoPeer& Peer() {
  static auto* peer = new udp_bench::EchoPeer(AF_INET6);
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
class EpollClient : public udp_bench::EpollClient {
 public:
  EpollClient() : udp_bench::EpollClient(Peer()) {}
};

void UdpEcho_SideBySide(benchmark::State& state) {
  udp_bench::EchoSideBySide<ClassClient, EpollClient>(state, "class", "epoll");
}

BENCHMARK(UdpEcho_SideBySide)
    ->Arg(1)
    ->Arg(32)
    ->ArgName("window")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
