/*
 * Runs an avertp session as a connectivity probe. Setup wires the session's callbacks to this
 * object's static handlers and the caller's pairs and prepares a periodic timer; Start resets the
 * statistics and begins publishing. Once publishing begins, the timer (when measuring) samples
 * round-trip time and loss every kSampleTicks ticks and either sends download request filler or
 * drives the upload pacer. On close the averages go to the end pair, and TearDown stops the timer
 * and the transport. Setup has to come before Start.
 */
#include "comp/transport/probe_session.h"

#include <algorithm>
#include <cstring>

#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// The session passes back the opaque pointer registered in Setup.
CProbeSession* Self(void* self) { return static_cast<CProbeSession*>(self); }

}  // namespace

CProbeSession::CProbeSession(const char* name, bool use_udp) : session_(name, use_udp) {}

CProbeSession::CProbeSession(const char* name, bool use_udp,
                             std::unique_ptr<CClientConn> transport)
    : session_(name, use_udp, std::move(transport)) {}

// Stopping the timer keeps ticks from running on a destroyed object.
CProbeSession::~CProbeSession() { timer_.Stop(); }

void CProbeSession::Setup(int channel_index, const ProbePairs& pairs, bool measuring,
                          int heartbeat_interval_ms) {
  VEXO_DCHECK_RUN_ON(&owner_thread_);
  channel_index_ = channel_index;
  pairs_ = pairs;
  session_.SetChannelIndex(channel_index);

  AveRtpCallbacks table;
  table.on_publish_begin = {this, &CProbeSession::OnPublishBegin};
  table.on_closed = {this, &CProbeSession::OnClosed};
  // Received media is discarded; only the link is being measured.
  table.on_media = {this, &CProbeSession::DropMedia};
  table.heartbeat_sent = pairs_.heartbeat_sent;
  table.heartbeat_result = pairs_.heartbeat_result;
  table.on_session_info = {this, &CProbeSession::OnSessionInfo};
  table.on_grade = pairs_.link_grade;
  session_.Init(table, heartbeat_interval_ms);

  timer_.SetPeriod(kTickMs);
  timer_.SetCallback({this, &CProbeSession::TimerTick});
  measuring_ = measuring;
  sender_.channel = session_.conn()->channel();
  // The pacer sends through sender_, bound to the session's channel.
  pacer_.SetSend({&sender_, &SendFillerThunk});
}

void CProbeSession::SetBitrate(int bits_per_second, bool download) {
  VEXO_DCHECK_RUN_ON(&owner_thread_);
  // Example in upload: 2,000,000 bits/s gives upload_kbps_ 2000 and a pacer rate of 250. In
  // download the pacer is off and the rate goes out as a request.
  const int rate = std::min(bits_per_second, kMaxBitrate);
  download_ = download;
  if (download) {
    upload_kbps_ = 0;
    pacer_.SetRate(0);
    sender_.rate_request_kbps = static_cast<uint32_t>(std::max(rate / 1000, 0));
  } else {
    upload_kbps_ = rate / 1000;
    pacer_.SetRate(rate / 8000);
    sender_.rate_request_kbps = 0;
  }
}

int CProbeSession::Start(const char* url, const char* address, int64_t user_value) {
  VEXO_DCHECK_RUN_ON(&owner_thread_);
  // The scheme may appear anywhere in the URL, in either of these two spellings.
  if (url == nullptr || (std::strstr(url, "avertp://") == nullptr &&
                         std::strstr(url, "AVERTP://") == nullptr)) {
    return -1;
  }
  // Cleared so the averages cover only this run.
  ticks_ = 0;
  rtt_sum_ = 0;
  loss_sum_ = 0;
  samples_ = 0;
  return session_.StartPublish(url, address, user_value);
}

void CProbeSession::TearDown() {
  VEXO_DCHECK_RUN_ON(&owner_thread_);
  // The timer stops first, so no tick touches the connection while it is reset.
  timer_.Stop();
  session_.SetReopening(true);
  session_.conn()->transport()->Stop();
  session_.conn()->Reset();
  session_.SetReopening(false);
}

void ProbeTick(CProbeSession* probe) { probe->Tick(TickCountMs()); }

void CProbeSession::Tick(uint32_t now) {
  // One sample every kSampleTicks ticks; the averages divide by the sample count.
  if (++ticks_ >= kSampleTicks) {
    rtt_sum_ += CurrentRtt();
    loss_sum_ += CurrentLoss();
    ++samples_;
    ticks_ = 0;
  }
  if (download_) {
    SendFillerPacket(&sender_, kRequestPayload);
  } else {
    pacer_.Tick(now);
  }
}

int CProbeSession::AverageRtt() const {
  const int samples = samples_.load();
  return samples > 0 ? static_cast<int>(rtt_sum_.load() / samples) : 0;
}

int CProbeSession::AverageLoss() const {
  const int samples = samples_.load();
  // Without a rate in either direction no filler flows, so the loss is reported as 0.
  if (samples == 0 || (upload_kbps_ == 0 && sender_.rate_request_kbps == 0)) return 0;
  return static_cast<int>(loss_sum_.load() / samples);
}

int CProbeSession::CurrentRtt() { return session_.conn()->stats().rtt_ms; }

int CProbeSession::CurrentLoss() {
  CCSConn* conn = session_.conn();
  // As a source the loss is measured locally; otherwise the server's reported loss is used.
  if (conn->channel()->mode() == CCSChannel::kModeSource) return conn->channel()->ReceiveLoss();
  return conn->stats().server_loss;
}

void CProbeSession::OnPublishBegin(void* self, const char* url, int64_t user) {
  CProbeSession* p = Self(self);
  p->pairs_.begin.Call(p->channel_index_, url, user);
  p->sender_random_ = p->server_random_.load();
  if (p->measuring_) p->timer_.Start();
}

void CProbeSession::OnClosed(void* self, const char* url, int64_t user, int result,
                             const char* reason, int reason_length) {
  CProbeSession* p = Self(self);
  // Stopped before reporting, so no sample changes the averages after they are sent.
  p->timer_.Stop();
  p->pairs_.end.Call(p->channel_index_, url, user, result, reason, reason_length,
                     p->AverageRtt(), p->AverageLoss());
}

int CProbeSession::DropMedia(void* /*self*/, CDataBufferImpl* /*buffer*/) { return 0; }

void CProbeSession::OnSessionInfo(void* self, const CSSessionInfo* info) {
  CProbeSession* p = Self(self);
  // The version byte holds major and minor in two nibbles: 0x21 prints 2.1.
  LogPrint("[Info] ave_rtp_sink: protocol version[%d.%d]\n", info->server_version >> 4,
           info->server_version & 0x0F);
  p->server_random_ = info->random_low;
}

int CProbeSession::TimerTick(void* self) {
  ProbeTick(Self(self));
  return 0;
}

}  // namespace AVE
