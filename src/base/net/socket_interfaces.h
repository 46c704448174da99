// Non-blocking TCP, UDP and ICMP on an IO task thread, seen through
// interfaces: a TCP connector with a time-out, a TCP stream socket, a
// dual-stack UDP socket that reaches IPv4 peers also on IPv6-only networks,
// and an ICMP echo socket.
//
// Thread rule: an object is made by its factory on the IO task thread that
// will serve it (CVEXOTaskIO), and used and deleted only there; every sink
// call arrives on that thread from the thread's event passes. A sink may
// delete the object it is called for. The caller owns the object and deletes
// it through the interface. No call blocks; none buffers data.
#ifndef VEXO_BASE_NET_SOCKET_INTERFACES_H_
#define VEXO_BASE_NET_SOCKET_INTERFACES_H_

#include <cstdint>

#include "base/net/socket_api.h"

class CVEXOITCPCnnSocket;
class CVEXOITCPSocket;
class CVEXOIUDPSocket;
class CVEXOIUDPSocketICMP;

class CVEXOITCPCnnSocketSink {
 public:
  virtual ~CVEXOITCPCnnSocketSink() = default;
  // Exactly one call per Connect: ok with reason 0 when connected; failure
  // with reason 1 when refused, unreachable or closed at once by the peer
  // (the socket is closed), or with reason 0 at the time-out (the socket
  // stays open until Detach, the next Connect or deletion).
  virtual void OnConnect(bool ok, CVEXOITCPCnnSocket* connector, int reason) = 0;
  virtual void OnReserved() {}
};

class CVEXOITCPCnnSocket {
 public:
  virtual ~CVEXOITCPCnnSocket() = default;
  // Local address and port bound by the next Connect (empty: none).
  virtual void SetLocalAddr(const char* ip, uint16_t port) {
    (void)ip;
    (void)port;
  }
  virtual void SetSink(CVEXOITCPCnnSocketSink* sink) = 0;
  // Starts connecting to an IPv4 address; false when no socket could be
  // made, the connect could not start, or the socket cannot be watched.
  virtual bool Connect(const char* ipv4, uint16_t port, int timeout_ms) = 0;
  // Hands the socket back, unregistered and open.
  virtual vexosocket_t Detach() = 0;
};

class CVEXOITCPSocketSink {
 public:
  virtual ~CVEXOITCPSocketSink() = default;
  virtual void OnRecv(CVEXOITCPSocket* socket) = 0;
  virtual void OnSend(CVEXOITCPSocket* socket) = 0;
  // The socket was closed (peer close or error) before this call.
  virtual void OnClose(CVEXOITCPSocket* socket) = 0;
};

class CVEXOITCPSocket {
 public:
  virtual ~CVEXOITCPSocket() = default;
  virtual void SetSink(CVEXOITCPSocketSink* sink) = 0;
  // Watches the handle: readable stays armed, writable fires once.
  virtual bool Attach(vexosocket_t s) = 0;
  virtual vexosocket_t Detach() = 0;
  virtual vexosocket_t GetSocket() = 0;
  // Re-arms writable, then one send; what is not taken stays the caller's.
  // -1 for null data, length 0 or no socket.
  virtual int Send(const void* data, int length) = 0;
  virtual int Recv(void* buffer, int size) = 0;
  virtual int Available() = 0;
  virtual bool SetSendBuf(int size) = 0;
  virtual bool GetSendBuf(int* size) = 0;
  virtual bool SetRecvBuf(int size) = 0;
  virtual bool GetRecvBuf(int* size) = 0;
  virtual bool SetNoDelay(bool on) = 0;
  virtual bool GetLocalAddr(uint16_t* port) = 0;
  virtual bool GetRemoteAddr(uint16_t* port) = 0;
  virtual bool SetEvent(int bits, bool remove) = 0;
  virtual bool Close() = 0;
};

class CVEXOIUDPSocketSink {
 public:
  virtual ~CVEXOIUDPSocketSink() = default;
  virtual void OnCreate(bool ok, uint16_t port, CVEXOIUDPSocket* socket) = 0;
  // One datagram; `from_ip` is the sender's text (IPv4 for IPv4 peers).
  virtual void OnRecv(const uint8_t* data, int length, const char* from_ip, uint16_t from_port,
                      CVEXOIUDPSocket* socket) = 0;
};

class CVEXOIUDPSocket {
 public:
  virtual ~CVEXOIUDPSocket() = default;
  // Makes a dual-stack datagram socket watched for readable; the socket is
  // not bound (the system picks the port at the first send). Only `port` is
  // used, echoed to the sink's OnCreate.
  virtual bool Create(int unused, const char* local_ip, uint16_t port) = 0;
  virtual void SetSink(CVEXOIUDPSocketSink* sink) = 0;
  virtual bool Attach(vexosocket_t s, int family) = 0;
  virtual vexosocket_t Detach() = 0;
  virtual vexosocket_t GetSocket() = 0;
  // To an IPv4 peer (on the dual-stack socket: mapped and NAT64 copies).
  virtual int SendTo(const char* ipv4, uint16_t port, const void* data, int length) = 0;
  // To a text of the given family; -1 unless the socket is IPv6.
  virtual int SendTo6(const char* ip, int ip_family, uint16_t port, const void* data,
                      int length) = 0;
  virtual int RecvFrom(void* buffer, int size, char* from_ip, uint16_t* from_port) = 0;
  virtual bool SetSendBuf(int size) = 0;
  virtual bool SetRecvBuf(int size) = 0;
  virtual bool GetLocalPort(uint16_t* port) = 0;
  virtual bool SetEvent(int bits, bool remove) = 0;
  virtual bool Close() = 0;
};

class CVEXOIUDPSocketICMPSink {
 public:
  virtual ~CVEXOIUDPSocketICMPSink() = default;
  // An answer to one of this socket's echo requests (an echo reply, or a
  // time-exceeded or unreachable message quoting the request) from
  // `from_ip`; `ttl` is the time-to-live the socket sends with.
  virtual void OnRecv(const char* from_ip, uint16_t port, int ttl, CVEXOIUDPSocketICMP* socket) = 0;
  // The same answer with the sequence number of the request it answers (see
  // CVEXOIUDPSocketICMP::LastSequence); the socket calls this one, which by
  // default passes the answer on to OnRecv.
  virtual void OnRecvAnswer(const char* from_ip, uint16_t port, int ttl, uint16_t sequence,
                            CVEXOIUDPSocketICMP* socket) {
    (void)sequence;
    OnRecv(from_ip, port, ttl, socket);
  }
};

class CVEXOIUDPSocketICMP {
 public:
  virtual ~CVEXOIUDPSocketICMP() = default;
  virtual bool Create(int family) = 0;
  virtual void SetSink(CVEXOIUDPSocketICMPSink* sink) = 0;
  // One echo request with `payload_length` bytes of 'x'; the send result.
  virtual int Send(const char* ip, uint16_t port, int payload_length) = 0;
  // The sequence number of the last request Send sent, or -1 before one.
  virtual int LastSequence() const = 0;
  virtual bool SetTTL(int ttl) = 0;
  virtual bool Close() = 0;
};

// Each returns a new object owned by the caller, or null.
CVEXOITCPCnnSocket* CreateTCPCnnSocket();
CVEXOITCPSocket* CreateTCPSocket();
CVEXOIUDPSocket* CreateUDPSocket();
CVEXOIUDPSocketICMP* CreateUDPSocketICMP();

// Reads a received ICMP (`ipv4`) or ICMPv6 message, after an IPv4 header
// when `ip_header`: an echo reply, or an error message (unreachable, time
// exceeded) quoting an echo request, gives that request's identifier and
// sequence number; anything else gives false.
bool VexoIcmpAnswerIds(const uint8_t* data, int length, bool ipv4, bool ip_header, uint16_t* id,
                       uint16_t* seq);

// The Internet checksum (RFC 1071) of `length` bytes.
uint16_t VexoInternetChecksum(const uint8_t* data, int length);

#endif  // VEXO_BASE_NET_SOCKET_INTERFACES_H_
