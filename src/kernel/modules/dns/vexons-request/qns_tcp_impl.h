// QCQNSTCPImpl: one name-service request over one TCP connection. It
// connects (2 s connect time-out, inside the request's deadline), sends the
// framed request, and handles every complete frame the connection has
// delivered, one after the other. A redirect reconnects to the last TCP entry
// it names. Failures: kQNSConnectFailed, kQNSConnectionClosed,
// kQNSSendFailed (a send after the first one), kQNSTimeout,
// kQNSEmptyRedirect; a connect that cannot even start, an encoding that
// gives nothing and a failed first send end at the deadline.
//
// Contract and thread rule: QCQNSImplBase (qns_impl_base.h).
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_TCP_IMPL_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_TCP_IMPL_H_

#include <memory>

#include "base/net/socket_interfaces.h"
#include "kernel/modules/dns/vexons-request/qns_transport.h"
#include "kernel/modules/net-agent/tcp_buffer.h"

class QCQNSTCPImpl final : public QCQNSTransport,
                           public CVEXOITCPSocketSink,
                           public CVEXOITCPCnnSocketSink {
 public:
  QCQNSTCPImpl(QCQNSReqType kind, QCNAAppInfo head);
  ~QCQNSTCPImpl() override;

  static constexpr int kConnectTimeoutMs = 2000;

 private:
  void SendRequest() override { Connect(); }
  void Connect();
  // False when the socket refused the bytes.
  bool SendPending();
  void DropSockets();

  void OnConnect(bool ok, CVEXOITCPCnnSocket* connector, int reason) override;
  void OnRecv(CVEXOITCPSocket* socket) override;
  void OnSend(CVEXOITCPSocket* socket) override;
  void OnClose(CVEXOITCPSocket* socket) override;

  QCTcpBuffer buffer_;
  std::unique_ptr<CVEXOITCPCnnSocket> connector_;
  std::unique_ptr<CVEXOITCPSocket> stream_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_TCP_IMPL_H_
