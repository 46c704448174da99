// A fake SNTP server on one UDP address (port 123 by default), written from
// the protocol: it answers client requests with a server reply whose clock
// runs a chosen offset ahead of the base runtime's wall clock (so a manual
// clock drives it too), and on demand misbehaves per request: short or long
// replies, a stale originate time stamp, stratum 0, mode 3, a dispersion of
// 100 ms or more, an old reference time, or silence.
//
// It serves either on its own thread (Start) or when the test asks
// (ServePending), which keeps manual-clock tests in lock step. Needs root for
// port 123.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread/vexo_clock.h"

namespace ntp_fake {

enum class Reply {
  kNormal,
  kShort,           // 47 bytes
  kLong,            // 49 bytes
  kStaleOriginate,  // originate is not the request's transmit time
  kStratum0,
  kMode3,
  kBigDispersion,   // 100 ms
  kOldReference,    // reference 4000 s before the transmit time
  kSilent,
};

class FakeSntpServer {
 public:
  explicit FakeSntpServer(const std::string& ip, uint16_t port = 123) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FakeSntpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (out_fd_ >= 0) close(out_fd_);
  }
  FakeSntpServer(const FakeSntpServer&) = delete;
  FakeSntpServer& operator=(const FakeSntpServer&) = delete;

  bool ok() const { return fd_ >= 0; }

  void SetOffset(double seconds) { offset_us_ = std::llround(seconds * 1e6); }
  // Root dispersion of normal replies, in ms (default 1).
  void SetDispersionMs(double ms) { dispersion_ms_ = ms; }
  // Processing time the server claims between receive and transmit, in ms.
  void SetProcessingMs(int ms) { processing_ms_ = ms; }
  // How the next requests are answered, in order; then kNormal.
  void Script(std::initializer_list<Reply> replies) {
    std::lock_guard<std::mutex> g(mutex_);
    script_.insert(script_.end(), replies.begin(), replies.end());
  }
  // Every request from now on.
  void SetDefault(Reply reply) { default_ = reply; }
  // Replies leave from another address (port 123), as if another host sent
  // them.
  bool ReplyFrom(const std::string& ip) {
    out_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(123);
    return out_fd_ >= 0 && inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 &&
           bind(out_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }

  int requests() const { return requests_.load(); }

  // Answers every request waiting now; the number read.
  int ServePending() {
    int n = 0;
    uint8_t buf[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    for (;;) {
      from_len = sizeof(from);
      ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (r < 0) break;
      ++n;
      ++requests_;
      Answer(buf, static_cast<size_t>(r), from, from_len);
    }
    return n;
  }

  // Serves on a thread of its own until destroyed.
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) ServePending();
      }
    });
  }

 private:
  static void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  }
  static void PutTime(uint8_t* p, int64_t unix_us) {
    const int64_t s = unix_us / 1000000;
    const int64_t us = unix_us % 1000000;
    Put32(p, static_cast<uint32_t>(static_cast<uint64_t>(s) + 2208988800u));
    Put32(p + 4, static_cast<uint32_t>(static_cast<double>(us) * 4294967296.0 * 1e-6));
  }

  Reply Next() {
    std::lock_guard<std::mutex> g(mutex_);
    if (script_.empty()) return default_.load();
    Reply r = script_.front();
    script_.pop_front();
    return r;
  }

  void Answer(const uint8_t* req, size_t length, const sockaddr_storage& to, socklen_t to_len) {
    const Reply how = Next();
    if (how == Reply::kSilent || length < 48) return;
    const int64_t now = GetSystemTimeUs() + offset_us_;
    uint8_t out[49] = {};
    out[0] = how == Reply::kMode3 ? 0x23 : 0x24;  // version 4, mode 4 (server)
    out[1] = how == Reply::kStratum0 ? 0 : 2;
    out[2] = req[2];
    out[3] = 0xEC;
    Put32(out + 4, 0x00000100);
    const double dispersion = how == Reply::kBigDispersion ? 100.0 : dispersion_ms_.load();
    Put32(out + 8, static_cast<uint32_t>(dispersion * 65536.0 / 1000.0 + 0.5));
    Put32(out + 12, 0x7F7F0101);
    PutTime(out + 16, now - (how == Reply::kOldReference ? 4000000000LL : 16000000LL));
    std::memcpy(out + 24, req + 40, 8);
    if (how == Reply::kStaleOriginate) out[31] ^= 0x55;
    PutTime(out + 32, now);
    PutTime(out + 40, now + processing_ms_.load() * 1000LL);
    size_t n = how == Reply::kShort ? 47 : how == Reply::kLong ? 49 : 48;
    sendto(out_fd_ >= 0 ? out_fd_ : fd_, out, n, 0, reinterpret_cast<const sockaddr*>(&to), to_len);
  }

  int fd_ = -1;
  int out_fd_ = -1;
  std::atomic<int64_t> offset_us_{0};
  std::atomic<double> dispersion_ms_{1.0};
  std::atomic<int> processing_ms_{0};
  std::atomic<Reply> default_{Reply::kNormal};
  std::mutex mutex_;
  std::deque<Reply> script_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ntp_fake
