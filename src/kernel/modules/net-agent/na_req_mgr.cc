/*
 * Tracks configuration exchanges with the access hub by transaction id. GetInitConfigByAgent
 * stores a Request in requests_. HandleBusinessRequest then either pushes the context toward a
 * connection or sends at once, and each sent exchange keeps a weak stream entry in streams_ under
 * the same id. Answers and stream closes come back through the delegate methods, which find the
 * exchange by its stream, erase that entry and end the request through Finish. Unsent requests are
 * retried from HandleConnectSuccess, while CheckTimeout, DropCurrent, OnNetworkChanged and Reset
 * end requests in bulk. A single QUIC address refresh lives in pending_refresh_, apart from
 * requests_, and sets refreshed_ when the hub answers with code 0.
 */
#include "kernel/modules/net-agent/na_req_mgr.h"

#include <vector>

#include "base/net/conn_utility.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/hub_messages.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/na_http_req_mgr.h"
#include "kernel/modules/net-agent/na_log.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

constexpr const char kClass[] = "QCNAReqMgr";

// Only the two pre-init states count as uninitialised; every other state, connected or not, lets
// requests be queued or a refresh be started.
bool Initialised(AgentState state) { return state != AgentUnInit && state != AgentInit; }

// Finish runs the callback only for these three kinds; a request of any other type is removed
// silently.
bool IsConfigType(int32_t type) {
  return type == kNAConfigInit || type == kNAConfigBypass || type == kNAConfigIM;
}

}  // namespace

QCNAReqMgr::QCNAReqMgr(QCNAContext* context) : context_(context) {}

// Detaches only live streams that still point at this manager, so their later events no longer
// reach it; requests and the refresh go with the maps, with no callbacks.
QCNAReqMgr::~QCNAReqMgr() {
  VEXO_DCHECK_RUN_ON(&thread_);
  for (auto& [tx, weak] : streams_) {
    std::shared_ptr<QCLinkStream> stream = weak.lock();
    if (stream && stream->delegate() == this) stream->SetDelegate(nullptr);
  }
}

bool QCNAReqMgr::GetInitConfigByAgent(int32_t type, uint32_t timeout_ms,
                                      const std::string& signature, uint64_t timestamp,
                                      QCNAConfigCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "GetInitConfigByAgent, type:%d timeout:%d", type,
         static_cast<int>(timeout_ms));
  const AgentState state = context_->GetState();
  if (!Initialised(state)) {
    NA_LOG(kVexoLogError, kClass, "GetInitConfigByAgent, state:%d", state);
    // The callback runs before the false return, and the request is never stored.
    if (callback) callback(kNAErrNotInitialised, type, std::string());
    return false;
  }
  // The same id keys requests_ and streams_ and travels in the message, so the hub's answer can be
  // matched back to this request.
  const uint64_t tx_id = QCUtility::MakeSeqId();
  auto request = std::make_shared<Request>();
  // A monotonic start keeps CheckTimeout independent of wall-clock changes: with start 1000 and
  // timeout 5000, the request expires once now passes 6000.
  request->start_mono_ms = GetMonotonicMs();
  request->timeout_ms = timeout_ms;
  request->type = type;
  request->callback = std::move(callback);
  request->signature = signature;
  request->timestamp = timestamp;
  // The request is stored before any send, so when it can't go out now it stays unsent for
  // HandleDispatchSuccess or HandleConnectSuccess to pick up; true means accepted, not sent.
  requests_[tx_id] = request;
  HandleBusinessRequest(tx_id, request);
  return true;
}

// Only the connected state sends. Other listed states ask the context to connect, or wait while
// connecting, and leave request->sent false so the next connect retries it; any other state does
// nothing.
void QCNAReqMgr::HandleBusinessRequest(uint64_t tx_id, const RequestPtr& request) {
  switch (context_->GetState()) {
    case AgentDispatchSucceed:
      NA_LOG(kVexoLogInfo, kClass, "HandleBusinessRequest, DispatchSucceed");
      context_->RequestConnect();
      break;
    case AgentConnecting:
      NA_LOG(kVexoLogInfo, kClass, "HandleBusinessRequest, Connecting");
      break;
    case AgentConnected: {
      int error = 0;
      // A link error reported through the out parameter takes precedence over "all full"; both
      // cases reconnect and leave the request unsent.
      const bool full = context_->IsAllLinkFull(error);
      if (error != 0) {
        NA_LOG(kVexoLogError, kClass, "HandleBusinessRequest, error:%u",
               static_cast<unsigned>(error));
        context_->Reconnect(true);
      } else if (full) {
        context_->Reconnect(false);
      } else {
        StartConfigRequest(tx_id, request);  // a failed start waits for the next connect
      }
      break;
    }
    case AgentDisconnected:
      NA_LOG(kVexoLogInfo, kClass, "HandleBusinessRequest, disconnected");
      context_->RequestConnect();
      break;
    default:
      break;
  }
}

// The delegate is set before Send so a quick reply or close reaches this manager. The streams_
// entry is added only after a successful send, so when Close runs after a failed send,
// OnStreamClose finds no entry and does not finish the request.
bool QCNAReqMgr::SendOnStream(uint64_t tx_id, uint16_t command, const std::string& body,
                              const char* what) {
  int error = 0;
  std::string ip;
  int port = 0;
  uint64_t link_id = 0;
  std::shared_ptr<QCLinkStream> stream = context_->GetStream(error, ip, port, link_id);
  if (!stream) {
    NA_LOG(kVexoLogError, kClass, "%s, get link error", what);
    return false;
  }
  stream->SetDelegate(this);
  if (!stream->Send(command, body)) {
    stream->Close();
    NA_LOG(kVexoLogError, kClass, "%s, send data failed", what);
    return false;
  }
  // A stream already held under the same id is replaced.
  streams_[tx_id] = stream;
  return true;
}

// The message is chosen by type. Any other type, such as the refresh kind 3, encodes nothing and
// takes the encode-error path, leaving the request unsent.
bool QCNAReqMgr::StartConfigRequest(uint64_t tx_id, const RequestPtr& request) {
  const bool im = request->type == kNAConfigIM;
  const char* what = im ? "StartIMConfigRequest" : "StartSendConfigRequest";
  NA_LOG(kVexoLogInfo, kClass, "%s, uTxID:%llu, type:%d", what,
         static_cast<unsigned long long>(tx_id), request->type);
  const QCNAAppInfo app = context_->GetAppInfo();
  std::string body;
  bool encoded = false;
  if (im) {
    proto::GetIMConfigRequest message;
    message.set_tx_id(tx_id);
    message.set_appid(app.appID);
    message.set_mode(HubAppMode(app.mode));
    message.set_user_id(app.userID);
    // The IM request always asks for the "init" configuration, whatever the caller's type text.
    message.set_config_type("init");
    encoded = message.SerializeToString(&body);
  } else if (request->type == kNAConfigInit || request->type == kNAConfigBypass) {
    proto::GetAppConfigRequest message;
    message.set_tx_id(tx_id);
    message.set_appid(app.appID);
    message.set_biz_type(static_cast<uint32_t>(app.bizType));
    message.set_user_id(app.userID);
    message.set_mode(HubAppMode(app.mode));
    message.set_config_type(request->type == kNAConfigInit ? "init" : "bypass");
    // The caller's time stamp and signature go only into the app-configuration message, unchanged.
    message.set_timestamp(request->timestamp);
    message.set_signature(request->signature);
    encoded = message.SerializeToString(&body);
  }
  if (!encoded) {
    NA_LOG(kVexoLogError, kClass, "%s, encode error", what);
    return false;
  }
  if (!SendOnStream(tx_id, im ? kLinkCmdGetIMConfig : kLinkCmdGetAppConfig, body, what)) {
    return false;
  }
  // The flag is set only once the send has succeeded; HandleConnectSuccess uses it to pick what to
  // retry, and OnNetworkChanged to decide what survives.
  request->sent = true;
  return true;
}

// Returns false only when the agent is not initialised. Encode and send failures log, return true
// and leave any earlier pending refresh in place.
bool QCNAReqMgr::AutoRefreshQuicAddress() {
  const AgentState state = context_->GetState();
  if (!Initialised(state)) {
    NA_LOG(kVexoLogError, kClass, "AutoRefreshQuicAddress, state:%d", state);
    return false;
  }
  auto refresh = std::make_unique<Refresh>();
  refresh->tx_id = QCUtility::MakeSeqId();
  // Wall-clock time is kept for the address-update event, and monotonic time for the refresh
  // time-out.
  refresh->start_ms = GetSystemTimeMs();
  refresh->start_mono_ms = GetMonotonicMs();
  const QCNAAppInfo app = context_->GetAppInfo();
  proto::AccesshubDispatchRequest message;
  message.set_tx_id(refresh->tx_id);
  message.set_appid(app.appID);
  message.set_biz_type(static_cast<uint32_t>(app.bizType));
  message.set_mode(HubAppMode(app.mode));
  message.set_user_id(app.userID);
  std::string body;
  // An id of 0 is treated like an encode failure.
  if (refresh->tx_id == 0 || !message.SerializeToString(&body)) {
    NA_LOG(kVexoLogError, kClass, "StartRefreshQuicAddress, encode error");
    return true;
  }
  if (!SendOnStream(refresh->tx_id, kLinkCmdDispatch, body, "StartRefreshQuicAddress")) {
    return true;
  }
  // The older refresh's stream is closed only after the new one is sent. RecycleLinkStream erases
  // the entry first, so that close matches nothing here.
  if (pending_refresh_) RecycleLinkStream(pending_refresh_->tx_id);
  NA_LOG(kVexoLogInfo, kClass, "AutoRefreshQuicAddress, uTXID:%llu",
         static_cast<unsigned long long>(refresh->tx_id));
  pending_refresh_ = std::move(refresh);
  return true;
}

// Asks for one connect if at least one request is unsent; with none stored, or all sent, it does
// nothing.
void QCNAReqMgr::HandleDispatchSuccess() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "HandleDispatchSuccess");
  for (auto& [tx, request] : requests_) {
    if (!request->sent) {
      context_->RequestConnect();
      return;
    }
  }
}

void QCNAReqMgr::HandleConnectSuccess() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "HandleConnectSuccess, refresh:%d", refreshed_ ? 1 : 0);
  // The refresh runs at most once until ClearRefreshMark, and never while one is in flight.
  if (!refreshed_ && !pending_refresh_) AutoRefreshQuicAddress();
  // A snapshot is taken because HandleBusinessRequest can end or send requests while running. The
  // re-check skips entries finished or sent in the meantime.
  std::vector<std::pair<uint64_t, RequestPtr>> waiting;
  for (auto& [tx, request] : requests_) {
    if (!request->sent) waiting.emplace_back(tx, request);
  }
  for (auto& [tx, request] : waiting) {
    if (requests_.count(tx) > 0 && !request->sent) HandleBusinessRequest(tx, request);
  }
}

void QCNAReqMgr::OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                            const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // The search is linear because streams_ is keyed by transaction id; expired weak entries never
  // match a live stream, and a stream that isn't found is left alone.
  auto it = streams_.begin();
  while (it != streams_.end() && it->second.lock() != stream) ++it;
  if (it == streams_.end()) return;
  // The entry is erased before the answer is handled, so the stream's later close can't finish the
  // request a second time. With an empty body or an unknown command, the request stays in
  // requests_ until a time-out or a bulk end.
  streams_.erase(it);
  if (!body.empty()) {
    if (command == kLinkCmdGetAppConfigRsp) {
      OnRecvConfig(body, "OnRecvGetInitConfigByAgent");
    } else if (command == kLinkCmdDispatchRsp) {
      OnRecvRefresh(body);
    } else if (command == kLinkCmdGetIMConfigRsp) {
      // IM answers are decoded with the same GetAppConfigResponse message as app-configuration
      // answers.
      OnRecvConfig(body, "OnRecvIMConfigByAgent");
    }
  }
  stream->Recycle();
}

void QCNAReqMgr::OnRecvConfig(const std::string& body, const char* what) {
  proto::GetAppConfigResponse response;
  if (!response.ParseFromString(body)) {
    NA_LOG(kVexoLogError, kClass, "%s, decode error", what);
    return;
  }
  // The request is matched by the id inside the answer, not by the stream it came on.
  const uint64_t tx_id = response.data().tx_id();
  if (requests_.count(tx_id) == 0) {
    NA_LOG(kVexoLogError, kClass, "%s, not find txid:%llu", what,
           static_cast<unsigned long long>(tx_id));
    return;
  }
  NA_LOG(kVexoLogInfo, kClass, "%s, code:%u, txid:%llu, errorMsg:%s", what,
         static_cast<unsigned>(response.code()), static_cast<unsigned long long>(tx_id),
         response.error_msg().c_str());
  // For example, code 0 gives error 0, and code 12 gives 5700000 + 12 = 5700012.
  const uint32_t error =
      response.code() == 0 ? 0 : kNAErrConfigBase + static_cast<uint32_t>(response.code());
  Finish(tx_id, error, response.data().content());
}

void QCNAReqMgr::OnRecvRefresh(const std::string& body) {
  proto::AccesshubDispatchResponse response;
  // An answer that fails to decode is dropped without a log; one whose id isn't the pending
  // refresh is only logged.
  if (!response.ParseFromString(body)) return;
  const uint64_t tx_id = response.data().tx_id();
  NA_LOG(kVexoLogInfo, kClass, "OnRecvRefreshQuicAddress, code:%d, errorMsg:%s, txid:%llu",
         response.code(), response.error_msg().c_str(), static_cast<unsigned long long>(tx_id));
  if (!pending_refresh_ || pending_refresh_->tx_id != tx_id) return;
  const uint64_t start_ms = pending_refresh_->start_ms;
  pending_refresh_.reset();
  // A failed code still reports the event but leaves refreshed_ false, so the next connect tries
  // the refresh again.
  if (response.code() == 0) refreshed_ = true;
  context_->OnEventNetAgentAddressUpdate(2, DispatchInfoFromHub(response.data()),
                                         static_cast<uint32_t>(response.code()), start_ms);
}

// When the refresh's stream closes, the refresh is dropped with no event. When a request's stream
// closes, the request ends: a transport close with error 7 gives kNAErrTransportBase + 7, and any
// other action gives kNAErrLinkClosed.
void QCNAReqMgr::OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                               uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "OnStreamClose, streamid:%u, action:%u, error:%u",
         stream->GetStreamID(), action, error);
  auto it = streams_.begin();
  while (it != streams_.end() && it->second.lock() != stream) ++it;
  if (it == streams_.end()) return;
  const uint64_t tx_id = it->first;
  streams_.erase(it);
  if (pending_refresh_ && pending_refresh_->tx_id == tx_id) {
    pending_refresh_.reset();
    return;
  }
  if (requests_.count(tx_id) == 0) return;
  Finish(tx_id, action == kStreamCloseTransport ? kNAErrTransportBase + error : kNAErrLinkClosed,
         std::string());
}

// The entry is erased before Close, so a close notification for this stream finds nothing to
// finish; an expired entry is only erased.
void QCNAReqMgr::RecycleLinkStream(uint64_t tx_id) {
  auto it = streams_.find(tx_id);
  if (it == streams_.end()) return;
  NA_LOG(kVexoLogInfo, kClass, "RecycleLinkStream");
  std::shared_ptr<QCLinkStream> stream = it->second.lock();
  streams_.erase(it);
  if (stream) stream->Close();
}

// The request is erased before its callback runs, so the callback may start new requests. The
// local shared pointer keeps the request alive meanwhile, and an unknown id is a no-op, so ending
// a request twice is harmless.
void QCNAReqMgr::Finish(uint64_t tx_id, uint32_t error, const std::string& content) {
  auto it = requests_.find(tx_id);
  if (it == requests_.end()) return;
  RequestPtr request = it->second;
  requests_.erase(it);
  if (IsConfigType(request->type) && request->callback) {
    request->callback(error, request->type, content);
  }
}

// Ids are collected first because Finish erases from requests_. The comparison is strict: with
// start 1000 and timeout 5000, the request survives at 6000 and expires at 6001. The refresh
// expires after kRefreshTimeoutMs with no event.
void QCNAReqMgr::CheckTimeout() {
  VEXO_DCHECK_RUN_ON(&thread_);
  const uint64_t now = GetMonotonicMs();
  std::vector<uint64_t> expired;
  for (auto& [tx, request] : requests_) {
    if (request->start_mono_ms + request->timeout_ms < now) expired.push_back(tx);
  }
  for (uint64_t tx : expired) {
    RecycleLinkStream(tx);
    Finish(tx, kNAErrTimeout, std::string());
  }
  if (pending_refresh_ && pending_refresh_->start_mono_ms + kRefreshTimeoutMs < now) {
    RecycleLinkStream(pending_refresh_->tx_id);
    pending_refresh_.reset();
  }
}

// Every request, sent or not, ends with the given error after its stream is closed; the refresh is
// dropped with no event.
void QCNAReqMgr::DropCurrent(uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::vector<uint64_t> all;
  for (auto& [tx, request] : requests_) all.push_back(tx);
  for (uint64_t tx : all) {
    RecycleLinkStream(tx);
    Finish(tx, error, std::string());
  }
  if (pending_refresh_) {
    RecycleLinkStream(pending_refresh_->tx_id);
    pending_refresh_.reset();
  }
}

// Only unsent "init" and "bypass" requests survive. Unsent IM requests and sent requests of every
// kind end with kNAErrNetworkChanged.
void QCNAReqMgr::OnNetworkChanged() {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::vector<uint64_t> ended;
  for (auto& [tx, request] : requests_) {
    const bool survives =
        !request->sent && (request->type == kNAConfigInit || request->type == kNAConfigBypass);
    if (!survives) ended.push_back(tx);
  }
  // The agent drops its connections next; the streams go with them.
  for (uint64_t tx : ended) {
    RecycleLinkStream(tx);
    Finish(tx, kNAErrNetworkChanged, std::string());
  }
  // Clearing the map also forgets the refresh's stream, so its close later matches nothing.
  streams_.clear();
  pending_refresh_.reset();
}

// Ends every request with kNAErrReset, then forgets the remaining streams and the refresh without
// closing them; refreshed_ is kept.
void QCNAReqMgr::Reset() {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::vector<uint64_t> all;
  for (auto& [tx, request] : requests_) all.push_back(tx);
  for (uint64_t tx : all) {
    RecycleLinkStream(tx);
    Finish(tx, kNAErrReset, std::string());
  }
  streams_.clear();
  pending_refresh_.reset();
}
