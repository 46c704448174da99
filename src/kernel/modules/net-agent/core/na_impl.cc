/*
 * Implements the network agent. It owns the "ag" IO task, where almost all work runs, and an
 * "ag-dispatch" task for address dispatch races. It also owns the address manager, the live
 * connections and three request managers. Init starts "ag", posts InitBody there and registers a
 * network-type delegate whose calls are forwarded onto "ag"; UnInit posts UnInitAsync and stops
 * the task. StartDispatch runs a QCNADispatchMgr on "ag-dispatch" and brings its result back to
 * "ag", where HandleDispatchResult fills the address manager and starts connections or schedules a
 * retry. Connection reports move state_ and drive the request managers, and state_ decides which
 * calls take effect.
 */
#include "kernel/modules/net-agent/core/na_impl.h"

#include <algorithm>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/na_log.h"
#include "libquic_cli/libquic.h"

namespace {
constexpr const char kClass[] = "QCNAImpl";
}  // namespace

#define AG_LOG(...) NA_LOG(kVexoLogInfo, kClass, __VA_ARGS__)

// The three request managers are created and destroyed together, and belong to the thread recorded
// in managers_thread_.
struct QCNAImpl::Managers {
  explicit Managers(QCNAContext* context) : http(context), proxy(context), config(context) {}
  QCNAHttpReqMgr http;
  QCNAProxyReqMgr proxy;
  QCNAReqMgr config;
};

QCNAImpl::QCNAImpl()
    : CVEXOTimer(false, nullptr),
      ag_task_(new CVEXOTaskIO("ag", 10, 1)),
      holder_(QCNetTaskHolder::GetInstance()) {
  // Paired with quic_uninit at the end of the destructor.
  quic_init();
}

QCNAImpl::~QCNAImpl() {
  // Timer calls stop first, so no OnTimer runs while members are torn down.
  StopTimerCalls();
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (net_monitor_) {
      // Unregistering early keeps network-type changes from being posted onto "ag" during
      // teardown.
      net_monitor_->UnregisterDelegate(net_monitor_id_);
      net_monitor_.reset();
      net_monitor_id_ = 0;
    }
  }
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (ag_task_->IsRunning() && GetCurrentTaskBase() != ag_task_) {
      // The weak references of posted work are void by now: this object
      // runs its own uninit body while it still exists.
      runner()->AsyncRun([this] { UnInitAsync(); }, ag_task_, 2);
      // As UnInit also relies on, stopping here lets the body just posted run while this object
      // still exists.
      ag_task_->Stop();
    }
  }
  if (managers_ && managers_thread_ != std::this_thread::get_id()) {
    // Made on a thread that is gone; they cannot be torn down elsewhere.
    (void)managers_.release();
  }
  managers_.reset();
  connections_.clear();
  // The dispatch manager goes before its task is stopped and released below.
  dispatch_mgr_.reset();
  if (dispatch_task_ != nullptr) {
    dispatch_task_->Stop();
    dispatch_task_->Release();
    dispatch_task_ = nullptr;
  }
  quic_uninit();
  ag_task_->Release();
}

void QCNAImpl::Post(std::function<void()> fn) { runner()->AsyncRun(std::move(fn), ag_task_, 2); }

// ---- start and stop ----

int QCNAImpl::Init() {
  AG_LOG("init netagent, quicVersion:%s, buildtime:%s", quic_get_version(), quic_get_build_time());
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    // A stop that UnInit left to its helper thread is done here, under the same lock. The exchange
    // clears the flag, so the helper later finds nothing to do and cannot stop the task started
    // below.
    if (stop_pending_.exchange(false)) ag_task_->Stop();
    if (!ag_task_->IsRunning()) {
      AG_LOG("start netagent task");
      // A new worker thread: the checks bind to it at its first use.
      thread_.Detach();
      ag_task_->Start();
    }
  }
  std::weak_ptr<QCNAImpl> weak = weak_from_this();
  // InitBody runs on "ag"; if the agent is gone by then, nothing happens.
  Post([weak] {
    if (auto self = weak.lock()) self->InitBody();
  });
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  if (!net_monitor_) net_monitor_ = QCNetMonitor::GetInstance();
  // An id of 0 means no delegate is registered, so repeated Init calls register only once until
  // UnInit clears the id.
  if (net_monitor_id_ == 0) {
    QCNetTaskHolder* holder = holder_.get();
    CVEXOTaskIO* ag = ag_task_;
    net_monitor_id_ = net_monitor_->RegisterDelegate([weak, holder, ag](int32_t type) {
      // The monitor may call the delegate on its own thread; the call is forwarded through the
      // holder's runner so OnNetTypeChange runs on "ag".
      holder->GetQueueRunner()->AsyncRun(
          [weak, type] {
            if (auto self = weak.lock()) self->OnNetTypeChange(type);
          },
          ag, 2);
    });
  }
  return 0;
}

void QCNAImpl::UnInit() {
  AG_LOG("uninit netagent");
  std::weak_ptr<QCNAImpl> weak = weak_from_this();
  // Posted before the task is stopped, so the uninit body is among the work that still runs.
  Post([weak] {
    if (auto self = weak.lock()) self->UnInitAsync();
  });
  std::shared_ptr<QCNetMonitor> monitor;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    // Taken out under the lock and unregistered outside it, so the monitor is never called while
    // monitor_mutex_ is held.
    monitor.swap(net_monitor_);
    id = net_monitor_id_;
    net_monitor_id_ = 0;
  }
  if (monitor) monitor->UnregisterDelegate(id);
  if (GetCurrentTaskBase() == ag_task_) {
    // "ag" cannot wait for itself: a helper thread stops it once the work
    // queued so far (the uninit body included) has run.
    stop_pending_.store(true);
    // The strong reference keeps the agent alive until the detached thread has taken life_mutex_
    // and stopped the task.
    std::shared_ptr<QCNAImpl> keep = shared_from_this();
    std::thread([keep] {
      std::lock_guard<std::mutex> lock(keep->life_mutex_);
      // The exchange makes only one of this thread and a later Init perform the pending stop.
      if (keep->stop_pending_.exchange(false)) keep->ag_task_->Stop();
    }).detach();
    return;
  }
  std::lock_guard<std::mutex> lock(life_mutex_);
  const uint64_t start = GetMonotonicMs();
  AG_LOG("stop netagent task");
  // A pending helper stop is cancelled, because this direct Stop supersedes it.
  stop_pending_.store(false);
  ag_task_->Stop();
  AG_LOG("stop netagent task,time:%llu", static_cast<unsigned long long>(GetMonotonicMs() - start));
}

void QCNAImpl::InitBody() {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Managers come first because Reset and ClearRefreshMark use them. Reset runs after the state is
  // set to AgentInit, so it does not reset the managers here.
  EnsureManagers();
  SetState(AgentInit);
  Reset();
  managers_->config.ClearRefreshMark();
  // This timer drives the periodic timeout checks in OnTimer.
  SetTimer(kAgentTimerMs, kAgentTimerId, false);
}

void QCNAImpl::UnInitAsync() {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("uninit netagent async");
  // Reset runs before the state becomes AgentUnInit, so managers of an agent past Init are reset
  // before they are destroyed.
  Reset();
  if (managers_) managers_->config.ClearRefreshMark();
  SetState(AgentUnInit);
  dispatch_fail_count_ = 0;
  KillTimer(kAllTimers);
  // The managers belong to this run of "ag"; the next Init starts a new
  // thread, on which new ones are made.
  DestroyManagers();
}

void QCNAImpl::Reset() {
  // Managers are reset only when state_ orders after AgentInit.
  if (state_ > AgentInit && managers_) {
    managers_->http.Reset();
    managers_->proxy.Reset();
    managers_->config.Reset();
  }
  std::vector<std::shared_ptr<QCNAConnect>> connections;
  // The list is swapped out and each sink cleared before Stop, so stopping connections cannot
  // report back into this object or its list.
  connections.swap(connections_);
  for (const auto& connection : connections) {
    connection->SetSink(nullptr);
    connection->Stop();
  }
  addr_mgr_.reset();
  // Also stops and releases "ag-dispatch", so a running race ends without a result.
  ReleaseDispatchManager();
}

void QCNAImpl::EnsureManagers() {
  // Managers made on an earlier run's thread are abandoned, not destroyed, and new ones are made
  // for the current thread.
  if (managers_ && managers_thread_ != std::this_thread::get_id()) {
    AG_LOG("managers left from a stopped run");
    (void)managers_.release();
  }
  if (managers_) return;
  managers_ = std::make_unique<Managers>(this);
  managers_thread_ = std::this_thread::get_id();
  // The stored proxy callbacks are applied again to each new proxy manager; this is why the
  // setters below keep copies.
  managers_->proxy.SetProxyServicesConnectCallback(proxy_connect_callback_);
  managers_->proxy.SetProxyRequestEventCallback(proxy_request_callback_);
}

void QCNAImpl::DestroyManagers() { managers_.reset(); }

// Each accessor creates the managers on demand, so it never returns null.
QCNAHttpReqMgr* QCNAImpl::http_mgr() {
  VEXO_DCHECK_RUN_ON(&thread_);
  EnsureManagers();
  return &managers_->http;
}

QCNAProxyReqMgr* QCNAImpl::proxy_mgr() {
  VEXO_DCHECK_RUN_ON(&thread_);
  EnsureManagers();
  return &managers_->proxy;
}

QCNAReqMgr* QCNAImpl::config_mgr() {
  VEXO_DCHECK_RUN_ON(&thread_);
  EnsureManagers();
  return &managers_->config;
}

void QCNAImpl::SetState(AgentState state) {
  if (state_ != state) {
    // Only real transitions are logged; setting the same state again is silent.
    AG_LOG("state %s -> %s", GetAgentStateName(state_), GetAgentStateName(state));
  }
  state_ = state;
}

// ---- setters ----

void QCNAImpl::SetAppInfo(const QCNAAppInfo& info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  app_info_ = info;
  AG_LOG("appID:%u, bizType:%d, mode:%d, userID:%s, deviceID:%s", info.appID, info.bizType,
         info.mode, info.userID.c_str(), info.deviceID.c_str());
}

void QCNAImpl::SetUserID(const std::string& user_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  app_info_.userID = user_id;
  AG_LOG("userid:%s", user_id.c_str());
}

void QCNAImpl::SetAgentDefaultDomain(const std::string& domain) {
  VEXO_DCHECK_RUN_ON(&thread_);
  default_domain_ = domain;
  AG_LOG("agentDefaultDomain:%s", domain.c_str());
}

void QCNAImpl::SetAgentDomainList(const std::vector<std::string>& domains) {
  VEXO_DCHECK_RUN_ON(&thread_);
  domain_list_ = domains;
}

void QCNAImpl::SetSaveDispatchCallback(QCNASaveDispatchCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  save_callback_ = std::move(callback);
}

void QCNAImpl::SetDispatchEventCallback(QCNADispatchEventCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  dispatch_callback_ = std::move(callback);
}

void QCNAImpl::SetConnectEventCallback(QCNAConnectEventCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  connect_callback_ = std::move(callback);
}

void QCNAImpl::SetDisconnectEventCallback(QCNADisconnectEventCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  disconnect_callback_ = std::move(callback);
}

void QCNAImpl::SetProxyServicesConnectCallback(QCNAProxyReqMgr::ConnectEventCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // A copy is kept so EnsureManagers can apply it to managers created later.
  proxy_connect_callback_ = callback;
  proxy_mgr()->SetProxyServicesConnectCallback(std::move(callback));
}

void QCNAImpl::SetProxyRequestEventCallback(QCNAProxyReqMgr::RequestEventCallback callback) {
  VEXO_DCHECK_RUN_ON(&thread_);
  proxy_request_callback_ = callback;
  proxy_mgr()->SetProxyRequestEventCallback(std::move(callback));
}

void QCNAImpl::SetDefaultCredentials(const std::string& rand, const std::string& secret) {
  VEXO_DCHECK_RUN_ON(&thread_);
  default_rand_ = rand;
  default_secret_ = secret;
  // Credentials from a dispatch win; defaults take effect only until a dispatch has supplied rand
  // or secret.
  if (!credentials_from_dispatch_) {
    rand_ = rand;
    secret_ = secret;
  }
}

void QCNAImpl::SetQuicRootCertificates(const std::string& pem) {
  VEXO_DCHECK_RUN_ON(&thread_);
  quic_roots_ = pem;
}

void QCNAImpl::SetCachedDispatchInfo(bool have_result, const QCNADispatchInfo& info) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("haveResult:%d", have_result ? 1 : 0);
  if (!addr_mgr_) {
    addr_mgr_ = std::make_unique<QCNAAddrMgr>();
    addr_mgr_->SetSink(this);
  }
  // With a cached result, the agent skips dispatch and connects at once; without one, it starts a
  // dispatch with reason kNADispatchNoResult.
  if (have_result) {
    ApplyDispatchInfo(info);
    SetState(AgentDispatchSucceed);
    RequestConnect();
    return;
  }
  SetState(AgentDispatching);
  StartDispatch(kNADispatchNoResult);
}

// ---- dispatch ----

void QCNAImpl::StartDispatch(uint32_t reason) {
  // Only one dispatch runs at a time; a second request while one exists is dropped without a
  // result.
  if (!CreateDispatchManager()) return;
  // The identity and domain are copied at start, so the result can be checked against the agent's
  // identity at the time it arrives.
  const QCNAAppInfo captured = app_info_;
  const std::string domain = default_domain_;
  std::shared_ptr<QCNADispatchMgr> mgr = dispatch_mgr_;
  std::weak_ptr<QCNAImpl> weak = weak_from_this();
  VEXO::BASE::CVexoQueueRunner* run = runner();
  CVEXOTaskIO* ag = ag_task_;
  std::weak_ptr<QCNADispatchMgr> weak_mgr = mgr;
  auto on_result = [weak, weak_mgr, captured, reason, run,
                    ag](std::shared_ptr<QCNADispatchResult> result) {
    // The result callback runs on "ag-dispatch"; the result is handed over to "ag" before any
    // agent state is touched.
    run->Dispatch(
        [weak, weak_mgr, captured, reason, result] {
          std::shared_ptr<QCNAImpl> self = weak.lock();
          if (!self) return;
          // A result of a dispatch that was released meanwhile is void.
          std::shared_ptr<QCNADispatchMgr> current = weak_mgr.lock();
          if (!current || current != self->dispatch_mgr_) return;
          // In the AgentUnInit state, CheckAppInfo fails and the else branch is skipped, so a
          // result arriving after uninit is simply dropped.
          if (self->CheckAppInfo(captured)) {
            self->HandleDispatchResult(reason, result);
          } else if (self->state_ != AgentUnInit) {
            // Addresses asked for another identity: ask again for this one.
            self->ReleaseDispatchManager();
            self->StartDispatch(reason);
          }
        },
        ag);
  };
  // StartDispatchRequest must run on "ag-dispatch", where the manager's thread check binds. The
  // lambda keeps the manager alive until that call has run.
  run->Dispatch(
      [mgr, reason, domain, on_result] { mgr->StartDispatchRequest(reason, domain, on_result); },
      dispatch_task_);
}

bool QCNAImpl::CreateDispatchManager() {
  if (dispatch_mgr_) {
    AG_LOG("already dispatching");
    return false;
  }
  // The task is released after every dispatch, so normally each dispatch creates and starts a new
  // one.
  if (dispatch_task_ == nullptr) dispatch_task_ = new CVEXOTaskBase("ag-dispatch", 10, 1);
  if (!dispatch_task_->IsRunning()) dispatch_task_->Start();
  dispatch_mgr_ = QCNADispatchMgr::Create(app_info_, runner(), dispatch_task_);
  AG_LOG("CreateDispatchManager");
  return true;
}

void QCNAImpl::ReleaseDispatchManager() {
  if (dispatch_task_ != nullptr) {
    const uint64_t start = GetMonotonicMs();
    // The dispatch task is stopped before the manager is released.
    dispatch_task_->Stop();
    AG_LOG("stop ag-dispatch, time:%llu",
           static_cast<unsigned long long>(GetMonotonicMs() - start));
    dispatch_task_->Release();
    dispatch_task_ = nullptr;
  }
  dispatch_mgr_.reset();
  AG_LOG("ReleaseDispatchManager");
}

bool QCNAImpl::CheckAppInfo(const QCNAAppInfo& captured) {
  if (state_ == AgentUnInit) {
    AG_LOG("current state uninited");
    return false;
  }
  // userID is not compared, so a change of user ID alone does not repeat a dispatch.
  if (captured.appID == app_info_.appID && captured.bizType == app_info_.bizType &&
      captured.mode == app_info_.mode && captured.deviceID == app_info_.deviceID) {
    return true;
  }
  AG_LOG("appInfo is changed");
  return false;
}

void QCNAImpl::HandleDispatchResult(uint32_t reason,
                                    const std::shared_ptr<QCNADispatchResult>& result) {
  // Success requires both code 0 and non-null info; code 0 without info counts as a failure.
  const bool success = result && result->code == 0 && result->info;
  if (success) {
    AG_LOG("HandleDispatchResult, state %s", GetAgentStateName(state_));
    // The state changes only from AgentDispatching, so a refresh for exhausted addresses while
    // connected keeps the current state.
    if (state_ == AgentDispatching) SetState(AgentDispatchSucceed);
    dispatch_fail_count_ = 0;
    HandleDispatchSuccess(reason, result->info);
  } else {
    if (state_ == AgentDispatching) {
      SetState(AgentDispatchFailed);
      bool fixed = false;
      // Only first-time and network-change dispatches count toward the fallback. After
      // kDispatchFailLimit consecutive counted failures, the counter resets and the agent connects
      // using only the configured domain list.
      if (reason == kNADispatchNoResult || reason == kNADispatchNetworkChange) {
        if (++dispatch_fail_count_ >= kDispatchFailLimit) {
          dispatch_fail_count_ = 0;
          AG_LOG("HandleDispatchDefaultIP, reason:%d", static_cast<int>(reason));
          SetState(AgentDispatchSucceed);
          UseFixedHosts();
          LaunchConnectAfterDispatch();
          fixed = true;
        }
      }
      if (!fixed) {
        std::weak_ptr<QCNAImpl> weak = weak_from_this();
        // The retry goes through ReDispatch, which acts only if the state is still
        // AgentDispatchFailed when the delay expires.
        runner()->DelayRun(
            [weak, reason] {
              if (auto self = weak.lock()) self->ReDispatch(reason);
            },
            ag_task_, kReDispatchDelayMs);
      }
    }
    AG_LOG("dispatch failed");
  }
  // The event callback receives every result, success or failure, before the dispatch is released.
  if (dispatch_callback_ && result) dispatch_callback_(result);
  ReleaseDispatchManager();
}

void QCNAImpl::HandleDispatchSuccess(uint32_t reason, const QCNADispatchInfoPtr& info) {
  AG_LOG("HandleDispatchSuccess, reason:%d", static_cast<int>(reason));
  if (!info) return;
  // A refresh for exhausted addresses only replaces addresses; it does not save them or relaunch
  // the managers.
  if (reason == kNADispatchNoUsableNodes) {
    AG_LOG("update address");
    ApplyDispatchInfo(*info);
    return;
  }
  ApplyDispatchInfo(*info);
  if (save_callback_) save_callback_(app_info_, info);
  LaunchConnectAfterDispatch();
}

void QCNAImpl::ApplyDispatchInfo(const QCNADispatchInfo& info) {
  // Empty rand or secret leaves the previous value in place.
  if (!info.rand.empty()) {
    rand_ = info.rand;
    credentials_from_dispatch_ = true;
  }
  if (!info.secret.empty()) {
    secret_ = info.secret;
    credentials_from_dispatch_ = true;
  }
  tcpstick_ = info.tcpstick;
  httpstick_ = info.httpstick;
  if (!addr_mgr_) {
    addr_mgr_ = std::make_unique<QCNAAddrMgr>();
    addr_mgr_->SetSink(this);
  }
  // Every call replaces the address manager's groups and passes the current domain list with them.
  addr_mgr_->SetNetAgentAddress(info.groups, domain_list_);
}

void QCNAImpl::UseFixedHosts() {
  if (!addr_mgr_) {
    addr_mgr_ = std::make_unique<QCNAAddrMgr>();
    addr_mgr_->SetSink(this);
  }
  // No dispatched groups, only the configured domain list.
  addr_mgr_->SetNetAgentAddress({}, domain_list_);
}

void QCNAImpl::ReDispatch(uint32_t reason) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("ReDispatch, state:%s", GetAgentStateName(state_));
  // A stale retry does nothing if a network change, uninit or another dispatch has moved the state
  // on.
  if (state_ != AgentDispatchFailed) return;
  SetState(AgentDispatching);
  StartDispatch(reason);
}

void QCNAImpl::LaunchConnectAfterDispatch() {
  AG_LOG("LaunchConnectAfterDispatch, state:%s", GetAgentStateName(state_));
  // The fixed-host fallback sets AgentDispatchSucceed just before calling this, so it passes this
  // check.
  if (state_ != AgentDispatchSucceed) return;
  EnsureManagers();
  managers_->http.HandleDispatchSuccess();
  managers_->proxy.HandleDispatchSuccess();
  managers_->config.HandleDispatchSuccess();
}

void QCNAImpl::OnAddressExhausted() {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::shared_ptr<QCNetMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitor = net_monitor_;
  }
  // With no monitor the refresh still runs; only a monitor reporting net state 0 stops it.
  if (!monitor || monitor->GetNetState() != 0) {
    AG_LOG("refresh dispatch info, state %s", GetAgentStateName(state_));
    StartDispatch(kNADispatchNoUsableNodes);
    return;
  }
  AG_LOG("no network");
}

void QCNAImpl::OnNetTypeChange(int32_t type) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("neytype:%d, current state:%s", type, GetAgentStateName(state_));
  // Changes arriving before InitBody has run, or after uninit, are ignored.
  if (state_ == AgentUnInit || state_ == AgentInit) return;
  EnsureManagers();
  managers_->http.OnNetworkChanged();
  managers_->proxy.OnNetworkChanged();
  managers_->config.OnNetworkChanged();
  DisconnectAll();
  ReleaseDispatchManager();
  // For type 0 everything above is torn down and no new dispatch is started.
  if (type == 0) return;
  AG_LOG("start new dispatch, state:%s", GetAgentStateName(state_));
  SetState(AgentDispatching);
  StartDispatch(kNADispatchNetworkChange);
}

// ---- connections ----

void QCNAImpl::StartConnect() {
  AG_LOG("StartConnect, state:%s", GetAgentStateName(state_));
  if (!addr_mgr_) {
    AG_LOG("connect failed");
    return;
  }
  // A new connection is made on every call, so several can coexist in connections_.
  std::shared_ptr<QCNAConnect> connection =
      QCNAConnect::Create(addr_mgr_.get(), secret_, rand_, runner(), ag_task_);
  connection->SetSink(this);
  connection->SetAppInfo(app_info_);
  connection->SetQuicRootCertificates(quic_roots_);
  if (connection->Start()) {
    SetState(AgentConnecting);
    connections_.push_back(connection);
    return;
  }
  AG_LOG("connect failed");
  // A connection that failed to start is not kept; clearing its sink stops its reports.
  connection->SetSink(nullptr);
}

void QCNAImpl::RemoveConnect(QCNAConnect* connection) {
  // Found by raw pointer, because the connection reports with its own this pointer.
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [connection](const auto& c) { return c.get() == connection; });
  if (it == connections_.end()) return;
  // The connection may be reporting from inside one of its calls: it goes
  // on a later turn of "ag".
  std::shared_ptr<QCNAConnect> gone = *it;
  connections_.erase(it);
  // The last reference is released on a later turn by posting it to "ag".
  runner()->AsyncRun([gone]() mutable { gone.reset(); }, ag_task_, 2);
}

void QCNAImpl::DisconnectAll() {
  // A copy is iterated because Stop may report at once, and RemoveConnect then erases from
  // connections_.
  std::vector<std::shared_ptr<QCNAConnect>> connections = connections_;
  for (const auto& connection : connections) connection->Stop();
}

void QCNAImpl::OnConnectSuccess(QCNAConnect*, std::shared_ptr<QCNAConnectRecord> connect_record) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("OnConnectSuccess, state:%s", GetAgentStateName(state_));
  // Success reports in other states change nothing, and the connection stays listed.
  if (state_ != AgentConnecting && state_ != AgentConnected) return;
  SetState(AgentConnected);
  EnsureManagers();
  managers_->http.HandleConnectSuccess();
  managers_->proxy.HandleConnectSuccess();
  managers_->config.HandleConnectSuccess();
  if (connect_record && connect_callback_) connect_callback_(connect_record);
}

void QCNAImpl::OnConnectAbort(QCNAConnect* connection,
                              std::shared_ptr<QCNAConnectRecord> connect_record,
                              std::shared_ptr<QCNADisconnectRecord> disconnect_record) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("OnConnectAbort, state:%s", GetAgentStateName(state_));
  const bool linked = state_ == AgentConnecting || state_ == AgentConnected;
  if (linked) {
    if (connect_record) {
      if (connect_callback_) connect_callback_(connect_record);
    } else if (disconnect_record && disconnect_callback_) {
      disconnect_callback_(disconnect_record);
    }
  }
  // A stopped connection leaves the list in every state.
  RemoveConnect(connection);
  // AgentDisconnected is set only when the last connection has gone.
  if (linked && connections_.empty()) SetState(AgentDisconnected);
}

void QCNAImpl::OnConnectClosed(QCNAConnect* connection,
                               std::shared_ptr<QCNADisconnectRecord> disconnect_record) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("OnConnectClosed, state:%s", GetAgentStateName(state_));
  const bool linked = state_ == AgentConnecting || state_ == AgentConnected;
  if (linked && disconnect_record && disconnect_callback_) disconnect_callback_(disconnect_record);
  RemoveConnect(connection);
  if (linked && connections_.empty()) SetState(AgentDisconnected);
}

void QCNAImpl::OnUpdateMaxTimeout(QCNAConnect*, uint32_t seconds) {
  VEXO_DCHECK_RUN_ON(&thread_);
  proxy_mgr()->SetMaxTimeout(static_cast<int>(seconds));
}

// ---- QCNAContext ----

void QCNAImpl::RequestConnect() {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("state:%s, connectListSize:%lu", GetAgentStateName(state_),
         static_cast<unsigned long>(connections_.size()));
  if (state_ == AgentDispatchSucceed || state_ == AgentDisconnected) StartConnect();
}

void QCNAImpl::Reconnect(bool clear_old_connection) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("state:%s, clearOldConnection:%d", GetAgentStateName(state_),
         clear_old_connection ? 1 : 0);
  if (clear_old_connection) {
    // The old connections are stopped, not just forgotten, so that their
    // links end and their reports are made.
    DisconnectAll();
    // Entries still listed after stopping are dropped with their sinks cleared. RequestConnect
    // then starts a new connection, since the state is now AgentDisconnected.
    std::vector<std::shared_ptr<QCNAConnect>> rest;
    rest.swap(connections_);
    for (const auto& connection : rest) connection->SetSink(nullptr);
    SetState(AgentDisconnected);
    RequestConnect();
    return;
  }
  // Without clearing, an extra connection is added only when the agent is already connected.
  if (state_ == AgentConnected) StartConnect();
}

bool QCNAImpl::IsAllLinkFull(int& error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // The first connection with room ends the scan with false and error 0, and connections with
  // errors are skipped. For example, [error 7, full] gives true and 0, [error 7] gives false and
  // 7, and an empty list gives false with error unchanged.
  bool any_full = false;
  for (const auto& connection : connections_) {
    int e = 0;
    const bool full = connection->IsStreamFull(e);
    if (e != 0) {
      error = e;
      continue;
    }
    if (!full) {
      error = 0;
      return false;
    }
    any_full = true;
  }
  if (any_full) error = 0;
  return any_full;
}

void QCNAImpl::DisconnectIfIdle() {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("state:%s", GetAgentStateName(state_));
  // Connections are dropped only while still connecting and with no request waiting.
  if (state_ != AgentConnecting || HasPendingRequest()) return;
  AG_LOG("disconnect");
  DisconnectAll();
}

bool QCNAImpl::HasPendingRequest() {
  EnsureManagers();
  return !managers_->http.IsIdle() || !managers_->proxy.IsIdle() || managers_->config.HasRequest();
}

AgentState QCNAImpl::GetState() { return state_; }

std::shared_ptr<QCLinkStream> QCNAImpl::TakeStream(bool fresh, int& error, std::string& ip,
                                                   int& port, uint64_t& link_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  for (const auto& connection : connections_) {
    int e = 0;
    // A connection that is full or reports an error is skipped, and its error is remembered.
    if (connection->IsStreamFull(e) || e != 0) {
      if (e != 0) error = e;
      continue;
    }
    // With fresh true a new stream is created; otherwise GetStream is asked for one. ip, port and
    // link_id are filled only on success.
    std::shared_ptr<QCLinkStream> stream =
        fresh ? connection->CreateStream(e) : connection->GetStream(e);
    if (stream) {
      error = 0;
      connection->GetConnectedAddress(ip, port, link_id);
      return stream;
    }
    error = e;
  }
  return nullptr;
}

std::shared_ptr<QCLinkStream> QCNAImpl::GetStream(int& error, std::string& ip, int& port,
                                                  uint64_t& link_id) {
  return TakeStream(false, error, ip, port, link_id);
}

std::shared_ptr<QCLinkStream> QCNAImpl::CreateStream(int& error, std::string& ip, int& port,
                                                     uint64_t& link_id) {
  return TakeStream(true, error, ip, port, link_id);
}

// Kind 1 selects the HTTP stick; every other kind gets the TCP stick.
std::string QCNAImpl::GetStick(int kind) { return kind == 1 ? httpstick_ : tcpstick_; }

QCNAAppInfo QCNAImpl::GetAppInfo() { return app_info_; }

VEXO::BASE::CVexoQueueRunner* QCNAImpl::GetQueueRunner() { return runner(); }

CVEXOTaskBase* QCNAImpl::GetTask() { return ag_task_; }

void QCNAImpl::OnEventNetAgentAddressUpdate(int type, QCNADispatchInfoPtr info, uint32_t code,
                                            uint64_t start_ms) {
  VEXO_DCHECK_RUN_ON(&thread_);
  AG_LOG("OnEventNetAgentAddressUpdate, type:%d", type);
  // Type 1 redirects away from the current connections, type 2 delivers new addresses, and any
  // other type is ignored.
  if (type == 1) {
    AG_LOG("OnEventNetAgentRediret");
    DisconnectCurrentConnect(info);
  } else if (type == 2) {
    OnAddressUpdate(info, code, start_ms);
  }
}

void QCNAImpl::DisconnectCurrentConnect(const QCNADispatchInfoPtr& info) {
  if (info) {
    ApplyDispatchInfo(*info);
    if (save_callback_) save_callback_(app_info_, info);
  }
  AG_LOG("DisconnectCurrentConnect");
  EnsureManagers();
  // Pending requests are failed with kNAErrAgentRedirect before the connections are stopped.
  managers_->http.DropCurrent(kNAErrAgentRedirect);
  managers_->proxy.DropCurrent(kNAErrAgentRedirect);
  managers_->config.DropCurrent(kNAErrAgentRedirect);
  DisconnectAll();
}

void QCNAImpl::OnAddressUpdate(const QCNADispatchInfoPtr& info, uint32_t code, uint64_t start_ms) {
  // Addresses are applied and saved only for code 0 with info, but the update is reported in
  // either case.
  if (code == 0 && info) {
    ApplyDispatchInfo(*info);
    if (save_callback_) save_callback_(app_info_, info);
  }
  auto result = std::make_shared<QCNADispatchResult>();
  result->reason = kNADispatchNoResult;
  result->code = code;
  result->startMs = start_ms;
  result->endMs = GetSystemTimeMs();
  result->info = info;
  // The autoDispatch record marks a result that the hub pushed, unlike one from a dispatch race.
  result->autoDispatch = std::make_shared<QCNACodeRecord>();
  result->autoDispatch->code = static_cast<int>(code);
  if (dispatch_callback_) dispatch_callback_(result);
}

void QCNAImpl::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // managers_ is null after UnInitAsync, so a late timer call does nothing rather than recreating
  // them.
  if (timer_id != kAgentTimerId || !managers_) return;
  managers_->http.CheckTimeout();
  managers_->proxy.CheckTimeout();
  managers_->config.CheckTimeout();
}
