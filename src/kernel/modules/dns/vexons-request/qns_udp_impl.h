// QCQNSUDPImpl: one name-service request in one UDP datagram, sent from a
// socket of its own on an ephemeral port (a new one after each redirect).
// Only datagrams from the server the request went to (address and port)
// count; others are logged and ignored. A redirect resends the request to
// the last UDP entry it names. Failures: kQNSTimeout (also for a lost
// datagram, a send the system refused, or an encoding that gives nothing)
// and kQNSEmptyRedirect.
//
// Contract and thread rule: QCQNSImplBase (qns_impl_base.h).
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_UDP_IMPL_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_UDP_IMPL_H_

#include <memory>

#include "base/net/socket_interfaces.h"
#include "kernel/modules/dns/vexons-request/qns_transport.h"

class QCQNSUDPImpl final : public QCQNSTransport, public CVEXOIUDPSocketSink {
 public:
  QCQNSUDPImpl(QCQNSReqType kind, QCNAAppInfo head);
  ~QCQNSUDPImpl() override;

 private:
  void SendRequest() override;
  void OnRequestOperation(QCQNSReqType operation_kind) override;
  void DropSocket();

  void OnCreate(bool ok, uint16_t port, CVEXOIUDPSocket* socket) override;
  void OnRecv(const uint8_t* data, int length, const char* from_ip, uint16_t from_port,
              CVEXOIUDPSocket* socket) override;

  std::unique_ptr<CVEXOIUDPSocket> socket_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_UDP_IMPL_H_
