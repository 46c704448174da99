/*
 * Sends one name-service request as a single UDP datagram and accepts only the reply from the
 * address and port it was sent to. SendRequest drops any earlier socket, makes and binds a new one
 * with this object as its sink, encodes the request and sends it. OnRecv filters each incoming
 * datagram and passes the accepted bytes to HandleFrame. A step that fails before the send just
 * returns, so the request then ends at the transport's deadline.
 */
#include "kernel/modules/dns/vexons-request/qns_udp_impl.h"

#include <arpa/inet.h>

#include <cstring>

#include "kernel/modules/dns/vexons-request/dns_log.h"
#include "kernel/modules/dns/vexons-request/qns_codec.h"

namespace {

constexpr const char kClass[] = "QCQNSUDPImpl";
constexpr uint32_t kTimerOffset = 10000;

// An address text as 16 bytes, IPv4 in its mapped IPv6 form.
bool ToBytes(const char* text, in6_addr* out) {
  in_addr v4;
  // An IPv4 text is written in its mapped form: ten zero bytes, 0xFF at bytes 10 and 11, then the
  // four address bytes. These are the same 16 bytes inet_pton gives for the ::ffff: spelling of
  // that address, so the two spellings compare equal.
  if (inet_pton(AF_INET, text, &v4) == 1) {
    std::memset(out, 0, sizeof(*out));
    out->s6_addr[10] = 0xFF;
    out->s6_addr[11] = 0xFF;
    std::memcpy(&out->s6_addr[12], &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text, out) == 1;
}

bool SameAddress(const char* a, const std::string& b) {
  in6_addr x;
  in6_addr y;
  // When either text fails to parse as IPv4 or IPv6, the comparison falls back to an exact string
  // match.
  if (ToBytes(a, &x) && ToBytes(b.c_str(), &y)) return std::memcmp(&x, &y, sizeof(x)) == 0;
  return b == a;
}

}  // namespace

QCQNSUDPImpl::QCQNSUDPImpl(QCQNSReqType kind, QCNAAppInfo head)
    : QCQNSTransport(kind, std::move(head), kClass, kQNSTransportUdp, kTimerOffset) {}

QCQNSUDPImpl::~QCQNSUDPImpl() {
  VEXO_DCHECK_RUN_ON(&thread_);
  DropSocket();
}

void QCQNSUDPImpl::DropSocket() {
  if (socket_) {
    // The sink is cleared before the socket is destroyed, so the socket is left holding no pointer
    // to this object.
    socket_->SetSink(nullptr);
    socket_.reset();  // unregisters and closes
  }
}

void QCQNSUDPImpl::OnRequestOperation(QCQNSReqType operation_kind) {
  if (operation_kind >= kQNSReqDetectConfig) {
    DNS_LOG(kVexoLogInfo, kClass, "udp ip:%s, port:%u", ip_.c_str(), port_);
  }
}

void QCQNSUDPImpl::SendRequest() {
  if (kind() == kQNSReqEntrances) {
    DNS_LOG(kVexoLogInfo, kClass, "ip:%s, port:%d", ip_.c_str(), port_);
  } else if (kind() == kQNSReqResolveDomain) {
    DNS_LOG(kVexoLogInfo, kClass, "udp ip:%s, port:%u", ip_.c_str(), port_);
  }
  // Every send starts a new socket. Callbacks that carry an older socket no longer match socket_
  // and are rejected in OnRecv.
  DropSocket();
  socket_.reset(CreateUDPSocket());
  if (!socket_) return;  // ends at the deadline
  socket_->SetSink(this);
  if (!socket_->Create(0, "", 0)) return;  // ends at the deadline

  const std::string frame = EncodeRequest();
  if (frame.empty()) {
    // Logged at info level for kinds up to kQNSReqResolveDomain, and as an error for any later
    // kind.
    DNS_LOG(kind() <= kQNSReqResolveDomain ? kVexoLogInfo : kVexoLogError, kClass, "data is empty");
    return;
  }
  // The result is not looked at: a lost datagram shows as the time-out.
  if (family_ == 23) {
    socket_->SendTo6(ip_.c_str(), 23, port_, frame.data(), static_cast<int>(frame.size()));
  } else {
    socket_->SendTo(ip_.c_str(), port_, frame.data(), static_cast<int>(frame.size()));
  }
}

void QCQNSUDPImpl::OnCreate(bool ok, uint16_t port, CVEXOIUDPSocket* socket) {
  (void)ok;
  (void)port;
  (void)socket;
}

void QCQNSUDPImpl::OnRecv(const uint8_t* data, int length, const char* from_ip, uint16_t from_port,
                          CVEXOIUDPSocket* socket) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Null data, datagrams of five bytes or fewer, and callbacks for any socket other than the
  // current one are dropped without a log line.
  if (socket != socket_.get() || data == nullptr || length <= 5) return;
  // Both the port and the address must match the target. The address goes through SameAddress, so
  // the plain and mapped IPv4 forms agree.
  if (from_ip == nullptr || from_port != port_ || !SameAddress(from_ip, ip_)) {
    DNS_LOG(kVexoLogInfo, kClass, "datagram from %s:%u ignored, server is %s:%u",
            from_ip != nullptr ? from_ip : "", from_port, ip_.c_str(), port_);
    return;
  }
  HandleFrame(data, static_cast<size_t>(length));
}
