/*
 * Runs one name-service question against the address manager's current group of server addresses.
 * Run fetches the group and hands StartAttempts a starter that opens one transport call through
 * the per-kind start_one lambda. Each call's completion comes back to OnAttempt. OnAttempt may
 * report the address to the manager and record stats, then asks OnAttemptDone whether the question
 * is settled. Only a settled question reaches Finish, which gives the stored callback its response
 * and trace. Each subclass's Start differs only in its static Rules and in the transport method it
 * binds.
 */
#include "kernel/modules/dns/vexons-request/qns_requests.h"

#include <utility>
#include <vector>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"
#include "kernel/modules/dns/vexons-request/qns_addr_mgr.h"

// Builds a fresh result carrying only a code and message; used when no attempt can produce one and
// rules.code_responses asks for a coded failure.
template <typename Result>
std::shared_ptr<Result> QCQNSTypedReq<Result>::MakeFailure(int32_t code,
                                                           const char* message) const {
  auto r = std::make_shared<Result>();
  r->code = code;
  r->message = message;
  return r;
}

template <typename Result>
void QCQNSTypedReq<Result>::Finish(const std::shared_ptr<Result>& response,
                                   const std::shared_ptr<QCQNSRequestTrace>& trace) {
  // The callback is moved out and the member explicitly emptied before the call, so a later
  // attempt or a re-entrant Finish from inside the callback finds nothing and the callback runs at
  // most once.
  Callback callback = std::move(callback_);
  callback_ = nullptr;
  if (callback) callback(response, trace);
}

template <typename Result>
void QCQNSTypedReq<Result>::Run(const Rules& rules, const std::string& domain, Callback callback,
                                const StartOne& start_one) {
  VEXO_DCHECK_RUN_ON(&thread_);
  callback_ = std::move(callback);
  std::vector<QCQNSAddress> group;
  // A manager that is already gone leaves the group empty, so it fails the same way as a manager
  // with no addresses.
  if (std::shared_ptr<QCQNSAddrMgr> mgr = addr_mgr_.lock()) group = mgr->GetCurrentGroup();
  if (group.empty()) {
    DnsLog(kVexoLogError, rules.cls, __LINE__, rules.no_address_log, domain.c_str());
    // No trace is possible here because stats_ has not been created yet for this question.
    Finish(rules.code_responses ? MakeFailure(kQNSNoServerAddress, "no vexo ns address") : nullptr,
           nullptr);
    return;
  }
  // The stats object is made before any attempt starts so every attempt's UpdateStat and the final
  // Finish share the same trace.
  stats_ = NewStats();
  // The outer lambda captures by reference and is only used during this call. The inner done
  // callback runs later, so it copies rules, domain, address and id, but it captures this, so the
  // object must outlive every running attempt.
  const size_t started = StartAttempts(
      rules.kind, group,
      [&](QCQNSImplBase& transport, const std::string& id, const QCQNSAddress& address) {
        return start_one(
            transport, id,
            [this, rules, domain, address, id](const std::shared_ptr<Result>& response) {
              OnAttempt(rules, domain, address, id, response);
            });
      });
  // With nothing started no completion will ever arrive, so the question must end here. For
  // example, QCQNSNaAddrReq (code_responses and gives_trace set) gets kQNSRequestError with the
  // trace, QCQNSAddrReq gets it without one, and QCQNSNtpSerCfgReq gets nulls.
  if (started == 0) {
    if (!rules.code_responses) {
      Finish(nullptr, nullptr);
    } else {
      Finish(MakeFailure(kQNSRequestError, "request error"), rules.gives_trace ? stats_ : nullptr);
    }
  }
}

template <typename Result>
void QCQNSTypedReq<Result>::OnAttempt(const Rules& rules, const std::string& domain,
                                      const QCQNSAddress& address, const std::string& request_id,
                                      const std::shared_ptr<Result>& response) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // A missing response counts as kQNSDecodeError, so it is reported to the manager and treated as
  // a failure like any other bad code.
  const int32_t code = response ? response->code : kQNSDecodeError;
  if (rules.kind == kQNSReqResolveDomain) {
    DnsLog(kVexoLogInfo, rules.cls, __LINE__, "code:%d, domain:%s", code, domain.c_str());
  } else {
    DnsLog(kVexoLogInfo, rules.cls, __LINE__, "code:%d", code);
  }
  // Keep the trace: the callback may be the last owner of this request's
  // reports.
  std::shared_ptr<QCQNSRequestTrace> trace = stats_;
  // Only the init and resolve rules set moves_addresses; the other kinds skip reporting and stats.
  if (rules.moves_addresses) {
    std::shared_ptr<QCQNSAddrMgr> mgr = addr_mgr_.lock();
    if (!mgr) {
      // The layer is going away: the question ends here, failed, once; the
      // other attempts go silently.
      DnsLog(kVexoLogError, rules.cls, __LINE__, "pAddressMgr is null");
      AbortAll();
      if (trace) trace->endTime = GetSystemTimeMs();
      Finish(nullptr, rules.gives_trace ? trace : nullptr);
      return;
    }
    if (code != kQNSOk) {
      mgr->ReportFailure(address);
    } else {
      mgr->ReportSuccess(address);
    }
    // The message is empty when the attempt produced no response.
    UpdateStat(code, response ? response->message : std::string(), request_id);
  }
  // False means the question is not settled by this attempt, for instance while other attempts can
  // still answer; the callback must wait.
  if (!OnAttemptDone(code, request_id)) return;
  if (rules.moves_addresses && trace) trace->endTime = GetSystemTimeMs();
  if (code != kQNSOk) DnsLog(kVexoLogError, rules.cls, __LINE__, "request failed");
  // A failing response is passed on only for code_responses kinds. For example, a failed
  // QCQNSNtpSerCfgReq gets (nullptr, nullptr), and a failed QCQNSNaAddrReq gets the response with
  // its trace.
  const bool keep_response = code == kQNSOk || rules.code_responses;
  Finish(keep_response ? response : nullptr, rules.gives_trace ? trace : nullptr);
}

// The template's bodies live in this file, so every Result used by a subclass needs its explicit
// instantiation here.
template class QCQNSTypedReq<QNSEntrancesResult>;
template class QCQNSTypedReq<QNSResolveResult>;
template class QCQNSTypedReq<QNSDetectConfigResult>;
template class QCQNSTypedReq<QNSNtpAddrsResult>;
template class QCQNSTypedReq<QNSDispatchResult>;
template class QCQNSTypedReq<QNSServerAddrsResult>;

// Entrances question: both moves_addresses and gives_trace are set and code_responses is not, so
// failures reach the caller as a null response.
void QCQNSInitReq::Start(uint32_t timeout_ms, bool unify_dispatch, Callback callback) {
  static const Rules kRules{"QCQNSInitReq", kQNSReqEntrances,          true, true,
                            false,          "service address is empty"};
  // The second option byte carries unify_dispatch as 0 or 1.
  const QNSEntranceOptions options{1, static_cast<uint8_t>(unify_dispatch ? 1 : 0)};
  Run(kRules, std::string(), std::move(callback),
      [&](QCQNSImplBase& t, const std::string& id, auto done) {
        return t.GetEntrances(id, timeout_ms, options, std::move(done));
      });
}

// The domain is passed to Run only for log lines and to the transport as the name to resolve.
void QCQNSRsoReq::Start(const std::string& domain, uint32_t timeout_ms, Callback callback) {
  static const Rules kRules{
      "QCQNSRsoReq", kQNSReqResolveDomain, true, true, false, "resolve %s server address is empty"};
  Run(kRules, domain, std::move(callback), [&](QCQNSImplBase& t, const std::string& id, auto done) {
    return t.ResolveDomain(id, timeout_ms, domain, std::move(done));
  });
}

// Detect-config question: only code_responses is set, so failures come back as coded responses
// without a trace.
void QCQNSNetTraceCfgReq::Start(uint32_t timeout_ms, Callback callback) {
  static const Rules kRules{"QCQNSNetTraceCfgReq",    kQNSReqDetectConfig, false, false, true,
                            "server address is empty"};
  Run(kRules, std::string(), std::move(callback),
      [&](QCQNSImplBase& t, const std::string& id, auto done) {
        return t.GetDetectConfigAddr(id, timeout_ms, std::move(done));
      });
}

// NTP question: all three flags are clear, so any failure reaches the caller as (nullptr,
// nullptr).
void QCQNSNtpSerCfgReq::Start(uint32_t timeout_ms, Callback callback) {
  static const Rules kRules{"QCQNSNtpSerCfgReq",      kQNSReqNtpAddrs, false, false, false,
                            "server address is empty"};
  Run(kRules, std::string(), std::move(callback),
      [&](QCQNSImplBase& t, const std::string& id, auto done) {
        return t.GetNtpAddrs(id, timeout_ms, std::move(done));
      });
}

// Dispatch question: the trace goes with the result, and failing responses are kept.
void QCQNSNaAddrReq::Start(uint32_t timeout_ms, Callback callback) {
  static const Rules kRules{"QCQNSNaAddrReq",         kQNSReqDispatch, false, true, true,
                            "server address is empty"};
  Run(kRules, std::string(), std::move(callback),
      [&](QCQNSImplBase& t, const std::string& id, auto done) {
        return t.AccesshubDispatch(id, timeout_ms, std::move(done));
      });
}

// Server-address question: coded failure responses are kept, but no trace is given.
void QCQNSAddrReq::Start(uint32_t timeout_ms, Callback callback) {
  static const Rules kRules{"QCQNSAddrReq", kQNSReqServerAddrs,       false, false,
                            true,           "server address is empty"};
  Run(kRules, std::string(), std::move(callback),
      [&](QCQNSImplBase& t, const std::string& id, auto done) {
        return t.GetVexoNSAddrs(id, timeout_ms, std::move(done));
      });
}
