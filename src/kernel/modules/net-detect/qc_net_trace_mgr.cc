/*
 * Runs the detections of one trace step through QCNetDetect and folds their results into a single
 * report. Each started detection is keyed by its sequence number in pending_. Results move to
 * results_ as they arrive, and the last pending one, or the batch timer, builds the list. The
 * owner pointer is cleared before the owner is called, so at most one report goes out. The HTTP
 * manager keeps only pending_, reports the first accepted answer and stops the rest. Detection
 * callbacks hold weak pointers, so a result arriving after a manager is released is dropped.
 */
#include "kernel/modules/net-detect/qc_net_trace_mgr.h"

#include "base/log/conn_log.h"
#include "base/thread/net_task_holder.h"
#include "base/thread/task_io.h"
#include "platform/thread_check.h"

using VEXO::CONNECTION::VexoDetectPayload;
using VEXO::CONNECTION::VexoHttpDetectRequest;
using VEXO::CONNECTION::VexoNetDetectRequest;
using VEXO::CONNECTION::VexoNetDetectResult;

#define MGR_LOG(level, ...) ConnLogf(level, "QCNetTraceMgr", "NetTrace", __LINE__, __VA_ARGS__)
#define MGR_HTTP_LOG(level, ...) \
  ConnLogf(level, "QCNetTraceMgrHttp", "NetTrace", __LINE__, __VA_ARGS__)

namespace {

void CheckOnNet() {
#if VEXO_DCHECK_IS_ON()
  CVEXOTaskBase* net = QCNetTaskHolder::GetInstance()->GetNetTask();
  VEXO_DCHECK_RUN_ON(net);
#endif
}

}  // namespace

std::vector<VexoDetectPayload> QCNetTraceProbePayloads(int32_t kind) {
  // TCP gets two payloads and any other kind the three UDP ones; the numbers are passed through
  // unchanged.
  if (kind == QCNetTraceMgr::kTcp) return {{"vexohello_1", 0}, {"vexohello_2", 0}};
  return {{"vexohello_1", 500}, {"vexohello_2", 1000}, {"vexohello_3", 1350}};
}

QCNetTraceMgr::QCNetTraceMgr(int32_t kind, IQCNetTraceMgrCallback* owner)
    : kind_(kind), owner_(owner) {}

QCNetTraceMgr::~QCNetTraceMgr() {
  StopTimerCalls();
  Stop();
}

void QCNetTraceMgr::CheckThread() const { CheckOnNet(); }

bool QCNetTraceMgr::Start(const std::string& address, const std::vector<int32_t>& ports,
                          uint32_t timeout_ms) {
  CheckThread();
  // weak_from_this is empty unless the manager is owned by a shared_ptr; otherwise every result
  // callback would be dropped.
  std::weak_ptr<QCNetTraceMgr> weak = weak_from_this();
  for (int32_t port : ports) {
    VexoNetDetectRequest request;
    request.target = address;
    request.resolve = false;
    request.port = static_cast<uint32_t>(port);
    request.timeout = timeout_ms;
    request.report = false;
    request.payloads = QCNetTraceProbePayloads(kind_);
    auto on_result = [weak](std::shared_ptr<VexoNetDetectResult> result) {
      if (std::shared_ptr<QCNetTraceMgr> self = weak.lock()) self->OnResult(std::move(result));
    };
    const uint32_t seq = kind_ == kTcp ? QCNetDetect::GetInstance()->StartTcpDetect(request, on_result)
                                       : QCNetDetect::GetInstance()->StartUdpDetect(request, on_result);
    // A zero sequence number means the detection did not start, and the port is skipped. Example:
    // ports {80, 443} where only 80 starts leave one pending entry and a true return.
    if (seq == 0) continue;
    pending_[seq] = request;
    MGR_LOG(kConnLogInfo, "start. type:%d(1:tcp 2:udp), ip:%s, port:%d", kind_, address.c_str(),
            port);
  }
  if (pending_.empty()) return false;
  // One timer covers the whole batch and has the same length as each detection's time-out.
  SetTimer(timeout_ms, kBatchTimer, true);
  return true;
}

void QCNetTraceMgr::StopDetection(uint32_t seq) {
  if (kind_ == kTcp) {
    QCNetDetect::GetInstance()->StopTcpDetect(seq);
  } else {
    QCNetDetect::GetInstance()->StopUdpDetect(seq);
  }
}

void QCNetTraceMgr::Stop() {
  for (const auto& [seq, request] : pending_) StopDetection(seq);
  pending_.clear();
  results_.clear();
  owner_ = nullptr;
}

void QCNetTraceMgr::OnResult(std::shared_ptr<VexoNetDetectResult> result) {
  CheckThread();
  const uint32_t seq = result->seq;
  // Unknown sequence numbers, including ones that arrive after Stop cleared pending_, are logged
  // and dropped.
  if (pending_.count(seq) == 0) {
    MGR_LOG(kConnLogError, "handle recv detect failed. unmatch seq:%u", seq);
    return;
  }
  if (result->code == kDetectUdpRepeat || result->code == kDetectTcpRepeat) {
    MGR_LOG(kConnLogWarning, "handle recv detect failed. repeat seq:%u", seq);
    // A refused repeat leaves no entry. If it was the last pending detection, no batch is built
    // here and the still-armed timer reports instead.
    pending_.erase(seq);
    return;
  }
  if (results_.count(seq) != 0) {
    MGR_LOG(kConnLogError, "handle recv detect failed. already exits seq:%u", seq);
    return;
  }
  results_[seq] = *result;
  pending_.erase(seq);
  if (!pending_.empty()) return;
  // All timers are killed so the batch time-out cannot send a second report.
  KillTimer(kAllTimers);
  std::vector<VexoNetDetectResult> list;
  // The map yields the results in ascending sequence order.
  for (auto& [s, r] : results_) list.push_back(std::move(r));
  results_.clear();
  // The owner pointer is cleared before the call, so a later result or timer reports nothing.
  IQCNetTraceMgrCallback* owner = owner_;
  owner_ = nullptr;
  // The owner may release this manager: nothing of it is touched after.
  if (owner != nullptr) owner->OnProbeTraceResult(this, list);
}

void QCNetTraceMgr::OnTimer(uint32_t timer_id) {
  CheckThread();
  // Example: three ports with one answer give a list of three: the answer first, then two time-out
  // entries carrying the requested address and port.
  if (timer_id != kBatchTimer) return;
  std::vector<VexoNetDetectResult> list;
  for (auto& [s, r] : results_) list.push_back(std::move(r));
  for (const auto& [seq, request] : pending_) {
    VexoNetDetectResult timed_out;
    timed_out.seq = seq;
    timed_out.code = kDetectProbeTimeout;
    timed_out.ip = request.target;
    timed_out.port = request.port;
    list.push_back(std::move(timed_out));
    // Each detection still pending is stopped so that no result arrives for it later.
    StopDetection(seq);
  }
  pending_.clear();
  results_.clear();
  IQCNetTraceMgrCallback* owner = owner_;
  owner_ = nullptr;
  if (owner != nullptr) owner->OnProbeTraceResult(this, list);
}

QCNetTraceMgrHttp::QCNetTraceMgrHttp(IQCNetTraceMgrHttpCallback* owner) : owner_(owner) {}

QCNetTraceMgrHttp::~QCNetTraceMgrHttp() { Stop(); }

void QCNetTraceMgrHttp::CheckThread() const { CheckOnNet(); }

size_t QCNetTraceMgrHttp::Start(const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& candidates) {
  CheckThread();
  std::weak_ptr<QCNetTraceMgrHttp> weak = weak_from_this();
  size_t started = 0;
  for (const auto& candidate : candidates) {
    VexoHttpDetectRequest request;
    request.url = url;
    request.resolve = false;
    request.ip = candidate.first;
    // Every candidate is requested on port 80, using the candidate's address instead of resolving
    // the URL.
    request.port = 80;
    request.report = false;
    const uint32_t seq = QCNetDetect::GetInstance()->StartHttpDetect(
        request, [weak](std::shared_ptr<VexoNetDetectResult> result) {
          if (std::shared_ptr<QCNetTraceMgrHttp> self = weak.lock()) {
            self->OnResult(std::move(result));
          }
        });
    if (seq == 0) continue;
    pending_[seq] = request;
    ++started;
    MGR_HTTP_LOG(kConnLogInfo, "start. http ip:%s", candidate.first.c_str());
  }
  // Returns 0 when no candidate started, including when the candidate list is empty.
  return started;
}

void QCNetTraceMgrHttp::Stop() {
  for (const auto& [seq, request] : pending_) QCNetDetect::GetInstance()->StopHttpDetect(seq);
  pending_.clear();
  owner_ = nullptr;
}

void QCNetTraceMgrHttp::OnResult(std::shared_ptr<VexoNetDetectResult> result) {
  CheckThread();
  const uint32_t seq = result->seq;
  if (pending_.count(seq) == 0) {
    MGR_HTTP_LOG(kConnLogError, "handle http detect result failed. not find seq:%u", seq);
    return;
  }
  if (result->code == kDetectHttpRepeat) {
    MGR_HTTP_LOG(kConnLogWarning, "handle http detect result failed. repeat seq:%u ", seq);
    // A refused repeat of the last pending candidate leaves nothing to report, since this manager
    // has no timer of its own; the trace timer then ends the trace.
    pending_.erase(seq);
    return;
  }
  pending_.erase(seq);
  // The first answer decides: the other candidates are not waited for.
  for (const auto& [other, request] : pending_) QCNetDetect::GetInstance()->StopHttpDetect(other);
  pending_.clear();
  IQCNetTraceMgrHttpCallback* owner = owner_;
  owner_ = nullptr;
  if (owner != nullptr) owner->OnHttpTraceResult(*result);
}
