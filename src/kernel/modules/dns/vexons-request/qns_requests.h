// The six name-service questions, each asked of the address manager's
// current group at once (QCQNSReq runs the race):
//
//   QCQNSInitReq         entrances (kind 0)   Start(timeout, unifyDispatch, cb)
//   QCQNSRsoReq          resolve (kind 1)     Start(domain, timeout, cb)
//   QCQNSNetTraceCfgReq  detect config (2)    Start(timeout, cb)
//   QCQNSNtpSerCfgReq    NTP servers (3)      Start(timeout, cb)
//   QCQNSNaAddrReq       access-hub dispatch (4)
//   QCQNSAddrReq         name-service servers (5)
//
// The callback gets (response, trace) exactly once per Start:
// - no server address known (or the address manager is gone): the
//   configuration questions (2, 4, 5) a response kQNSNoServerAddress, the
//   others none; never a trace;
// - no attempt could start: 2 and 5 a response kQNSRequestError, 4 the same
//   with the trace, the others none;
// - the first attempt with code 0 wins: its response, with the trace for 0,
//   1 and 4;
// - every attempt failed: the last failing response for 2, 4 and 5, none for
//   0, 1 and 3 ("request failed").
// Only the init and resolve questions report each attempt to the address
// manager (the answering address becomes the preferred one, a failure moves
// on) and record each attempt's end in the trace; an attempt of theirs that
// ends after the manager is gone ends the question as failed (no response).
//
// Thread rule: one object serves one Start, on one IO task thread: Start,
// the transports' completions, the callback and the deletion all run there
// (checked with VEXO_DCHECK_RUN_ON in QCQNSReq). Deleting the object aborts
// the attempts still running without a callback.
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_REQUESTS_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_REQUESTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/modules/dns/vexons-request/qns_req.h"

using QCQNSRequestTrace = QCQNSReqStats;

template <typename Result>
class QCQNSTypedReq : public QCQNSReq {
 public:
  using Callback = std::function<void(const std::shared_ptr<Result>&,
                                      const std::shared_ptr<QCQNSRequestTrace>&)>;
  using QCQNSReq::QCQNSReq;

 protected:
  struct Rules {
    const char* cls;
    QCQNSReqType kind;
    bool moves_addresses;  // reports attempts to the manager, records their ends
    bool gives_trace;      // the trace goes with the result
    bool code_responses;   // 1004001 / 1004002 responses, failing responses kept
    const char* no_address_log;
  };
  using StartOne = std::function<bool(QCQNSImplBase& transport, const std::string& request_id,
                                      std::function<void(const std::shared_ptr<Result>&)> done)>;

  // Runs the question: `domain` only names it in log lines.
  void Run(const Rules& rules, const std::string& domain, Callback callback,
           const StartOne& start_one);

 private:
  void OnAttempt(const Rules& rules, const std::string& domain, const QCQNSAddress& address,
                 const std::string& request_id, const std::shared_ptr<Result>& response);
  void Finish(const std::shared_ptr<Result>& response,
              const std::shared_ptr<QCQNSRequestTrace>& trace);
  std::shared_ptr<Result> MakeFailure(int32_t code, const char* message) const;

  Callback callback_;
};

class QCQNSInitReq : public QCQNSTypedReq<QNSEntrancesResult> {
 public:
  using QCQNSTypedReq::QCQNSTypedReq;
  void Start(uint32_t timeout_ms, bool unify_dispatch, Callback callback);
};

class QCQNSRsoReq : public QCQNSTypedReq<QNSResolveResult> {
 public:
  using QCQNSTypedReq::QCQNSTypedReq;
  void Start(const std::string& domain, uint32_t timeout_ms, Callback callback);
};

class QCQNSNetTraceCfgReq : public QCQNSTypedReq<QNSDetectConfigResult> {
 public:
  using QCQNSTypedReq::QCQNSTypedReq;
  void Start(uint32_t timeout_ms, Callback callback);
};

class QCQNSNtpSerCfgReq : public QCQNSTypedReq<QNSNtpAddrsResult> {
 public:
  using QCQNSTypedReq::QCQNSTypedReq;
  void Start(uint32_t timeout_ms, Callback callback);
};

class QCQNSNaAddrReq : public QCQNSTypedReq<QNSDispatchResult> {
 public:
  using QCQNSTypedReq::QCQNSTypedReq;
  void Start(uint32_t timeout_ms, Callback callback);
};

class QCQNSAddrReq : public QCQNSTypedReq<QNSServerAddrsResult> {
 public:
  using QCQNSTypedReq::QCQNSTypedReq;
  void Start(uint32_t timeout_ms, Callback callback);
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_REQUESTS_H_
