/*
 * Moves proxy requests from waiting to an open stream. CreateProxyStream records a request in
 * waiting_, TryStart and HandleProxyRequest push the agent toward dispatch and connection, and
 * OpenStream moves the request into active_ once a link stream is obtained. As each taken stream's
 * delegate, OnRecvData routes hub commands either to reuse bookkeeping or to the active entry's
 * user callback. A stream whose service broke moves from active_ to reuse_, and the periodic
 * CheckTimeout fails overdue waits, closes stale reusable streams and ages out awaited acks.
 * DropAll empties all four maps, failing waiting requests and closing streams.
 */
#include "kernel/modules/net-agent/na_proxy_req_mgr.h"

#include <vector>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/hub_messages.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/na_http_req_mgr.h"
#include "kernel/modules/net-agent/na_log.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

constexpr const char kClass[] = "QCNAProxyReqMgr";
using VEXO::CONNECTION::INetAgentProxyCallback;
using VEXO::CONNECTION::ProxyServicesConnectEvent;

// A request can start only once the agent has left UnInit and Init; every later state, including
// DispatchFailed and Disconnected, counts as initialised.
bool Initialised(AgentState state) { return state != AgentUnInit && state != AgentInit; }

}  // namespace

QCNAProxyReqMgr::QCNAProxyReqMgr(QCNAContext* context) : context_(context) {}

// Sets alive_ to false first, so any retry lambda still queued by OpenStream returns without
// touching this object. It then detaches from every live stream so no delegate call reaches a
// destroyed manager; the streams are left open.
QCNAProxyReqMgr::~QCNAProxyReqMgr() {
  VEXO_DCHECK_RUN_ON(&thread_);
  *alive_ = false;
  for (auto& [key, entry] : active_) {
    if (auto stream = Live(key, entry.stream)) stream->SetDelegate(nullptr);
  }
  for (auto& [key, entry] : reuse_) {
    if (auto stream = Live(key, entry.stream)) stream->SetDelegate(nullptr);
  }
}

// Returns the stream only while the weak reference still locks and points at the keyed address; an
// entry whose stream has died yields null, so a new stream at the same address is never matched to
// it.
std::shared_ptr<QCLinkStream> QCNAProxyReqMgr::Live(StreamKey key,
                                                    const std::weak_ptr<QCLinkStream>& weak) {
  std::shared_ptr<QCLinkStream> stream = weak.lock();
  return stream.get() == key ? stream : nullptr;
}

void QCNAProxyReqMgr::CreateProxyStream(uint32_t seq, uint64_t begin_ms,
                                        const QCNAProxyRequest& request, uint32_t timeout_ms) {
  VEXO_DCHECK_RUN_ON(&thread_);
  (void)begin_ms;  // the wait is measured on the monotonic clock
  // A seq of 0 is dropped without any callback.
  if (seq == 0) return;
  NA_LOG(kVexoLogInfo, kClass, "seq:%d, service:%s, targetIP:%s, port:%d", static_cast<int>(seq),
         request.service.c_str(), request.targetIP.c_str(), request.port);
  auto req = std::make_shared<ReqInfo>();
  req->seq = seq;
  req->request = request;
  req->timeout_ms = timeout_ms;
  // The wait is timed on the monotonic clock: a request begun at 1000 with 5000 ms is failed by
  // the first CheckTimeout at or after 6000.
  req->begin_mono_ms = GetMonotonicMs();
  // Inserted before TryStart because OpenStream can finish synchronously and erase the seq. A
  // duplicate seq replaces the earlier entry, whose pending retry then finds a different object
  // and returns.
  waiting_[seq] = req;
  // TryStart fails only while the agent is uninitialised; the entry is then removed and the user
  // is refused at once.
  if (!TryStart(req)) {
    NA_LOG(kVexoLogInfo, kClass, "connect failed");
    waiting_.erase(seq);
    if (auto callback = request.callback.lock()) {
      callback->OnRecvNetAgentConnect(seq, false, kNAErrNotInitialised);
    }
  }
}

bool QCNAProxyReqMgr::TryStart(const ReqPtr& req) {
  QCNAReqTryInfo attempt;
  attempt.beginTime = GetSystemTimeMs();
  // Each start, including local retries from OpenStream, appends a fresh try record; later stages
  // stamp their times into tries->back().
  req->tries->push_back(attempt);
  const AgentState state = context_->GetState();
  NA_LOG(kVexoLogInfo, kClass, "state:%d, seq:%d, service:%s, taregetIP:%s", state,
         static_cast<int>(req->seq), req->request.service.c_str(), req->request.targetIP.c_str());
  if (!Initialised(state)) return false;
  HandleProxyRequest(req);
  return true;
}

void QCNAProxyReqMgr::HandleProxyRequest(const ReqPtr& req) {
  const AgentState state = context_->GetState();
  NA_LOG(kVexoLogInfo, kClass, "HandleProxyRequest, state:%d", state);
  QCNAReqTryInfo& attempt = req->tries->back();
  const uint64_t now = GetSystemTimeMs();
  // During dispatch this only stamps the time and waits for HandleDispatchSuccess. After dispatch
  // or a disconnect it asks for a connection. While connecting it waits for HandleConnectSuccess.
  // UnInit and Init do nothing.
  switch (state) {
    case AgentDispatching:
    case AgentDispatchFailed:
      attempt.dispatchBegin = now;
      break;
    case AgentDispatchSucceed:
    case AgentDisconnected:
      attempt.connectBegin = now;
      context_->RequestConnect();
      break;
    case AgentConnecting:
      attempt.connectBegin = now;
      break;
    case AgentConnected: {
      int error = 0;
      // IsAllLinkFull fills error; full links or a non-zero error force a reconnect, and the
      // request stays waiting for HandleConnectSuccess.
      if (context_->IsAllLinkFull(error) || error != 0) {
        attempt.connectBegin = now;
        context_->Reconnect(error != 0);
      } else {
        OpenStream(req);
      }
      break;
    }
    default:
      break;
  }
}

void QCNAProxyReqMgr::OpenStream(const ReqPtr& req) {
  std::shared_ptr<QCLinkStream> stream;
  // Prefers a parked stream of the same service whose hub reported the service re-established
  // (state 2); broken entries (state 1) and dead entries are skipped.
  for (auto it = reuse_.begin(); it != reuse_.end(); ++it) {
    if (it->second.state != 2 || it->second.service != req->request.service) continue;
    stream = Live(it->first, it->second.stream);
    if (!stream) continue;
    // Erasing and then breaking at once means the invalidated iterator is never advanced.
    reuse_.erase(it);
    NA_LOG(kVexoLogInfo, kClass, "get reuse, streamid:%u", stream->GetStreamID());
    break;
  }
  if (!stream) {
    int error = 0;
    std::string ip;
    int port = 0;
    uint64_t link_id = 0;
    stream = context_->CreateStream(error, ip, port, link_id);
    if (!stream) {
      NA_LOG(kVexoLogError, kClass, "create stream failed");
      // Bumping retry_token makes every earlier scheduled retry for this request a no-op; a later
      // success, failure or bump also disarms this one.
      const uint64_t token = ++req->retry_token;
      // The lambda holds alive_ weakly, so a retry firing after destruction (flag false) or after
      // the flag is freed (lock fails) does nothing.
      std::weak_ptr<bool> alive = alive_;
      context_->GetQueueRunner()->DelayRun(
          [this, alive, req, token] {
            std::shared_ptr<bool> lives = alive.lock();
            if (!lives || !*lives || req->retry_token != token) return;
            auto it = waiting_.find(req->seq);
            // Retries only if the very same request object is still waiting; a closed, timed-out
            // or replaced seq makes it return.
            if (it == waiting_.end() || it->second != req) return;
            TryStart(req);  // a refusal is left to the time-out check
          },
          context_->GetTask(), kLocalRetryDelayMs);
      return;
    }
    NA_LOG(kVexoLogInfo, kClass, "streamid:%u", stream->GetStreamID());
  }
  // Only the stream taken survives an opening.
  std::map<StreamKey, ReuseInfo> left;
  // reuse_ is emptied before the closes, so an OnStreamClose raised synchronously by Close finds
  // these streams in neither map and raises no event.
  left.swap(reuse_);
  for (auto& [key, entry] : left) {
    if (auto s = Live(key, entry.stream)) s->Close();
  }
  // Makes OnRecvData and OnStreamClose for this stream arrive here; a reused stream was already
  // delegated while it was active.
  stream->SetDelegate(this);
  // Cancels any pending local retry for this request.
  ++req->retry_token;
  ActiveInfo info;
  info.stream = stream;
  info.seq = req->seq;
  info.service = req->request.service;
  info.callback = req->request.callback;
  active_[stream.get()] = info;
  // Leaves waiting_ before the success callback, so a CloseProxyStream made inside that callback
  // finds and closes the active entry.
  waiting_.erase(req->seq);
  if (auto callback = req->request.callback.lock()) {
    callback->OnRecvNetAgentConnect(req->seq, true, 0);
  }
}

void QCNAProxyReqMgr::OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                                 const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Reuse entries are checked first; a stream found in neither map, or whose entry no longer
  // locks, is ignored.
  auto reuse = reuse_.find(stream.get());
  if (reuse != reuse_.end() && Live(reuse->first, reuse->second.stream)) {
    OnReuseData(stream, reuse->second, command, body);
    return;
  }
  auto active = active_.find(stream.get());
  if (active != active_.end() && Live(active->first, active->second.stream)) {
    // Copied because the broken handler erases this entry, which would leave a reference dangling.
    const ActiveInfo entry = active->second;  // the handlers may remove it
    OnActiveData(stream, entry, command, body);
  }
}

void QCNAProxyReqMgr::OnReuseData(const std::shared_ptr<QCLinkStream>& stream, ReuseInfo& entry,
                                  uint16_t command, const std::string& body) {
  NA_LOG(kVexoLogInfo, kClass, "streamid:%u, type:%u, size:%zu", stream->GetStreamID(), command,
         body.size());
  // A parked stream only tracks Established and Broken, flipping state between 2 (takeable) and 1
  // (broken). The state changes even when the body fails to parse; only the Connected event needs
  // the parsed timings.
  if (command == kLinkCmdProxyEstablished) {
    entry.state = 2;
    NA_LOG(kVexoLogInfo, kClass, "streamid:%u, state:%d", stream->GetStreamID(), entry.state);
    proto::PCEstablished established;
    if (established.ParseFromString(body)) {
      NA_LOG(kVexoLogInfo, kClass, "OnRecvProxyServicesConnected, elapse:%u(ms), from:%u",
             established.elapse(), established.from());
      RaiseEvent(VEXO::CONNECTION::ProxyServicesConnected, stream->GetStreamID(), 0,
                 established.elapse(), established.from());
    }
  } else if (command == kLinkCmdProxyBroken) {
    entry.state = 1;
    NA_LOG(kVexoLogInfo, kClass, "streamid:%u, state:%d", stream->GetStreamID(), entry.state);
    RaiseEvent(VEXO::CONNECTION::ProxyServicesBroken, stream->GetStreamID(), 0);
  }
}

void QCNAProxyReqMgr::OnActiveData(const std::shared_ptr<QCLinkStream>& stream,
                                   const ActiveInfo& entry, uint16_t command,
                                   const std::string& body) {
  // Locked once up front; if the user is gone, commands are still processed for bookkeeping but
  // nothing is delivered.
  std::shared_ptr<INetAgentProxyCallback> callback = entry.callback.lock();
  const uint32_t stream_id = stream->GetStreamID();
  switch (command) {
    case kLinkCmdProxyUpAck: {
      proto::PCUpwardMessageAck ack;
      if (!ack.ParseFromString(body)) return;
      NA_LOG(kVexoLogInfo, kClass, "OnRecvProxyAck, uTxID:%llu",
             static_cast<unsigned long long>(ack.tx_id()));
      auto it = acks_.find(ack.tx_id());
      // An ack counts only if it is still awaited and belongs to this stream's seq; an unknown,
      // aged-out or foreign tx_id produces no callback or event.
      if (it == acks_.end() || it->second.seq != entry.seq) return;
      acks_.erase(it);
      if (callback) callback->OnRecvNetAgentProxyAck(entry.seq, ack.tx_id());
      RaiseEvent(VEXO::CONNECTION::ProxyServicesAck, stream_id, 0);
      return;
    }
    case kLinkCmdProxyEstablished: {
      proto::PCEstablished established;
      if (!established.ParseFromString(body)) return;
      NA_LOG(kVexoLogInfo, kClass, "OnRecvProxyServicesConnected, elapse:%u(ms), from:%u",
             established.elapse(), established.from());
      RaiseEvent(VEXO::CONNECTION::ProxyServicesConnected, stream_id, 0, established.elapse(),
                 established.from());
      return;
    }
    case kLinkCmdProxyBroken: {
      proto::PCBroken broken;
      // The link stream is kept: the entry moves to reuse_ in state 1 and its acks are forgotten
      // whether or not the body parses, but the user is told only after a successful parse.
      active_.erase(stream.get());
      ForgetAcks(entry.seq);
      AddToReuse(stream, entry.service);
      if (broken.ParseFromString(body)) {
        NA_LOG(kVexoLogInfo, kClass, "OnRecvProxyDisconnected, seq:%u, streamid:%u", entry.seq,
               stream_id);
        RaiseEvent(VEXO::CONNECTION::ProxyServicesBroken, stream_id, 0);
        if (callback) callback->OnRecvNetAgentProxyClosed(entry.seq, kNAErrProxyBroken);
      }
      return;
    }
    case kLinkCmdProxyDown: {
      proto::PCDownwardMessage down;
      if (down.ParseFromString(body) && callback) {
        callback->OnRecvNetAgentProxyData(entry.seq, down.data());
      }
      return;
    }
    case kLinkCmdRedirect: {
      proto::Redirect redirect;
      if (!redirect.ParseFromString(body)) return;
      // The redirect becomes an address update for the context; the stream itself stays open.
      context_->OnEventNetAgentAddressUpdate(1, DispatchInfoFromHub(redirect), 0, 0);
      return;
    }
    case kLinkCmdPushAppConfig: {
      proto::PushAppConfig push;
      if (push.ParseFromString(body) && callback) {
        callback->OnRecvNetAgentPushAppConfig(entry.seq, push.data());
      }
      return;
    }
    default:
      return;
  }
}

void QCNAProxyReqMgr::AddToReuse(const std::shared_ptr<QCLinkStream>& stream,
                                 const std::string& service) {
  // A live duplicate is only logged; the new entry overwrites it, resetting its state to 1 and its
  // age.
  auto it = reuse_.find(stream.get());
  if (it != reuse_.end() && Live(it->first, it->second.stream)) {
    NA_LOG(kVexoLogError, kClass, "stream exit in reuse list");
  }
  ReuseInfo entry;
  entry.stream = stream;
  entry.state = 1;
  // CheckTimeout closes the stream once its age exceeds max_timeout_ms_.
  entry.added_mono_ms = GetMonotonicMs();
  entry.service = service;
  reuse_[stream.get()] = entry;
  NA_LOG(kVexoLogInfo, kClass, "AddStreamToReuseLongLinkList, streamid:%u", stream->GetStreamID());
}

void QCNAProxyReqMgr::SendProxyData(uint32_t seq, const std::string& data, uint64_t tx_id,
                                    const QCNAProxySendInfo& info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::shared_ptr<QCLinkStream> stream;
  // Linear scan by seq; a seq that is waiting or unknown, or whose stream is dead, drops the
  // message with only a log.
  for (auto& [key, entry] : active_) {
    if (entry.seq == seq) {
      stream = Live(key, entry.stream);
      break;
    }
  }
  if (!stream) {
    NA_LOG(kVexoLogError, kClass, "cannot find stream, seq:%u", seq);
    return;
  }
  // The app identity is read from the context on each send, so a change there applies to the next
  // message.
  const QCNAAppInfo app = context_->GetAppInfo();
  proto::PCUpwardMessage message;
  message.set_tx_id(tx_id);
  message.set_appid(app.appID);
  message.set_biz_type(static_cast<uint32_t>(app.bizType));
  message.set_user_id(app.userID);
  message.set_mode(HubAppMode(app.mode));
  message.set_service_type(HubServiceType(info.service));
  message.set_need_ack(info.needAck);
  message.set_data(data);
  std::string body;
  if (!message.SerializeToString(&body)) {
    NA_LOG(kVexoLogInfo, kClass, "seralize data failed");
    return;
  }
  const bool sent = stream->Send(kLinkCmdProxyUp, body);
  NA_LOG(kVexoLogInfo, kClass, "streamid:%u, size:%zu", stream->GetStreamID(), body.size());
  // An ack is awaited only when one was asked for and the send succeeded; a repeated tx_id
  // overwrites the earlier entry.
  if (sent && info.needAck) acks_[tx_id] = AckInfo{seq, GetMonotonicMs()};
}

void QCNAProxyReqMgr::CloseProxyStream(uint32_t seq) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // A waiting request is simply forgotten, and any scheduled retry then finds its seq gone. When
  // it was the last one and the agent is still connecting, the context's DisconnectIfIdle is
  // called.
  if (waiting_.erase(seq) > 0) {
    if (waiting_.empty() && context_->GetState() == AgentConnecting) {
      NA_LOG(kVexoLogInfo, kClass, "disconnect, seq:%d", static_cast<int>(seq));
      context_->DisconnectIfIdle();
    }
    return;
  }
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->second.seq != seq) continue;
    NA_LOG(kVexoLogInfo, kClass, "close stream, seq:%d", static_cast<int>(seq));
    std::shared_ptr<QCLinkStream> stream = Live(it->first, it->second.stream);
    // Removed before Close, so an OnStreamClose from that close finds no entry and gives the user
    // no closed callback.
    active_.erase(it);
    ForgetAcks(seq);
    if (stream) stream->Close();
    return;
  }
}

void QCNAProxyReqMgr::OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                                    uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // A parked stream closing only leaves reuse_ and raises Closed with the raw error; there is no
  // user request on it.
  auto reuse = reuse_.find(stream.get());
  if (reuse != reuse_.end() && Live(reuse->first, reuse->second.stream)) {
    NA_LOG(kVexoLogInfo, kClass, "reuse, streamid:%u, reason:%d, error:%d", stream->GetStreamID(),
           static_cast<int>(action), static_cast<int>(error));
    reuse_.erase(reuse);
    NA_LOG(kVexoLogInfo, kClass, "RemoveStreamReuseLongLinkList, streamid:%u",
           stream->GetStreamID());
    RaiseEvent(VEXO::CONNECTION::ProxyServicesClosed, stream->GetStreamID(),
               static_cast<int>(error));
    return;
  }
  auto active = active_.find(stream.get());
  if (active == active_.end() || !Live(active->first, active->second.stream)) return;
  const ActiveInfo entry = active->second;
  active_.erase(active);
  ForgetAcks(entry.seq);
  NA_LOG(kVexoLogInfo, kClass, "stream close, seq:%u", entry.seq);
  // The user's code depends on the action. A closed link gives kNAErrProxyLinkClosed, and a
  // transport close gives kNAErrTransportBase plus the error, so error 3 gives base + 3. Any other
  // action gives 0. The event carries the raw error instead.
  uint32_t code = 0;
  if (action == kStreamCloseLinkClosed) {
    code = kNAErrProxyLinkClosed;
  } else if (action == kStreamCloseTransport) {
    code = kNAErrTransportBase + error;
  }
  RaiseEvent(VEXO::CONNECTION::ProxyServicesClosed, stream->GetStreamID(),
             static_cast<int>(error));
  if (auto callback = entry.callback.lock()) callback->OnRecvNetAgentProxyClosed(entry.seq, code);
}

void QCNAProxyReqMgr::SetProxyServicesConnectCallback(ConnectEventCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  connect_event_callback_ = std::move(callback);
}

void QCNAProxyReqMgr::SetProxyRequestEventCallback(RequestEventCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  request_event_callback_ = std::move(callback);
}

void QCNAProxyReqMgr::SetMaxTimeout(int seconds) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "maxTimeout:%d", seconds);
  // Seconds become ms, so 30 gives 30000. This limit is the reuse age and is also the maxTimeout
  // reported with each event.
  max_timeout_ms_ = seconds * 1000;
}

void QCNAProxyReqMgr::HandleDispatchSuccess() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "HandleDispatchSuccess");
  const uint64_t now = GetSystemTimeMs();
  // Every waiting request's current try gets dispatch end and connect begin at the same instant;
  // one connect request serves them all, and none is made when nothing waits.
  for (auto& [seq, req] : waiting_) {
    req->tries->back().dispatchEnd = now;
    req->tries->back().connectBegin = now;
  }
  if (!waiting_.empty()) context_->RequestConnect();
}

void QCNAProxyReqMgr::HandleConnectSuccess() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "HandleConnectSuccess");
  // Iterates a snapshot because HandleProxyRequest can open a stream and erase from waiting_; the
  // count check skips requests removed meanwhile, for example by a user callback.
  std::vector<ReqPtr> waiting;
  const uint64_t now = GetSystemTimeMs();
  for (auto& [seq, req] : waiting_) {
    req->tries->back().connectEnd = now;
    waiting.push_back(req);
  }
  for (const ReqPtr& req : waiting) {
    if (waiting_.count(req->seq) > 0) HandleProxyRequest(req);
  }
}

void QCNAProxyReqMgr::FailWaiting(const ReqPtr& req, uint32_t code) {
  QCNAReqTryInfo& attempt = req->tries->back();
  attempt.endTime = GetSystemTimeMs();
  attempt.error = static_cast<int>(kNAErrProxyNoStream);
  // Cancels any scheduled retry; callers have already taken req out of waiting_.
  ++req->retry_token;
  if (auto callback = req->request.callback.lock()) {
    callback->OnRecvNetAgentConnect(req->seq, false, code);
  }
  // The request's try list goes to the request-event callback after the user's callback, once per
  // failed request.
  if (request_event_callback_) request_event_callback_(req->tries);
}

void QCNAProxyReqMgr::ForgetAcks(uint32_t seq) {
  // Removes every awaited ack of seq; erase returns the next iterator so the walk stays valid.
  for (auto it = acks_.begin(); it != acks_.end();) {
    it = it->second.seq == seq ? acks_.erase(it) : std::next(it);
  }
}

void QCNAProxyReqMgr::CheckTimeout() {
  VEXO_DCHECK_RUN_ON(&thread_);
  const uint64_t now = GetMonotonicMs();
  std::vector<ReqPtr> expired;
  // Expired requests are collected, all erased, and only then failed, so no callback can find an
  // expired request still waiting.
  for (auto& [seq, req] : waiting_) {
    if (now - req->begin_mono_ms >= req->timeout_ms) expired.push_back(req);
  }
  for (const ReqPtr& req : expired) waiting_.erase(req->seq);
  for (const ReqPtr& req : expired) {
    NA_LOG(kVexoLogInfo, kClass, "seq:%d, service:%s, targetIP:%s", static_cast<int>(req->seq),
           req->request.service.c_str(), req->request.targetIP.c_str());
    FailWaiting(req, kNAErrProxyNoStream);
  }

  std::vector<uint32_t> closed;
  for (auto it = reuse_.begin(); it != reuse_.end();) {
    // A parked stream survives while its age is at most max_timeout_ms_: with 15000, a stream
    // added at 100000 is closed on the first tick after 115000.
    if (now - it->second.added_mono_ms <= static_cast<uint64_t>(max_timeout_ms_)) {
      ++it;
      continue;
    }
    std::shared_ptr<QCLinkStream> stream = Live(it->first, it->second.stream);
    // Erased before Close so OnStreamClose finds no entry; the Closed events with kNAErrTimeout
    // are raised only after the walk.
    it = reuse_.erase(it);
    if (!stream) continue;
    NA_LOG(kVexoLogInfo, kClass, "CheckReuseLongLinkStreamTimeout, streamid:%u",
           stream->GetStreamID());
    closed.push_back(stream->GetStreamID());
    stream->Close();
  }
  for (uint32_t id : closed) {
    RaiseEvent(VEXO::CONNECTION::ProxyServicesClosed, id, static_cast<int>(kNAErrTimeout));
  }

  for (auto it = acks_.begin(); it != acks_.end();) {
    // Awaited acks older than kAckMaxAgeMs, 60 s, are dropped without any callback.
    it = now - it->second.added_mono_ms > kAckMaxAgeMs ? acks_.erase(it) : std::next(it);
  }

  // With nothing left waiting, a connection attempt still in progress is handed to the context's
  // DisconnectIfIdle.
  if (waiting_.empty() && context_->GetState() == AgentConnecting) {
    NA_LOG(kVexoLogInfo, kClass, "stop connecting");
    context_->DisconnectIfIdle();
  }
}

void QCNAProxyReqMgr::DropAll(int error) {
  const uint32_t code = static_cast<uint32_t>(error);
  // Each map is swapped into a local first, so callbacks and close side effects see empty members
  // while the loop walks a map nothing else changes.
  std::map<uint32_t, ReqPtr> waiting;
  waiting.swap(waiting_);
  for (auto& [seq, req] : waiting) FailWaiting(req, code);

  std::map<StreamKey, ActiveInfo> active;
  active.swap(active_);
  for (auto& [key, entry] : active) {
    std::shared_ptr<QCLinkStream> stream = Live(key, entry.stream);
    ForgetAcks(entry.seq);
    // A dead stream is still reported, with id 0, and its user is still told.
    RaiseEvent(VEXO::CONNECTION::ProxyServicesClosed, stream ? stream->GetStreamID() : 0, error);
    if (auto callback = entry.callback.lock()) callback->OnRecvNetAgentProxyClosed(entry.seq, code);
    // Closed after the user is told; active_ is already empty, so any OnStreamClose from this adds
    // nothing.
    if (stream) stream->Close();
  }

  std::map<StreamKey, ReuseInfo> reuse;
  reuse.swap(reuse_);
  std::vector<uint32_t> ids;
  for (auto& [key, entry] : reuse) {
    std::shared_ptr<QCLinkStream> stream = Live(key, entry.stream);
    if (!stream) continue;
    NA_LOG(kVexoLogInfo, kClass, "ClearReuseLinkStreamInfo, streamid:%u", stream->GetStreamID());
    ids.push_back(stream->GetStreamID());
    stream->Close();
  }
  // Only live parked streams raise Closed, and their events come after all of them are closed.
  for (uint32_t id : ids) RaiseEvent(VEXO::CONNECTION::ProxyServicesClosed, id, error);
}

void QCNAProxyReqMgr::DropCurrent(int error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  DropAll(error);
}

void QCNAProxyReqMgr::OnNetworkChanged() {
  VEXO_DCHECK_RUN_ON(&thread_);
  DropAll(static_cast<int>(kNAErrNetworkChanged));
}

// This entry point, DropCurrent and OnNetworkChanged differ only in the code handed to DropAll.
void QCNAProxyReqMgr::Reset() {
  VEXO_DCHECK_RUN_ON(&thread_);
  DropAll(static_cast<int>(kNAErrReset));
}

void QCNAProxyReqMgr::RaiseEvent(ProxyServicesConnectEvent event, uint32_t stream_id, int error,
                                 uint32_t elapse, uint32_t from) {
  // With no callback registered, events are dropped; each event carries the current max time-out
  // and the wall-clock time it was raised.
  if (!connect_event_callback_) return;
  VEXO::CONNECTION::ProxyServicesConnectInfo info;
  info.errorCode = error;
  info.maxTimeout = max_timeout_ms_;
  info.elapse = elapse;
  info.from = from;
  info.timestamp = GetSystemTimeMs();
  connect_event_callback_(event, stream_id, info);
}
