/*
 * Carries one name-service request over TCP. Connect opens a connecting socket. OnConnect hands
 * its connection to a stream socket and queues the encoded frame, and OnSend drains any rest.
 * OnRecv accumulates bytes and feeds each complete frame to the base's HandleFrame. Every socket
 * event from a socket other than the current one is ignored, so a socket dropped by a redirect
 * reconnect has no effect.
 */
#include "kernel/modules/dns/vexons-request/qns_tcp_impl.h"

#include "kernel/modules/dns/vexons-request/dns_log.h"
#include "kernel/modules/dns/vexons-request/qns_codec.h"

namespace {
constexpr const char kClass[] = "QCQNSTCPImpl";
constexpr uint32_t kTimerOffset = 10001;
}  // namespace

QCQNSTCPImpl::QCQNSTCPImpl(QCQNSReqType kind, QCNAAppInfo head)
    : QCQNSTransport(kind, std::move(head), kClass, kQNSTransportTcp, kTimerOffset) {}

QCQNSTCPImpl::~QCQNSTCPImpl() {
  VEXO_DCHECK_RUN_ON(&thread_);
  DropSockets();
}

// Sinks are cleared before the sockets are released so that no event from a socket being torn down
// reaches this object.
void QCQNSTCPImpl::DropSockets() {
  if (stream_) {
    stream_->SetSink(nullptr);
    stream_.reset();
  }
  if (connector_) {
    connector_->SetSink(nullptr);
    connector_.reset();
  }
}

void QCQNSTCPImpl::Connect() {
  // Connect is also the redirect path, so bytes of the previous connection are discarded in both
  // directions.
  buffer_.ClearRecvBuffer();
  buffer_.ClearSendBuffer();
  DropSockets();
  connector_.reset(CreateTCPCnnSocket());
  if (!connector_) return;  // ends at the deadline
  connector_->SetSink(this);
  DNS_LOG(kVexoLogInfo, kClass, "tcp ip:%s, port:%d", ip_.c_str(), port_);
  connector_->Connect(ip_.c_str(), port_, kConnectTimeoutMs);
}

void QCQNSTCPImpl::OnConnect(bool ok, CVEXOITCPCnnSocket* connector, int reason) {
  VEXO_DCHECK_RUN_ON(&thread_);
  (void)reason;
  // A connector replaced by a redirect reconnect may still report; only the current one counts.
  if (connector != connector_.get()) return;
  if (!ok) {
    Fail(kQNSConnectFailed);
    return;
  }
  stream_.reset(CreateTCPSocket());
  if (!stream_) return;  // ends at the deadline
  stream_->SetSink(this);
  // The connected handle moves from the connecting socket to the stream, after which the connector
  // is no longer needed.
  stream_->Attach(connector_->Detach());
  stream_->SetEvent(6, false);
  connector_->SetSink(nullptr);
  connector_.reset();  // the socket layer allows it inside its own event

  std::string frame = EncodeRequest();
  if (frame.empty()) {
    DNS_LOG(kVexoLogInfo, kClass, "data is empty");
    return;
  }
  buffer_.sendBuffer += frame;
  SendPending();  // a failure here is only logged
}

bool QCQNSTCPImpl::SendPending() {
  std::string& pending = buffer_.sendBuffer;
  if (pending.empty()) return true;
  int sent = stream_ ? stream_->Send(pending.data(), static_cast<int>(pending.size())) : -1;
  if (sent < 0) {
    DNS_LOG(kVexoLogError, kClass, "socket error");
    return false;
  }
  // A partial send keeps the unsent tail. For example, with 100 bytes pending and Send returning
  // 60, the remaining 40 wait for OnSend.
  pending.erase(0, static_cast<size_t>(sent));
  if (!pending.empty()) stream_->SetEvent(4, false);
  return true;
}

void QCQNSTCPImpl::OnSend(CVEXOITCPSocket* socket) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (socket != stream_.get()) return;
  if (!SendPending()) Fail(kQNSSendFailed);
}

void QCQNSTCPImpl::OnClose(CVEXOITCPSocket* socket) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (socket != stream_.get()) return;
  Fail(kQNSConnectionClosed);
}

void QCQNSTCPImpl::OnRecv(CVEXOITCPSocket* socket) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (socket != stream_.get()) return;
  const int available = stream_->Available();
  if (available <= 0) return;
  std::string& received = buffer_.recvBuffer;
  const size_t had = received.size();
  // The buffer grows by the advertised amount, then shrinks to what Recv really gave. For example,
  // had 5, available 20, n 12 gives size 17.
  received.resize(had + static_cast<size_t>(available));
  const int n = stream_->Recv(received.data() + had, available);
  received.resize(had + static_cast<size_t>(n > 0 ? n : 0));
  if (n <= 0) return;

  // Every complete frame now buffered, in order.
  size_t used = 0;
  for (;;) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(received.data()) + used;
    const size_t left = received.size() - used;
    uint16_t command = 0;
    uint16_t body = 0;
    // The loop stops at an unreadable head or an incomplete body, so a partial frame stays
    // buffered for the next OnRecv.
    if (!QNSCodec::ReadHead(at, left, &command, &body) || left < kQNSFrameHeadSize + body) break;
    // The frame is copied out because HandleFrame can reach Connect through a redirect, and
    // Connect clears the receive buffer that at points into.
    const std::string frame(reinterpret_cast<const char*>(at), kQNSFrameHeadSize + body);
    used += frame.size();
    // Nothing more is touched after a true result, since this may be deleted or the buffer already
    // reset by a reconnect.
    if (HandleFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size())) return;
  }
  // Only the consumed frames are erased; a trailing partial frame is kept.
  received.erase(0, used);
}
