// Helpers of the client connection tests: an event recorder for connection
// callbacks, and small loopback peers (UDP echo, a TCP server the test
// drives by hand) with their own socket code.
#ifndef VEXO_TESTS_COMP_CORE_CONN_TEST_UTIL_H_
#define VEXO_TESTS_COMP_CORE_CONN_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

// Counts connection events and keeps received packets; waits for them.
class ConnEvents {
 public:
  void Connected() { Bump(&connected_); }
  void Closed() { Bump(&closed_); }
  void Timer() { Bump(&timers_); }
  void Packet(const uint8_t* data, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    cv_.notify_all();
  }

  int connected() { return Get(connected_); }
  int closed() { return Get(closed_); }
  int timers() { return Get(timers_); }
  std::vector<std::string> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

  // Waits up to `ms` (real time) for `predicate`, re-checked on each event
  // and every few milliseconds.
  bool WaitFor(const std::function<bool()>& predicate, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      lock.unlock();
      const bool ok = predicate();
      lock.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  // Callback shapes of the connections.
  static int OnConnected(void* self) {
    static_cast<ConnEvents*>(self)->Connected();
    return 0;
  }
  static int OnClosed(void* self) {
    static_cast<ConnEvents*>(self)->Closed();
    return 0;
  }
  static int OnTimer(void* self) {
    static_cast<ConnEvents*>(self)->Timer();
    return 0;
  }
  static int OnBytes(void* self, const uint8_t* data, int length) {
    static_cast<ConnEvents*>(self)->Packet(data, length);
    return length;
  }

 private:
  void Bump(int* counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++*counter;
    cv_.notify_all();
  }
  int Get(const int& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int connected_ = 0;
  int closed_ = 0;
  int timers_ = 0;
  std::vector<std::string> packets_;
};

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback port that nothing listens on (bound once, then closed).
inline uint16_t UnusedPort(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const uint16_t port = BoundPort(fd);
  close(fd);
  return port;
}

// Echoes every datagram back to its sender, on its own thread. `reply`
// may replace the answer.
class UdpEcho {
 public:
  explicit UdpEcho(std::function<std::string(const std::string&)> reply = nullptr)
      : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    port_ = BoundPort(fd_);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void Run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++received_;
      std::string answer(buf.data(), static_cast<size_t>(n));
      if (reply_) answer = reply_(answer);
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A listening TCP socket on loopback; the test accepts and talks by hand.
class TcpListener {
 public:
  TcpListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    port_ = BoundPort(fd_);
  }
  ~TcpListener() { close(fd_); }
  uint16_t port() const { return port_; }

  // A new connection within `ms`, or -1.
  int Accept(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads exactly n bytes within `ms`; what arrived.
inline std::string ReadExactly(int fd, size_t n, int ms = 10000) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

inline void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vexo::test

#endif  // VEXO_TESTS_COMP_CORE_CONN_TEST_UTIL_H_
