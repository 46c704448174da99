// QCQNSTransport: what the TCP and UDP transports share: the request's
// state (kind, head, server, id, options or domain, the kind's callback),
// the deadline, the handling of answer and redirect frames, and delivering
// the one result. A transport adds how the request goes out (SendRequest)
// and feeds every complete frame it receives to HandleFrame.
//
// Contract and thread rule: those of QCQNSImplBase (qns_impl_base.h).
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_TRANSPORT_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread/vexo_timer.h"
#include "kernel/modules/dns/vexons-request/qns_impl_base.h"
#include "kernel/modules/net-agent/na_records.h"
#include "platform/thread_check.h"

class QCQNSTransport : public QCQNSImplBase, public CVEXOTimer {
 public:
  ~QCQNSTransport() override;

  bool SetServerAddress(QCIPAddress address, uint16_t port) final;
  bool GetEntrances(const std::string& request_id, uint32_t timeout_ms, QNSEntranceOptions options,
                    QNSEntrancesCallback callback) final;
  bool ResolveDomain(const std::string& request_id, uint32_t timeout_ms, const std::string& domain,
                     QNSResolveCallback callback) final;
  bool GetDetectConfigAddr(const std::string& request_id, uint32_t timeout_ms,
                           QNSDetectConfigCallback callback) final;
  bool GetNtpAddrs(const std::string& request_id, uint32_t timeout_ms,
                   QNSNtpAddrsCallback callback) final;
  bool AccesshubDispatch(const std::string& request_id, uint32_t timeout_ms,
                         QNSDispatchCallback callback) final;
  bool GetVexoNSAddrs(const std::string& request_id, uint32_t timeout_ms,
                      QNSServerAddrsCallback callback) final;

  // The deadline.
  void OnTimer(uint32_t timer_id) final;

  QCQNSReqType kind() const { return kind_; }

 protected:
  // `cls` names the class in log lines; `transport` is the transport of
  // redirect entries this object follows; the deadline's timer id is the
  // drawn sequence number plus `timer_offset`.
  QCQNSTransport(QCQNSReqType kind, QCNAAppInfo head, const char* cls, QNSTransport transport,
                 uint32_t timer_offset);

  // Sends the stored request to the current server; also called after a
  // redirect changed the server.
  virtual void SendRequest() = 0;
  // Called first in every request operation, with the operation's kind.
  virtual void OnRequestOperation(QCQNSReqType operation_kind) { (void)operation_kind; }

  // The frame of the stored request, or "" when it cannot be encoded.
  std::string EncodeRequest() const;

  // Handles one complete frame by its command. Returns true when the
  // receiving must stop: the result was delivered (`this` may be gone) or a
  // redirect sent the request anew (the old connection's bytes are void).
  bool HandleFrame(const uint8_t* data, size_t size);

  // Delivers failure `code` with its text. `this` may be gone afterwards.
  void Fail(int32_t code);

  const char* cls() const { return cls_; }

  std::string ip_;
  int32_t family_ = 2;
  uint16_t port_ = 0;
  std::string request_id_;
  vexo::platform::ThreadChecker thread_;

 private:
  using Deliver = std::function<void(const std::shared_ptr<QNSResultHead>&)>;

  bool Start(QCQNSReqType operation_kind, const std::string& request_id, uint32_t timeout_ms,
             bool callback_set, Deliver deliver);
  bool HandleAnswer(const uint8_t* data, size_t size, uint16_t command);
  bool HandleRedirect(const uint8_t* data, size_t size);
  // Kills the deadline and calls the callback once. `this` may be gone.
  void DeliverResult(const std::shared_ptr<QNSResultHead>& record);

  const QCQNSReqType kind_;
  const QCNAAppInfo head_;
  const char* const cls_;
  const QNSTransport transport_;
  const uint32_t timer_offset_;
  uint32_t timer_seq_ = 0;
  QNSEntranceOptions options_{1, 1};
  std::string domain_;
  bool started_ = false;
  Deliver deliver_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_TRANSPORT_H_
