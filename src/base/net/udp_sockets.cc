// The dual-stack UDP socket and the ICMP echo socket.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log/base_report.h"
#include "base/net/fe_socket.h"
#include "base/net/socket_interfaces.h"
#include "platform/net_socket.h"

namespace {

// The lowest send and receive buffer size Create asks for, and the size of the buffer OnRead reads
// each datagram into.
constexpr int kUdpBufferSize = 10240;

// Datagram socket whose family_ decides how sends are addressed: Create makes an IPv6 socket,
// while Attach takes the family from the caller.
class CVEXOUDPSocket : public CVEXOIUDPSocket, public CVEXOFESocketSink {
 public:
  CVEXOUDPSocket() {
    fe_.SetCheckAvailable(false);
    fe_.SetSink(this);
  }
  // recv_buffer_ stays null until the first datagram is read, and freeing null does nothing.
  ~CVEXOUDPSocket() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    std::free(recv_buffer_);
  }

  bool Create(int, const char*, uint16_t port) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    vexosocket_t s = vexosocket_create(false, kVexoFamilyIPv6);
    if (!vexosocket_is_valid(s)) return false;
    socket_ = s;
    family_ = kVexoFamilyIPv6;
    fe_.Attach(s);
    fe_.SetEvent(kFEventRead, false);
    int send_size = 0, recv_size = 0;
    vexosocket_get_sendbuf(s, &send_size);
    // Each buffer is raised only when it is smaller than 10240 and is read back afterwards, so the
    // log shows the size the system actually granted.
    if (send_size < kUdpBufferSize) {
      SetSendBuf(kUdpBufferSize);
      vexosocket_get_sendbuf(s, &send_size);
    }
    vexosocket_get_recvbuf(s, &recv_size);
    if (recv_size < kUdpBufferSize) {
      SetRecvBuf(kUdpBufferSize);
      vexosocket_get_recvbuf(s, &recv_size);
    }
    BaseReport(kBaseReportNotice, "unnamed", __LINE__, "Udp Create sendbufsize[%d] recvbufsize[%d]",
               send_size, recv_size);
    if (sink_ != nullptr) sink_->OnCreate(true, port, this);
    return true;
  }
  void SetSink(CVEXOIUDPSocketSink* sink) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    sink_ = sink;
  }
  // Any socket already held is closed first, so the object never watches two handles.
  bool Attach(vexosocket_t s, int family) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    fe_.Close();
    fe_.Attach(s);
    socket_ = s;
    family_ = family;
    return fe_.SetEvent(kFEventRead, false);
  }
  vexosocket_t Detach() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    socket_ = kVexoInvalidSocket;
    return fe_.Detach();
  }
  vexosocket_t GetSocket() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return socket_;
  }
  int SendTo(const char* ipv4, uint16_t port, const void* data, int length) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_sendto(socket_, family_, data, length, ipv4, port);
  }
  int SendTo6(const char* ip, int ip_family, uint16_t port, const void* data, int length) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    if (family_ != kVexoFamilyIPv6) return -1;
    return vexosocket_sendto6(socket_, data, length, ip, ip_family, port);
  }
  int RecvFrom(void* buffer, int size, char* from_ip, uint16_t* from_port) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_recvfrom(socket_, buffer, size, from_ip, from_port);
  }
  bool SetSendBuf(int size) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_set_sendbuf(socket_, size);
  }
  bool SetRecvBuf(int size) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_set_recvbuf(socket_, size);
  }
  bool GetLocalPort(uint16_t* port) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_get_local_port(socket_, port);
  }
  bool SetEvent(int bits, bool remove) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return fe_.SetEvent(bits, remove);
  }
  bool Close() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    socket_ = kVexoInvalidSocket;
    return fe_.Close();
  }

  // Without a sink nothing is read, so the datagram stays queued. The buffer is allocated at the
  // first datagram and kept for the object's life; if that allocation fails, the event is dropped
  // with a report. One datagram is read per event, and a result of 0 or less reaches no sink.
  void OnRead() override {
    if (sink_ == nullptr) return;
    if (recv_buffer_ == nullptr) {
      recv_buffer_ = static_cast<uint8_t*>(std::malloc(kUdpBufferSize));
      if (recv_buffer_ == nullptr) {
        BaseReport(kBaseReportError, "unnamed", __LINE__, "malloc recvbuf fail len[%u]",
                   static_cast<unsigned>(kUdpBufferSize));
        return;
      }
    }
    char from[128] = {};
    uint16_t from_port = 0;
    int r = RecvFrom(recv_buffer_, kUdpBufferSize, from, &from_port);
    if (r > 0) sink_->OnRecv(recv_buffer_, r, from, from_port, this);
  }
  void OnWrite() override {}
  // No sink call is made here; later calls run on kVexoInvalidSocket.
  void OnClose() override { socket_ = kVexoInvalidSocket; }

 private:
  CVEXOIUDPSocketSink* sink_ = nullptr;
  vexosocket_t socket_ = kVexoInvalidSocket;
  CVEXOFESocket fe_;
  uint8_t* recv_buffer_ = nullptr;
  // Stays IPv4 until Create or Attach sets it, so SendTo6 returns -1 on a new object.
  int family_ = kVexoFamilyIPv4;
};

// Reads a big-endian 16-bit value.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Echo socket that keeps the identifier and sequence of its last 64 sent requests. It reports an
// incoming message only when that message answers one of them, and each request at most once.
class CVEXOUDPSocketICMP : public CVEXOIUDPSocketICMP, public CVEXOFESocketSink {
 public:
  CVEXOUDPSocketICMP() {
    fe_.SetCheckAvailable(false);
    fe_.SetSink(this);
  }

  bool Create(int family) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    vexosocket_t s = vexosocket_create_icmp(family);
    if (!vexosocket_is_valid(s)) return false;
    socket_ = s;
    family_ = family;
    // raw_ records whether the system gave a raw socket. It decides whether received IPv4 messages
    // are parsed past an IP header and whether identifiers are compared.
    raw_ = vexo::platform::net::IsRawSocket(s);
    fe_.Attach(s);
    fe_.SetEvent(kFEventRead, false);
    BaseReport(kBaseReportNotice, "unnamed", __LINE__, "CVEXOUDPSocketICMP::Create");
    return true;
  }
  void SetSink(CVEXOIUDPSocketICMPSink* sink) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    sink_ = sink;
  }

  // Builds the message by hand: type 8 (ICMP) or 128 (ICMPv6) echo request with code 0, the
  // checksum at bytes 2-3, and the identifier at 4-5 and sequence at 6-7, both big-endian, then
  // the payload. Example: payload_length 56 gives a 64-byte message. Any other family gives -1.
  int Send(const char* ip, uint16_t port, int payload_length) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    uint8_t type;
    if (family_ == kVexoFamilyIPv4) {
      type = 8;
    } else if (family_ == kVexoFamilyIPv6) {
      type = 128;
    } else {
      return -1;
    }
    if (payload_length < 0 || payload_length > 65000) return -1;
    const int length = 8 + payload_length;
    // calloc leaves the code and checksum bytes zero, so the checksum is computed over a zero
    // checksum field.
    uint8_t* msg = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(length)));
    if (msg == nullptr) return -1;
    // The identifier is random for each request. sequence_ is a 16-bit counter that wraps from
    // 65535 to 0 and advances even when the send fails.
    const uint16_t id = static_cast<uint16_t>(std::rand());
    const uint16_t seq = sequence_++;
    msg[0] = type;
    msg[4] = static_cast<uint8_t>(id >> 8);
    msg[5] = static_cast<uint8_t>(id);
    msg[6] = static_cast<uint8_t>(seq >> 8);
    msg[7] = static_cast<uint8_t>(seq);
    std::memset(msg + 8, 'x', static_cast<size_t>(payload_length));
    uint16_t sum = VexoInternetChecksum(msg, length);
    msg[2] = static_cast<uint8_t>(sum >> 8);
    msg[3] = static_cast<uint8_t>(sum);
    int r = vexosocket_sendto_raw(socket_, family_, msg, length, ip, port);
    std::free(msg);
    // Only a send that took bytes is remembered, so after a failed send LastSequence still gives
    // the previous request.
    if (r > 0) {
      Remember(id, seq);
      last_sequence_ = seq;
    }
    return r;
  }
  int LastSequence() const override { return last_sequence_; }
  bool SetTTL(int ttl) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_set_ttl(socket_, ttl);
  }
  bool Close() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    socket_ = kVexoInvalidSocket;
    return fe_.Close();
  }

  // Reads one message of up to 512 bytes per event and logs each read. Messages that answer no
  // remembered request, or come with no sender text, are dropped; the port passed on is always 0.
  void OnRead() override {
    if (sink_ == nullptr) return;
    uint8_t buf[512] = {};
    char from[128] = {};
    uint16_t port = 0;
    int ttl = 0;
    int r = vexosocket_recvfrom_icmp(socket_, buf, sizeof(buf), from, &port, &ttl, family_);
    BaseReport(kBaseReportNotice, "unnamed", __LINE__,
               "[CVEXOUDPSocketICMP::OnRecv]recv buf r =%d uFromIP =%s uFromPort=%u ttl=%d", r,
               from, port, ttl);
    uint16_t sequence = 0;
    if (r <= 0 || !IsAnswer(buf, r, &sequence)) return;
    if (from[0] == '\0') {
      BaseReport(kBaseReportNotice, "unnamed", __LINE__,
                 "[CVEXOUDPSocketICMP::OnRecv] no ip and port");
      return;
    }
    sink_->OnRecvAnswer(from, 0, ttl, sequence, this);
  }
  void OnWrite() override {}
  void OnClose() override { socket_ = kVexoInvalidSocket; }

 private:
  struct Request {
    uint16_t id;
    uint16_t seq;
    bool used;
  };

  // Ring of kRequests slots: the 65th request overwrites the first whether or not it was answered,
  // and a late answer to that first request is then dropped.
  void Remember(uint16_t id, uint16_t seq) {
    requests_[next_request_] = Request{id, seq, true};
    next_request_ = (next_request_ + 1) % kRequests;
  }

  // Takes the request out when it is one of ours. A ping socket's identifier
  // is set by the system (and replies are filtered by it), so only the
  // sequence is compared there.
  bool Claim(uint16_t id, uint16_t seq, uint16_t* sequence) {
    // The first match wins and its slot is freed, so a duplicate reply to the same request is
    // dropped.
    for (Request& q : requests_) {
      if (q.used && q.seq == seq && (!raw_ || q.id == id)) {
        q.used = false;
        *sequence = seq;
        return true;
      }
    }
    return false;
  }

  // An echo reply to one of our requests, or an error message that quotes
  // one. Our own looped-back requests and other programs' traffic are not.
  // The answered request's sequence number goes to `sequence`.
  bool IsAnswer(const uint8_t* p, int length, uint16_t* sequence) {
    // For IPv6 the header flag has no effect in VexoIcmpAnswerIds, so raw_ matters there only for
    // the identifier check in Claim.
    uint16_t id = 0;
    uint16_t seq = 0;
    return VexoIcmpAnswerIds(p, length, family_ == kVexoFamilyIPv4, raw_, &id, &seq) &&
           Claim(id, seq, sequence);
  }

  static constexpr int kRequests = 64;
  vexosocket_t socket_ = kVexoInvalidSocket;
  CVEXOFESocket fe_;
  CVEXOIUDPSocketICMPSink* sink_ = nullptr;
  int family_ = kVexoFamilyIPv4;
  // Wraps at 65536. last_sequence_ is an int so that -1 can mean no request sent.
  uint16_t sequence_ = 0;
  int last_sequence_ = -1;
  // Stays true until Create reads the socket's kind.
  bool raw_ = true;
  // Zero-initialized, so every slot starts unused.
  Request requests_[kRequests] = {};
  int next_request_ = 0;
};

}  // namespace

// Walks up to three layers, checking the length before each. First comes an optional IPv4 header
// whose length is the low nibble times 4 (0x45 gives 20 bytes), then the 8-byte ICMP header. For
// errors, the quoted IP header follows (IPv4 by its own length, IPv6 a fixed 40 bytes), then the
// first 8 bytes of the quoted request. Example: a raw IPv4 time-exceeded with 20-byte headers has
// the request's identifier at offset 20+8+20+4 = 52.
bool VexoIcmpAnswerIds(const uint8_t* p, int length, bool ipv4, bool ip_header, uint16_t* id,
                       uint16_t* seq) {
  if (p == nullptr) return false;
  if (ipv4 && ip_header) {
    if (length < 20) return false;
    int ihl = (p[0] & 0x0f) * 4;
    if (ihl < 20 || length < ihl) return false;
    p += ihl;
    length -= ihl;
  }
  if (length < 8) return false;
  const uint8_t type = p[0];
  // The echo reply type is 0 for ICMP and 129 for ICMPv6.
  const uint8_t reply = ipv4 ? 0 : 129;
  if (type == reply) {
    *id = Be16(p + 4);
    *seq = Be16(p + 6);
    return true;
  }
  // The errors accepted are ICMP 3 (unreachable) and 11 (time exceeded), and ICMPv6 1
  // (unreachable) and 3 (time exceeded).
  const bool error = ipv4 ? (type == 3 || type == 11) : (type == 1 || type == 3);
  if (!error) return false;
  const uint8_t* inner = p + 8;
  int rest = length - 8;
  if (ipv4) {
    if (rest < 20) return false;
    int ihl = (inner[0] & 0x0f) * 4;
    if (ihl < 20 || rest < ihl + 8) return false;
    inner += ihl;
  } else {
    if (rest < 40 + 8) return false;
    inner += 40;
  }
  // The quoted message must be an echo request; errors about any other traffic give false.
  const uint8_t request = ipv4 ? 8 : 128;
  if (inner[0] != request) return false;
  *id = Be16(inner + 4);
  *seq = Be16(inner + 6);
  return true;
}

// Sums 16-bit big-endian words, pads an odd last byte with a zero low byte, folds the carries into
// the low 16 bits and complements. Example: bytes 08 00 00 00 sum to 0x0800, giving 0xF7FF. For
// the at most 65008 bytes Send passes, the 32-bit sum cannot overflow before folding.
uint16_t VexoInternetChecksum(const uint8_t* data, int length) {
  uint32_t sum = 0;
  int i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < length) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The nothrow new gives null on allocation failure.
CVEXOIUDPSocket* CreateUDPSocket() { return new (std::nothrow) CVEXOUDPSocket(); }
CVEXOIUDPSocketICMP* CreateUDPSocketICMP() { return new (std::nothrow) CVEXOUDPSocketICMP(); }
