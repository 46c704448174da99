/*
 * Runs each request through a map keyed by seq, with one try record per attempt kept in the
 * request's HttpContext. SendHttpRequest stores the request and StartAttempt opens a try, then
 * HandleHttpRequest acts on the agent's state: it waits, asks for a connect, or calls SendAttempt
 * to serialise and send on a stream. Answers and stream closes come back through OnRecvData and
 * OnStreamClose, matched by FindByStream, and every failed attempt goes to ScheduleRetry. That
 * posts RunRetry, which ends the request at its try limit or opens the next try. The agent's
 * dispatch, connect, tick, drop and reset calls move waiting requests on or end them.
 */
#include "kernel/modules/net-agent/na_http_req_mgr.h"

#include <vector>

#include "base/net/conn_utility.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/na_log.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

constexpr const char kClass[] = "QCNAHttpReqMgr";

// Any state past AgentUnInit and AgentInit counts as initialised, including the dispatch and
// connect failure states.
bool Initialised(AgentState state) { return state != AgentUnInit && state != AgentInit; }

// Method 0 gives "post" and 1 gives "get"; any other value gives an empty method text.
const char* MethodText(int method) { return method == 0 ? "post" : method == 1 ? "get" : ""; }

}  // namespace

QCNAHttpReqMgr::QCNAHttpReqMgr(QCNAContext* context) : context_(context) {}

QCNAHttpReqMgr::~QCNAHttpReqMgr() {
  VEXO_DCHECK_RUN_ON(&thread_);
  *alive_ = false;
  for (auto& [seq, req] : requests_) {
    if (std::shared_ptr<QCLinkStream> stream = req->stream.lock()) {
      // Only streams whose delegate is still this manager are detached, so a stream that has since
      // been handed to another delegate keeps it.
      if (stream->delegate() == this) stream->SetDelegate(nullptr);
    }
  }
}

void QCNAHttpReqMgr::SendHttpRequest(uint32_t seq, uint64_t begin_ms,
                                     const QCNAHttpRequest& request, QCNAHttpCallback callback,
                                     QCNAHttpSendOptions options) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // seq is the map key, and 0 is never stored.
  if (seq == 0) return;
  NA_LOG(kVexoLogInfo, kClass, "seq:%u, service:%s, api:%s", seq, request.service.c_str(),
         request.api.c_str());
  auto req = std::make_shared<ReqInfo>();
  req->seq = seq;
  req->request = request;
  req->options = options;
  req->callback = std::move(callback);
  req->context = std::make_shared<VEXO::CONNECTION::HttpContext>();
  req->context->requestId = seq;
  req->context->startTime = begin_ms;
  const AgentState state = context_->GetState();
  NA_LOG(kVexoLogInfo, kClass, "state:%d, seq:%u, service:%s, api:%s, trytimes:%u", state, seq,
         request.service.c_str(), request.api.c_str(), req->tryTimes);
  // Refused requests are never stored and complete inline, with no try recorded in the context.
  if (!Initialised(state)) {
    NA_LOG(kVexoLogError, kClass, "http request failed, seq:%u", seq);
    req->context->finishTime = GetSystemTimeMs();
    req->context->httpCode = kNAErrNotInitialised;
    if (req->callback) req->callback(req->context);
    return;
  }
  requests_[seq] = req;
  StartAttempt(*req);
  HandleHttpRequest(*req);
}

void QCNAHttpReqMgr::StartAttempt(ReqInfo& req) {
  QCNAReqTryInfo attempt;
  attempt.beginTime = GetSystemTimeMs();
  // Every later CurrentTry call uses back(), so it relies on this push having happened at least
  // once.
  req.context->tries->push_back(attempt);
  ++req.tryTimes;
  req.attemptStartMs = GetMonotonicMs();
}

void QCNAHttpReqMgr::HandleHttpRequest(ReqInfo& req) {
  QCNAReqTryInfo& attempt = CurrentTry(req);
  const uint64_t now = GetSystemTimeMs();
  // In the dispatch states and in AgentConnecting, only the try's timestamps are set. The request
  // stays kWaiting until HandleDispatchSuccess or HandleConnectSuccess drives it again, or
  // CheckTimeout expires the attempt.
  switch (context_->GetState()) {
    case AgentDispatching:
      attempt.dispatchBegin = now;
      NA_LOG(kVexoLogInfo, kClass, "Dispatching");
      break;
    case AgentDispatchFailed:
      attempt.dispatchBegin = now;
      NA_LOG(kVexoLogInfo, kClass, "DispatchFailed");
      break;
    case AgentDispatchSucceed:
      attempt.connectBegin = now;
      NA_LOG(kVexoLogInfo, kClass, "DispatchSucceed");
      context_->RequestConnect();
      break;
    case AgentConnecting:
      attempt.connectBegin = now;
      NA_LOG(kVexoLogInfo, kClass, "Connecting");
      break;
    case AgentConnected: {
      int error = 0;
      // A non-zero error means some connection has no connected link. Reconnect(true) then
      // replaces every connection, while Reconnect(false) only adds another one because all links
      // are full.
      if (context_->IsAllLinkFull(error) || error != 0) {
        attempt.connectBegin = now;
        NA_LOG(kVexoLogInfo, kClass, "start another connect, error:%u",
               static_cast<unsigned>(error));
        context_->Reconnect(error != 0);
      } else {
        // at() expects the request to be stored in requests_ already, which SendHttpRequest and
        // the retry path both ensure.
        SendAttempt(requests_.at(req.seq));
      }
      break;
    }
    case AgentDisconnected:
      attempt.connectBegin = now;
      NA_LOG(kVexoLogInfo, kClass,
             "[CNetAgentHttpRequestMgr::HandleHttpRequest] disconnected, start reconnect");
      context_->RequestConnect();
      break;
    default:
      break;
  }
}

void QCNAHttpReqMgr::SendAttempt(const ReqPtr& req) {
  QCNAReqTryInfo& attempt = CurrentTry(*req);
  attempt.requestId = QCUtility::MakeRequestId();
  const QCNAAppInfo app = context_->GetAppInfo();
  proto::HTTPRequest message;
  message.set_appid(app.appID);
  message.set_biz_type(static_cast<uint32_t>(app.bizType));
  message.set_env(QCUtility::GetEnvName(app.mode));
  message.set_user_id(req->request.userID);
  message.set_request_id(attempt.requestId);
  message.set_httpstick(context_->GetStick(1));
  message.set_service(req->request.service);
  message.set_api(req->request.api);
  message.set_method(MethodText(req->request.method));
  for (const auto& [key, value] : req->request.headers) {  // ascending key order
    proto::HTTPRequest::HTTPHeader* header = message.add_headers();
    header->set_key(key);
    header->set_value(value);
  }
  message.set_body(req->request.body);
  std::string body;
  // A serialisation failure still uses up a try, and the next one starts after 200 ms.
  if (!message.SerializeToString(&body)) {
    attempt.endTime = GetSystemTimeMs();
    attempt.error = static_cast<int>(kNAErrPackFailed);
    NA_LOG(kVexoLogError, kClass, "pack data failed");
    ScheduleRetry(req, kLocalRetryDelayMs);
    return;
  }
  int error = 0;
  std::shared_ptr<QCLinkStream> stream =
      context_->GetStream(error, attempt.ip, attempt.port, attempt.connectId);
  if (!stream) {
    attempt.endTime = GetSystemTimeMs();
    attempt.error = error;
    NA_LOG(kVexoLogError, kClass, "create stream failed, error:%u", static_cast<unsigned>(error));
    ScheduleRetry(req, kLocalRetryDelayMs);
    return;
  }
  // The delegate is set before Send so that an answer or close on this stream reaches OnRecvData
  // or OnStreamClose.
  stream->SetDelegate(this);
  attempt.sendTime = GetSystemTimeMs();
  if (!stream->Send(kLinkCmdHttpRequest, body)) {
    // req->stream is not set yet, so FindByStream cannot match a close event raised by this Close.
    stream->Close();
    attempt.endTime = GetSystemTimeMs();
    attempt.error = static_cast<int>(kNAErrSendFailed);
    NA_LOG(kVexoLogError, kClass, "send data failed");
    ScheduleRetry(req, kLocalRetryDelayMs);
    return;
  }
  NA_LOG(kVexoLogInfo, kClass, "seq:%u, requestid:%s, service:%s, api:%s trytimes:%u", req->seq,
         attempt.requestId.c_str(), req->request.service.c_str(), req->request.api.c_str(),
         req->tryTimes);
  req->state = kSending;
  req->stream = stream;
  // Any retry still scheduled belongs to an attempt that is over.
  ++req->retryToken;
  req->retryPending = false;
}

void QCNAHttpReqMgr::ScheduleRetry(const ReqPtr& req, uint64_t delay_ms) {
  req->state = kWaiting;
  req->retryPending = true;
  // Every newer ScheduleRetry, send or completion bumps the token, so only the latest posted retry
  // for this request passes the check below.
  const uint64_t token = ++req->retryToken;
  std::weak_ptr<bool> alive = alive_;
  context_->GetQueueRunner()->DelayRun(
      [this, alive, req, token] {
        std::shared_ptr<bool> lives = alive.lock();
        if (!lives || !*lives || req->retryToken != token) return;
        auto it = requests_.find(req->seq);
        // The request must also still be the stored one. A completed request was erased, and the
        // same seq may have been reused by a new request.
        if (it == requests_.end() || it->second != req) return;
        req->retryPending = false;
        RunRetry(req);
      },
      context_->GetTask(), delay_ms);
}

void QCNAHttpReqMgr::RunRetry(const ReqPtr& req) {
  VEXO_DCHECK_RUN_ON(&thread_);
  const AgentState state = context_->GetState();
  NA_LOG(kVexoLogInfo, kClass, "state:%d, seq:%u, service:%s, api:%s, trytimes:%u", state,
         req->seq, req->request.service.c_str(), req->request.api.c_str(), req->tryTimes);
  if (FinishIfLimitReached(req)) return;
  // No try is opened here, and the old attempt's start time has aged, so CheckTimeout schedules
  // this retry again on a later tick.
  if (!Initialised(state)) return;  // the time-out check tries again
  StartAttempt(*req);
  HandleHttpRequest(*req);
}

bool QCNAHttpReqMgr::FinishIfLimitReached(const ReqPtr& req) {
  // For example, with maxTryTimes 6 the request finishes when tryTimes reaches 6. With maxTryTimes
  // 0 the limit is 1, so the first failed attempt is final. The code passed on is the last try's
  // error.
  const uint32_t limit = req->options.maxTryTimes == 0 ? 1 : req->options.maxTryTimes;
  if (req->tryTimes < limit) return false;
  NA_LOG(kVexoLogInfo, kClass, "seq:%u, service:%s, api:%s", req->seq, req->request.service.c_str(),
         req->request.api.c_str());
  Complete(req, static_cast<uint32_t>(CurrentTry(*req).error));
  // When the last request ends while the agent is still connecting, the connect is no longer
  // needed.
  if (requests_.empty() && context_->GetState() == AgentConnecting) {
    NA_LOG(kVexoLogInfo, kClass, "stop connecting");
    context_->DisconnectIfIdle();
  }
  return true;
}

void QCNAHttpReqMgr::Complete(const ReqPtr& req, uint32_t code) {
  req->state = kDone;
  // Bumping the token voids any retry still posted for this request.
  ++req->retryToken;
  req->retryPending = false;
  req->context->finishTime = GetSystemTimeMs();
  req->context->httpCode = code;
  // The request is erased before the callback, so a callback that sends again with the same seq is
  // not affected by this entry.
  requests_.erase(req->seq);
  if (req->callback) req->callback(req->context);
}

void QCNAHttpReqMgr::ReleaseStream(ReqInfo& req) {
  std::shared_ptr<QCLinkStream> stream = req.stream.lock();
  req.stream.reset();
  if (!stream) return;
  NA_LOG(kVexoLogInfo, kClass, "release stream");
  stream->Close();
}

QCNAHttpReqMgr::ReqPtr QCNAHttpReqMgr::FindByStream(const QCLinkStream* stream) {
  for (auto& [seq, req] : requests_) {
    // Only kSending requests hold a stream, so a waiting request is never matched even when its
    // old stream is reused.
    if (req->state == kSending && req->stream.lock().get() == stream) return req;
  }
  return nullptr;
}

void QCNAHttpReqMgr::OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                                const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  ReqPtr req = FindByStream(stream.get());
  if (!req) return;
  // Any other command on the stream is ignored, and the attempt continues until its time-out.
  if (command != kLinkCmdHttpResponse && command != kLinkCmdHttpRequestDroped) {
    return;  // not an answer: the attempt goes on until its time-out
  }
  // The stream is detached first, so the retry or completion below leaves no link to it.
  req->stream.reset();
  if (command == kLinkCmdHttpResponse) {
    HandleResponse(req, body);
  } else {
    HandleDrop(req, body);
  }
  // The exchange is over: a QUIC link keeps the stream for reuse.
  stream->Recycle();
}

void QCNAHttpReqMgr::HandleResponse(const ReqPtr& req, const std::string& body) {
  QCNAReqTryInfo& attempt = CurrentTry(*req);
  const uint64_t now = GetSystemTimeMs();
  attempt.recvTime = now;
  attempt.endTime = now;
  proto::HTTPResponse response;
  // An empty body counts as an answer that does not parse and is retried at once.
  if (body.empty() || !response.ParseFromString(body)) {
    NA_LOG(kVexoLogInfo, kClass, "parse data error, seq:%u", req->seq);
    attempt.error = static_cast<int>(kNAErrBadAnswer);
    ScheduleRetry(req, 0);
    return;
  }
  const int status = response.status_code();
  NA_LOG(kVexoLogInfo, kClass, "seq:%u, service:%s, api:%s, status code:%d", req->seq,
         req->request.service.c_str(), req->request.api.c_str(), status);
  // Statuses 200 to 299 and 429 end the request. For example, 200 gives code 0, 204 gives 5600204
  // and 429 gives 5600429. Any other status, such as 500, is recorded as 5600500 and retried.
  if ((status >= 200 && status <= 299) || status == 429) {
    attempt.error = 0;
    req->context->statusCode = status;
    if (status == 200) {
      req->context->responseBody = std::make_shared<std::string>(response.body());
      if (req->options.returnHeaders) {
        auto text = std::make_shared<std::string>();
        // Each header becomes one "key:value\r\n" line, in the order the answer lists them.
        for (const auto& header : response.headers()) {
          *text += header.key() + ":" + header.value() + "\r\n";
        }
        req->context->responseHeaders = text;
      }
    }
    Complete(req, status == 200 ? 0 : kNAErrStatusBase + static_cast<uint32_t>(status));
    return;
  }
  attempt.error = static_cast<int>(kNAErrStatusBase) + status;
  ScheduleRetry(req, 0);
}

void QCNAHttpReqMgr::HandleDrop(const ReqPtr& req, const std::string& body) {
  QCNAReqTryInfo& attempt = CurrentTry(*req);
  const uint64_t now = GetSystemTimeMs();
  attempt.recvTime = now;
  attempt.endTime = now;
  proto::HTTPRequestDroped drop;
  int reason = 0;
  // A drop with reason e is recorded as 5200000 + e. A drop that does not parse is recorded as
  // 5500005 with reason 0 in the log.
  if (!body.empty() && drop.ParseFromString(body)) {
    reason = drop.reason();
    attempt.error = static_cast<int>(kNAErrTransportBase) + reason;
  } else {
    attempt.error = static_cast<int>(kNAErrBadAnswer);
  }
  NA_LOG(kVexoLogInfo, kClass, "seq:%u, service:%s, api:%s, reason:%d", req->seq,
         req->request.service.c_str(), req->request.api.c_str(), reason);
  ScheduleRetry(req, 0);
}

void QCNAHttpReqMgr::OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                                   uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  ReqPtr req = FindByStream(stream.get());
  if (!req) return;
  req->stream.reset();
  QCNAReqTryInfo& attempt = CurrentTry(*req);
  attempt.endTime = GetSystemTimeMs();
  NA_LOG(kVexoLogInfo, kClass, "stream close, seq:%u, service:%s, api:%s", req->seq,
         req->request.service.c_str(), req->request.api.c_str());
  // For any other close action, the try's error keeps its earlier value.
  if (action == kStreamCloseLinkClosed) {
    attempt.error = static_cast<int>(kNAErrLinkClosed);
  } else if (action == kStreamCloseTransport) {
    attempt.error = static_cast<int>(kNAErrTransportBase + error);
  }
  ScheduleRetry(req, 0);
}

void QCNAHttpReqMgr::CheckTimeout() {
  VEXO_DCHECK_RUN_ON(&thread_);
  const uint64_t now = GetMonotonicMs();
  std::vector<ReqPtr> expired;
  for (auto& [seq, req] : requests_) {
    // The comparison is strict. With attemptStartMs 1000, the attempt expires at now 11001 but not
    // at 11000.
    if (req->attemptStartMs + kAttemptTimeoutMs < now) expired.push_back(req);
  }
  for (const ReqPtr& req : expired) {
    QCNAReqTryInfo& attempt = CurrentTry(*req);
    NA_LOG(kVexoLogInfo, kClass, "time out, seq:%u, requestid:%s, service:%s, api:%s, trytimes:%u",
           req->seq, attempt.requestId.c_str(), req->request.service.c_str(),
           req->request.api.c_str(), req->tryTimes);
    attempt.error = static_cast<int>(kNAErrTimeout);
    attempt.endTime = GetSystemTimeMs();
    // Waiting requests hold no stream and are only rescheduled.
    if (req->state == kSending) ReleaseStream(*req);
    // The budget starts again with the next attempt; until then a request
    // that cannot start one is not timed out again every second.
    req->attemptStartMs = now;
    ScheduleRetry(req, 0);
  }
}

void QCNAHttpReqMgr::HandleDispatchSuccess() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "HandleDispatchSuccess");
  bool any = false;
  const uint64_t now = GetSystemTimeMs();
  for (auto& [seq, req] : requests_) {
    // A request with a retry already posted is left alone, because that retry opens its own try.
    if (req->state != kWaiting || req->retryPending) continue;
    CurrentTry(*req).dispatchEnd = now;
    CurrentTry(*req).connectBegin = now;
    any = true;
  }
  // One connect request covers all the waiting requests marked above.
  if (any) context_->RequestConnect();
}

void QCNAHttpReqMgr::HandleConnectSuccess() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "HandleConnectSuccess");
  std::vector<ReqPtr> waiting;
  // The waiting requests are collected first, because driving one can erase or reschedule entries
  // of requests_.
  for (auto& [seq, req] : requests_) {
    if (req->state == kWaiting && !req->retryPending) waiting.push_back(req);
  }
  const uint64_t now = GetSystemTimeMs();
  for (const ReqPtr& req : waiting) {
    // Each entry of the snapshot is tested again, since an earlier one may have changed the map or
    // this request.
    if (requests_.count(req->seq) == 0 || req->state != kWaiting || req->retryPending) continue;
    CurrentTry(*req).connectEnd = now;
    HandleHttpRequest(*req);
  }
}

void QCNAHttpReqMgr::DropCurrent(int error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::vector<ReqPtr> sending;
  for (auto& [seq, req] : requests_) {
    if (req->state == kSending) sending.push_back(req);
  }
  for (const ReqPtr& req : sending) {
    CurrentTry(*req).endTime = GetSystemTimeMs();
    CurrentTry(*req).error = error;
    ReleaseStream(*req);
    ScheduleRetry(req, 0);
  }
}

void QCNAHttpReqMgr::FailAll(uint32_t code, bool touch_tries) {
  std::map<uint32_t, ReqPtr> all;
  // Swapping the map out means requests added by completion callbacks land in a fresh map, and
  // those requests are not failed here.
  all.swap(requests_);
  for (auto& [seq, req] : all) {
    // touch_tries stamps the end time of the current try. An empty tries list, as with a request
    // never started, is skipped.
    if (touch_tries && !req->context->tries->empty()) CurrentTry(*req).endTime = GetSystemTimeMs();
    ReleaseStream(*req);
    // The request is put back only so that Complete can erase it from the fresh map.
    requests_[seq] = req;  // Complete erases it again
    Complete(req, code);
  }
}

void QCNAHttpReqMgr::OnNetworkChanged() {
  VEXO_DCHECK_RUN_ON(&thread_);
  FailAll(kNAErrNetworkChanged, true);
}

void QCNAHttpReqMgr::Reset() {
  VEXO_DCHECK_RUN_ON(&thread_);
  FailAll(kNAErrReset, false);
}
