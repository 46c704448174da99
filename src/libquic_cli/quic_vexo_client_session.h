// The client session of one connection: the IETF QUIC connection (ngtcp2)
// with its TLS 1.3 handshake (GnuTLS), the streams, the connection's alarm
// and the packet write loop. The transport stack stays behind this class:
// nothing outside it sees ngtcp2 or the TLS session.
//
// Runs only on the context's worker thread, where it is built (checked with
// VEXO_DCHECK_RUN_ON); it is destroyed once the worker has ended. Reports
// reach the caller through
// the context (QuicEventDelegate) and the visitor, always after the
// transport stack has returned, never from inside it, so a callback may call
// back into the session.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libquic_cli/common/quic_clock.h"
#include "libquic_cli/common/quic_vexo_alarm.h"
#include "libquic_cli/quic_event_delegate.h"
#include "libquic_cli/quic_vexo_client_stream.h"
#include "libquic_cli/quic_vexo_crypto_config.h"
#include "libquic_cli/quic_vexo_packet_writer.h"
#include "platform/thread_check.h"

struct event_base;
struct ngtcp2_conn;
struct gnutls_session_int;

namespace quic {

// The stack configuration: what a new connection starts with.
struct QuicSessionConfig {
  int64_t handshake_timeout_s = 10;
  int64_t idle_timeout_s = 30;
  int32_t ping_s = 0;  // keep-alive interval; 0: none
  uint64_t stream_window = 16384;
  uint64_t session_window = 16384;
  uint32_t rto_policy = 0;  // 0 fast, 1 normal
  uint64_t max_incoming_streams = 100;
  size_t max_packet_length = 1350;
};

class QuicVexoClientSession {
 public:
  class Visitor {
   public:
    virtual ~Visitor() = default;
    // The connection closed for a reason other than the caller's own close.
    virtual void OnConnectionClosed(uint64_t conn_id, int error, const std::string& details) = 0;
  };

  // Stream admission results (quic_stream_create's codes).
  enum : int {
    kStreamOk = QUIC_STREAM_CREATE_OK,
    kStreamNotConnected = QUIC_STREAM_CREATE_NOT_CONNECTED,
    kStreamEncryptionNotEstablished = QUIC_STREAM_CREATE_NOT_ENCRYPTED,
    kStreamTooManyOpen = QUIC_STREAM_CREATE_TOO_MANY,
    kStreamGoingAway = QUIC_STREAM_CREATE_GOING_AWAY,
    kStreamTimedOut = QUIC_STREAM_CREATE_TIMED_OUT,  // the caller's wait ran out
  };

  QuicVexoClientSession(uint64_t conn_id, const QuicSessionConfig& config,
                        QuicVexoCryptoConfig* crypto_config, std::string host, uint16_t port,
                        QuicEventDelegate* context, Visitor* visitor, const QuicClock* clock,
                        event_base* base);
  ~QuicVexoClientSession();
  QuicVexoClientSession(const QuicVexoClientSession&) = delete;
  QuicVexoClientSession& operator=(const QuicVexoClientSession&) = delete;

  // Builds the connection on the path and starts the handshake (the first
  // flight goes out at once). False when the connection or the TLS session
  // cannot be made.
  bool Initialize(const sockaddr_storage& local, socklen_t local_len, const sockaddr_storage& peer,
                  socklen_t peer_len, QuicVexoPacketWriter* writer);

  // Feeds one received datagram to the connection. Call Flush after a burst.
  void ProcessUdpPacket(const uint8_t* data, size_t length);
  // The writer can send again.
  void OnCanWrite();
  // Sends what the connection has to send now, delivers pending reports and
  // re-arms the connection's alarm.
  void Flush();

  // 0 and the id, or kStreamNotConnected / kStreamEncryptionNotEstablished /
  // kStreamTooManyOpen. Ids are the IETF stream ids; 0 is never returned.
  int CreateOutgoingStream(uint32_t* stream_id);
  // 0, or -1 (WARNING) when the id is not an open stream of this client.
  int SendStreamData(uint32_t stream_id, std::string data);
  // Resets both directions of the stream.
  void CloseStream(uint32_t stream_id);
  // Closes the connection from this side, sending CONNECTION_CLOSE with the
  // application error; not reported to the visitor.
  void CloseConnection(int error, const std::string& details);
  void UpdateTimeouts(int32_t ping_s, int32_t idle_s);

  // The connection exists and has not closed.
  bool connected() const { return conn_ != nullptr && !closed_; }
  bool encryption_established() const { return handshake_completed_; }
  uint64_t connection_id() const { return conn_id_; }

 private:
  struct PendingEvent {
    enum Kind {
      kHandshakeCompleted,
      kHandshakeConfirmed,
      kPeerStreamOpened,
      kStreamData,
      kStreamClosed,
      kClosed,
    };
    explicit PendingEvent(Kind k, int64_t id = 0) : kind(k), stream_id(id) {}
    Kind kind;
    int64_t stream_id;
    int error = 0;
    std::string details;
  };
  struct Callbacks;
  friend struct Callbacks;

  bool InitTls();
  QuicVexoClientStream* FindStream(int64_t id);
  void OnAlarm();
  void UpdateAlarm();
  // Handles a failure returned by the transport stack.
  void HandleLibError(int liberr);
  void SendConnectionClose(const void* close_error);
  void MarkClosed(int error, std::string details);
  void Queue(PendingEvent event) { events_.push_back(std::move(event)); }
  void DispatchEvents();
  void OfferStreamData(QuicVexoClientStream* stream);
  void ReportStreamClosed(QuicVexoClientStream* stream);
  void FinishPeerUniStream(QuicVexoClientStream* stream);
  void Credit(int64_t stream_id, size_t n, bool stream_level);
  void WritePackets();
  void ScheduleSend(QuicVexoClientStream* stream);
  bool SendPacket(const uint8_t* data, size_t length);
  int64_t NowNs() const { return clock_->NowNanos(); }
  void FillCachedState();

  // Bound to the worker, which builds the session.
  vexo::platform::ThreadChecker thread_checker_{
      vexo::platform::ThreadChecker::Bind::kCurrentThread};
  uint64_t conn_id_;
  QuicSessionConfig config_;
  QuicVexoCryptoConfig* crypto_config_;
  std::string host_;
  std::string server_id_;
  QuicEventDelegate* context_;
  Visitor* visitor_;
  const QuicClock* clock_;
  event_base* base_;
  QuicVexoPacketWriter* writer_ = nullptr;
  std::unique_ptr<QuicVexoAlarm> alarm_;

  ::ngtcp2_conn* conn_ = nullptr;
  ::gnutls_session_int* tls_ = nullptr;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  sockaddr_storage local_addr_{};
  socklen_t local_len_ = 0;
  sockaddr_storage peer_addr_{};
  socklen_t peer_len_ = 0;

  std::map<int64_t, std::unique_ptr<QuicVexoClientStream>> streams_;
  size_t open_local_streams_ = 0;
  bool stream0_reserved_ = false;
  std::deque<PendingEvent> events_;
  bool dispatching_ = false;
  std::vector<uint8_t> blocked_packet_;
  std::deque<int64_t> send_queue_;  // streams with unsent bytes, in turn

  bool closed_ = false;
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  int violation_error_ = 0;
  std::string violation_details_;
  int64_t handshake_start_us_ = 0;
  int64_t last_receive_ns_ = 0;
  int64_t idle_limit_ns_ = 0;  // set by UpdateTimeouts; 0: the transport's own
  std::string new_token_;
  std::string seed_token_;
};

}  // namespace quic
