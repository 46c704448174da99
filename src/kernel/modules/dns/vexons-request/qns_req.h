// QCQNSReq: the base of the name-service request classes. A question is
// asked of several servers at once, one transport (TCP or UDP, by the
// address) per server, and the first answer with code 0 wins:
//
//   stats_ = NewStats();                         // start time now
//   size_t started = StartAttempts(kind, addresses, [&](QCQNSImplBase& t,
//       const std::string& id, const QCQNSAddress& a) {
//     return t.GetNtpAddrs(id, timeout_ms, [this, id, a](const auto& r) {
//       UpdateStat(r->code, r->message, id);
//       if (!OnAttemptDone(r->code, id)) return;  // others still running
//       ... report r: the winner, or the last failure ...
//     });
//   });
//   if (started == 0) ... report a failure at once ...
//
// OnAttemptDone with code 0 aborts every other attempt (deleted, no
// callback); a failure drops only its own attempt, so the question fails
// when its last attempt has failed, with that attempt's result. Deleting the
// request aborts every attempt silently.
//
// Thread rule: the attempts, their transports and the statistics belong to
// the question's IO task thread (an IO task of the connection library's
// thread pool): start, callbacks, aborts and deletion all happen there.
// Checked with VEXO_DCHECK_RUN_ON.
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_REQ_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_REQ_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/dns/vexons-request/qns_impl_base.h"
#include "kernel/modules/dns/vexons-request/qns_records.h"
#include "kernel/modules/net-agent/na_records.h"
#include "platform/thread_check.h"

class QCNetTaskHolder;
class QCQNSAddrMgr;

// One started attempt: its request id and its transport.
struct QCQNSReqAttempt {
  std::string requestId;
  std::unique_ptr<QCQNSImplBase> transport;
};

// What the reports read of one attempt. Times are wall-clock ms.
struct QCQNSRequestStat {
  uint64_t startTime = 0;
  uint64_t endTime = 0;  // 0 until the result is recorded
  int32_t error = 0;     // the attempt's result code, 0 until recorded
  std::string message;
  std::string protocol;  // "tcp" or "udp"
  std::string ip;
  uint32_t port = 0;
  std::string requestId;
  std::string domain;            // filled by the resolve request
  std::vector<std::string> ips;  // filled by the resolve request
};

// The statistics of one question.
struct QCQNSReqStats {
  uint64_t startTime = 0;
  uint64_t endTime = 0;
  std::vector<QCQNSRequestStat> stats;
};

class QCQNSReq {
 public:
  // Keeps a weak reference to the address manager and a copy of the head
  // (every transport gets its own copy); holds the shared net task holder.
  QCQNSReq(const std::shared_ptr<QCQNSAddrMgr>& addr_mgr, const QCNAAppInfo& head);
  // Aborts every attempt still running, without callbacks.
  virtual ~QCQNSReq();
  QCQNSReq(const QCQNSReq&) = delete;
  QCQNSReq& operator=(const QCQNSReq&) = delete;

 protected:
  // Starts the kind's request operation on a transport with the request id
  // and the server's address; returns whether it started.
  using AttemptStarter = std::function<bool(QCQNSImplBase& transport, const std::string& request_id,
                                            const QCQNSAddress& address)>;

  // A new transport for the address's transport (0 TCP, 1 UDP) with the
  // server set; null for an empty ip, a port outside 1..65535 or another
  // transport ("ip:%s, port:%d").
  std::unique_ptr<QCQNSImplBase> CreateTransport(QCQNSReqType kind, const std::string& request_id,
                                                 const QCQNSAddress& address);

  // For each address in order: a new request id, a transport, and `start`;
  // an attempt that started is listed with a statistics entry in stats_
  // (which must be set). Returns the number of attempts started.
  size_t StartAttempts(QCQNSReqType kind, const std::vector<QCQNSAddress>& addresses,
                       const AttemptStarter& start);

  // A new statistics holder with its start time now.
  static std::shared_ptr<QCQNSReqStats> NewStats();
  QCQNSRequestStat MakeStat(const std::string& request_id, const QCQNSAddress& address) const;
  // Records the result of the entry with this request id (none: nothing).
  void UpdateStat(int32_t code, const std::string& message, const std::string& request_id);

  // After an attempt's callback: code 0 aborts every attempt, another code
  // only this one. Logs "requestId:%s, error:%d, other request:%lu" (the
  // attempts listed before) and, while attempts remain, "waiting other
  // request finish". Returns true when the question ended (no attempt left):
  // the caller then reports this attempt's result.
  bool OnAttemptDone(int32_t code, std::string request_id);

  // Deletes the transport of the first attempt with this id (none: nothing).
  void Abort(const std::string& request_id);
  void AbortAll();

  size_t attempt_count() const { return attempts_.size(); }

  std::vector<QCQNSReqAttempt> attempts_;
  std::shared_ptr<QCQNSReqStats> stats_;
  std::weak_ptr<QCQNSAddrMgr> addr_mgr_;
  QCNAAppInfo head_;
  std::shared_ptr<QCNetTaskHolder> task_holder_;
  vexo::platform::ThreadChecker thread_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_REQ_H_
