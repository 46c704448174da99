/*
 * Runs an NTP sync against several servers on the "net" thread, with public calls posting
 * weak-self tasks there. Start creates one QCNtpassi per distinct name and arms an optional sync
 * timer. OnSample passes improving samples to the callback as interim results. OnServerDone counts
 * completions, and Finish is reached once enough servers are consistent, when every server is
 * done, or when the timer fires. Finish picks the final offset through Choose, calls the callback
 * once with bFinished set, and posts a stop that resets the shared counters for the next sync.
 */
#include "kernel/modules/net-detect/qc_ntp.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/log/conn_log.h"
#include "base/thread/task_io.h"
#include "platform/thread_check.h"

#define NTP_LOG(level, ...) ConnLogf(level, "QCNtpImpl", "ntp", __LINE__, __VA_ARGS__)

QCNtpImpl::QCNtpImpl() : holder_(QCNetTaskHolder::GetInstance()) {}

QCNtpImpl::~QCNtpImpl() { StopTimerCalls(); }

void QCNtpImpl::CheckThread() const {
#if VEXO_DCHECK_IS_ON()
  CVEXOTaskBase* net = holder_->GetNetTask();
  VEXO_DCHECK_RUN_ON(net);
#endif
}

int QCNtpImpl::Init() {
  // Only registers as a user of "net"; always returns 0.
  holder_->AddUser(QCNetTaskHolder::kNtp);
  return 0;
}

void QCNtpImpl::Uninit() {
  NTP_LOG(kConnLogInfo, "uninit");
  StopNTPSync();
  holder_->RemoveUser(QCNetTaskHolder::kNtp);
}

void QCNtpImpl::StartNTPSync(const std::vector<std::string>& servers, const QCNtpConfig& config,
                             QCNtpCallback callback) {
  NTP_LOG(kConnLogInfo, "StartNTPSync. ntpServers count:%lu",
          static_cast<unsigned long>(servers.size()));
  // The stop task is posted before the start task, so on "net" the previous sync is torn down
  // first. Start relies on this because it does not reset the counters, the server list or the
  // best deviation that Stop resets.
  StopNTPSync();
  std::weak_ptr<QCNtpImpl> weak = self_;
  holder_->AsyncRun(
      [weak, callback = std::move(callback), config, servers]() mutable {
        DoStart(weak, std::move(callback), config, std::move(servers));
      },
      holder_->GetNetTask(), 2);
}

void QCNtpImpl::StopNTPSync() {
  NTP_LOG(kConnLogInfo, "StopNTPSync");
  std::weak_ptr<QCNtpImpl> weak = self_;
  holder_->AsyncRun([weak] { DoStop(weak); }, holder_->GetNetTask(), 2);
}

void QCNtpImpl::DoStart(const std::weak_ptr<QCNtpImpl>& weak, QCNtpCallback callback,
                        QCNtpConfig config, std::vector<std::string> servers) {
  // A start that arrives after the implementation is gone is logged and ignored.
  std::shared_ptr<QCNtpImpl> self = weak.lock();
  if (!self) {
    NTP_LOG(kConnLogWarning, "ignore %s. CNTPImpl is destoryed", "StartNTPSync");
    return;
  }
  self->Start(std::move(callback), config, servers);
}

void QCNtpImpl::DoStop(const std::weak_ptr<QCNtpImpl>& weak) {
  std::shared_ptr<QCNtpImpl> self = weak.lock();
  if (!self) {
    NTP_LOG(kConnLogWarning, "ignore %s. CNTPImpl is destoryed", "StopNTPSync");
    return;
  }
  self->Stop();
}

void QCNtpImpl::Start(QCNtpCallback callback, const QCNtpConfig& config,
                      const std::vector<std::string>& servers) {
  CheckThread();
  callback_ = std::move(callback);
  enough_servers_ = static_cast<int32_t>(config.uEnoughServers);
  good_deviation_ms_ = static_cast<int32_t>(config.uGoodDeviationMs);
  // Each sync reports its own failures, never one left by an earlier sync.
  last_error_ = 0;
  std::set<std::string> seen;
  for (const std::string& name : servers) {
    // Empty and repeated names are skipped: {"a", "", "a", "b"} starts servers for a and b only.
    if (name.empty() || !seen.insert(name).second) continue;
    auto server = std::make_shared<QCNtpassi>(
        name, config.uMaxSamples, config.uMinSamples, config.uMinReplies, config.uPollIntervalMs,
        config.uReplyTimeoutMs, 2 * config.uGoodDeviationMs + 1);
    server->SetCallback(this);
    if (server->Start()) {
      servers_.push_back(std::move(server));
    } else {
      // A server that fails to start is left out and recorded as a resolution failure; Finish
      // reports that code when no result can be chosen.
      last_error_ = kNtpResolveFailed;
    }
  }
  if (!servers_.empty()) {
    // A zero uSyncTimeoutMs arms no timer, so the sync then ends only through the servers'
    // completions.
    if (config.uSyncTimeoutMs != 0) SetTimer(config.uSyncTimeoutMs, kSyncTimer, true);
    return;
  }
  // No usable name at all is a resolution failure, never a result that reads
  // as success.
  QCNtpResult result{last_error_ != 0 ? last_error_ : kNtpResolveFailed, 0, 0, true};
  QCNtpCallback cb = std::move(callback_);
  callback_ = nullptr;
  if (cb) cb(result);
}

void QCNtpImpl::Stop() {
  CheckThread();
  NTP_LOG(kConnLogInfo, "StopNTPSync exec");
  // callback_ is cleared first so nothing is reported during teardown.
  callback_ = nullptr;
  for (auto& server : servers_) server->Stop();
  servers_.clear();
  finished_ = 0;
  consistent_ = 0;
  best_deviation_ = kNtpSentinel;
  KillTimer(kAllTimers);
}

void QCNtpImpl::OnSample(double offset, double deviation) {
  CheckThread();
  // An interim result is passed on only when its deviation is no larger than the best so far,
  // which Stop resets to kNtpSentinel. Each accepted sample becomes the new bound.
  if (!callback_ || deviation > best_deviation_) return;
  best_deviation_ = deviation;
  callback_(QCNtpResult{0, offset, deviation, false});
}

void QCNtpImpl::OnServerDone(int32_t code) {
  CheckThread();
  ++finished_;
  // A failing server's code replaces any earlier one, so the last failure is the one reported.
  if (code != 0) {
    last_error_ = code;
  } else {
    ++consistent_;
  }
  // The sync ends when every server has finished or enough are consistent. Example: three servers
  // with uEnoughServers 2 end after the second consistent one, even while the third is still
  // running.
  if (finished_ < static_cast<int32_t>(servers_.size()) && consistent_ < enough_servers_) return;
  Finish(kNtpInconsistent);
}

void QCNtpImpl::OnTimer(uint32_t timer_id) {
  CheckThread();
  if (timer_id == kSyncTimer) Finish(kNtpSyncTimeout);
}

void QCNtpImpl::Finish(int32_t default_error) {
  if (callback_) {
    QCNtpResult result;
    result.bFinished = true;
    // When Choose finds nothing, the last server error is reported; if there is none, the default
    // is used: kNtpInconsistent from completions, kNtpSyncTimeout from the timer.
    if (!Choose(&result.offset, &result.maxDeviation)) {
      result.error = last_error_ != 0 ? last_error_ : default_error;
      result.offset = 0;
      result.maxDeviation = 0;
    }
    QCNtpCallback cb = std::move(callback_);
    callback_ = nullptr;
    cb(result);
    // Servers are dumped only after a final report has gone out.
    for (auto& server : servers_) server->Dump();
  }
  // The cleanup is posted rather than run here, so it happens in a later task even when Finish is
  // reached from a server's callback.
  StopNTPSync();
}

bool QCNtpImpl::Choose(double* offset, double* deviation) const {
  std::vector<std::pair<double, const QCNtpassi*>> order;
  for (const auto& server : servers_) order.emplace_back(server->GetScore(), server.get());
  // Lower scores come first, and stable_sort keeps servers with equal scores in their start order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  double offsets = 0;
  double deviations = 0;
  int summed = 0;
  for (const auto& [score, server] : order) {
    if (!server->IsConsistent()) continue;
    double d = 0;
    const double o = server->GetResult(&d);
    // The first consistent server whose deviation is below uGoodDeviationMs wins outright.
    if (static_cast<double>(good_deviation_ms_) > d) {
      *offset = o;
      *deviation = d;
      return true;
    }
    offsets += o;
    deviations += d;
    // Otherwise the first three consistent servers are averaged. Example: offsets 10 and 20 with
    // deviations 40 and 60, under a bound of 30, give offset 15 and deviation 50.
    if (++summed == 3) break;
  }
  // Returns false when no server is consistent.
  if (summed == 0) return false;
  *offset = offsets / summed;
  *deviation = deviations / summed;
  return true;
}

QCNtp::QCNtp() : impl_(std::make_shared<QCNtpImpl>()) { impl_->SetSelf(impl_); }

std::shared_ptr<QCNtp> QCNtp::GetInstance() {
  static std::once_flag once;
  static std::shared_ptr<QCNtp> instance;
  // call_once constructs the instance for the first caller and makes it visible to every thread;
  // it lives until process exit.
  std::call_once(once, [] { instance.reset(new QCNtp()); });
  return instance;
}
