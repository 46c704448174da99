// The engine's network probes: operations 184-186 and the network probe.
#include <algorithm>

#include "comp/core/engine/engine_network_probe.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"
#include "comp/transport/net_quality.h"

namespace AVE {

// ---- the network probe ----

CEngineImpl::CNetworkProbe::~CNetworkProbe() {
  // Stop drops the session only while running. DropSession then tears down a session left behind
  // by a run that had already stopped.
  Stop();
  DropSession();
}

void CEngineImpl::CNetworkProbe::SetNotify(INotify* notify) {
  CAutoLock lock(&lock_);
  notify_ = notify;
}

void CEngineImpl::CNetworkProbe::DropSession() {
  // Does nothing without a session; otherwise the session is torn down before it is freed.
  if (!session_) return;
  session_->TearDown();
  session_.reset();
}

int CEngineImpl::CNetworkProbe::Start(const char* url, const char* address, int64_t user_value,
                                      int bitrate, bool download) {
  LogPrint("[Info] network probe -- start[%d][%s][%s][%s][%d]\n", id_,
           url != nullptr ? url : "null", address != nullptr ? address : "null",
           download ? "d" : "u", bitrate);
  // A null url fails with -1 before any running probe or session is touched.
  if (url == nullptr) return -1;
  // Any earlier run and its session end before the new session replaces them.
  Stop();
  DropSession();

  // Downloads open a "src" session and uploads a "sink". Begin and end reports come back to
  // OnBegin and OnEnd with this probe as context.
  session_ = std::make_unique<CProbeSession>(download ? "src" : "sink", true);
  ProbePairs pairs;
  pairs.begin = {this, &CNetworkProbe::OnBegin};
  pairs.end = {this, &CNetworkProbe::OnEnd};
  session_->Setup(id_, pairs, true, kHeartbeatMs);
  session_->SetBitrate(bitrate, download);

  start_time_ = TickCountMs();
  // Stays -1 until OnBegin measures the connect time.
  connect_cost_ = -1;
  running_ = true;
  return session_->Start(url, address, user_value);
}

int CEngineImpl::CNetworkProbe::Stop() {
  // The exchange makes a repeated Stop return 0 without logging or teardown.
  if (!running_.exchange(false)) return 0;
  LogPrint("[Info] network probe -- stop[%d]\n", id_);
  DropSession();
  return 0;
}

void CEngineImpl::CNetworkProbe::GetResult(NetworkProbeResult* out) {
  if (out == nullptr) return;
  *out = NetworkProbeResult{};
  if (!session_) return;
  out->connect_cost = connect_cost_.load();
  out->rtt = session_->CurrentRtt();
  out->loss = static_cast<uint8_t>(session_->CurrentLoss());
  int score = 0;
  out->grade = NetQuality::CombinedScore(out->rtt, out->loss, &score);
  out->score = score;
}

void CEngineImpl::CNetworkProbe::OnBegin(void* self, int /*channel*/, const char* url,
                                         int64_t user) {
  auto* p = static_cast<CNetworkProbe*>(self);
  // Clamped at 0 in case the clock went back since Start.
  const int cost = std::max(TickDiff(TickCountMs(), p->start_time_), 0);
  p->connect_cost_ = cost;
  LogPrint("[Info] engine -- network probe[%d] connect_cost: %d\n", p->id_, cost);
  // The lock covers only the receiver call, so SetNotify cannot swap the receiver mid-call.
  CAutoLock lock(&p->lock_);
  if (p->notify_ != nullptr) p->notify_->OnPublishBegin(url, user);
}

void CEngineImpl::CNetworkProbe::OnEnd(void* self, int /*channel*/, const char* url, int64_t user,
                                       int result, const char* reason, int reason_length,
                                       int average_rtt, int average_loss) {
  auto* p = static_cast<CNetworkProbe*>(self);
  CAutoLock lock(&p->lock_);
  if (p->notify_ == nullptr) return;
  // Results 0 and 100..111 pass through, and any other becomes -1, e.g. 42 or -3 both give -1.
  const int error = result == 0 || (result >= 100 && result <= 111) ? result : -1;
  NetworkProbeResult record{};
  record.connect_cost = p->connect_cost_.load();
  record.rtt = average_rtt;
  // Loss is clamped into a byte, e.g. 300 gives 255 and -4 gives 0. The log shows it as a fraction
  // of 256.
  record.loss = static_cast<uint8_t>(std::clamp(average_loss, 0, 255));
  int score = 0;
  record.grade = NetQuality::CombinedScore(record.rtt, record.loss, &score);
  record.score = score;
  p->notify_->OnPublishEnd(url, error, user, reason, reason_length, &record);
  LogPrint("[Info] engine -- network probe end[%d][err=%d] rtt: %d, pkt_lost_rate: %0.2f, "
           "quality: %d\n",
           p->id_, error, record.rtt, record.loss / 256.0, record.score);
}

// ---- engine operations ----

INetworkProbe* CEngineImpl::GetNetworkProbe() {
  CAutoLock lock(&probe_lock_);
  // Returns nullptr once kMaxNetworkProbes are live.
  if (network_probes_.size() >= kMaxNetworkProbes) return nullptr;
  // Ids count down from -1 (-1, -2, ...), and a positive counter is reset to -1 first. The engine
  // owns each probe until DestroyNetworkProbe or DestroyNetworkProbes deletes it.
  if (network_probe_id_ > 0) network_probe_id_ = -1;
  LogPrint("[Info] engine -- GetNetworkProbe[%d]\n", network_probe_id_);
  auto* probe = new CNetworkProbe(network_probe_id_);
  --network_probe_id_;
  network_probes_.push_back(probe);
  return probe;
}

int CEngineImpl::DestroyNetworkProbe(INetworkProbe* probe) {
  CNetworkProbe* found = nullptr;
  {
    CAutoLock lock(&probe_lock_);
    auto it = std::find(network_probes_.begin(), network_probes_.end(), probe);
    // A probe not in the list, such as one already destroyed, returns 0 with nothing done.
    if (it == network_probes_.end()) return 0;
    found = *it;
    network_probes_.erase(it);
  }
  // The probe leaves the list under the lock but is stopped and deleted outside it.
  LogPrint("[Info] engine -- DestroyNetworkProbe[%d]\n", found->GetId());
  found->Stop();
  delete found;
  return 0;
}

INetworkConnectivityProbe* CEngineImpl::GetNetworkConnectivityProbe() {
  return &connectivity_probe_;
}

void CEngineImpl::DestroyNetworkProbes() {
  std::vector<CNetworkProbe*> left;
  {
    CAutoLock lock(&probe_lock_);
    // The list is taken under the lock, so probes are stopped and deleted without holding it. Any
    // probe found here was never handed back through DestroyNetworkProbe.
    left.swap(network_probes_);
  }
  if (!left.empty()) LogPrint("[Warning] engine -- network probe mismatch!\n");
  for (CNetworkProbe* probe : left) {
    probe->Stop();
    delete probe;
  }
  connectivity_probe_.StopTask(-1);
}

}  // namespace AVE
