/*
 * Drives one client QUIC connection over ngtcp2, with GnuTLS for the handshake, on the worker
 * thread. Initialize builds the connection from the session config and the cached server state,
 * then sends the first flight. ProcessUdpPacket, OnAlarm and OnCanWrite feed the transport. Its
 * Callbacks only set flags, buffer stream bytes and queue PendingEvents, and DispatchEvents
 * delivers those events to the context and the visitor once the stack has returned. Outgoing bytes
 * wait in send_queue_, which WritePackets serves in turns. Library errors pass through
 * HandleLibError to MarkClosed, which queues a stream-closed event for each open stream and then
 * one closed event.
 */
#include "libquic_cli/quic_vexo_client_session.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "libquic_cli/common/quic_log.h"
#include "libquic_cli/quic_error_codes.h"

namespace quic {
namespace {

// TLS 1.3 only, with the cipher suites QUIC allows.
constexpr char kTlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM";
// Initialize fills a destination connection id of this many bytes with random data.
constexpr size_t kDestinationCidLength = 18;
// Caps how many spans one stream hands to a single writev call; it is also the size of the vector
// arrays in WritePackets.
constexpr size_t kMaxSpansPerWrite = 16;
// Upper bound on datagrams per WritePackets call, whatever the transport's send quantum allows.
constexpr size_t kMaxDatagramsPerFlush = 64;

// The retransmission policies on the transport's loss recovery. "fast" aims at
// a first probe after about 100 ms and does not wait on losses to size the
// window; "normal" at a first probe after about 500 ms with a loss-based
// controller. The transport derives its probe time-out from the initial RTT
// (about three times it, plus the peer's ACK delay) and backs off on its own.
struct RtoTuning {
  ngtcp2_duration initial_rtt;
  ngtcp2_cc_algo cc_algo;
};

// Only policy 0 selects the fast tuning; 1, 2 and any other value all take the 166 ms CUBIC
// tuning.
RtoTuning TuningForPolicy(uint32_t policy) {
  if (policy == 0) return {33 * NGTCP2_MILLISECONDS, NGTCP2_CC_ALGO_BBR};
  return {166 * NGTCP2_MILLISECONDS, NGTCP2_CC_ALGO_CUBIC};
}

// Used only on the generic branch of HandleLibError, for errors that are not closes, crypto
// failures or recorded violations; any code not listed becomes QUIC_INTERNAL_ERROR.
int QuicErrorFromLibError(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_STREAM_STATE:
      return QUIC_INVALID_STREAM_ID;
    case NGTCP2_ERR_FLOW_CONTROL:
      return QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA;
    case NGTCP2_ERR_STREAM_LIMIT:
      return QUIC_TOO_MANY_AVAILABLE_STREAMS;
    case NGTCP2_ERR_FINAL_SIZE:
      return QUIC_STREAM_DATA_AFTER_TERMINATION;
    case NGTCP2_ERR_FRAME_ENCODING:
      return QUIC_INVALID_FRAME_DATA;
    case NGTCP2_ERR_TRANSPORT_PARAM:
    case NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM:
    case NGTCP2_ERR_MALFORMED_TRANSPORT_PARAM:
      return QUIC_INVALID_NEGOTIATED_VALUE;
    case NGTCP2_ERR_PROTO:
      return IETF_QUIC_PROTOCOL_VIOLATION;
    case NGTCP2_ERR_ACK_FRAME:
      return QUIC_INVALID_ACK_DATA;
    case NGTCP2_ERR_CONNECTION_ID_LIMIT:
      return QUIC_INVALID_NEW_CONNECTION_ID_DATA;
    case NGTCP2_ERR_CRYPTO_BUFFER_EXCEEDED:
      return QUIC_CRYPTO_CHLO_TOO_LARGE;
    case NGTCP2_ERR_AEAD_LIMIT_REACHED:
      return QUIC_DECRYPTION_FAILURE;
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      return QUIC_INVALID_VERSION;
    case NGTCP2_ERR_NO_VIABLE_PATH:
      return QUIC_ERROR_MIGRATING_ADDRESS;
    default:
      return QUIC_INTERNAL_ERROR;
  }
}

bool IsIpLiteral(const std::string& host) {
  // in6_addr is large enough for either family, so this one buffer serves both parse attempts.
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The returned path holds pointers into the given storage and does not copy it. Callers pass the
// session's own address members, so the pointers stay valid for as long as the session lives.
ngtcp2_path MakePath(sockaddr_storage* local, socklen_t local_len, sockaddr_storage* peer,
                     socklen_t peer_len) {
  ngtcp2_path path;
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local);
  path.local.addrlen = local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(peer);
  path.remote.addrlen = peer_len;
  path.user_data = nullptr;
  return path;
}

}  // namespace

// Heap-allocated in InitTls so that the address handed to GnuTLS stays fixed; ngtcp2's crypto
// helpers use it through GetConn to get back to conn_.
struct QuicVexoClientSession::ConnRef {
  ngtcp2_crypto_conn_ref ref;
};

// The transport stack's callbacks. They only record what happened; the
// reports to the caller go out from DispatchEvents once the stack returns.
struct QuicVexoClientSession::Callbacks {
  // user_data is the session pointer given to ngtcp2_conn_client_new and stored in ConnRef.
  static QuicVexoClientSession* Self(void* user_data) {
    return static_cast<QuicVexoClientSession*>(user_data);
  }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->conn_; }

  static void Rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* /*ctx*/) {
    // The return value is ignored, so a failure here is not reported to the transport.
    gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
  }

  static int GetNewConnectionId(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, uint8_t* token,
                                size_t cidlen, void* /*user_data*/) {
    // The callback fails if either the id or its stateless reset token cannot be filled, and the
    // connection id is not set in that case.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn* /*conn*/, void* user_data) {
    QuicVexoClientSession* self = Self(user_data);
    // This flag is what CreateOutgoingStream checks before it opens any stream.
    self->handshake_completed_ = true;
    self->Queue(PendingEvent(PendingEvent::kHandshakeCompleted));
    return 0;
  }

  static int HandshakeConfirmed(ngtcp2_conn* /*conn*/, void* user_data) {
    QuicVexoClientSession* self = Self(user_data);
    // The confirmed event is the one DispatchEvents turns into QUIC_CONN_CONNECTED.
    self->handshake_confirmed_ = true;
    self->Queue(PendingEvent(PendingEvent::kHandshakeConfirmed));
    return 0;
  }

  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id,
                            uint64_t /*offset*/, const uint8_t* data, size_t datalen,
                            void* user_data, void* stream_user_data) {
    auto* stream = static_cast<QuicVexoClientStream*>(stream_user_data);
    // A stream without user data is the reserved stream 0, a peer stream whose id exceeds
    // UINT32_MAX, or a finished unidirectional stream. Crediting these bytes back at once keeps
    // unread data from using up the flow-control windows.
    if (stream == nullptr || stream->read_shut) {
      // The reserved stream 0, or one the caller closed: nobody reads it,
      // give the credit back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
      ngtcp2_conn_extend_max_offset(conn, datalen);
      return 0;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
    // An empty frame without FIN carries nothing. An empty frame with FIN still queues an event,
    // so that DispatchEvents can see the finished stream.
    if (datalen == 0 && !stream->fin_received) return 0;
    stream->AppendReceived(data, datalen);
    // At most one pending data event per stream, however many packets arrive before dispatch.
    // DispatchEvents clears the flag before it offers the data.
    if (!stream->data_event_queued) {
      stream->data_event_queued = true;
      Self(user_data)->Queue(PendingEvent(PendingEvent::kStreamData, stream_id));
    }
    return 0;
  }

  // Called for streams the server opens.
  static int StreamOpen(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
    QuicVexoClientSession* self = Self(user_data);
    // Server-initiated stream ids have the low bit set. An even id is recorded as a violation, and
    // the callback failure makes the transport return an error that HandleLibError turns into a
    // close with this code.
    if ((stream_id & 0x1) == 0) {
      QLOG(WARNING) << "session -- Received invalid push stream id " << stream_id
                    << ", cid: " << self->conn_id_;
      self->violation_error_ = QUIC_INVALID_STREAM_ID;
      self->violation_details_ = "Server created client-initiated stream";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The caller's API carries 32-bit ids. Such a stream gets no user data, so RecvStreamData
    // returns its credit and StreamClose neither credits nor reports it.
    if (stream_id > static_cast<int64_t>(UINT32_MAX)) return 0;  // unreadable; data is dropped
    auto stream = std::make_unique<QuicVexoClientStream>(stream_id, false);
    ngtcp2_conn_set_stream_user_data(conn, stream_id, stream.get());
    // Stored under its id; RecvStreamData reaches the stream through the user data set just above.
    self->streams_[stream_id] = std::move(stream);
    self->Queue(PendingEvent(PendingEvent::kPeerStreamOpened, stream_id));
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, uint32_t /*flags*/, int64_t stream_id,
                         uint64_t /*app_error_code*/, void* user_data, void* stream_user_data) {
    // A peer stream gives its credit back once closed (a finished
    // unidirectional one already did so in FinishPeerUniStream).
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && stream_user_data != nullptr) {
      if (ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    if (stream_user_data != nullptr)
      Self(user_data)->Queue(PendingEvent(PendingEvent::kStreamClosed, stream_id));
    return 0;
  }

  static int StreamStopSending(ngtcp2_conn* /*conn*/, int64_t /*stream_id*/,
                               uint64_t /*app_error_code*/, void* /*user_data*/,
                               void* stream_user_data) {
    // The transport resets our sending side by itself.
    if (auto* stream = static_cast<QuicVexoClientStream*>(stream_user_data)) stream->StopSending();
    return 0;
  }

  static int AckedStreamDataOffset(ngtcp2_conn* /*conn*/, int64_t /*stream_id*/, uint64_t offset,
                                   uint64_t datalen, void* /*user_data*/, void* stream_user_data) {
    // The acknowledged range goes to the stream; the session keeps no count of it.
    if (auto* stream = static_cast<QuicVexoClientStream*>(stream_user_data)) {
      stream->OnAcked(offset, datalen);
    }
    return 0;
  }

  static int ExtendMaxStreamData(ngtcp2_conn* /*conn*/, int64_t /*stream_id*/,
                                 uint64_t /*max_data*/, void* user_data, void* stream_user_data) {
    // New credit from the peer undoes the flow_blocked mark that WritePackets set on
    // NGTCP2_ERR_STREAM_DATA_BLOCKED, and requeues the stream.
    if (auto* stream = static_cast<QuicVexoClientStream*>(stream_user_data)) {
      stream->flow_blocked = false;
      Self(user_data)->ScheduleSend(stream);
    }
    return 0;
  }

  static int RecvNewToken(ngtcp2_conn* /*conn*/, const ngtcp2_vec* token, void* user_data) {
    // FillCachedState copies this token into the cached server state. The next Initialize for the
    // same server uses it as settings.token.
    Self(user_data)->new_token_.assign(reinterpret_cast<const char*>(token->base), token->len);
    return 0;
  }
};

QuicVexoClientSession::QuicVexoClientSession(uint64_t conn_id, const QuicSessionConfig& config,
                                             QuicVexoCryptoConfig* crypto_config, std::string host,
                                             uint16_t port, QuicEventDelegate* context,
                                             Visitor* visitor, const QuicClock* clock,
                                             event_base* base)
    : conn_id_(conn_id),
      config_(config),
      crypto_config_(crypto_config),
      host_(std::move(host)),
      server_id_(host_ + ":" + std::to_string(port)),
      context_(context),
      visitor_(visitor),
      clock_(clock),
      base_(base) {
  QLOG(INFO) << "session -- create, cid: " << conn_id_;
}

QuicVexoClientSession::~QuicVexoClientSession() {
  QLOG(INFO) << "session -- destory, cid: " << conn_id_;
  // The alarm is dropped first so it cannot fire into a half-torn-down session. The connection,
  // which was given tls_ as its native handle, is deleted before tls_.
  alarm_.reset();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  streams_.clear();
}

// Runs once on the worker. The addresses are copied into members because every path built later
// points at them. It returns false if the connection or TLS cannot be set up; after a TLS failure
// closed_ is set, so ProcessUdpPacket and OnAlarm do nothing.
bool QuicVexoClientSession::Initialize(const sockaddr_storage& local, socklen_t local_len,
                                       const sockaddr_storage& peer, socklen_t peer_len,
                                       QuicVexoPacketWriter* writer) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  local_addr_ = local;
  local_len_ = local_len;
  peer_addr_ = peer;
  peer_len_ = peer_len;
  writer_ = writer;
  alarm_ = std::make_unique<QuicVexoAlarm>(clock_, base_, "expiry", [this] { OnAlarm(); });

  const int64_t now = NowNs();
  QuicCachedServerState& cached = crypto_config_->LookupOrCreate(server_id_);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = static_cast<ngtcp2_tstamp>(now);
  // The configured seconds become transport nanoseconds; for example, 10 s gives 10 000 000 000.
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(config_.handshake_timeout_s) * NGTCP2_SECONDS;
  settings.max_tx_udp_payload_size = config_.max_packet_length;
  // With path-MTU discovery off, packets stay at the configured max_packet_length.
  settings.no_pmtud = 1;
  settings.max_window = config_.session_window;
  settings.max_stream_window = config_.stream_window;
  const RtoTuning tuning = TuningForPolicy(config_.rto_policy);
  settings.initial_rtt = tuning.initial_rtt;
  settings.cc_algo = tuning.cc_algo;
  if (!cached.token.empty()) {
    // The token is copied into a member so that settings.token points at storage the session owns.
    seed_token_ = cached.token;
    settings.token.base = reinterpret_cast<uint8_t*>(seed_token_.data());
    settings.token.len = seed_token_.size();
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Every stream kind gets the same per-stream window. max_incoming_streams limits both the
  // bidirectional and the unidirectional streams the server may open.
  params.initial_max_stream_data_bidi_local = config_.stream_window;
  params.initial_max_stream_data_bidi_remote = config_.stream_window;
  params.initial_max_stream_data_uni = config_.stream_window;
  params.initial_max_data = config_.session_window;
  params.initial_max_streams_bidi = config_.max_incoming_streams;
  params.initial_max_streams_uni = config_.max_incoming_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(config_.idle_timeout_s) * NGTCP2_SECONDS;
  // Datagrams are read into a buffer of this size.
  params.max_udp_payload_size = QuicVexoPacketWriter::kMaxPacketSize;

  ngtcp2_cid scid;
  // The source id is conn_id_ in big-endian order: 0x0102030405060708 gives the bytes 01 02 03 04
  // 05 06 07 08.
  scid.datalen = sizeof(conn_id_);
  for (size_t i = 0; i < sizeof(conn_id_); ++i) {
    scid.data[i] = static_cast<uint8_t>(conn_id_ >> (8 * (sizeof(conn_id_) - 1 - i)));
  }
  ngtcp2_cid dcid;
  dcid.datalen = kDestinationCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);

  // Zero-initialised so that unset callbacks stay null. The crypto entries come from ngtcp2's
  // crypto helper library, and the rest are the recording Callbacks above.
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = &Callbacks::Rand;
  callbacks.get_new_connection_id = &Callbacks::GetNewConnectionId;
  callbacks.handshake_completed = &Callbacks::HandshakeCompleted;
  callbacks.handshake_confirmed = &Callbacks::HandshakeConfirmed;
  callbacks.recv_stream_data = &Callbacks::RecvStreamData;
  callbacks.stream_open = &Callbacks::StreamOpen;
  callbacks.stream_close = &Callbacks::StreamClose;
  callbacks.stream_stop_sending = &Callbacks::StreamStopSending;
  callbacks.acked_stream_data_offset = &Callbacks::AckedStreamDataOffset;
  callbacks.extend_max_stream_data = &Callbacks::ExtendMaxStreamData;
  callbacks.recv_new_token = &Callbacks::RecvNewToken;

  ngtcp2_path path = MakePath(&local_addr_, local_len_, &peer_addr_, peer_len_);
  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        &callbacks, &settings, &params, nullptr, this);
  if (rv != 0) {
    QLOG(ERROR) << "session -- create connection failed: " << ngtcp2_strerror(rv)
                << ", cid: " << conn_id_;
    // Keeps conn_ null so that the destructor and the other entry points skip it.
    conn_ = nullptr;
    return false;
  }
  if (!InitTls()) {
    // conn_ stays allocated and is freed by the destructor.
    closed_ = true;
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // A ping_s of zero or less leaves keep-alive off.
  if (config_.ping_s > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(config_.ping_s) * NGTCP2_SECONDS);
  }
  // handshake_start_us_ only feeds the handshake duration logged in DispatchEvents.
  // last_receive_ns_ starts the idle measure at creation.
  handshake_start_us_ = now / 1000;
  last_receive_ns_ = now;
  // Writes the first flight, then dispatches any queued events and arms the alarm from the
  // connection's expiry.
  Flush();
  return true;
}

bool QuicVexoClientSession::InitTls() {
  gnutls_certificate_credentials_t credentials = crypto_config_->credentials();
  // Without credentials, tls_ is never created.
  if (credentials == nullptr) return false;
  int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) {
    QLOG(ERROR) << "session -- gnutls_init failed: " << gnutls_strerror(rv)
                << ", cid: " << conn_id_;
    tls_ = nullptr;
    return false;
  }
  // On failure tls_ stays allocated, and the destructor releases it.
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
      gnutls_priority_set_direct(tls_, kTlsPriority, nullptr) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials) != 0) {
    QLOG(ERROR) << "session -- TLS set-up failed, cid: " << conn_id_;
    return false;
  }
  conn_ref_ = std::make_unique<ConnRef>();
  conn_ref_->ref.get_conn = &Callbacks::GetConn;
  conn_ref_->ref.user_data = this;
  // ngtcp2's GnuTLS helpers read this pointer to reach the connection from the TLS session.
  gnutls_session_set_ptr(tls_, &conn_ref_->ref);

  const std::string& alpn = crypto_config_->alpn();
  gnutls_datum_t protocol;
  protocol.data = reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data()));
  protocol.size = static_cast<unsigned>(alpn.size());
  // Mandatory: the handshake fails if the server does not select this protocol.
  gnutls_alpn_set_protocols(tls_, &protocol, 1, GNUTLS_ALPN_MANDATORY);

  // Server names are sent only for DNS names, since IP literals are not valid server names in that
  // extension.
  if (!IsIpLiteral(host_))
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, host_.data(), host_.size());
  if (crypto_config_->verify_peer()) {
    gnutls_session_set_verify_cert(tls_, host_.c_str(), 0);
  } else {
    QLOG(WARNING) << "session -- server certificate is not verified (test switch), cid: "
                  << conn_id_;
  }
  // A cached TLS session lets the handshake resume. A refused blob is only logged, and the
  // handshake goes on in full.
  const QuicCachedServerState& cached = crypto_config_->LookupOrCreate(server_id_);
  if (!cached.session_data.empty()) {
    gnutls_datum_t data;
    data.data = reinterpret_cast<unsigned char*>(const_cast<char*>(cached.session_data.data()));
    data.size = static_cast<unsigned>(cached.session_data.size());
    if (gnutls_session_set_data(tls_, data.data, data.size) != 0) {
      QLOG(WARNING) << "session -- cached TLS session refused, cid: " << conn_id_;
    }
  }
  return true;
}

QuicVexoClientStream* QuicVexoClientSession::FindStream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void QuicVexoClientSession::ProcessUdpPacket(const uint8_t* data, size_t length) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  if (conn_ == nullptr || closed_) return;
  const int64_t now = NowNs();
  // Set before the packet is parsed, so the session's own idle check counts any arriving datagram
  // as activity.
  last_receive_ns_ = now;
  ngtcp2_path path = MakePath(&local_addr_, local_len_, &peer_addr_, peer_len_);
  ngtcp2_pkt_info info{};
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, static_cast<ngtcp2_tstamp>(now));
  // Errors go to HandleLibError first, so the close it may queue is delivered by the following
  // dispatch.
  if (rv != 0) HandleLibError(rv);
  DispatchEvents();
}

void QuicVexoClientSession::OnCanWrite() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  // The held packet is sent before anything new, so packets keep their order. swap empties
  // blocked_packet_, so SendPacket can fill it again if the writer is still blocked.
  if (!blocked_packet_.empty() && !closed_) {
    std::vector<uint8_t> packet;
    packet.swap(blocked_packet_);
    if (!SendPacket(packet.data(), packet.size())) {
      // Still blocked, or the write failed; the dispatch delivers a close that MarkClosed may have
      // queued.
      DispatchEvents();
      return;
    }
  }
  Flush();
}

void QuicVexoClientSession::Flush() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  // Packets are written only while connected() holds. Events are always dispatched, and the alarm
  // is re-read last, after writing has changed the expiry.
  if (connected()) WritePackets();
  DispatchEvents();
  UpdateAlarm();
}

void QuicVexoClientSession::ScheduleSend(QuicVexoClientStream* stream) {
  // in_send_queue keeps each stream in the queue at most once. Flow-blocked streams and streams
  // with nothing to send are left out until ExtendMaxStreamData or SendStreamData queues them
  // again.
  if (stream->in_send_queue || stream->flow_blocked || !stream->HasUnsent()) return;
  stream->in_send_queue = true;
  send_queue_.push_back(stream->id());
}

void QuicVexoClientSession::WritePackets() {
  // Nothing new is written while the writer is blocked or a held packet waits, so a new packet
  // cannot overtake the held one.
  if (writer_ == nullptr || writer_->IsWriteBlocked() || !blocked_packet_.empty()) return;
  uint8_t buffer[QuicVexoPacketWriter::kMaxPacketSize];
  const size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), sizeof(buffer));
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // Example: a quantum of 12 000 with 1 200-byte datagrams gives 10. A quantum of 0 still allows
  // 1, and a very large quantum is capped at kMaxDatagramsPerFlush.
  const size_t max_datagrams =
      std::clamp<size_t>(quantum / std::max<size_t>(max_udp, 1), 1, kMaxDatagramsPerFlush);
  const ngtcp2_tstamp ts = static_cast<ngtcp2_tstamp>(NowNs());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};

  for (size_t datagrams = 0; datagrams < max_datagrams && !closed_;) {
    QuicVexoClientStream* stream = nullptr;
    // Stale front entries are dropped: streams that are gone, empty or flow-blocked. Clearing
    // in_send_queue lets ScheduleSend queue them again later.
    while (!send_queue_.empty()) {
      stream = FindStream(send_queue_.front());
      if (stream != nullptr && stream->HasUnsent() && !stream->flow_blocked) break;
      if (stream != nullptr) stream->in_send_queue = false;
      send_queue_.pop_front();
      stream = nullptr;
    }
    ngtcp2_vec vecs[kMaxSpansPerWrite];
    size_t vec_count = 0;
    int64_t stream_id = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (stream != nullptr) {
      StreamDataSpan spans[kMaxSpansPerWrite];
      vec_count = stream->GatherUnsent(spans, kMaxSpansPerWrite);
      for (size_t i = 0; i < vec_count; ++i) {
        vecs[i].base = const_cast<uint8_t*>(spans[i].data);
        vecs[i].len = spans[i].length;
      }
      stream_id = stream->id();
      // The MORE flag lets the transport answer NGTCP2_ERR_WRITE_MORE while the packet still has
      // room for further frames.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    }
    ngtcp2_ssize data_written = -1;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer, max_udp, &data_written, flags,
                                  stream_id, vecs, vec_count, ts);
    // The stream that just wrote goes to the back of the queue, or leaves it if it is now empty,
    // so the streams share packets in turn.
    if (stream != nullptr && data_written > 0) {
      stream->MarkSent(static_cast<size_t>(data_written));
      // Take turns: a stream that still has bytes goes behind the others.
      send_queue_.pop_front();
      stream->in_send_queue = false;
      ScheduleSend(stream);
    }
    if (nwrite < 0) {
      // The packet still has room: the loop goes on without counting a datagram, so the next
      // stream's data can join the same packet.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (stream != nullptr && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The blocked stream is dropped from the queue on the next pass through the skip loop.
        stream->flow_blocked = true;
        continue;
      }
      if (stream != nullptr &&
          (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The transport no longer takes data on this stream, so its sending side is stopped and
        // the loop moves on.
        stream->StopSending();
        continue;
      }
      // Any other error closes the connection; returning here also skips the pacing update below.
      HandleLibError(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    // A blocked or failed write ends this flush; a blocked packet waits for OnCanWrite.
    if (!SendPacket(buffer, static_cast<size_t>(nwrite))) break;
    ++datagrams;
  }
  // Tells the transport when packets last went out, for its pacing.
  if (!closed_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

bool QuicVexoClientSession::SendPacket(const uint8_t* data, size_t length) {
  const WriteResult result = writer_->WritePacket(data, length);
  switch (result.status) {
    case WriteStatus::kOk:
      return true;
    case WriteStatus::kBlocked:
      // The packet is copied, because the caller's buffer is reused; OnCanWrite sends the copy
      // first.
      blocked_packet_.assign(data, data + length);
      return false;
    case WriteStatus::kError:
      // A write error closes the session, but no close frame is sent.
      MarkClosed(QUIC_PACKET_WRITE_ERROR, "Write failed");
      return false;
  }
  return false;
}

void QuicVexoClientSession::OnAlarm() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  if (conn_ == nullptr || closed_) return;
  const int64_t now = NowNs();
  // idle_limit_ns_ is set only by UpdateTimeouts; until then only the transport's own idle timeout
  // applies.
  if (idle_limit_ns_ > 0 && now - last_receive_ns_ >= idle_limit_ns_) {
    MarkClosed(QUIC_NETWORK_IDLE_TIMEOUT, "No recent network activity");
  } else {
    const int rv = ngtcp2_conn_handle_expiry(conn_, static_cast<ngtcp2_tstamp>(now));
    if (rv != 0) HandleLibError(rv);
  }
  // Flushed in both cases, so that probes or close events go out and the alarm is re-armed.
  Flush();
}

void QuicVexoClientSession::UpdateAlarm() {
  if (alarm_ == nullptr) return;
  if (conn_ == nullptr || closed_) {
    alarm_->Update(0);
    return;
  }
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // An expiry at or beyond INT64_MAX means no transport deadline.
  int64_t deadline_ns =
      expiry >= static_cast<ngtcp2_tstamp>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(expiry);
  if (idle_limit_ns_ > 0) deadline_ns = std::min(deadline_ns, last_receive_ns_ + idle_limit_ns_);
  if (deadline_ns == INT64_MAX) {
    alarm_->Update(0);
    return;
  }
  // Nanoseconds are rounded up to whole microseconds, and at least 1, so that 0 keeps meaning no
  // deadline: a deadline of 1 500 ns gives (1500 + 999) / 1000 = 2, and a deadline of 0 gives 1.
  alarm_->Update(std::max<int64_t>(1, (deadline_ns + 999) / 1000));
}

void QuicVexoClientSession::HandleLibError(int liberr) {
  if (closed_) return;
  switch (liberr) {
    // The peer closed the connection. Its code is mapped to a local error, its reason becomes the
    // details, and nothing is sent back.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      const bool application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      const int error = application ? QuicErrorFromApplicationCode(ccerr.error_code)
                                    : QuicErrorFromTransportCode(ccerr.error_code);
      std::string details(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      QLOG(INFO) << "session -- peer closed, " << (application ? "application" : "transport")
                 << " code: " << ccerr.error_code << ", cid: " << conn_id_;
      MarkClosed(error, std::move(details));
      return;
    }
    // A close frame has already gone out and MarkClosed has already run.
    case NGTCP2_ERR_CLOSING:
      return;
    // The cases below end the session locally, without writing a close frame.
    case NGTCP2_ERR_DROP_CONN:
      MarkClosed(QUIC_PUBLIC_RESET, "Connection dropped");
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      MarkClosed(QUIC_NETWORK_IDLE_TIMEOUT, "No recent network activity");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      MarkClosed(QUIC_HANDSHAKE_TIMEOUT, "Handshake timeout");
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      MarkClosed(QUIC_INVALID_VERSION, "Version negotiation failed");
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  int error;
  std::string details;
  // A non-zero verification status means the certificate was rejected, which is reported as
  // QUIC_PROOF_INVALID with GnuTLS's text. Otherwise the TLS alert is mapped.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    const unsigned status = tls_ != nullptr ? gnutls_session_get_verify_cert_status(tls_) : 0;
    if (status != 0) {
      gnutls_datum_t text{};
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
      details = "Certificate verification failed: ";
      if (text.data != nullptr) details.append(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
      error = QUIC_PROOF_INVALID;
    } else {
      details = "TLS handshake failed, alert: " + std::to_string(alert);
      error = QuicErrorFromTlsAlert(alert);
    }
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else if (violation_error_ != 0) {
    error = violation_error_;
    details = violation_details_;
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_PROTOCOL_VIOLATION, nullptr,
                                                      0);
  } else {
    error = QuicErrorFromLibError(liberr);
    details = ngtcp2_strerror(liberr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  QLOG(WARNING) << "session -- connection error: " << details << ", cid: " << conn_id_;
  // Sent before MarkClosed, because SendConnectionClose does nothing once closed_ is set.
  SendConnectionClose(&ccerr);
  MarkClosed(error, std::move(details));
}

void QuicVexoClientSession::SendConnectionClose(const void* close_error) {
  // Nothing is sent while a closing or draining period runs, or after the session is marked
  // closed.
  if (conn_ == nullptr || closed_ || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  uint8_t buffer[QuicVexoPacketWriter::kMaxPacketSize];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &info, buffer, std::min<size_t>(config_.max_packet_length, sizeof(buffer)),
      static_cast<const ngtcp2_connection_close_error*>(close_error),
      static_cast<ngtcp2_tstamp>(NowNs()));
  // Written straight to the writer. A blocked or failed write is ignored, and blocked_packet_ is
  // not used.
  if (n > 0 && writer_ != nullptr) writer_->WritePacket(buffer, static_cast<size_t>(n));
}

void QuicVexoClientSession::CloseConnection(int error, const std::string& details) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  // The caller's close goes out as an application error with the given details.
  if (!connected()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, static_cast<uint64_t>(error), reinterpret_cast<const uint8_t*>(details.data()),
      details.size());
  SendConnectionClose(&ccerr);
  // closed_ is set without MarkClosed, so no stream-closed or closed events are queued on this
  // path.
  closed_ = true;
  if (alarm_ != nullptr) alarm_->Update(0);
}

void QuicVexoClientSession::MarkClosed(int error, std::string details) {
  // Only the first close counts. Later errors keep the first error and details.
  if (closed_) return;
  closed_ = true;
  if (alarm_ != nullptr) alarm_->Update(0);
  // The transport drops the streams of a closed connection without closing
  // them one by one; each still open stream is reported closed here, before
  // the connection itself.
  for (const auto& entry : streams_) Queue(PendingEvent(PendingEvent::kStreamClosed, entry.first));
  // Queued last, so the visitor hears of the close after every stream has been reported closed.
  PendingEvent event(PendingEvent::kClosed);
  event.error = error;
  event.details = std::move(details);
  Queue(std::move(event));
}

void QuicVexoClientSession::FillCachedState() {
  QuicCachedServerState& state = crypto_config_->LookupOrCreate(server_id_);
  unsigned count = 0;
  // The first peer certificate is kept as the leaf.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &count);
  if (certs != nullptr && count > 0) {
    state.leaf_certificate.assign(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
  }
  // A token is stored only once the server has sent one; otherwise the cached token stays.
  if (!new_token_.empty()) state.token = new_token_;
  // Session data is taken only when a ticket was received, so an older cached blob is not
  // overwritten with data that cannot resume.
  if (gnutls_session_get_flags(tls_) & GNUTLS_SFLAGS_SESSION_TICKET) {
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(tls_, &data) == 0) {
      state.session_data.assign(reinterpret_cast<const char*>(data.data), data.size);
      gnutls_free(data.data);
    }
  }
}

void QuicVexoClientSession::DispatchEvents() {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  // Callbacks into the context can run session methods that dispatch again. The guard keeps a
  // single loop, and that loop drains events queued meanwhile, because it runs until the queue is
  // empty.
  if (dispatching_) return;
  dispatching_ = true;
  while (!events_.empty()) {
    PendingEvent event = std::move(events_.front());
    events_.pop_front();
    switch (event.kind) {
      case PendingEvent::kHandshakeCompleted:
      case PendingEvent::kHandshakeConfirmed: {
        const bool confirmed = event.kind == PendingEvent::kHandshakeConfirmed;
        QLOG(INFO) << "session -- OnCryptoHandshakeEvent: " << (confirmed ? 2 : 1)
                   << ", spent: " << clock_->NowMicros() - handshake_start_us_
                   << ", cid: " << conn_id_;
        if (tls_ != nullptr) FillCachedState();
        // Completion refreshes the cache and logs a resumption. Only confirmation hands the cache
        // to the context and reports the connection as connected.
        if (!confirmed) {
          if (tls_ != nullptr && gnutls_session_is_resumed(tls_)) {
            QLOG(INFO) << "session -- TLS session resumed, cid: " << conn_id_;
          }
          break;
        }
        const QuicCachedServerState& state = crypto_config_->LookupOrCreate(server_id_);
        if (!state.empty()) {
          auto blob = [](const std::string& s) {
            // Empty fields are passed as a null pointer with length 0.
            return quic_blob{s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data()),
                             static_cast<int32_t>(s.size())};
          };
          quic_crypto_cache cache{};
          cache.server_config = blob(state.session_data);
          cache.source_address_token = blob(state.token);
          cache.leaf_certificate = blob(state.leaf_certificate);
          context_->OnCryptoCache(cache);
        }
        context_->OnConnectionEvent(conn_id_, 0, QUIC_CONN_CONNECTED, 0);
        break;
      }
      case PendingEvent::kPeerStreamOpened:
        // Streams the server opens are receive-only for the caller.
        if (connected() && ngtcp2_is_bidi_stream(event.stream_id)) {
          // The caller only reads the streams the server opens, so the write side of a peer
          // bidirectional stream is shut at once.
          ngtcp2_conn_shutdown_stream_write(conn_, event.stream_id, 0);
        }
        break;
      case PendingEvent::kStreamData:
        if (QuicVexoClientStream* stream = FindStream(event.stream_id)) {
          // The flag is cleared first, so bytes that arrive while the context reads queue a fresh
          // event.
          stream->data_event_queued = false;
          OfferStreamData(stream);
          // Looked up again, because OfferStreamData may have ended with the stream removed.
          stream = FindStream(event.stream_id);
          if (stream != nullptr && !stream->local() && !ngtcp2_is_bidi_stream(stream->id()) &&
              stream->fin_received && stream->received().empty()) {
            FinishPeerUniStream(stream);
          }
        }
        break;
      case PendingEvent::kStreamClosed:
        // Looked up by id, so a stream reported closed once is not reported again by a second
        // event, for example one from StreamClose and one from MarkClosed.
        if (QuicVexoClientStream* stream = FindStream(event.stream_id)) ReportStreamClosed(stream);
        break;
      case PendingEvent::kClosed:
        visitor_->OnConnectionClosed(conn_id_, event.error, event.details);
        break;
    }
  }
  dispatching_ = false;
}

void QuicVexoClientSession::ReportStreamClosed(QuicVexoClientStream* stream) {
  // The id is kept because the stream is destroyed by the erase before the context hears of it.
  const int64_t id = stream->id();
  QLOG(INFO) << "stream -- OnClose, sid: " << id << ", cid: " << conn_id_
             << ", sends: " << stream->bytes_written() << " bytes "
             << ", and has buffered data: " << stream->bytes_buffered() << " bytes";
  // Bytes the caller never took still count against the connection's window.
  if (connected() && !stream->received().empty()) {
    ngtcp2_conn_extend_max_offset(conn_, stream->received().size());
  }
  if (stream->local()) --open_local_streams_;
  streams_.erase(id);
  context_->OnStreamEvent(conn_id_, static_cast<uint32_t>(id), QUIC_STREAM_CLOSED, 0);
}

void QuicVexoClientSession::FinishPeerUniStream(QuicVexoClientStream* stream) {
  // The transport keeps a finished unidirectional peer stream open for
  // good; once the caller has every byte it counts as closed here, and its
  // credit goes back to the server.
  if (connected()) {
    // Clearing the user data keeps a later StreamClose for this id from crediting or reporting it
    // a second time.
    ngtcp2_conn_set_stream_user_data(conn_, stream->id(), nullptr);
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  ReportStreamClosed(stream);
}

void QuicVexoClientSession::OfferStreamData(QuicVexoClientStream* stream) {
  const int64_t id = stream->id();
  while (stream != nullptr && !stream->received().empty()) {
    const std::string& received = stream->received();
    // At most INT32_MAX bytes are offered per call, to fit the int length.
    const int length = static_cast<int>(std::min<size_t>(received.size(), INT32_MAX));
    int consumed =
        context_->OnStreamData(conn_id_, static_cast<uint32_t>(id),
                               reinterpret_cast<const uint8_t*>(received.data()), length);
    // Example: 100 bytes are offered and the context returns 40, so 40 are consumed and credited
    // and 60 wait. A negative return counts as 0, and anything above 100 counts as 100.
    consumed = std::clamp(consumed, 0, length);
    // The context may have closed the stream inside its callback.
    stream = FindStream(id);
    if (stream == nullptr) return;
    stream->ConsumeReceived(static_cast<size_t>(consumed));
    Credit(id, static_cast<size_t>(consumed), true);
    // A partial take means "no more for now": the rest waits for new data.
    if (consumed < length) return;
  }
}

void QuicVexoClientSession::Credit(int64_t stream_id, size_t n, bool stream_level) {
  if (!connected() || n == 0) return;
  // stream_level also widens the stream's window; the connection window is always widened.
  if (stream_level) ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int QuicVexoClientSession::CreateOutgoingStream(uint32_t* stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  // Return codes: not connected, handshake not completed, or too many streams; on success the id
  // is written to stream_id.
  if (!connected()) return kStreamNotConnected;
  if (!handshake_completed_) {
    QLOG(INFO) << "session -- Encryption not active so no outgoing stream created, cid: "
               << conn_id_;
    return kStreamEncryptionNotEstablished;
  }
  auto too_many = [this] {
    QLOG(WARNING) << "session -- Failed to create a new outgoing stream, Already "
                  << open_local_streams_ << " open, cid: " << conn_id_;
    return kStreamTooManyOpen;
  };
  // The client's first bidirectional stream gets id 0, so the first call spends one extra stream
  // credit to keep 0 out of the ids callers receive.
  if (!stream0_reserved_) {
    // Stream 0 means "no stream" to the callers: open it and reset it at once
    // so that the server can release it.
    int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return too_many();
    ngtcp2_conn_shutdown_stream(conn_, id, kQuicStreamCancelled);
    stream0_reserved_ = true;
  }
  int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return too_many();
  // Ids above UINT32_MAX cannot be returned to the caller, so the stream is shut down again.
  if (id > static_cast<int64_t>(UINT32_MAX)) {
    ngtcp2_conn_shutdown_stream(conn_, id, kQuicStreamCancelled);
    return too_many();
  }
  auto stream = std::make_unique<QuicVexoClientStream>(id, true);
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  streams_[id] = std::move(stream);
  // open_local_streams_ appears in the too-many log and is decremented in ReportStreamClosed.
  ++open_local_streams_;
  QLOG(INFO) << "client -- create stream success, sid: " << id << ", cid: " << conn_id_
             << ", time:" << clock_->NowMicros();
  *stream_id = static_cast<uint32_t>(id);
  return kStreamOk;
}

int QuicVexoClientSession::SendStreamData(uint32_t stream_id, std::string data) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  QuicVexoClientStream* stream = FindStream(stream_id);
  // Only streams this client opened, that still exist and can still write, accept data; server
  // streams are receive-only.
  if (!connected() || stream == nullptr || !stream->local() || stream->write_shut()) {
    QLOG(WARNING) << "session -- SendStreamData, stream not found: " << stream_id
                  << ", cid: " << conn_id_;
    return -1;
  }
  stream->AppendToSend(std::move(data));
  // Queued only; bytes go out at the next Flush.
  ScheduleSend(stream);
  return 0;
}

void QuicVexoClientSession::CloseStream(uint32_t stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  QuicVexoClientStream* stream = FindStream(stream_id);
  if (stream == nullptr || !connected()) return;
  // Both directions are shut with kQuicStreamCancelled. The stream stays in streams_ until the
  // transport's close is reported.
  ngtcp2_conn_shutdown_stream(conn_, stream_id, kQuicStreamCancelled);
  stream->StopSending();
  // Bytes not yet taken are dropped with the stream; their credit goes back.
  if (!stream->received().empty()) {
    Credit(stream_id, stream->received().size(), true);
    stream->ConsumeReceived(stream->received().size());
  }
  // From now on RecvStreamData returns credit for late bytes at once, without buffering them.
  stream->read_shut = true;
}

void QuicVexoClientSession::UpdateTimeouts(int32_t ping_s, int32_t idle_s) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  // Stored before the connected check, so values set before Initialize become its keep-alive and
  // idle settings.
  config_.ping_s = ping_s;
  if (idle_s > 0) config_.idle_timeout_s = idle_s;
  if (!connected()) return;
  // A ping_s of zero or less turns keep-alive off.
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, ping_s > 0 ? static_cast<ngtcp2_duration>(ping_s) * NGTCP2_SECONDS : 0);
  // Sets only the session's own idle check in OnAlarm, for example 30 s as 30 000 000 000 ns. The
  // idle timeout negotiated with the server stays as it was, and an idle_s of zero or less leaves
  // the check unchanged.
  if (idle_s > 0) idle_limit_ns_ = static_cast<int64_t>(idle_s) * 1000000000;
  UpdateAlarm();
}

}  // namespace quic
