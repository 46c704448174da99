// QCNAHttpReqMgr: the SDK's HTTP requests over the net agent's link. Each
// request travels as one HTTPRequest on a link stream; the hub answers with
// HTTPResponse or HTTPRequestDroped on the same stream. The manager waits for
// the agent's dispatch and link, sends, matches the answer, retries failed
// attempts up to the request's try limit with a 10 s budget per attempt, and
// calls the caller's completion once with the request's HttpContext, which
// lists every attempt.
//
// Each request completes exactly once, and has at most one attempt in flight:
// a newer retry or drive voids an older scheduled retry. Streams are held by
// weak reference; a stream the manager is done with is recycled (answer
// complete) or closed (attempt abandoned).
//
// Result codes (HttpContext::httpCode): 0 status 200; 1100001 agent not
// initialised; 5500001 the request cannot be serialised; the agent's error
// when no stream was had; 5500003 the stream refused the message; 5500004 the
// link closed all its streams; 5200000 + e the transport closed the stream or
// the hub dropped the request with reason e; 5500005 an answer that does not
// parse; 5600000 + status for any status but 200 (final for 201..299 and
// 429, retried otherwise); 5500013 an attempt over 10 s; 5500015 cut by a
// redirect; 5500011 network change; 5500006 agent reset.
//
// Thread rule: made, used and destroyed on the agent task "ag" (checked);
// completions run there. Not locked.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_HTTP_REQ_MGR_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_HTTP_REQ_MGR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kernel/modules/dns/http_context.h"
#include "kernel/modules/net-agent/link.h"
#include "kernel/modules/net-agent/na_context.h"
#include "platform/thread_check.h"

struct QCNAHttpRequest {
  std::string service;  // hub-side service; not empty
  std::string api;      // path on that service; not empty
  std::string userID;
  int method = 0;  // 0 POST, 1 GET
  std::map<std::string, std::string> headers;
  std::string body;
};

struct QCNAHttpSendOptions {
  uint16_t reserved = 1;
  uint8_t returnHeaders = 0;  // a 200 answer also carries its header lines
  uint8_t filler = 0;
  uint32_t maxTryTimes = 6;  // attempts in all; 0 counts as 1
};

using QCNAHttpCallback = std::function<void(std::shared_ptr<VEXO::CONNECTION::HttpContext>)>;

// Result codes of the manager.
enum QCNAHttpError : uint32_t {
  kNAErrNotInitialised = 1100001,
  kNAErrPackFailed = 5500001,
  kNAErrSendFailed = 5500003,
  kNAErrLinkClosed = 5500004,
  kNAErrBadAnswer = 5500005,
  kNAErrReset = 5500006,
  kNAErrNetworkChanged = 5500011,
  kNAErrTimeout = 5500013,
  kNAErrRedirect = 5500015,
  kNAErrTransportBase = 5200000,
  kNAErrStatusBase = 5600000,
};

class QCNAHttpReqMgr : public QCLinkStreamDelegate {
 public:
  static constexpr uint64_t kAttemptTimeoutMs = 10000;
  static constexpr uint64_t kLocalRetryDelayMs = 200;

  // `context` is not owned and outlives the manager.
  explicit QCNAHttpReqMgr(QCNAContext* context);
  // Releases pending requests without calling them (the agent fails them
  // first with Reset).
  ~QCNAHttpReqMgr() override;
  QCNAHttpReqMgr(const QCNAHttpReqMgr&) = delete;
  QCNAHttpReqMgr& operator=(const QCNAHttpReqMgr&) = delete;

  // Accepts a request (seq 0 is ignored). `begin_ms` is the wall-clock time
  // the agent accepted it. Refused at once with 1100001 while the agent is
  // not initialised.
  void SendHttpRequest(uint32_t seq, uint64_t begin_ms, const QCNAHttpRequest& request,
                       QCNAHttpCallback callback, QCNAHttpSendOptions options);
  void HandleDispatchSuccess();
  void HandleConnectSuccess();
  // The agent's one-second tick: attempts older than 10 s end with 5500013
  // and the request tries again.
  void CheckTimeout();
  // The agent abandons its link: attempts in flight end with `error` and
  // their requests try again.
  void DropCurrent(int error);
  void OnNetworkChanged();
  void Reset();

  bool IsIdle() const { return requests_.empty(); }
  size_t pending() const { return requests_.size(); }

  // QCLinkStreamDelegate.
  void OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                  const std::string& body) override;
  void OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                     uint32_t error) override;

 private:
  enum State { kWaiting = 0, kSending = 1, kDone = 2 };
  struct ReqInfo {
    uint32_t seq = 0;
    QCNAHttpRequest request;
    QCNAHttpSendOptions options;
    QCNAHttpCallback callback;
    uint32_t tryTimes = 0;
    int state = kWaiting;
    uint64_t attemptStartMs = 0;  // monotonic, for the 10 s budget
    uint64_t retryToken = 0;      // a scheduled retry runs only while it matches
    bool retryPending = false;    // a retry is scheduled and not yet run
    std::weak_ptr<QCLinkStream> stream;  // the stream of the attempt in flight
    std::shared_ptr<VEXO::CONNECTION::HttpContext> context;
  };
  using ReqPtr = std::shared_ptr<ReqInfo>;

  QCNAReqTryInfo& CurrentTry(ReqInfo& req) { return req.context->tries->back(); }
  void StartAttempt(ReqInfo& req);
  void HandleHttpRequest(ReqInfo& req);
  void SendAttempt(const ReqPtr& req);
  void ScheduleRetry(const ReqPtr& req, uint64_t delay_ms);
  void RunRetry(const ReqPtr& req);
  // Finishes the request when its tries are used up; true when it did.
  bool FinishIfLimitReached(const ReqPtr& req);
  void Complete(const ReqPtr& req, uint32_t code);
  // Takes the request's stream off it and closes it.
  void ReleaseStream(ReqInfo& req);
  // The request whose attempt in flight runs on `stream`, or null.
  ReqPtr FindByStream(const QCLinkStream* stream);
  void FailAll(uint32_t code, bool touch_tries);
  void HandleResponse(const ReqPtr& req, const std::string& body);
  void HandleDrop(const ReqPtr& req, const std::string& body);

  QCNAContext* const context_;
  std::map<uint32_t, ReqPtr> requests_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_HTTP_REQ_MGR_H_
