// QCSocket: the TCP client socket under the multi-TCP link. It connects with
// a time-out, reports the outcome once, hands up whatever is readable as one
// string per read event, and keeps the bytes the system did not take, in
// order, until the socket is writable again. It knows nothing of frames.
//
// Thread rule: made, used and destroyed on one IO task thread (CVEXOTaskIO;
// the agent's task "ag"), where the base library delivers its socket events;
// not locked. Owned by std::shared_ptr (Create). Sink calls come on that
// thread; the sink may call Close or Connect from inside them.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_QC_SOCKET_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_QC_SOCKET_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/net/socket_interfaces.h"
#include "base/strings/stream.h"
#include "platform/thread_check.h"

// Implemented by the socket's owner.
class QCSocketEventSink {
 public:
  virtual ~QCSocketEventSink() = default;
  // Once per started Connect: true when the connection is up, false when it
  // was refused, closed or timed out.
  virtual void OnConnected(bool ok) = 0;
  // The established connection was closed by the peer or failed.
  virtual void OnConnectClose() = 0;
  // Everything that was readable at one read event.
  virtual void OnRecv(const std::string& data) = 0;
};

class QCSocket : public CVEXOITCPSocketSink,
                 public CVEXOITCPCnnSocketSink,
                 public std::enable_shared_from_this<QCSocket> {
 public:
  static std::shared_ptr<QCSocket> Create();
  ~QCSocket() override;
  QCSocket(const QCSocket&) = delete;
  QCSocket& operator=(const QCSocket&) = delete;

  void SetSink(QCSocketEventSink* sink) { sink_ = sink; }
  // `host` is an IPv4 address text. Drops any earlier connection silently,
  // then starts connecting; false (no event follows) when that cannot start.
  bool Connect(const std::string& host, unsigned short port, unsigned timeout_ms);
  // Tears everything down, queued bytes included. No event follows. True.
  bool Close();
  // Queues the bytes behind those not yet sent and sends what the system
  // takes. False without a connection (nothing queued) or on a socket error
  // other than a full send buffer (the bytes stay queued). Length 0: true.
  bool Send(const char* data, unsigned length);

  // Bytes queued and not yet taken by the system.
  uint32_t pending_bytes() const { return send_buffer_.length() - send_offset_; }

  // Base library sinks.
  void OnRecv(CVEXOITCPSocket* socket) override;
  void OnSend(CVEXOITCPSocket* socket) override;
  void OnClose(CVEXOITCPSocket* socket) override;
  void OnConnect(bool ok, CVEXOITCPCnnSocket* connector, int reason) override;

 private:
  QCSocket() = default;
  void Reset();
  bool Flush();

  CVEXOITCPCnnSocket* connector_ = nullptr;
  CVEXOITCPSocket* socket_ = nullptr;
  QCSocketEventSink* sink_ = nullptr;
  vexo::stream send_buffer_;  // bytes before send_offset_ are already sent
  uint32_t send_offset_ = 0;
  vexo::platform::ThreadChecker thread_;  // the IO task thread, bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_QC_SOCKET_H_
