/*
 * Runs a multi-TCP link: one socket to the hub carrying many numbered streams, with each frame
 * naming its stream. Connect resolves the host and opens the socket. OnConnected starts the
 * heartbeat and idle timers and sends a heartbeat and a configuration request, each on a fresh
 * stream. OnRecv cuts frames and posts each one to the runner, where HandleStreamFrame parses it
 * and hands it to the stream with that id. Link-control replies come back through
 * HandleHeartbeatRsp, HandleConfigRsp and RecvLinkCloseStreamData. Reset is the shared teardown:
 * it drops the socket, timers and every stream and restores the heartbeat defaults.
 */
#include "kernel/modules/net-agent/mtcp_link.h"

#include "base/net/conn_utility.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/hub_messages.h"
#include "kernel/modules/net-agent/link_control.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "kernel/modules/net-agent/na_log.h"

namespace {
constexpr const char kClass[] = "QCMTCPLink";
}  // namespace

std::shared_ptr<QCMTCPLink> QCMTCPLink::Create(VEXO::BASE::CVexoQueueRunner* runner,
                                               CVEXOTaskBase* task) {
  // The constructor is private, so the object is made with plain new rather than std::make_shared.
  return std::shared_ptr<QCMTCPLink>(new QCMTCPLink(runner, task));
}

QCMTCPLink::QCMTCPLink(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task)
    : CVEXOTimer(false, task),
      runner_(runner),
      task_(task),
      hb_interval_s_(kLinkHeartbeatIntervalS),
      hb_timeout_s_(kLinkHeartbeatTimeoutS) {
  // The task reference taken here is released in the destructor.
  if (task_ != nullptr) task_->AddRef();
}

QCMTCPLink::~QCMTCPLink() {
  VEXO_DCHECK_RUN_ON(&thread_);
  cutter_.Clear();
  Reset();
  KillTimer(kAllTimers);
  // The task reference is released last, after every timer has been killed.
  if (task_ != nullptr) task_->Release();
}

void QCMTCPLink::SetDelegate(QCLinkDelegate* delegate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  delegate_ = delegate;
}

void QCMTCPLink::SetSecretAndRand(const std::string& secret, const std::string& rand) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // The secret keys every stream's cipher: only its length is logged.
  NA_LOG(kVexoLogInfo, kClass, "secret:<%zu bytes>, rand:%s", secret.size(), rand.c_str());
  secret_ = secret;
  rand_ = rand;
}

void QCMTCPLink::SetAppInfo(const QCNAAppInfo& info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  app_ = info;
}

uint32_t QCMTCPLink::GetLinkState() {
  VEXO_DCHECK_RUN_ON(&thread_);
  return state_;
}

uint64_t QCMTCPLink::GetLinkID() {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!socket_) return 0;
  // The id is assigned on the first call that finds a socket and is then kept. Reset does not
  // clear it, so a reconnected link reports the same id. Without a socket the result is 0.
  if (link_id_ == 0) link_id_ = QCUtility::NextSeq();
  return link_id_;
}

void QCMTCPLink::SetLastRecvTime(uint64_t now_ms) {
  VEXO_DCHECK_RUN_ON(&thread_);
  idle_clock_ms_ = now_ms;
}

void QCMTCPLink::Reset() {
  if (socket_) {
    socket_->Close();
    socket_.reset();
  }
  state_ = kLinkNotConnected;
  KillTimer(kAllTimers);
  // Streams are dropped without notice. Callers that need the streams told first call
  // NotifyAllStreamClose before Reset, as CloseWithReason does.
  streams_.clear();
  idle_clock_ms_ = 0;
  hb_clock_ms_ = 0;
  // The heartbeat settings go back to 5 s and 10 s, so settings taken from the hub last only for
  // one connection.
  hb_interval_s_ = kLinkHeartbeatIntervalS;
  hb_timeout_s_ = kLinkHeartbeatTimeoutS;
}

bool QCMTCPLink::Connect(const std::string& host, uint32_t port) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "mtcp connect, ip:%s, port:%u", host.c_str(), port);
  // Arguments are checked before Reset, so a bad host or port leaves an existing connection
  // untouched.
  if (host.empty() || port == 0 || port > 65535) return false;
  Reset();
  // Reset leaves the cutter alone, so it is cleared here to keep leftover bytes of the old
  // connection out of the new one.
  cutter_.Clear();
  const std::string address = ResolveLinkAddress(host, kClass);
  socket_ = QCSocket::Create();
  socket_->SetSink(this);
  // True here means only that connecting has started; the outcome arrives in OnConnected. On an
  // immediate failure the state stays kLinkNotConnected, as set by Reset.
  if (!socket_->Connect(address, static_cast<unsigned short>(port), kConnectTimeoutMs)) {
    socket_.reset();
    return false;
  }
  state_ = kLinkConnecting;
  return true;
}

void QCMTCPLink::Disconnect() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "mtcp disconnect");
  Reset();
}

void QCMTCPLink::OnConnected(bool ok) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "OnConnected, ok:%d", ok ? 1 : 0);
  if (ok) {
    // The state must be kLinkConnected before the heartbeat and configuration sends below, because
    // GetStream refuses a stream in any other state.
    state_ = kLinkConnected;
    idle_clock_ms_ = GetMonotonicMs();
    SendHeartBeatData();
    SetTimer(hb_interval_s_ * 1000, kHeartbeatTimerId, false);
    // The heartbeat clock starts after the first heartbeat is sent, so the first time-out counts
    // from here.
    hb_clock_ms_ = GetMonotonicMs();
    SendConfigData();
    SetTimer(kIdleCheckMs, kIdleTimerId, false);
  } else {
    Reset();
  }
  // The delegate is told in both cases, always with error 0. After a failure the link has already
  // been reset.
  if (delegate_ != nullptr) delegate_->OnConnect(this, ok, 0);
}

void QCMTCPLink::OnConnectClose() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "OnConnectClose");
  CloseWithReason(kMTCPCloseConnection);
}

void QCMTCPLink::CloseWithReason(uint32_t reason) {
  // Streams are told first, while they are still in the map. Reset then clears the map, and the
  // delegate hears of the close last.
  NotifyAllStreamClose();
  Reset();
  if (delegate_ != nullptr) delegate_->OnConnectClose(this, reason);
}

void QCMTCPLink::OnRecv(const std::string& data) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (data.empty()) return;
  cutter_.Append(data.data(), data.size());
  // A weak reference is used, so a posted frame whose link has been destroyed is dropped.
  std::weak_ptr<QCMTCPLink> weak = weak_from_this();
  for (;;) {
    std::string_view frame;
    LinkFrameCutter::Result result = cutter_.Next(&frame);
    if (result == LinkFrameCutter::Result::kNeedMore) return;
    if (result == LinkFrameCutter::Result::kTooLong) {
      NA_LOG(kVexoLogError, kClass, "frame longer than %u bytes, closing", kLinkFrameMaxBody);
      // Without Clear the cutter would keep returning kTooLong for the same frame.
      cutter_.Clear();
      CloseWithReason(kMTCPCloseConnection);
      return;
    }
    // Each frame is copied into its own string, because the view points into the cutter's buffer
    // and the next Append invalidates it.
    runner_->AsyncRun(
        [weak, bytes = std::string(frame)] {
          if (std::shared_ptr<QCMTCPLink> self = weak.lock()) self->HandleStreamFrame(bytes);
        },
        task_, 2);
  }
}

void QCMTCPLink::HandleStreamFrame(const std::string& bytes) {
  VEXO_DCHECK_RUN_ON(&thread_);
  LinkFrame frame;
  if (ParseLinkFrame(LinkFrameForm::kMultiTcp, bytes, &frame, kClass) != LinkFrameStatus::kOk) {
    NA_LOG(kVexoLogError, kClass, "unpack data error, streamid:%u", frame.stream_id);
    return;
  }
  auto it = streams_.find(frame.stream_id);
  // Frames for a stream that was closed, or that Reset dropped, are discarded with an info log.
  if (it == streams_.end()) {
    NA_LOG(kVexoLogInfo, kClass, "cannot find, streamid:%u", frame.stream_id);
    return;
  }
  // This copy keeps the stream alive while OnRecv runs, even if a handler removes it from streams_
  // through Recycle or Close.
  std::shared_ptr<QCLinkStream> stream = it->second;
  stream->OnRecv(frame.command, frame.cipher_flags, frame.pad_count, std::string(frame.body));
}

std::shared_ptr<QCLinkStream> QCMTCPLink::GetStream(uint32_t& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (state_ != kLinkConnected || !socket_) {
    NA_LOG(kVexoLogInfo, kClass, "linkstate:%d", static_cast<int>(state_));
    error = kMTCPErrorNotConnected;
    return nullptr;
  }
  const uint32_t id = QCUtility::NextSeq();
  std::shared_ptr<QCLinkStream> stream =
      QCLinkStream::Create(id, std::weak_ptr<QCLink>(std::shared_ptr<QCLink>(shared_from_this())));
  // Every stream is keyed with the link's secret and rand. If those were never set, the stream
  // stays plain and logs an error.
  stream->SetSecretAndRand(secret_, rand_);
  streams_[id] = stream;
  NA_LOG(kVexoLogInfo, kClass, "create new, streamid:%u", id);
  error = 0;
  return stream;
}

// Every call makes a new stream; none is reused.
std::shared_ptr<QCLinkStream> QCMTCPLink::CreateStream(uint32_t& error) { return GetStream(error); }

bool QCMTCPLink::IsStreamFull(uint32_t& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (state_ != kLinkConnected) {
    error = kMTCPErrorNotConnected;
    return false;
  }
  error = 0;
  // Example: with 100 entries in streams_ the link counts as full. Open heartbeat and
  // configuration streams count toward that limit too.
  return streams_.size() >= kLinkStreamLimit;
}

bool QCMTCPLink::SendStreamData(uint32_t stream_id, uint16_t command, const std::string& body,
                                uint8_t cipher_flags, uint8_t pad_count) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!socket_) {
    NA_LOG(kVexoLogError, kClass, "client is null");
    return false;
  }
  if (stream_id == 0 || body.empty()) {
    NA_LOG(kVexoLogError, kClass, "streamID:%u, body size:%zu", stream_id, body.size());
    return false;
  }
  std::string frame;
  AppendLinkFrame(LinkFrameForm::kMultiTcp, stream_id, command, cipher_flags, pad_count, body,
                  frame);
  return socket_->Send(frame.data(), static_cast<unsigned>(frame.size()));
}

void QCMTCPLink::CloseStream(uint32_t stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "CloseStream, streamid:%u", stream_id);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  std::shared_ptr<QCLinkStream> stream = it->second;
  // The StreamClosed notice goes out on the stream itself while it is still in the map. A failed
  // send is only logged, and the stream is removed all the same.
  if (!SendStreamCloseData(stream)) NA_LOG(kVexoLogError, kClass, "send data failed");
  streams_.erase(stream_id);
}

// Recycling a stream on this link closes it: a StreamClosed notice is sent and the stream is
// forgotten.
void QCMTCPLink::RecycleStream(uint32_t stream_id) { CloseStream(stream_id); }

bool QCMTCPLink::SendHeartBeatData() {
  std::string body;
  if (!MakeHeartbeatBody(&body)) {
    NA_LOG(kVexoLogError, kClass, "SendHeartBeatData, serialize failed");
    return false;
  }
  uint32_t error = 0;
  // Each heartbeat takes a new stream. HandleHeartbeatRsp recycles it when the reply comes;
  // without a reply it stays in streams_ until Reset.
  std::shared_ptr<QCLinkStream> stream = GetStream(error);
  return stream && stream->Send(kLinkCmdHeartbeat, body);
}

bool QCMTCPLink::SendConfigData() {
  std::string body;
  if (!MakeConfigRequestBody(app_, &body)) {
    NA_LOG(kVexoLogInfo, kClass, "SendConfigData, serialize failed");
    return false;
  }
  uint32_t error = 0;
  std::shared_ptr<QCLinkStream> stream = GetStream(error);
  return stream && stream->Send(kLinkCmdGetConfig, body);
}

bool QCMTCPLink::SendStreamCloseData(const std::shared_ptr<QCLinkStream>& stream) {
  std::string body;
  if (!MakeStreamClosedBody(&body)) {
    NA_LOG(kVexoLogError, kClass, "SendStreamCloseData, serialize failed");
    return false;
  }
  // The notice goes through the stream's Send, so it is enciphered when the stream is keyed.
  return stream->Send(kLinkCmdStreamClosed, body);
}

void QCMTCPLink::HandleHeartbeatRsp(uint32_t stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Any heartbeat reply refreshes the clock, whichever heartbeat it answers.
  hb_clock_ms_ = GetMonotonicMs();
  RecycleStream(stream_id);
}

void QCMTCPLink::HandleConfigRsp(uint32_t stream_id, const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  proto::GetConfigResponseData data;
  if (ParseConfigResponse(body, &data)) {
    // max_timeout goes to the delegate as it is, including 0 when the reply carries no data.
    if (delegate_ != nullptr) delegate_->OnUpdateMaxTimeout(this, data.max_timeout());
    NA_LOG(kVexoLogInfo, kClass, "HandleConfigRsp, hb_interval:%u, hb_timeout:%u",
           data.hb_interval(), data.hb_timeout());
    UpdateHeartbeatConfig(data.hb_interval(), data.hb_timeout());
  } else {
    NA_LOG(kVexoLogError, kClass, "HandleConfigRsp, reply of %zu bytes does not parse",
           body.size());
  }
  // The configuration stream is recycled whether or not the reply parsed.
  RecycleStream(stream_id);
}

void QCMTCPLink::UpdateHeartbeatConfig(uint32_t interval_s, uint32_t timeout_s) {
  // Example: with the interval at 5, a hub value of 3 is taken. The heartbeat timer restarts at
  // 3000 ms and the heartbeat clock restarts too. A value of 15 is outside 1 to 10 and is ignored.
  if (LinkIntervalAccepted(interval_s) && interval_s != hb_interval_s_) {
    NA_LOG(kVexoLogInfo, kClass, "UpdateHeartbeatConfig, interval:%u", interval_s);
    hb_interval_s_ = interval_s;
    KillTimer(kHeartbeatTimerId);
    SetTimer(hb_interval_s_ * 1000, kHeartbeatTimerId, false);
    hb_clock_ms_ = GetMonotonicMs();
  }
  if (LinkTimeoutAccepted(timeout_s) && timeout_s != hb_timeout_s_) {
    NA_LOG(kVexoLogInfo, kClass, "UpdateHeartbeatConfig, timeout:%u", timeout_s);
    // The time-out is only stored; the next heartbeat tick reads it.
    hb_timeout_s_ = timeout_s;
  }
}

void QCMTCPLink::RecvLinkCloseStreamData(uint32_t stream_id, const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  const uint32_t action = LinkCloseAction(body);
  NA_LOG(kVexoLogInfo, kClass, "RecvLinkCloseStreamData, streamID:%u, action:%d", stream_id,
         static_cast<int>(action));
  // A nonzero action notifies every stream and resets the link. Action 0 only reaches the
  // delegate. In both cases the delegate gets OnRecvConnectAction rather than OnConnectClose.
  if (action != 0) {
    NA_LOG(kVexoLogInfo, kClass, "notify all stream close");
    NotifyAllStreamClose();
    Reset();
  }
  if (delegate_ != nullptr) delegate_->OnRecvConnectAction(this, action);
}

void QCMTCPLink::NotifyAllStreamClose() {
  // A delegate may close its stream from inside the call: walk a copy.
  std::map<uint32_t, std::shared_ptr<QCLinkStream>> streams = streams_;
  for (auto& [id, stream] : streams) stream->NotifyClose(kStreamCloseLinkClosed, 0);
}

void QCMTCPLink::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  const uint64_t now = GetMonotonicMs();
  if (timer_id == kHeartbeatTimerId) {
    // Example: with a 5 s interval and a 10 s time-out, a tick sends another heartbeat as long as
    // the last reply, connect or interval change was at most 15000 ms ago. Otherwise it closes the
    // link with the heartbeat time-out reason.
    if (hb_clock_ms_ + (uint64_t{hb_interval_s_} + hb_timeout_s_) * 1000 >= now) {
      NA_LOG(kVexoLogInfo, kClass, "send heart beat");
      SendHeartBeatData();
    } else {
      NA_LOG(kVexoLogError, kClass, "hb timeout, last time stamp:%llu",
             static_cast<unsigned long long>(hb_clock_ms_));
      CloseWithReason(kMTCPCloseHeartbeatTimeout);
    }
  } else if (timer_id == kIdleTimerId) {
    // Example: with the idle clock at 1000 ms, the first idle tick after now passes 91000 closes
    // the link. Business messages refresh that clock through SetLastRecvTime.
    if (idle_clock_ms_ + kLinkIdleTimeoutMs < now) {
      NA_LOG(kVexoLogInfo, kClass, "idle timeout, last time stamp:%llu",
             static_cast<unsigned long long>(idle_clock_ms_));
      CloseWithReason(kMTCPCloseIdleTimeout);
    }
  }
}
