/*
 * Carries link frames between the agent and an access hub over one QUIC connection held in a
 * QCQuic, one QUIC stream per link stream. Connect builds a fresh QCQuic and waits for
 * OnConnected; in head mode 0 that then sends a heartbeat and a configuration request and starts
 * the heartbeat timer, and the reply (HandleConfigRsp) may retune both the link heartbeat and the
 * QUIC ping and idle seconds. OnStreamData cuts incoming bytes into frames per stream and posts
 * each back to the task, where HandleStreamFrame parses it and hands it to its stream in used_.
 * Streams move from used_ to unused_ by RecycleStream and back by GetStream, and housekeeping
 * closes unused ones that aged out. Reset is the common teardown: it drops the QUIC client, both
 * stream lists without notifying them, the timers, and every time-out back to its default.
 */
#include "kernel/modules/net-agent/quic_link.h"

#include <algorithm>
#include <vector>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/hub_messages.h"
#include "kernel/modules/net-agent/link_control.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "kernel/modules/net-agent/na_log.h"

namespace {
constexpr const char kClass[] = "QCQuicLink";
}  // namespace

std::shared_ptr<QCQuicLink> QCQuicLink::Create(VEXO::BASE::CVexoQueueRunner* runner,
                                               CVEXOTaskBase* task, int head_mode) {
  return std::shared_ptr<QCQuicLink>(new QCQuicLink(runner, task, head_mode));
}

QCQuicLink::QCQuicLink(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task, int head_mode)
    : CVEXOTimer(false, task),
      head_mode_(head_mode),
      runner_(runner),
      task_(task),
      hb_interval_s_(kLinkHeartbeatIntervalS),
      hb_timeout_s_(kLinkHeartbeatTimeoutS) {
  // Taken only when a task was given, matched by the Release in the destructor.
  if (task_ != nullptr) task_->AddRef();
}

QCQuicLink::~QCQuicLink() {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Reset disconnects the QUIC client, so no event reaches this object afterwards; cutters_ is
  // cleared separately because Reset leaves it.
  Reset();
  cutters_.clear();
  KillTimer(kAllTimers);
  if (task_ != nullptr) task_->Release();
}

void QCQuicLink::SetRootCertificates(const std::string& pem) {
  VEXO_DCHECK_RUN_ON(&thread_);
  root_certs_ = pem;
}

void QCQuicLink::SetDelegate(QCLinkDelegate* delegate) {
  VEXO_DCHECK_RUN_ON(&thread_);
  delegate_ = delegate;
}

void QCQuicLink::SetSecretAndRand(const std::string& secret, const std::string& rand) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // The secret keys every stream's cipher: only its length is logged.
  NA_LOG(kVexoLogInfo, kClass, "secret:<%zu bytes>, rand:%s", secret.size(), rand.c_str());
  secret_ = secret;
  rand_ = rand;
}

void QCQuicLink::SetAppInfo(const QCNAAppInfo& info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  app_ = info;
}

uint32_t QCQuicLink::GetLinkState() {
  VEXO_DCHECK_RUN_ON(&thread_);
  return state_;
}

uint64_t QCQuicLink::GetLinkID() {
  VEXO_DCHECK_RUN_ON(&thread_);
  // 0 without a client; QCQuic also reports 0 once it has disconnected.
  return quic_ ? quic_->GetConnId() : 0;
}

// Housekeeping compares this value plus kLinkIdleTimeoutMs with GetMonotonicMs, so `now_ms` must
// come from that same monotonic clock.
void QCQuicLink::SetLastRecvTime(uint64_t now_ms) {
  VEXO_DCHECK_RUN_ON(&thread_);
  idle_clock_ms_ = now_ms;
}

// Leaves cutters_, the delegate, the secret, the roots and the app info alone, and tells no stream
// it is gone: callers that must tell them call NotifyAllStreamClose first.
void QCQuicLink::Reset() {
  if (quic_) {
    quic_->Disconnect();
    quic_.reset();
  }
  state_ = kLinkNotConnected;
  KillTimer(kAllTimers);
  used_.clear();
  unused_.clear();
  hb_clock_ms_ = 0;
  idle_clock_ms_ = 0;
  hb_interval_s_ = kLinkHeartbeatIntervalS;
  hb_timeout_s_ = kLinkHeartbeatTimeoutS;
  quic_ping_s_ = kQuicPingIntervalS;
  quic_idle_s_ = kQuicIdleTimeoutS;
}

bool QCQuicLink::Connect(const std::string& host, uint32_t port) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "connect, ip:%s, port:%d", host.c_str(), static_cast<int>(port));
  // Checked before the cast to unsigned short below, where for example 70000 would wrap to 4464.
  if (host.empty() || port == 0 || port > 65535) return false;
  Reset();
  // Partial frames kept from an earlier connection would otherwise be joined to data arriving on a
  // reused stream id.
  cutters_.clear();
  const std::string address = ResolveLinkAddress(host, kClass);
  quic_ = QCQuic::Create(runner_, task_);
  quic_->SetSink(this);
  quic_->SetRootCertificates(root_certs_);
  // On false QCQuic makes no sink call, so the link stays kLinkNotConnected from Reset and the
  // delegate hears nothing.
  if (!quic_->Connect(host, static_cast<unsigned short>(port), address)) {
    quic_.reset();
    return false;
  }
  state_ = kLinkConnecting;
  return true;
}

void QCQuicLink::Disconnect() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "disconnect");
  Reset();
}

void QCQuicLink::OnConnected(bool ok, uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "ok:%d, error:%u", ok ? 1 : 0, error);
  if (ok) {
    // Set first: SendHeartBeatData and SendConfigData get their streams through GetStream, which
    // refuses any other state.
    state_ = kLinkConnected;
    // Reset left the idle clock at 0; without this the first housekeeping tick would find it
    // expired and close the link.
    idle_clock_ms_ = GetMonotonicMs();
    SetTimer(kHousekeepingMs, kHousekeepingTimerId, false);
    if (head_mode_ == 0) {
      quic_->SetTimeout(static_cast<int>(quic_ping_s_), static_cast<int>(quic_idle_s_));
      SendHeartBeatData();
      SetTimer(hb_interval_s_ * 1000, kHeartbeatTimerId, false);
      // The heartbeat time-out counts from here until a heartbeat response moves the clock.
      hb_clock_ms_ = GetMonotonicMs();
      SendConfigData();
    }
  } else {
    // Drops the client; the delegate is still told below, with ok false.
    Reset();
  }
  if (delegate_ != nullptr) delegate_->OnConnect(this, ok, error);
}

void QCQuicLink::OnConnectClose(uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "error:%u", error);
  // Must precede Reset, which clears used_ and would drop the streams silently.
  NotifyAllStreamClose();
  Reset();
  if (delegate_ != nullptr) delegate_->OnConnectClose(this, error);
}

void QCQuicLink::OnStreamClose(uint32_t stream_id, uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // A used stream is removed and told; an unused one has no exchange waiting and is only removed.
  auto it = used_.find(stream_id);
  if (it != used_.end()) {
    std::shared_ptr<QCLinkStream> stream = it->second;
    // Erased before NotifyClose so the callback no longer finds it in used_; the local copy keeps
    // it alive through the call.
    used_.erase(it);
    stream->NotifyClose(kStreamCloseTransport, error);
    return;
  }
  unused_.erase(std::remove_if(unused_.begin(), unused_.end(),
                               [stream_id](const std::shared_ptr<QCLinkStream>& s) {
                                 return s->GetStreamID() == stream_id;
                               }),
                unused_.end());
}

void QCQuicLink::OnStreamData(uint32_t stream_id, const std::string& data) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (data.empty()) return;
  const LinkFrameForm form = head_mode_ == 0 ? LinkFrameForm::kAccessHub : LinkFrameForm::kDispatch;
  // Created with the head mode's frame form on a stream's first data; an existing cutter is kept
  // with its buffered bytes.
  auto it = cutters_.try_emplace(stream_id, form).first;
  LinkFrameCutter& cutter = it->second;
  cutter.Append(data.data(), data.size());
  // Posted frames hold only this weak reference and do nothing once the link is destroyed.
  std::weak_ptr<QCQuicLink> weak = weak_from_this();
  for (;;) {
    std::string_view frame;
    LinkFrameCutter::Result result = cutter.Next(&frame);
    if (result == LinkFrameCutter::Result::kNeedMore) break;
    if (result == LinkFrameCutter::Result::kTooLong) {
      NA_LOG(kVexoLogError, kClass, "streamid:%u, frame longer than %u bytes, closing", stream_id,
             kLinkFrameMaxBody);
      // Erased before the close, and the loop is left at once because `cutter` referred to the
      // erased entry.
      cutters_.erase(it);
      OnConnectClose(kQuicLinkFrameTooLong);
      return;
    }
    // Each whole frame is handled in its own task on "ag", after this loop is done with the
    // cutter.
    runner_->AsyncRun(
        [weak, stream_id, bytes = std::string(frame)] {
          if (std::shared_ptr<QCQuicLink> self = weak.lock()) {
            self->HandleStreamFrame(stream_id, bytes);
          }
        },
        task_, 2);
  }
  // A cutter is kept only while it holds a partial frame; for example one whole frame followed by
  // 3 more bytes keeps it.
  if (cutter.buffered() == 0) cutters_.erase(it);
}

void QCQuicLink::HandleStreamFrame(uint32_t stream_id, const std::string& bytes) {
  VEXO_DCHECK_RUN_ON(&thread_);
  LinkFrame frame;
  if (head_mode_ == 0) {
    // A frame that does not parse is dropped and logged; the link and the stream stay open.
    if (ParseLinkFrame(LinkFrameForm::kAccessHub, bytes, &frame, kClass) != LinkFrameStatus::kOk) {
      NA_LOG(kVexoLogError, kClass, "UnpackAccessHubStreamData error, streamid:%u", stream_id);
      return;
    }
  } else if (ParseLinkFrame(LinkFrameForm::kDispatch, bytes, &frame, kClass) !=
             LinkFrameStatus::kOk) {
    NA_LOG(kVexoLogError, kClass, "UnpackDispatchStreamData error, streamid:%u", stream_id);
    return;
  }
  auto it = used_.find(stream_id);
  // The task runs later than the data arrived, so the stream may already be recycled or closed;
  // its frame is then dropped.
  if (it == used_.end()) {
    NA_LOG(kVexoLogInfo, kClass, "cannot find, streamid:%u", stream_id);
    return;
  }
  std::shared_ptr<QCLinkStream> stream = it->second;
  stream->OnRecv(frame.command, frame.cipher_flags, frame.pad_count, std::string(frame.body));
}

std::shared_ptr<QCLinkStream> QCQuicLink::GetStream(uint32_t& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (state_ != kLinkConnected || !quic_) {
    NA_LOG(kVexoLogError, kClass, "linkstate:%d", static_cast<int>(state_));
    error = kQuicLinkErrorNotConnected;
    return nullptr;
  }
  // Reuses the newest unused stream, the one recycled last.
  if (unused_.empty()) return CreateStream(error);
  std::shared_ptr<QCLinkStream> stream = unused_.back();
  unused_.pop_back();
  used_[stream->GetStreamID()] = stream;
  stream->ClearLastUsedTime();
  NA_LOG(kVexoLogInfo, kClass, "reuse, streamid:%u", stream->GetStreamID());
  error = 0;
  return stream;
}

std::shared_ptr<QCLinkStream> QCQuicLink::CreateStream(uint32_t& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (state_ != kLinkConnected || !quic_) {
    NA_LOG(kVexoLogError, kClass, "CreateStream, linkstate:%d", static_cast<int>(state_));
    error = kQuicLinkErrorNotConnected;
    return nullptr;
  }
  uint32_t id = 0;
  const int32_t code = quic_->CreateStream(id);
  if (code != 0) {
    NA_LOG(kVexoLogError, kClass, "CreateStream, error %d", code);
    // A library code of 3 would give 5200003; a negative code wraps as an unsigned value.
    error = kQuicLinkErrorStreamBase + static_cast<uint32_t>(code);
    return nullptr;
  }
  std::shared_ptr<QCLinkStream> stream =
      QCLinkStream::Create(id, std::weak_ptr<QCLink>(std::shared_ptr<QCLink>(shared_from_this())));
  // Given only at creation: a stream reused later keeps the secret and rand it was created with.
  stream->SetSecretAndRand(secret_, rand_);
  used_[id] = stream;
  NA_LOG(kVexoLogInfo, kClass, "CreateStream, streamid:%u", id);
  error = 0;
  return stream;
}

bool QCQuicLink::IsStreamFull(uint32_t& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (state_ != kLinkConnected) {
    error = kQuicLinkErrorNotConnected;
    return false;
  }
  error = 0;
  // Full only when nothing can be reused and the used count has reached kLinkStreamLimit; not
  // connected returns false too, so callers must read `error`.
  return unused_.empty() && used_.size() >= kLinkStreamLimit;
}

bool QCQuicLink::SendStreamData(uint32_t stream_id, uint16_t command, const std::string& body,
                                uint8_t cipher_flags, uint8_t pad_count) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!quic_) {
    NA_LOG(kVexoLogError, kClass, "client is null");
    return false;
  }
  if (stream_id == 0 || body.empty()) {
    NA_LOG(kVexoLogError, kClass, "streamID:%u, bodysize:%zu", stream_id, body.size());
    return false;
  }
  std::string frame;
  AppendLinkFrame(head_mode_ == 0 ? LinkFrameForm::kAccessHub : LinkFrameForm::kDispatch, 0,
                  command, cipher_flags, pad_count, body, frame);
  // True means only that the QUIC client took a copy of the frame.
  return quic_->SendStream(stream_id, frame);
}

void QCQuicLink::CloseStream(uint32_t stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (!quic_) {
    NA_LOG(kVexoLogError, kClass, "quic client is null");
    return;
  }
  NA_LOG(kVexoLogInfo, kClass, "streamid:%u", stream_id);
  auto it = used_.find(stream_id);
  if (it == used_.end()) {
    NA_LOG(kVexoLogError, kClass, "cannot find stream in used list, streamid:%u", stream_id);
    return;
  }
  // Closed at the QUIC level and dropped with no NotifyClose; a later OnStreamClose for it finds
  // it in neither list.
  quic_->CloseStream(stream_id);
  used_.erase(it);
}

void QCQuicLink::RecycleStream(uint32_t stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "streamid:%u", stream_id);
  auto it = used_.find(stream_id);
  if (it == used_.end()) {
    NA_LOG(kVexoLogError, kClass, "cannot find stream in used list, streamid:%u", stream_id);
    return;
  }
  // Pushed to the back, where GetStream takes its next stream from.
  unused_.push_back(it->second);
  used_.erase(it);
}

// Does nothing for a stream no longer in used_.
void QCQuicLink::RecycleUsed(uint32_t stream_id) {
  auto it = used_.find(stream_id);
  if (it == used_.end()) return;
  std::shared_ptr<QCLinkStream> stream = it->second;
  stream->Recycle();
}

bool QCQuicLink::SendHeartBeatData() {
  std::string body;
  if (!MakeHeartbeatBody(&body)) {
    NA_LOG(kVexoLogError, kClass, "serialize failed");
    return false;
  }
  uint32_t error = 0;
  std::shared_ptr<QCLinkStream> stream = GetStream(error);
  // Takes a stream like any exchange, so it reuses an unused one when there is one; false when not
  // connected or the send fails.
  return stream && stream->Send(kLinkCmdHeartbeat, body);
}

bool QCQuicLink::SendConfigData() {
  std::string body;
  if (!MakeConfigRequestBody(app_, &body)) {
    NA_LOG(kVexoLogError, kClass, "serialize failed");
    return false;
  }
  uint32_t error = 0;
  std::shared_ptr<QCLinkStream> stream = GetStream(error);
  return stream && stream->Send(kLinkCmdGetConfig, body);
}

void QCQuicLink::HandleHeartbeatRsp(uint32_t stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Any heartbeat response refreshes the time-out clock, whichever stream carried it.
  hb_clock_ms_ = GetMonotonicMs();
  NA_LOG(kVexoLogInfo, kClass, "streamid:%u", stream_id);
  RecycleUsed(stream_id);
}

void QCQuicLink::HandleConfigRsp(uint32_t stream_id, const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  proto::GetConfigResponseData data;
  if (ParseConfigResponse(body, &data)) {
    if (delegate_ != nullptr) delegate_->OnUpdateMaxTimeout(this, data.max_timeout());
    NA_LOG(kVexoLogInfo, kClass,
           "hb_interval:%u, hb_timeout:%u, libquic_hb_interval:%u, libquic_hb_timeout:%u",
           data.hb_interval(), data.hb_timeout(), data.libquic_hb_interval(),
           data.libquic_hb_timeout());
    UpdateHeartbeat(data.hb_interval(), data.hb_timeout());
    // A value the check rejects keeps the current one; SetTimeout runs only when the ping or the
    // idle value changed.
    const uint32_t ping =
        LinkIntervalAccepted(data.libquic_hb_interval()) ? data.libquic_hb_interval() : quic_ping_s_;
    const uint32_t idle =
        LinkTimeoutAccepted(data.libquic_hb_timeout()) ? data.libquic_hb_timeout() : quic_idle_s_;
    if (ping != quic_ping_s_ || idle != quic_idle_s_) {
      NA_LOG(kVexoLogInfo, kClass, "update libquic heartbeat config, interval:%u, timeout:%u",
             ping, idle);
      quic_ping_s_ = ping;
      quic_idle_s_ = idle;
      if (quic_) quic_->SetTimeout(static_cast<int>(ping), static_cast<int>(idle));
    }
  } else {
    NA_LOG(kVexoLogError, kClass, "config reply of %zu bytes does not parse", body.size());
  }
  RecycleUsed(stream_id);
}

void QCQuicLink::UpdateHeartbeat(uint32_t interval_s, uint32_t timeout_s) {
  if (LinkIntervalAccepted(interval_s) && interval_s != hb_interval_s_) {
    NA_LOG(kVexoLogInfo, kClass, "update heartbeat, interval:%u", interval_s);
    hb_interval_s_ = interval_s;
    // The timer is restarted and the clock reset so the new interval counts from now rather than
    // from the old schedule.
    KillTimer(kHeartbeatTimerId);
    SetTimer(hb_interval_s_ * 1000, kHeartbeatTimerId, false);
    hb_clock_ms_ = GetMonotonicMs();
  }
  if (LinkTimeoutAccepted(timeout_s) && timeout_s != hb_timeout_s_) {
    NA_LOG(kVexoLogInfo, kClass, "update heartbeat, timeout:%u", timeout_s);
    hb_timeout_s_ = timeout_s;
  }
}

void QCQuicLink::RecvLinkCloseStreamData(uint32_t stream_id, const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  const uint32_t action = LinkCloseAction(body);
  NA_LOG(kVexoLogInfo, kClass, "streamid:%u, action:%d", stream_id, static_cast<int>(action));
  // A nonzero action ends the connection here; the delegate is told in both cases, after any
  // reset.
  if (action != 0) {
    NA_LOG(kVexoLogInfo, kClass, "notify all stream close");
    NotifyAllStreamClose();
    Reset();
  }
  if (delegate_ != nullptr) delegate_->OnRecvConnectAction(this, action);
}

void QCQuicLink::NotifyAllStreamClose() {
  // A delegate may close its stream from inside the call: walk a copy.
  std::map<uint32_t, std::shared_ptr<QCLinkStream>> streams = used_;
  for (auto& [id, stream] : streams) stream->NotifyClose(kStreamCloseLinkClosed, 0);
}

void QCQuicLink::PurgeUnusedStreams() {
  const uint64_t now = GetMonotonicMs();
  std::vector<std::shared_ptr<QCLinkStream>> expired;
  std::deque<std::shared_ptr<QCLinkStream>> kept;
  for (auto& stream : unused_) {
    // For example a stream last used at 10000 ms expires once the clock passes 70000 ms, at the
    // next housekeeping tick.
    if (stream->GetLastUsedTime() + kUnusedStreamAgeMs < now) {
      expired.push_back(stream);
    } else {
      kept.push_back(stream);
    }
  }
  // The list is replaced before any close, so unused_ never holds a stream being closed.
  unused_.swap(kept);
  NA_LOG(kVexoLogInfo, kClass, "unused, streamid:%zu", unused_.size());
  for (auto& stream : expired) {
    NA_LOG(kVexoLogInfo, kClass, "close stream, streamid:%u", stream->GetStreamID());
    // These were already out of used_, so they are closed at the QUIC level without NotifyClose.
    if (quic_) quic_->CloseStream(stream->GetStreamID());
  }
}

void QCQuicLink::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (timer_id == kHousekeepingTimerId) {
    NA_LOG(kVexoLogInfo, kClass, "unused streamList:%zu, used streamList:%zu", unused_.size(),
           used_.size());
    PurgeUnusedStreams();
    // Also runs in head mode 1, so without data refreshing the idle clock the link closes
    // kLinkIdleTimeoutMs after connect.
    if (idle_clock_ms_ + kLinkIdleTimeoutMs < GetMonotonicMs()) {
      NA_LOG(kVexoLogInfo, kClass, "idle timeout, last time stamp:%llu",
             static_cast<unsigned long long>(idle_clock_ms_));
      OnConnectClose(kQuicLinkIdleTimeout);
    }
  } else if (timer_id == kHeartbeatTimerId) {
    // With an interval of 20 s and a time-out of 30 s the link closes when no response came for
    // over 50000 ms; the sum is widened to 64 bits before the multiply.
    if (hb_clock_ms_ + (uint64_t{hb_interval_s_} + hb_timeout_s_) * 1000 < GetMonotonicMs()) {
      NA_LOG(kVexoLogError, kClass, "hb timeout, last time stamp:%llu",
             static_cast<unsigned long long>(hb_clock_ms_));
      OnConnectClose(kQuicLinkHeartbeatTimeout);
    } else {
      NA_LOG(kVexoLogInfo, kClass, "send heart beat");
      SendHeartBeatData();
    }
  }
}
