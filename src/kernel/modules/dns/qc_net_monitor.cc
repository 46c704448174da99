/*
 * Runs the platform network monitor only while delegates are registered, records the last reported
 * state and DNS server list, and passes changes on to the delegates. The first registration builds
 * a monitor through the factory with the current resolv.conf path, routes its callback to
 * OnNetStateChanged tagged with that monitor's pointer, and starts it. Removing the last delegate
 * takes the monitor out under the lock and stops it after the lock is released. State, servers and
 * delegates share one recursive mutex, so delegates called from NotifyDelegates may call back in.
 * The facade swaps its implementation atomically for tests.
 */
#include "kernel/modules/dns/qc_net_monitor.h"

#include <algorithm>
#include <vector>

#include "base/log/conn_log.h"
#include "base/net/conn_utility.h"
#include "kernel/modules/dns/qc_net_monitor_linux.h"

namespace {

constexpr char kTag[] = "NetMonitor";
constexpr char kModule[] = "QCNetMonitorImpl";

#define IMPL_LOG(level, ...) ConnLogf(level, kModule, kTag, __LINE__, __VA_ARGS__)

}  // namespace

// An empty factory falls back to the Linux monitor, so StartMonitor can always call factory_.
QCNetMonitorImpl::QCNetMonitorImpl(QCNetMonitorFactory factory) : factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [](const std::string& path) -> std::shared_ptr<QCNetMonitorBase> {
      return QCNetMonitorLinux::Create(path);
    };
  }
}

// The monitor is taken under the lock but stopped after releasing it, as in UnregisterDelegate, so
// a monitor thread that is reporting a change can finish.
QCNetMonitorImpl::~QCNetMonitorImpl() {
  std::shared_ptr<QCNetMonitorBase> monitor;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    monitor = TakeMonitor();
  }
  StopMonitor(monitor);
}

int32_t QCNetMonitorImpl::GetNetState() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return state_;
}

uint32_t QCNetMonitorImpl::RegisterDelegate(QCNetStateCallback callback) {
  // An empty callback is refused with id 0 before anything is locked or started.
  if (!callback) return 0;
  std::shared_ptr<QCNetMonitorBase> old;
  uint32_t id;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    id = QCUtility::NextSeq();
    IMPL_LOG(kConnLogInfo, "register delegate:%u", id);
    delegates_[id] = std::move(callback);
    // Only the first delegate starts a monitor; any leftover monitor is taken first and stopped
    // once the lock is released. The Init inside StartMonitor reports the current state on this
    // thread, so the new delegate hears it before this returns whenever it differs from the
    // recorded state.
    if (delegates_.size() == 1) {
      old = TakeMonitor();
      StartMonitor();
    }
  }
  StopMonitor(old);
  return id;
}

void QCNetMonitorImpl::UnregisterDelegate(uint32_t id) {
  IMPL_LOG(kConnLogInfo, "unregister delegate:%u", id);
  std::shared_ptr<QCNetMonitorBase> monitor;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    delegates_.erase(id);
    if (delegates_.empty()) monitor = TakeMonitor();
  }
  // Stopped outside the lock: stopping joins the monitor's thread, which may
  // be waiting for the lock to report a change.
  StopMonitor(monitor);
}

void QCNetMonitorImpl::SetResolvConfPath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  resolv_conf_path_ = path;
}

int QCNetMonitorImpl::StartMonitor() {
  IMPL_LOG(kConnLogInfo, "create %s net monitor", "linux");
  // platform_ is set before Init, so the report Init makes passes the source check in
  // OnNetStateChanged.
  platform_ = factory_(resolv_conf_path_);
  if (!platform_) {
    IMPL_LOG(kConnLogError, "init monitor failed");
    return 1100001;
  }
  IMPL_LOG(kConnLogInfo, "set net state change callback");
  // The raw pointer only tags each report with the monitor that made it; it is compared, never
  // dereferenced.
  const QCNetMonitorBase* source = platform_.get();
  platform_->SetCallback([this, source](int32_t state) { OnNetStateChanged(source, state); });
  if (platform_->Init() != 0) {
    IMPL_LOG(kConnLogError, "init monitor failed");
    return 1100001;
  }
  int r = platform_->Start();
  // A result of 1 (already started) counts as success.
  if (r == 0 || r == 1) {
    IMPL_LOG(kConnLogInfo, "start monitor");
    return 0;
  }
  IMPL_LOG(kConnLogError, "start monitor failed");
  return 1100001;
}

std::shared_ptr<QCNetMonitorBase> QCNetMonitorImpl::TakeMonitor() {
  // Leaves platform_ empty, so later reports from the taken monitor fail the source check.
  std::shared_ptr<QCNetMonitorBase> m = std::move(platform_);
  platform_.reset();
  return m;
}

// A null monitor (none running) does nothing; otherwise Stop comes before Uninit.
void QCNetMonitorImpl::StopMonitor(const std::shared_ptr<QCNetMonitorBase>& monitor) {
  if (!monitor) return;
  IMPL_LOG(kConnLogInfo, "stop monitor");
  monitor->Stop();
  monitor->Uninit();
}

void QCNetMonitorImpl::OnNetStateChanged(const QCNetMonitorBase* source, int32_t state) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A monitor that is being stopped may still report once; it no longer
  // speaks for the machine.
  if (platform_.get() != source) return;
  IMPL_LOG(kConnLogInfo, "net state change. old: %d, new: %d", state_, state);
  // A new state is recorded and delegates are told; when connected the DNS server list is read
  // again, and when disconnected the old list is kept.
  if (state != state_) {
    state_ = state;
    if (state != 0) {
      dns_servers_.clear();
      GetDnsServers(&dns_servers_);
    }
    NotifyDelegates(state);
    return;
  }
  // For an unchanged state, disconnected needs nothing more; connected reads the servers again and
  // notifies only if they changed.
  if (state == 0) return;
  std::list<std::string> fresh;
  GetDnsServers(&fresh);
  if (IsDnsServerChanged(fresh)) {
    dns_servers_ = std::move(fresh);
    IMPL_LOG(kConnLogInfo, "notify net state changed when dns server is changed");
    NotifyDelegates(state);
  }
}

// Appends to `servers`, which is left as passed when no monitor runs.
void QCNetMonitorImpl::GetDnsServers(std::list<std::string>* servers) {
  if (platform_) platform_->GetDnsServers(servers);
  for (const std::string& s : *servers)
    IMPL_LOG(kConnLogInfo, "get dns sever ip:%s", s.c_str());
}

bool QCNetMonitorImpl::IsDnsServerChanged(const std::list<std::string>& fresh) const {
  // An empty old or new list never counts as a change, and in that case the fresh list is not
  // stored either, so an empty recorded list stays empty until the next state change.
  if (dns_servers_.empty() || fresh.empty()) return false;
  // The sizes must match and every fresh server must appear in the old list; order is ignored. For
  // example, old [a,b] and fresh [b,a] is no change, while fresh [a,c] is a change.
  if (dns_servers_.size() != fresh.size()) return true;
  for (const std::string& s : fresh) {
    if (std::find(dns_servers_.begin(), dns_servers_.end(), s) == dns_servers_.end()) return true;
  }
  return false;
}

void QCNetMonitorImpl::NotifyDelegates(int32_t state) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A delegate may register or unregister delegates while it runs.
  std::vector<uint32_t> ids;
  // The ids are copied first and each one is looked up again, so a delegate removed by an earlier
  // one is skipped and one added during the loop is not called this round.
  for (const auto& entry : delegates_) ids.push_back(entry.first);
  for (uint32_t id : ids) {
    auto it = delegates_.find(id);
    if (it == delegates_.end()) continue;
    // The callback is copied so that erasing its entry while it runs does not destroy it.
    QCNetStateCallback callback = it->second;
    callback(state);
  }
}

std::shared_ptr<QCNetMonitor> QCNetMonitor::GetInstance() {
  static std::shared_ptr<QCNetMonitor> instance(new QCNetMonitor());
  return instance;
}

void QCNetMonitor::SetImplForTest(std::shared_ptr<QCNetMonitorImpl> impl) {
  // Null installs a fresh default (Linux) implementation.
  if (!impl) impl = std::make_shared<QCNetMonitorImpl>();
  std::shared_ptr<QCNetMonitor> facade = GetInstance();
  // This pairs with the atomic_load in impl(), so other threads get either the old or the new
  // implementation whole; callers still holding the old one keep it alive.
  std::atomic_store(&facade->impl_, std::move(impl));
}
