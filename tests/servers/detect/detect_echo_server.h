// A detect echo server over TCP or UDP on one loopback address, with a codec
// of its own written from the packet format: a request (0xAF, 0, message
// length, payload length, type 1, DetectRequest, payload) is answered with a
// response (type 2, DetectResponse carrying the request's id and a detail)
// followed by the request's payload as the echo.
//
// On demand it leaves chosen requests unanswered, replies with type 1 or
// with a foreign request id, splits a TCP response over two segments, sends
// UDP answers from another address, or closes a TCP connection right after
// accepting it. It serves on a thread of its own and records what it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace detect_test {

// One request as the server read it.
struct SeenRequest {
  uint32_t appid = 0;
  uint32_t biz_type = 0;
  std::string env;
  std::string request_id;
  uint32_t payload_arg = 0;
  std::string payload;
  bool pending_before_reply = false;  // TCP: more bytes were waiting before the answer
};

class DetectEchoServer {
 public:
  // Port 0 picks a free one; an address with ':' is IPv6.
  DetectEchoServer(bool tcp, const std::string& ip = "127.0.0.1", uint16_t port = 0) : tcp_(tcp) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
      len = sizeof(sockaddr_in);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || (tcp && listen(fd_, 8) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~DetectEchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (out_fd_ >= 0) close(out_fd_);
  }
  DetectEchoServer(const DetectEchoServer&) = delete;
  DetectEchoServer& operator=(const DetectEchoServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  // Requests (1-based, in reading order) left unanswered.
  void Skip(std::set<int> indices) { skip_ = std::move(indices); }
  void SkipAll() { skip_all_ = true; }
  void ReplyWithTypeOne() { type_one_ = true; }
  void ForeignId() { foreign_id_ = true; }
  void CloseAfterAccept() { close_after_accept_ = true; }
  // TCP: the response goes out in two writes, `ms` apart.
  void SplitReply(int ms) { split_ms_ = ms; }
  // TCP: waits `ms` before each answer.
  void DelayReply(int ms) { delay_ms_ = ms; }
  // UDP: answers leave from another address.
  bool ReplyFrom(const std::string& ip) {
    out_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return out_fd_ >= 0 && bind(out_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }

  void Start() {
    thread_ = std::thread([this] { tcp_ ? ServeTcp() : ServeUdp(); });
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  int answered() const { return answered_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  static uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

  // A varint at `p`, or false past `end`.
  static bool Varint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
      const uint8_t b = *p++;
      *v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  static SeenRequest ParseRequest(const uint8_t* msg, size_t length) {
    SeenRequest r;
    const uint8_t* p = msg;
    const uint8_t* end = msg + length;
    while (p < end) {
      uint64_t key = 0;
      uint64_t v = 0;
      if (!Varint(p, end, &key)) break;
      if ((key & 7) == 0) {
        if (!Varint(p, end, &v)) break;
        if (key >> 3 == 1) r.appid = static_cast<uint32_t>(v);
        if (key >> 3 == 2) r.biz_type = static_cast<uint32_t>(v);
        if (key >> 3 == 6) r.payload_arg = static_cast<uint32_t>(v);
      } else if ((key & 7) == 2) {
        if (!Varint(p, end, &v) || v > static_cast<uint64_t>(end - p)) break;
        std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(v));
        p += v;
        if (key >> 3 == 3) r.env = s;
        if (key >> 3 == 5) r.request_id = s;
      } else {
        break;
      }
    }
    return r;
  }

  static void PutString(std::string* out, int field, const std::string& s) {
    out->push_back(static_cast<char>(field << 3 | 2));
    size_t n = s.size();
    while (n >= 0x80) {
      out->push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    out->push_back(static_cast<char>(n));
    *out += s;
  }

  std::string Response(const SeenRequest& r) {
    std::string msg;
    PutString(&msg, 1, foreign_id_ ? "0-0" : r.request_id);
    PutString(&msg, 2, "echo");
    std::string packet = {static_cast<char>(0xAF), 0};
    packet.push_back(static_cast<char>(msg.size() >> 8));
    packet.push_back(static_cast<char>(msg.size()));
    packet.push_back(static_cast<char>(r.payload.size() >> 8));
    packet.push_back(static_cast<char>(r.payload.size()));
    packet.push_back(0);
    packet.push_back(type_one_ ? 1 : 2);
    return packet + msg + r.payload;
  }

  // Takes whole requests off the front of `buffer`; each with its index.
  std::vector<SeenRequest> Take(std::string* buffer) {
    std::vector<SeenRequest> out;
    while (buffer->size() >= 8) {
      const auto* p = reinterpret_cast<const uint8_t*>(buffer->data());
      const size_t ml = Be16(p + 2);
      const size_t pl = Be16(p + 4);
      if (buffer->size() < 8 + ml + pl) break;
      SeenRequest r = ParseRequest(p + 8, ml);
      r.payload = buffer->substr(8 + ml, pl);
      buffer->erase(0, 8 + ml + pl);
      out.push_back(std::move(r));
    }
    return out;
  }

  bool Answers(int index) { return !skip_all_ && skip_.count(index) == 0; }

  void Record(const SeenRequest& r) {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back(r);
  }

  void ServeTcp() {
    int conn = -1;
    std::string buffer;
    int index = 0;
    while (!stop_) {
      pollfd p{conn >= 0 ? conn : fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (conn < 0) {
        conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ++accepted_;
        if (close_after_accept_) {
          close(conn);
          conn = -1;
        }
        continue;
      }
      char chunk[4096];
      const ssize_t n = recv(conn, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        close(conn);
        conn = -1;
        buffer.clear();
        continue;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      for (SeenRequest& r : Take(&buffer)) {
        ++index;
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        int waiting = 0;
        ioctl(conn, FIONREAD, &waiting);
        r.pending_before_reply = waiting > 0 || !buffer.empty();
        Record(r);
        if (!Answers(index)) continue;
        const std::string out = Response(r);
        if (split_ms_ > 0) {
          send(conn, out.data(), 5, MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(split_ms_));
          send(conn, out.data() + 5, out.size() - 5, MSG_NOSIGNAL);
        } else {
          send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ++answered_;
      }
    }
    if (conn >= 0) close(conn);
  }

  void ServeUdp() {
    int index = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, chunk, sizeof(chunk), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      std::string buffer(chunk, static_cast<size_t>(n));
      for (SeenRequest& r : Take(&buffer)) {
        ++index;
        Record(r);
        if (!Answers(index)) continue;
        const std::string out = Response(r);
        sendto(out_fd_ >= 0 ? out_fd_ : fd_, out.data(), out.size(), 0,
               reinterpret_cast<sockaddr*>(&from), from_len);
        ++answered_;
      }
    }
  }

  const bool tcp_;
  int fd_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  std::set<int> skip_;
  bool skip_all_ = false;
  bool type_one_ = false;
  bool foreign_id_ = false;
  bool close_after_accept_ = false;
  int split_ms_ = 0;
  int delay_ms_ = 0;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> answered_{0};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace detect_test
