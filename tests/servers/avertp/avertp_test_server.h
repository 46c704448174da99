// The local avertp media server on a loopback port: the session logic of
// avertp_server_core.h over UDP datagrams, or over TCP with each packet in a
// frame (0xA6, header length 4, u16 big-endian payload length, payload).
// One thread of its own serves every peer; Stop (or destruction) ends it.
//
// UdpRelay sits between a UDP client and a UDP server on loopback: it
// forwards both ways, holds each datagram for a set delay, and drops client
// datagrams by a seeded random rule: a set share of every 100, at random
// positions (the same seed drops the same ones).
//
// Threads: Start, Stop and the accessors from the test's thread; the
// server's thread runs the core.
#ifndef VEXO_TESTS_SERVERS_AVERTP_AVERTP_TEST_SERVER_H_
#define VEXO_TESTS_SERVERS_AVERTP_AVERTP_TEST_SERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "servers/avertp/avertp_server_core.h"

namespace avertp_server {

class TestServer {
 public:
  enum class Transport { kUdp, kTcp };

  explicit TestServer(Transport transport) : transport_(transport) {}
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. false
  // when the socket cannot be had.
  bool Start(uint16_t port = 0);
  void Stop();

  uint16_t port() const { return port_; }
  Core& core() { return core_; }

 private:
  void Run();
  void SendTo(PeerKey peer, const Bytes& packet);
  void ReadTcp(int fd);

  const Transport transport_;
  Core core_{[this](PeerKey peer, const Bytes& packet) { SendTo(peer, packet); }};
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex peers_mutex_;
  std::map<int, Bytes> tcp_peers_;  // accepted fd -> bytes not yet framed
};

class UdpRelay {
 public:
  UdpRelay() = default;
  ~UdpRelay() { Stop(); }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // `drop_percent` of every 100 client datagrams are dropped, at positions
  // drawn by a generator seeded with `seed`; every datagram waits
  // `delay_ms` each way.
  void SetRule(int drop_percent, int delay_ms, uint32_t seed = 1);
  // Listens on 127.0.0.1 (any free port) and forwards to
  // 127.0.0.1:`server_port`.
  bool Start(uint16_t server_port);
  void Stop();

  uint16_t port() const { return port_; }
  int dropped() const { return dropped_.load(); }
  int forwarded() const { return forwarded_.load(); }

 private:
  void Run();

  int client_fd_ = -1;  // the clients' side
  int server_fd_ = -1;  // connected to the server
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> drop_percent_{0};
  std::atomic<int> delay_ms_{0};
  uint32_t seed_ = 1;
  std::atomic<int> dropped_{0};
  std::atomic<int> forwarded_{0};
};

}  // namespace avertp_server

#endif  // VEXO_TESTS_SERVERS_AVERTP_AVERTP_TEST_SERVER_H_
