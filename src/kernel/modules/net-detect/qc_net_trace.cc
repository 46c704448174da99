/*
 * Runs the network trace on the "net" thread. Each public call posts a task that holds only a weak
 * pointer to the implementation, so a task that arrives after the implementation is gone does
 * nothing. DoStart clears the previous trace, arms the whole-trace timer and starts the HTTP
 * manager. From then on, each manager's single report picks the next step, and address_ carries
 * the ip the HTTP request used into the TCP, UDP and traceroute steps. Records collect in report_
 * until Finish hands it to the callback once, releases every step and clears it.
 */
#include "kernel/modules/net-detect/qc_net_trace.h"

#include "base/log/conn_log.h"
#include "base/net/conn_utility.h"
#include "base/thread/task_io.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/qc_net_monitor.h"
#include "platform/thread_check.h"

using VEXO::CONNECTION::VexoNetDetectResult;

#define TRACE_LOG(level, ...) ConnLogf(level, "QCNetTraceImpl", "NetTrace", __LINE__, __VA_ARGS__)

namespace {

// Wall-clock milliseconds; the traceroute's elapsed time is the difference of two of these
// readings.
int64_t NowMs() { return static_cast<int64_t>(GetSystemTimeMs()); }

// Copies each detection result into a report entry, keeping list order; cost is narrowed to
// int32_t as the connect time.
std::vector<QCProbeTraceResult> ProbeRecords(const std::vector<VexoNetDetectResult>& list) {
  std::vector<QCProbeTraceResult> out;
  out.reserve(list.size());
  for (const VexoNetDetectResult& r : list) {
    QCProbeTraceResult p;
    p.code = r.code;
    p.ip = r.ip;
    p.port = static_cast<int32_t>(r.port);
    p.start_time = r.begin;
    p.finish_time = r.end;
    p.connect_time = static_cast<int32_t>(r.cost);
    p.data_list = r.samples;
    out.push_back(std::move(p));
  }
  return out;
}

// A code counts as a transport failure only inside this closed range: 1200001 and 1299999 do,
// 1300000 does not.
bool IsTransportFailure(int32_t code) { return code >= 1200001 && code <= 1299999; }

}  // namespace

// ------------------------------------------------------------ traceroute task

int QCTraceRouteTask::Start(uint32_t id, const std::string& address, bool resolve) {
  id_ = id;
  const int r = route_.Start(id, address, 0, resolve, 30, 2000, 1, this);
  // The start time is taken only when the traceroute started, because a failed start reports
  // nothing whose duration would need it.
  if (r == 0) start_time_ = NowMs();
  return r;
}

void QCTraceRouteTask::Stop() {
  start_time_ = 0;
  route_.Stop();
}

void QCTraceRouteTask::OnHop(uint32_t id, uint32_t ttl, int32_t rtt, const std::string& address) {
  // Hops from any other traceroute id are ignored; the kept hops stay in arrival order.
  if (id != id_) return;
  hops_.push_back({static_cast<int32_t>(ttl), rtt, address});
}

void QCTraceRouteTask::OnFinish(uint32_t id, int32_t code, const std::string&) {
  // A finish from another traceroute id is ignored, so only the current traceroute reports to the
  // owner.
  if (id != id_) return;
  // The owner may release this task: nothing of it is touched after.
  owner_->OnTraceRouteResult(code, hops_, static_cast<int32_t>(NowMs() - start_time_));
}

// ------------------------------------------------------------ service

QCNetTraceImpl::QCNetTraceImpl() : holder_(QCNetTaskHolder::GetInstance()) {}

QCNetTraceImpl::~QCNetTraceImpl() { StopTimerCalls(); }

void QCNetTraceImpl::CheckThread() const {
#if VEXO_DCHECK_IS_ON()
  CVEXOTaskBase* net = holder_->GetNetTask();
  VEXO_DCHECK_RUN_ON(net);
#endif
}

// Requires SetSelf to have run: with an empty self_ the weak pointer never locks and every posted
// task is dropped silently. QCNetTrace's constructor calls SetSelf before any caller can reach
// this.
void QCNetTraceImpl::Post(std::function<void(QCNetTraceImpl*)> fn) {
  std::weak_ptr<QCNetTraceImpl> weak = self_;
  holder_->AsyncRun(
      [weak, fn = std::move(fn)] {
        if (std::shared_ptr<QCNetTraceImpl> self = weak.lock()) fn(self.get());
      },
      holder_->GetNetTask(), 2);
}

int QCNetTraceImpl::Init() {
  // DoInit is posted rather than run here because delegate_id_ and the monitor registration belong
  // to "net"; the call always returns 0.
  Post([](QCNetTraceImpl* self) { self->DoInit(); });
  holder_->AddUser(QCNetTaskHolder::kNetTrace);
  return 0;
}

void QCNetTraceImpl::Uninit() {
  TRACE_LOG(kConnLogInfo, "uninit begin");
  Post([](QCNetTraceImpl* self) { self->DoUninit(); });
  holder_->RemoveUser(QCNetTaskHolder::kNetTrace);
}

void QCNetTraceImpl::StartNetworkTrace(const QCNetTraceConfig& config,
                                       QCNetTraceCallback callback) {
  TRACE_LOG(kConnLogInfo, "StartNetworkTrace. uMaxTcpTimeout:%u, uMaxUdpTimeout:%u, bForceTraceroute:%d",
            config.uMaxTcpTimeout, config.uMaxUdpTimeout, config.bForceTraceroute);
  // The config is copied into the task because the caller's object may be gone when the task runs;
  // mutable lets the callback be moved out of the lambda.
  Post([config, callback = std::move(callback)](QCNetTraceImpl* self) mutable {
    self->DoStart(config, std::move(callback));
  });
}

void QCNetTraceImpl::StopNetworkTrace() {
  TRACE_LOG(kConnLogInfo, "stop network trace");
  Post([](QCNetTraceImpl* self) { self->DoStop(); });
}

void QCNetTraceImpl::DoInit() {
  CheckThread();
  // A nonzero id means the delegate is already registered, so a repeated Init registers only once.
  if (delegate_id_ != 0) return;
  std::weak_ptr<QCNetTraceImpl> weak = self_;
  // Runs on the monitor's thread (the first time on this one): only posts.
  delegate_id_ = QCNetMonitor::GetInstance()->RegisterDelegate([weak](int32_t state) {
    if (std::shared_ptr<QCNetTraceImpl> self = weak.lock()) {
      // The state is handed back to "net", where all trace state lives.
      self->Post([state](QCNetTraceImpl* impl) { impl->OnNetworkState(state); });
    }
  });
}

void QCNetTraceImpl::DoUninit() {
  CheckThread();
  TRACE_LOG(kConnLogInfo, "uninit exec");
  // callback_ is cleared before the steps stop, so nothing of the ending trace is reported.
  if (delegate_id_ != 0) QCNetMonitor::GetInstance()->UnregisterDelegate(delegate_id_);
  delegate_id_ = 0;
  callback_ = nullptr;
  StopSteps();
  FreeRecords();
  address_.clear();
}

void QCNetTraceImpl::DoStart(const QCNetTraceConfig& config, QCNetTraceCallback callback) {
  CheckThread();
  // A trace still running is replaced whole: its steps would otherwise
  // report into this one.
  callback_ = nullptr;
  ReleaseSteps();
  FreeRecords();
  address_.clear();
  callback_ = std::move(callback);
  config_ = config;
  // The timer is armed before the first step, so a step that never reports still ends the trace;
  // Finish kills the timer.
  SetTimer(kNetTraceTimeoutMs, kTraceTimer, true);
  StartHttpStep();
}

void QCNetTraceImpl::DoStop() {
  CheckThread();
  callback_ = nullptr;
  FreeRecords();
  StopSteps();
}

void QCNetTraceImpl::OnNetworkState(int32_t state) {
  CheckThread();
  // Only state 0, which is logged as no network, ends the trace; other states are ignored. When no
  // trace is running, Finish reports nothing because callback_ is empty.
  if (state != 0) return;
  TRACE_LOG(kConnLogWarning, "no network. stop all tasks");
  StopSteps();
  address_.clear();
  Finish(kNetTraceNoNetwork);
}

void QCNetTraceImpl::StartHttpStep() {
  TRACE_LOG(kConnLogInfo, "start http detect");
  if (config_.strHttpUrl.empty() && config_.vecHttpTargets.empty()) {
    Finish(kNetTraceNothingToProbe);
    return;
  }
  http_ = std::make_shared<QCNetTraceMgrHttp>(this);
  // Start returns how many detections began. It returns 0, for example, with a URL but an empty
  // target list, and the trace then ends as nothing to probe.
  if (http_->Start(config_.strHttpUrl, config_.vecHttpTargets) == 0) {
    TRACE_LOG(kConnLogError, "http step not started");
    Finish(kNetTraceNothingToProbe);
  }
}

void QCNetTraceImpl::StartTcpStep() {
  TRACE_LOG(kConnLogInfo, "start tcp detect");
  tcp_ = std::make_shared<QCNetTraceMgr>(QCNetTraceMgr::kTcp, this);
  // False when no port's detection started, for example with an empty vecTcpPorts; the trace then
  // ends and the UDP step never runs.
  if (!tcp_->Start(address_, config_.vecTcpPorts, config_.uMaxTcpTimeout)) {
    TRACE_LOG(kConnLogError, "tcp step not started");
    Finish(kNetTraceNothingToProbe);
  }
}

void QCNetTraceImpl::StartUdpStep() {
  TRACE_LOG(kConnLogInfo, "start udp detect");
  udp_ = std::make_shared<QCNetTraceMgr>(QCNetTraceMgr::kUdp, this);
  if (!udp_->Start(address_, config_.vecUdpPorts, config_.uMaxUdpTimeout)) {
    TRACE_LOG(kConnLogError, "udp step not started");
    Finish(kNetTraceNothingToProbe);
  }
}

bool QCNetTraceImpl::StartTraceRouteStep() {
  TRACE_LOG(kConnLogInfo, "start traceroute. ip = %s", address_.c_str());
  // An empty address yields false without an error log; the caller decides how the trace ends.
  if (address_.empty()) return false;
  route_ = std::make_shared<QCTraceRouteTask>(this);
  // The address goes unresolved because address_ holds the ip from the HTTP detection. A failed
  // start drops the task at once.
  if (route_->Start(QCUtility::NextSeq(), address_, false) != 0) {
    route_.reset();
    return false;
  }
  return true;
}

void QCNetTraceImpl::OnHttpTraceResult(const VexoNetDetectResult& result) {
  CheckThread();
  QCHttpTraceResult record;
  record.code = result.code;
  record.ip = result.ip;
  record.port = static_cast<int32_t>(result.port);
  record.start_time = result.begin;
  record.finish_time = result.end;
  record.data_list = result.samples;
  record.url = config_.strHttpUrl;
  // The HTTP record is stored whatever the outcome, so every later report carries it.
  report_.pHttp = std::move(record);
  // Example: code 0 leads to the TCP step. Code 1200003 while the monitor's state is nonzero leads
  // to the traceroute, or to an immediate Ok report if it cannot start. Any other code reports the
  // HTTP record alone.
  if (result.code == 0) {
    address_ = result.ip;
    StartTcpStep();
  } else if (IsTransportFailure(result.code) && QCNetMonitor::GetInstance()->GetNetState() != 0) {
    address_ = result.ip;
    if (!StartTraceRouteStep()) Finish(kNetTraceOk);
  } else {
    Finish(kNetTraceOk);
  }
}

void QCNetTraceImpl::OnProbeTraceResult(QCNetTraceMgr* manager,
                                        const std::vector<VexoNetDetectResult>& list) {
  CheckThread();
  // The manager pointer shows which step reported; a pointer that matches neither current manager
  // is ignored.
  if (udp_ && manager == udp_.get()) {
    TRACE_LOG(kConnLogInfo, "handle net trace result. udp bForceTraceroute:%d",
              config_.bForceTraceroute);
    // An empty batch leaves pUdp unset rather than holding an empty list.
    if (!list.empty()) report_.pUdp = ProbeRecords(list);
    // The traceroute is added only when bForceTraceroute equals 1 and the traceroute starts;
    // otherwise the trace ends here.
    if (config_.bForceTraceroute == 1 && StartTraceRouteStep()) return;
    Finish(kNetTraceOk);
  } else if (tcp_ && manager == tcp_.get()) {
    if (!list.empty()) report_.pTcp = ProbeRecords(list);
    // TCP always hands over to UDP, whatever its probes returned.
    StartUdpStep();
  }
}

void QCNetTraceImpl::OnTraceRouteResult(int32_t code, const std::vector<QCRouteHop>& hops,
                                        int32_t time_ms) {
  CheckThread();
  TRACE_LOG(kConnLogInfo, "handle traceroute result. code:%u", static_cast<uint32_t>(code));
  QCRouteTraceResult record;
  record.code = code;
  record.time = time_ms;
  record.hops = hops;
  report_.pRoute = std::move(record);
  Finish(kNetTraceOk);
}

void QCNetTraceImpl::OnTimer(uint32_t timer_id) {
  CheckThread();
  // A time-out that arrives after the trace ended, with callback_ empty, does nothing.
  if (timer_id != kTraceTimer || !callback_) return;
  TRACE_LOG(kConnLogWarning, "trace timed out after %u ms", kNetTraceTimeoutMs);
  // The records gathered so far stay in the report.
  if (route_) {
    // The traceroute is released before StopSteps, so StopSteps skips StopTraceRoute and the
    // records gathered so far are not freed.
    route_->Stop();
    route_.reset();
  }
  StopSteps();
  Finish(kDetectProbeTimeout);
}

void QCNetTraceImpl::Finish(int32_t code) {
  KillTimer(kTraceTimer);
  if (callback_) {
    report_.code = code;
    // The callback is moved out and callback_ emptied before the call, so the report goes out at
    // most once.
    QCNetTraceCallback callback = std::move(callback_);
    callback_ = nullptr;
    callback(report_);
  }
  // Released from inside their own reports: each touches nothing after.
  tcp_.reset();
  http_.reset();
  route_.reset();
  udp_.reset();
  // report_ is reset after the callback returns, so a callback must copy whatever it keeps from
  // the report it received by reference.
  FreeRecords();
}

void QCNetTraceImpl::FreeRecords() { report_ = QCNetTraceResult(); }

void QCNetTraceImpl::StopTraceRoute() {
  // The records go with the traceroute: a report after it carries the code only.
  FreeRecords();
  // Requires route_ to be set; StopSteps checks it before calling here.
  route_->Stop();
  route_.reset();
}

void QCNetTraceImpl::ReleaseSteps() {
  KillTimer(kTraceTimer);
  // Each step is stopped before release, which silences its report to this object.
  if (http_) http_->Stop();
  if (tcp_) tcp_->Stop();
  if (udp_) udp_->Stop();
  if (route_) route_->Stop();
  http_.reset();
  tcp_.reset();
  udp_.reset();
  route_.reset();
}

void QCNetTraceImpl::StopSteps() {
  KillTimer(kTraceTimer);
  TRACE_LOG(kConnLogInfo, "stop http detect");
  if (http_) {
    http_->Stop();
    http_.reset();
  }
  TRACE_LOG(kConnLogInfo, "stop tcp detect");
  if (tcp_) {
    tcp_->Stop();
    tcp_.reset();
  }
  TRACE_LOG(kConnLogInfo, "stop udp detect");
  if (udp_) {
    udp_->Stop();
    udp_.reset();
  }
  TRACE_LOG(kConnLogInfo, "stop traceroute");
  if (route_) StopTraceRoute();
}

QCNetTrace::QCNetTrace() : impl_(std::make_shared<QCNetTraceImpl>()) { impl_->SetSelf(impl_); }

std::shared_ptr<QCNetTrace> QCNetTrace::GetInstance() {
  // The shared_ptr is allocated and never freed, so the instance is not destroyed at process exit.
  // A function-local static is initialised once, even under concurrent first calls.
  static auto* instance = new std::shared_ptr<QCNetTrace>(new QCNetTrace());
  return *instance;
}
