// The fake access hub on its two transports, each in-process with its own
// thread and none of the SDK's runtime:
// - AccessHubTcp: the multi-TCP form over plain POSIX sockets on a loopback
//   port (one client connection at a time; a new one replaces the old);
// - AccessHubQuic: the access-hub form on the local QUIC test server, one
//   QUIC stream per link stream, its certificate from the test PKI, the QUIC
//   library's default ALPN.
// Both answer heartbeats and configuration requests through the core's
// default handlers (tests change them through core()), reply on the stream a
// request came on, and inject faults on command.
//
// Thread rule: any thread; the core takes its own lock, the transports keep
// their state on their own threads or behind a mutex.
#ifndef VEXO_TESTS_SERVERS_ACCESSHUB_ACCESS_HUB_SERVERS_H_
#define VEXO_TESTS_SERVERS_ACCESSHUB_ACCESS_HUB_SERVERS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "servers/accesshub/access_hub_core.h"
#include "servers/quic/quic_test_server.h"

namespace hubtest {

class AccessHubTcp {
 public:
  AccessHubTcp(const std::string& secret, const std::string& rand);
  ~AccessHubTcp();
  AccessHubTcp(const AccessHubTcp&) = delete;
  AccessHubTcp& operator=(const AccessHubTcp&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port); false on failure.
  bool Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const { return port_; }
  AccessHubCore& core() { return core_; }

  // While silent the hub records what it receives and sends nothing.
  void SetSilent(bool on) { silent_.store(on); }
  // Closes the client connection in order (FIN), or with a reset (RST).
  void CloseConnection();
  void ResetConnection();
  // Bytes exactly as given, in one write.
  void Write(const std::string& bytes) { core_.SendRaw(0, bytes); }

  int connections_accepted() const { return accepted_.load(); }
  bool client_connected() const;
  // True once the current client closed its side.
  bool client_closed() const { return client_closed_.load(); }

 private:
  void Run();
  void Output(const std::string& bytes);
  void DropClient(bool reset);

  AccessHubCore core_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> client_closed_{false};
  mutable std::mutex client_mutex_;
  int client_fd_ = -1;  // guarded by client_mutex_
};

class AccessHubQuic {
 public:
  // `cert_file` and `key_file` from the test PKI. The server allows 128
  // concurrent client streams and gives credit back as they close.
  AccessHubQuic(const std::string& secret, const std::string& rand, const std::string& cert_file,
                const std::string& key_file, uint16_t port = 0);
  ~AccessHubQuic();
  AccessHubQuic(const AccessHubQuic&) = delete;
  AccessHubQuic& operator=(const AccessHubQuic&) = delete;

  bool Start(const std::string& ip = "127.0.0.1");
  void Stop();
  uint16_t port() const { return server_->port(); }
  AccessHubCore& core() { return core_; }
  quic_test::QuicTestServer& server() { return *server_; }

  void SetSilent(bool on) { silent_.store(on); }
  // CONNECTION_CLOSE with an application code on every connection.
  void CloseWithApplicationCode(uint64_t code);
  // Resets one stream of every connection.
  void ResetStream(uint32_t stream_id, uint64_t code);
  // Bytes exactly as given on one stream.
  void Write(uint32_t stream_id, const std::string& bytes) { core_.SendRaw(stream_id, bytes); }

 private:
  AccessHubCore core_;
  std::unique_ptr<quic_test::QuicTestServer> server_;
  std::atomic<bool> silent_{false};
};

}  // namespace hubtest

#endif  // VEXO_TESTS_SERVERS_ACCESSHUB_ACCESS_HUB_SERVERS_H_
