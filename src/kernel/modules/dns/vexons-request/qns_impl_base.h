// QCQNSImplBase: one name-service request carried to one server, over TCP
// (QCQNSTCPImpl) or UDP (QCQNSUDPImpl). The request race (QCQNSReq) makes
// one per server address and keeps the first good answer.
//
// Calling rules, the same for both transports:
// - An object is made for one request kind and carries one request: the
//   caller calls SetServerAddress, then the one request operation of the
//   object's kind, once. An operation of another kind, an empty request id,
//   an empty callback, a second request, or a thread without an IO task
//   returns false and starts nothing.
// - A request that started (true) ends with exactly one callback call: the
//   decoded answer (code 0), a server error (kQNSServerErrorBase + code with
//   the server's message), a decoding failure (kQNSDecodeError), or a
//   transport failure (QNSResultCode, message QNSErrorText(code)). One
//   deadline, armed when the request starts, covers connecting, sending,
//   waiting and every redirect.
// - An answer with code 0 must echo the request id; other answers with code
//   0 are logged and ignored. A redirect sends the same request, with the
//   same id, to the server it names (the last usable entry of the object's
//   own transport); none usable gives kQNSEmptyRedirect.
// - Deleting the object stops everything without a callback; the owner may
//   delete it inside the callback, after which the object touches nothing of
//   its own.
//
// Thread rule: everything, deletion included, on the IO task thread that
// starts the request (sockets, timer and callback live there). Checked with
// VEXO_DCHECK_RUN_ON.
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_IMPL_BASE_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_IMPL_BASE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/modules/dns/vexons-request/qns_records.h"
#include "kernel/modules/net-agent/ip_address.h"

// The two entrance option bytes: the first always 1, the second the
// unified-dispatch flag.
using QNSEntranceOptions = std::array<uint8_t, 2>;

using QNSEntrancesCallback = std::function<void(const std::shared_ptr<QNSEntrancesResult>&)>;
using QNSResolveCallback = std::function<void(const std::shared_ptr<QNSResolveResult>&)>;
using QNSDetectConfigCallback = std::function<void(const std::shared_ptr<QNSDetectConfigResult>&)>;
using QNSNtpAddrsCallback = std::function<void(const std::shared_ptr<QNSNtpAddrsResult>&)>;
using QNSDispatchCallback = std::function<void(const std::shared_ptr<QNSDispatchResult>&)>;
using QNSServerAddrsCallback = std::function<void(const std::shared_ptr<QNSServerAddrsResult>&)>;

class QCQNSImplBase {
 public:
  virtual ~QCQNSImplBase() = default;

  // The server: false (nothing changed) for an empty ip or port 0. A host
  // text is resolved (blocking) and its first address used; a text that
  // resolves to nothing is kept as given.
  virtual bool SetServerAddress(QCIPAddress address, uint16_t port) = 0;

  // Kind 0 .. 5 in this order; see the calling rules above.
  virtual bool GetEntrances(const std::string& request_id, uint32_t timeout_ms,
                            QNSEntranceOptions options, QNSEntrancesCallback callback) = 0;
  virtual bool ResolveDomain(const std::string& request_id, uint32_t timeout_ms,
                             const std::string& domain, QNSResolveCallback callback) = 0;
  virtual bool GetDetectConfigAddr(const std::string& request_id, uint32_t timeout_ms,
                                   QNSDetectConfigCallback callback) = 0;
  virtual bool GetNtpAddrs(const std::string& request_id, uint32_t timeout_ms,
                           QNSNtpAddrsCallback callback) = 0;
  virtual bool AccesshubDispatch(const std::string& request_id, uint32_t timeout_ms,
                                 QNSDispatchCallback callback) = 0;
  virtual bool GetVexoNSAddrs(const std::string& request_id, uint32_t timeout_ms,
                              QNSServerAddrsCallback callback) = 0;
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_IMPL_BASE_H_
