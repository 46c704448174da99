// A local QUIC server for the QUIC client library's tests, on ngtcp2's server
// API with GnuTLS (TLS 1.3). It runs its own thread with a UDP socket on
// loopback and serves any number of connections.
//
// By default it echoes every byte received on a client-initiated stream back
// on the same stream (and a FIN after the client's FIN). Tests change its
// behaviour at any time from any thread: open server streams, close every
// connection with a chosen code, go silent, never finish handshakes, drop or
// delay packets, send an empty datagram. A lower stream limit and a fixed
// port are options at construction. A stream-data handler (set before Start)
// sees every byte received on client streams, and tests send on a stream or
// reset it, so that a protocol peer can be built on the server.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct gnutls_certificate_credentials_st;

namespace quic_test {

class QuicTestServer {
 public:
  struct Options {
    std::string cert_file;
    std::string key_file;
    std::string alpn = "vexo-quic";
    uint64_t max_streams_bidi = 100;
    // When false, closed client streams do not give their credit back, so the
    // client runs into the limit for good.
    bool extend_streams_on_close = true;
    int idle_timeout_s = 30;
    // 0: any free port.
    uint16_t port = 0;
  };
  // Called on the server thread with the bytes received on a client
  // bidirectional stream, in order.
  using StreamDataHandler = std::function<void(int64_t stream_id, const std::string& data)>;

  explicit QuicTestServer(Options options);
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  // Before Start only.
  void SetStreamDataHandler(StreamDataHandler handler) { stream_data_handler_ = std::move(handler); }

  // Binds `ip` and the port of the options and starts the server thread;
  // false on failure.
  bool Start(const std::string& ip = "127.0.0.1");
  void Stop();
  uint16_t port() const { return port_; }

  // Behaviours.
  void SetEcho(bool on) { echo_.store(on); }
  // Ignores every datagram and sends nothing.
  void SetSilent(bool on) { silent_.store(on); }
  // Ignores every datagram of a connection whose handshake has not finished
  // (new connections included), so no handshake completes.
  void SetStallHandshake(bool on) { stall_handshake_.store(on); }
  // Probabilities of losing received / sent datagrams.
  void SetLoss(double rx, double tx);
  // Holds every sent datagram back for `ms` milliseconds.
  void SetDelay(int ms) { delay_ms_.store(ms); }
  // Closes every connection with CONNECTION_CLOSE (application or transport
  // error code) and forgets it.
  void CloseAll(uint64_t code, bool application, const std::string& reason);
  // Opens a stream on every established connection and sends `data` on it
  // (then a FIN when `fin`). Returns the ids through stream_ids().
  void OpenServerStream(bool bidi, const std::string& data, bool fin);
  // Sends a zero-length datagram to every peer.
  void SendEmptyDatagram();
  // Sends `data` on stream `stream_id` of every established connection.
  void SendOnStream(int64_t stream_id, const std::string& data);
  // Resets stream `stream_id` (both directions) of every established
  // connection with the application code.
  void ResetStream(int64_t stream_id, uint64_t code);

  // Observations.
  int connections_accepted() const { return connections_accepted_.load(); }
  int handshakes_completed() const { return handshakes_completed_.load(); }
  // Stream bytes received, and datagrams (silent or not).
  uint64_t bytes_received() const { return bytes_received_.load(); }
  int datagrams_received() const { return datagrams_received_.load(); }
  int streams_opened_by_peer() const { return streams_opened_by_peer_.load(); }
  std::vector<uint64_t> stream_reset_codes() const;
  // Streams the peer reset, in order.
  std::vector<int64_t> stream_reset_ids() const;
  std::vector<int64_t> server_stream_ids() const;
  // The application code of the last CONNECTION_CLOSE a client sent, or -1.
  int64_t last_peer_close_code() const { return last_peer_close_code_.load(); }

  // Polls `predicate` until it holds or `timeout_ms` passes.
  static bool WaitFor(const std::function<bool()>& predicate, int timeout_ms);

 private:
  struct Connection;
  struct Stream;
  friend struct Connection;

  void Run();
  void Post(std::function<void()> task);
  void RunPosted();
  void HandleDatagram(const uint8_t* data, size_t length, const sockaddr_storage& from,
                      socklen_t from_len);
  Connection* Accept(const uint8_t* data, size_t length, const sockaddr_storage& from,
                     socklen_t from_len);
  void FlushConnection(Connection* c);
  void SendDatagram(const uint8_t* data, size_t length, const sockaddr_storage& to,
                    socklen_t to_len);
  void SendDueDelayed();
  void RemoveClosed();
  int64_t NextDeadlineNs();
  void Forget(Connection* c);

  Options options_;
  int fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_storage local_addr_{};
  socklen_t local_len_ = 0;
  std::thread thread_;
  std::atomic<bool> running_{false};
  ::gnutls_certificate_credentials_st* credentials_ = nullptr;

  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;

  // Server thread only.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<std::string, Connection*> by_cid_;
  struct Delayed {
    int64_t due_ns;
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    socklen_t to_len;
  };
  std::vector<Delayed> delayed_;
  std::mt19937_64 random_{12345};

  std::atomic<bool> echo_{true};
  std::atomic<bool> silent_{false};
  std::atomic<bool> stall_handshake_{false};
  std::atomic<double> rx_loss_{0};
  std::atomic<double> tx_loss_{0};
  std::atomic<int> delay_ms_{0};

  std::atomic<int> connections_accepted_{0};
  std::atomic<int> handshakes_completed_{0};
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<int> datagrams_received_{0};
  std::atomic<int> streams_opened_by_peer_{0};
  std::atomic<int64_t> last_peer_close_code_{-1};
  mutable std::mutex observed_mutex_;
  std::vector<uint64_t> stream_reset_codes_;
  std::vector<int64_t> stream_reset_ids_;
  StreamDataHandler stream_data_handler_;
  std::vector<int64_t> server_stream_ids_;
};

}  // namespace quic_test
