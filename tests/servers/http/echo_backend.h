// A small HTTP/1.1 backend on a loopback port that answers every request
// with status 200 and the request's body, and records what it was sent
// (method, path, content type, body). One connection at a time, closed after
// the answer; it serves on a thread of its own. nginx proxies an echo
// location to it. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

struct EchoRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

class EchoBackend {
 public:
  // Binds to port 0 on loopback so the system picks a free port, which getsockname then reads back
  // into port_. On any failure fd_ becomes -1, ok() reports false and no serving thread is
  // started.
  EchoBackend() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last, so Serve only ever sees a listening fd_ and a final port_.
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoBackend() {
    // Serve checks stop_ at least every 20 ms (its poll timeout), so the join ends soon after; fd_
    // is closed only after the join so the thread never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  EchoBackend(const EchoBackend&) = delete;
  EchoBackend& operator=(const EchoBackend&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Returns a copy taken under mutex_, so tests can read it while the serving thread keeps
  // appending.
  std::vector<EchoRequest> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }

 private:
  // The unsigned char parameter keeps std::tolower away from negative char values, which it does
  // not accept.
  static std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }

  // Reads one request from `conn` (5 s at most); false when it did not come.
  static bool Read(int conn, EchoRequest* out) {
    std::string data;
    size_t head_end = std::string::npos;
    size_t want = 0;
    // 250 rounds of a 20 ms poll give the 5 s limit; a round with no data still counts.
    for (int rounds = 0; rounds < 250; ++rounds) {
      // Complete once the head, its 4-byte blank line and `want` body bytes are in. Example:
      // head_end 40 and Content-Length 5 need 49 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(conn, chunk, sizeof(chunk), 0);
      // The peer closed or failed before the request was complete.
      if (n <= 0) return false;
      data.append(chunk, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = Lower(data.substr(0, head_end));
        // The leading "\r\n" matches only header lines, not the request line; 17 is the length of
        // "\r\ncontent-length:". Without the header `want` stays 0.
        const size_t at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) want = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        const size_t ct = head.find("\r\ncontent-type:");
        if (ct != std::string::npos) {
          // The value is cut from `data`, not the lowercased copy, to keep its case; offsets agree
          // because Lower keeps the length. 15 is the length of "\r\ncontent-type:".
          const size_t begin = data.find_first_not_of(' ', ct + 15);
          out->content_type = data.substr(begin, data.find("\r\n", begin) - begin);
        }
      }
    }
    if (head_end == std::string::npos || data.size() < head_end + 4 + want) return false;
    // Method and path are the text around the first two spaces, as in "POST /echo HTTP/1.1".
    const size_t sp1 = data.find(' ');
    const size_t sp2 = data.find(' ', sp1 + 1);
    out->method = data.substr(0, sp1);
    out->path = data.substr(sp1 + 1, sp2 - sp1 - 1);
    // Bytes past Content-Length are dropped.
    out->body = data.substr(head_end + 4, want);
    return true;
  }

  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      EchoRequest request;
      // A request that does not arrive whole is neither recorded nor answered; the connection is
      // just closed.
      if (Read(conn, &request)) {
        {
          std::lock_guard<std::mutex> g(mutex_);
          seen_.push_back(request);
        }
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(request.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + request.body;
        // MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE; the result of this single send is
        // not checked.
        send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      }
      close(conn);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<EchoRequest> seen_;
  // Atomic because the destructor writes it on another thread while Serve reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace http_test
