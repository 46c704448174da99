/*
 * Resolves domains to ip lists from per-domain QCDNSCache entries, asking the request layer
 * (QCDNSRsoReq) for local or name-service lookups when an entry misses or has expired. Resolve
 * picks one of three paths. The flexible and backup domains mix both sources; other domains go
 * local-first, name-service-first or local-only, by enable_vexons_ and strategy_. Answers come
 * back through the On...Result methods, which merge them into the cache under cache_mutex_, and
 * the blocking paths then read the cache again. request_mutex_ guards only the layer pointer, and
 * a refresh timer and network-change notices refresh or clear entries. Without a layer (before
 * Init or after Uninit) no lookup is made.
 */
#include "kernel/modules/dns/dns_impl.h"

#include <tuple>
#include <utility>

#include "base/thread/thread_pool.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/qc_net_monitor.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"

namespace {

constexpr const char kClass[] = "QCDNSImpl";
// Cap on the ips in any result. The local and name-service counts asked of GetResult always add up
// to at most this.
constexpr int32_t kMaxIps = 5;
// How long a local lookup on the local-first path is waited for, whatever
// the caller's time-out.
constexpr uint32_t kLocalFirstWaitMs = 1000;
// Time-outs handed to the layer, in order: ResolveAsync's local lookup, InitResolve's expected
// maximum, and the refresh timer's requests.
constexpr uint32_t kAsyncLookupWaitMs = 2000;
constexpr uint32_t kInitExpectMaxMs = 500;
constexpr uint32_t kRefreshTimeoutMs = 2000;

#define IMPL_LOG(level, ...) DNS_LOG(level, kClass, __VA_ARGS__)

// Zero or negative becomes 0, and the entry then counts as expired as soon as the clock moves past
// its stamp.
uint32_t Ttl(int32_t ttl_ms) { return ttl_ms > 0 ? static_cast<uint32_t>(ttl_ms) : 0; }

}  // namespace

QCDNSImpl::QCDNSImpl() : CVEXOTimer(true) {}

QCDNSImpl::~QCDNSImpl() {
  // The monitor is taken out under its lock and unregistered after the lock is released, so
  // UnregisterDelegate never runs while monitor_mutex_ is held.
  KillTimer(kAllTimers);
  std::shared_ptr<QCNetMonitor> monitor;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    monitor.swap(monitor_);
    id = net_delegate_id_;
  }
  if (monitor) monitor->UnregisterDelegate(id);
}

// ---- lifecycle ----

int QCDNSImpl::Init() {
  IMPL_LOG(kVexoLogInfo, "init dns");
  // Starts the timer that drives RefreshExpired.
  SetTimer(kRefreshIntervalMs, kRefreshTimerId, false);
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    // Registers only once; a second Init keeps the existing delegate. The object must be owned by
    // a shared_ptr, or weak_from_this is empty and the delegate never reaches OnNetTypeChanged.
    if (!monitor_) {
      monitor_ = QCNetMonitor::GetInstance();
      std::weak_ptr<QCDNSImpl> weak = weak_from_this();
      net_delegate_id_ = monitor_->RegisterDelegate([weak](int32_t state) {
        if (std::shared_ptr<QCDNSImpl> self = weak.lock()) self->OnNetTypeChanged(state);
      });
    }
  }
  // Each Init makes a new layer that sends answers through a weak pointer. The swap happens under
  // request_mutex_, and the old layer is released only after the lock is gone.
  auto layer = std::make_shared<QCDNSRsoReq>();
  layer->SetResultSink(weak_from_this());
  std::shared_ptr<QCDNSRsoReq> old;
  {
    std::lock_guard<std::recursive_mutex> g(request_mutex_);
    old = std::move(layer_);
    layer_ = std::move(layer);
  }
  return 0;  // `old` goes here, ending its requests
}

bool QCDNSImpl::Uninit() {
  IMPL_LOG(kVexoLogInfo, "uninit dns");
  // Order: timers, then the network delegate, then the layer is stopped and released, and the
  // cache is emptied last, after the layer has ended its requests.
  KillTimer(kAllTimers);
  std::shared_ptr<QCNetMonitor> monitor;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    monitor.swap(monitor_);
    id = net_delegate_id_;
    // Cleared along with monitor_, so a later Init registers again.
    net_delegate_id_ = 0;
  }
  if (monitor) monitor->UnregisterDelegate(id);
  std::shared_ptr<QCDNSRsoReq> layer;
  {
    std::lock_guard<std::recursive_mutex> g(request_mutex_);
    layer.swap(layer_);
  }
  // Outside the lock: the layer calls its callbacks as it ends them.
  if (layer) layer->StopAllRequest();
  layer.reset();
  Reset();
  return true;
}

// Returns a copy of the pointer, so callers use the layer outside request_mutex_ and keep it alive
// even if Uninit swaps it out meanwhile.
std::shared_ptr<QCDNSRsoReq> QCDNSImpl::TakeLayer() {
  std::lock_guard<std::recursive_mutex> g(request_mutex_);
  return layer_;
}

std::shared_ptr<QCDNSRsoReq> QCDNSImpl::request_layer() { return TakeLayer(); }

// ---- the cache ----

std::shared_ptr<QCDNSCache> QCDNSImpl::FindCacheEntry(const std::string& domain, bool https) {
  // Flexible and backup domains match first and have separate http and https entries. Map entries
  // serve both, since `https` is ignored there. The caller must hold cache_mutex_.
  if (flexible_entry_ && flexible_entry_->domain() == domain) {
    return https ? flexible_https_entry_ : flexible_entry_;
  }
  if (backup_entry_ && backup_entry_->domain() == domain) {
    return https ? backup_https_entry_ : backup_entry_;
  }
  auto it = domain_cache_.find(domain);
  return it == domain_cache_.end() ? nullptr : it->second;
}

// On a miss, an empty entry with both times 0 is stored. It reads as not expired and has no ips,
// so every path that reads through here grows domain_cache_.
std::shared_ptr<QCDNSCache> QCDNSImpl::GetCacheEntry(const std::string& domain, bool https) {
  if (std::shared_ptr<QCDNSCache> entry = FindCacheEntry(domain, https)) return entry;
  IMPL_LOG(kVexoLogInfo, "add domain %s to cache", domain.c_str());
  auto entry = std::make_shared<QCDNSCache>(domain);
  domain_cache_[domain] = entry;
  return entry;
}

bool QCDNSImpl::IsFlexibleOrBackup(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  return (flexible_entry_ && flexible_entry_->domain() == domain) ||
         (backup_entry_ && backup_entry_->domain() == domain);
}

// Returns a copy so a test can inspect it without the lock. On a miss it returns null and creates
// no entry.
std::shared_ptr<QCDNSCache> QCDNSImpl::CacheEntryForTest(const std::string& domain, bool https) {
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  std::shared_ptr<QCDNSCache> entry = FindCacheEntry(domain, https);
  return entry ? std::make_shared<QCDNSCache>(*entry) : nullptr;
}

// The read and both expiry flags come from one hold of the lock, so they describe the same state
// of the entry.
void QCDNSImpl::ReadCache(const std::string& domain, bool https, int32_t local, int32_t vexons,
                          QCDNSResult* result, bool* local_expired, bool* vexons_expired) {
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  std::shared_ptr<QCDNSCache> entry = GetCacheEntry(domain, https);
  entry->GetResult(local, vexons, result);
  if (local_expired != nullptr) *local_expired = entry->IsLocalExpired();
  if (vexons_expired != nullptr) *vexons_expired = entry->IsVexoNSExpired();
}

// ---- resolving ----

QCDNSResult QCDNSImpl::Resolve(const std::string& domain, uint32_t timeout_ms, bool https) {
  IMPL_LOG(kVexoLogInfo, "domain:%s, timeout:%d, https:%d", domain.c_str(),
           static_cast<int>(timeout_ms), https ? 1 : 0);
  // strategy 0 means local first; any other value means name service first. `https` matters only
  // on the flexible path.
  if (IsFlexibleOrBackup(domain)) return ResolveFlexible(domain, timeout_ms, https);
  if (!enable_vexons_) return ResolveOne(true, domain, timeout_ms);
  if (strategy_ == 0) return ResolveLocalFirst(domain, timeout_ms);
  return ResolveVexoNSFirst(domain, timeout_ms);
}

bool QCDNSImpl::ResolveFromCache(const std::string& domain, bool https, QCDNSResult* result) {
  if (domain.empty() || result == nullptr) return false;
  QCDNSResult r;
  r.startTime = GetSystemTimeMs();
  bool fresh = false;
  {
    std::lock_guard<std::recursive_mutex> g(cache_mutex_);
    const bool flexible = (flexible_entry_ && flexible_entry_->domain() == domain) ||
                          (backup_entry_ && backup_entry_->domain() == domain);
    std::shared_ptr<QCDNSCache> entry = FindCacheEntry(domain, https);
    // Unlike Resolve, a miss here creates no entry.
    if (!entry) return false;
    // The read and the expiry test of the path Resolve would take; an
    // expired source is a miss, as Resolve would refresh it.
    if (flexible) {
      int32_t share = PreferredLocalShare();
      entry->AdjustShare(kMaxIps, &share);
      entry->GetResult(share, kMaxIps - share, &r);
      fresh = !entry->IsLocalExpired() && !entry->IsVexoNSExpired();
      r.localFromCache = r.vexonsFromCache = true;
    } else if (!enable_vexons_ || strategy_ == 0) {
      entry->GetResult(kMaxIps, 0, &r);
      fresh = !entry->IsLocalExpired();
      r.localFromCache = true;
    } else {
      entry->GetResult(0, kMaxIps, &r);
      fresh = !entry->IsVexoNSExpired();
      r.vexonsFromCache = true;
    }
  }
  // An empty list is a miss even when fresh, and so is a hit whose source has expired. On any miss
  // `result` is left untouched.
  if (r.ips.empty() || !fresh) return false;
  r.endTime = GetSystemTimeMs();
  *result = std::move(r);
  return true;
}

QCDNSResult QCDNSImpl::LocalResolve(const std::string& domain, uint32_t timeout_ms) {
  return ResolveOne(true, domain, timeout_ms);
}

QCDNSResult QCDNSImpl::ResolveLocalFirst(const std::string& domain, uint32_t timeout_ms) {
  QCDNSResult r;
  r.startTime = GetSystemTimeMs();
  IMPL_LOG(kVexoLogInfo, "local dns first, domain:%s, timeout:%d", domain.c_str(),
           static_cast<int>(timeout_ms));
  if (!domain.empty()) {
    bool local_expired = false;
    // On a hit with an expired local TTL the cached ips are still returned; the refresh is only
    // requested, with a 0 time-out and no callback.
    ReadCache(domain, false, kMaxIps, 0, &r, &local_expired, nullptr);
    r.localFromCache = true;
    if (!r.ips.empty()) {
      if (local_expired) {
        if (auto layer = TakeLayer()) layer->LocalDNSResolve(domain, 0, false, nullptr);
      }
    } else {
      IMPL_LOG(kVexoLogInfo, "need resolve");
      r.localFromCache = false;
      if (!enable_request_) {
        IMPL_LOG(kVexoLogInfo, "not enable dns request");
      } else if (auto layer = TakeLayer()) {
        // The wait is capped at kLocalFirstWaitMs whatever timeout_ms is. The cache is read again
        // without checking what the call returned, unlike ResolveOne.
        layer->LocalDNSResolve(domain, kLocalFirstWaitMs, true, nullptr);
        ReadCache(domain, false, kMaxIps, 0, &r, nullptr, nullptr);
      }
    }
  }
  // Falls back to a name-service lookup when the local side gave nothing. For an empty domain,
  // ResolveOne returns an empty result at once. The fallback keeps this call's start time. With
  // requests off, the empty result is returned as it is.
  if (enable_request_ && r.ips.empty()) {
    QCDNSResult fallback = ResolveOne(false, domain, timeout_ms);
    fallback.startTime = r.startTime;
    return fallback;
  }
  r.endTime = GetSystemTimeMs();
  return r;
}

QCDNSResult QCDNSImpl::ResolveVexoNSFirst(const std::string& domain, uint32_t timeout_ms) {
  QCDNSResult r;
  r.startTime = GetSystemTimeMs();
  IMPL_LOG(kVexoLogInfo, "vexons first, domain:%s, timeout:%d", domain.c_str(),
           static_cast<int>(timeout_ms));
  if (!domain.empty() && enable_vexons_) {
    bool vexons_expired = false;
    ReadCache(domain, false, 0, kMaxIps, &r, nullptr, &vexons_expired);
    r.vexonsFromCache = true;
    if (!r.ips.empty()) {
      if (vexons_expired) {
        // The name-service refresh gets the caller's time-out, while local refreshes get 0.
        if (auto layer = TakeLayer()) layer->VexoNSResolve(domain, timeout_ms, false, nullptr);
      }
    } else {
      IMPL_LOG(kVexoLogInfo, "need resolve");
      r.vexonsFromCache = false;
      if (!enable_request_) {
        IMPL_LOG(kVexoLogInfo, "not enable dns request");
      } else if (auto layer = TakeLayer()) {
        layer->VexoNSResolve(domain, timeout_ms, true, nullptr);
        ReadCache(domain, false, 0, kMaxIps, &r, nullptr, nullptr);
      }
    }
  }
  // The local fallback gets the full timeout_ms again, after a blocking name-service lookup may
  // already have used it.
  if (enable_request_ && r.ips.empty()) {
    QCDNSResult fallback = ResolveOne(true, domain, timeout_ms);
    fallback.startTime = r.startTime;
    return fallback;
  }
  r.endTime = GetSystemTimeMs();
  return r;
}

QCDNSResult QCDNSImpl::ResolveOne(bool local, const std::string& domain, uint32_t timeout_ms) {
  IMPL_LOG(
      kVexoLogInfo,
      local ? "local dns resolve, domain:%s, timeout:%d" : "vexons resolve, domain:%s, timeout:%d",
      domain.c_str(), static_cast<int>(timeout_ms));
  QCDNSResult r;
  r.startTime = GetSystemTimeMs();
  // An empty domain, or a name-service lookup with the name service off, returns an empty result
  // at once without touching the cache.
  if (domain.empty() || (!local && !enable_vexons_)) {
    r.endTime = GetSystemTimeMs();
    return r;
  }
  const int32_t n_local = local ? kMaxIps : 0;
  const int32_t n_vexons = local ? 0 : kMaxIps;
  // Refers to the flag of the source asked for, so only that flag is set below.
  bool& from_cache = local ? r.localFromCache : r.vexonsFromCache;
  bool local_expired = false;
  bool vexons_expired = false;
  ReadCache(domain, false, n_local, n_vexons, &r, &local_expired, &vexons_expired);
  from_cache = true;
  if (!r.ips.empty()) {
    if (local ? local_expired : vexons_expired) {
      if (auto layer = TakeLayer()) {
        if (local) {
          layer->LocalDNSResolve(domain, 0, false, nullptr);
        } else {
          layer->VexoNSResolve(domain, timeout_ms, false, nullptr);
        }
      }
    }
    r.endTime = GetSystemTimeMs();
    return r;
  }
  IMPL_LOG(kVexoLogInfo, "need resolve");
  from_cache = false;
  if (auto layer = TakeLayer()) {
    // Blocking lookup. On failure the result stays empty with from_cache false; without a layer
    // the same empty result comes back without a log.
    const bool done = local ? layer->LocalDNSResolve(domain, timeout_ms, true, nullptr)
                            : layer->VexoNSResolve(domain, timeout_ms, true, nullptr);
    if (done) {
      ReadCache(domain, false, n_local, n_vexons, &r, nullptr, nullptr);
    } else {
      IMPL_LOG(kVexoLogError, "resolve timeout");
    }
  }
  r.endTime = GetSystemTimeMs();
  return r;
}

// Local places out of kMaxIps, before AdjustShare: all 5 with the name service off, 3 for strategy
// 0, and 2 otherwise. Example: strategy 1 with 4 local and 3 name-service ips keeps 2, giving up
// to 2 local and 3 name-service ips.
int32_t QCDNSImpl::PreferredLocalShare() const {
  if (!enable_vexons_) return kMaxIps;
  return strategy_ == 0 ? 3 : 2;
}

QCDNSResult QCDNSImpl::ResolveFlexible(const std::string& domain, uint32_t timeout_ms, bool https) {
  QCDNSResult r;
  r.startTime = GetSystemTimeMs();
  IMPL_LOG(kVexoLogInfo, "resolve init service");
  if (domain.empty()) {
    r.endTime = GetSystemTimeMs();
    return r;
  }
  // Each read works out the split again from the entry's current ip counts, so the read after
  // InitResolve reflects what its answer added.
  auto read = [&](QCDNSResult* out, bool* local_expired, bool* vexons_expired) {
    std::lock_guard<std::recursive_mutex> g(cache_mutex_);
    std::shared_ptr<QCDNSCache> entry = GetCacheEntry(domain, https);
    int32_t share = PreferredLocalShare();
    entry->AdjustShare(kMaxIps, &share);
    entry->GetResult(share, kMaxIps - share, out);
    if (local_expired != nullptr) *local_expired = entry->IsLocalExpired();
    if (vexons_expired != nullptr) *vexons_expired = entry->IsVexoNSExpired();
  };
  bool local_expired = false;
  bool vexons_expired = false;
  read(&r, &local_expired, &vexons_expired);
  if (!r.ips.empty()) {
    IMPL_LOG(kVexoLogInfo, "get ip from cache, count:%lu",
             static_cast<unsigned long>(r.ips.size()));
    r.localFromCache = r.vexonsFromCache = true;
    // Each expired source is refreshed on its own, so a hit may request both.
    if (auto layer = TakeLayer()) {
      if (local_expired) layer->LocalDNSResolve(domain, 0, false, nullptr);
      if (vexons_expired) layer->VexoNSResolve(domain, timeout_ms, false, nullptr);
    }
  } else if (!enable_request_) {
    IMPL_LOG(kVexoLogInfo, "not enable dns request");
  } else if (auto layer = TakeLayer()) {
    IMPL_LOG(kVexoLogInfo, "resolve strategy");
    // On a miss one InitResolve stands in for both source lookups. Its return value is not
    // checked; the cache is read again regardless.
    layer->InitResolve(domain, enable_vexons_, timeout_ms, kInitExpectMaxMs, strategy_);
    read(&r, nullptr, nullptr);
  }
  r.endTime = GetSystemTimeMs();
  return r;
}

bool QCDNSImpl::ResolveAsync(const std::string& domain, AsyncCallback callback) {
  IMPL_LOG(kVexoLogInfo, "local dns async resolve, domain:%s", domain.c_str());
  if (domain.empty()) return false;
  auto result = std::make_shared<QCDNSResult>();
  result->startTime = GetSystemTimeMs();
  bool local_expired = false;
  ReadCache(domain, false, kMaxIps, 0, result.get(), &local_expired, nullptr);
  result->localFromCache = true;
  std::shared_ptr<QCDNSRsoReq> layer = TakeLayer();
  if (!result->ips.empty()) {
    if (local_expired && layer) layer->LocalDNSResolve(domain, 0, false, nullptr);
    // A hit is delivered through the pool, so the callback normally runs on another thread after
    // this returns.
    if (QCThreadPool::GetInstance()->Post([callback, result] { callback(result); }) == 0) {
      // A pool that takes no work: answered here rather than never.
      callback(result);
    }
    return true;
  }
  IMPL_LOG(kVexoLogInfo, "need resolve");
  result->localFromCache = false;
  // Without a layer, the empty result goes to the callback on this thread and true is still
  // returned.
  if (!layer) {
    result->endTime = GetSystemTimeMs();
    callback(result);
    return true;
  }
  std::weak_ptr<QCDNSImpl> weak = weak_from_this();
  // The callback gets null when the lookup failed or this object is gone. Otherwise it gets the
  // same shared object, overwritten whole by a fresh read, so the startTime and flags set above
  // are replaced by those of `fresh`.
  layer->LocalDNSResolve(domain, kAsyncLookupWaitMs, false,
                         [weak, domain, result, callback](bool resolved) {
                           std::shared_ptr<QCDNSImpl> self = weak.lock();
                           if (!resolved || !self) {
                             callback(nullptr);
                             return;
                           }
                           QCDNSResult fresh;
                           self->ReadCache(domain, false, kMaxIps, 0, &fresh, nullptr, nullptr);
                           *result = std::move(fresh);
                           callback(result);
                         });
  return true;
}

void QCDNSImpl::PreResolve(const std::string& domain) {
  if (domain.empty()) return;
  {
    std::lock_guard<std::recursive_mutex> g(cache_mutex_);
    // The entry is made first because OnLocalResolveResult updates only entries that already exist
    // and would drop this answer otherwise.
    GetCacheEntry(domain, false);
  }
  if (auto layer = TakeLayer()) layer->LocalDNSResolve(domain, 0, false, nullptr);
}

void QCDNSImpl::UpdateIpState(const std::string& domain, const std::string& ip, bool https,
                              int32_t type) {
  IMPL_LOG(kVexoLogInfo, "domain:%s, ip:%s, https:%d, type:%d", domain.c_str(), ip.c_str(),
           https ? 1 : 0, type);
  if (domain.empty() || ip.empty()) return;
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  // Creates the entry if it is missing, so a report for an unknown domain leaves an empty entry.
  // An ip not in it changes nothing.
  GetCacheEntry(domain, https)->UpdateIpState(ip, type);
}

// ---- settings ----

void QCDNSImpl::EnableRequest(bool enable) {
  IMPL_LOG(kVexoLogInfo, "enable request:%d", enable ? 1 : 0);
  enable_request_ = enable;
  // Turning requests off stops those in flight; turning them on starts nothing.
  if (!enable) {
    if (auto layer = TakeLayer()) layer->StopAllRequest();
  }
}

void QCDNSImpl::EnableVexoNS(bool enable) {
  IMPL_LOG(kVexoLogInfo, "enable vexons:%d", enable ? 1 : 0);
  enable_vexons_ = enable;
}

void QCDNSImpl::SetStrategy(int32_t strategy) {
  IMPL_LOG(kVexoLogInfo, "strategy:%d", strategy);
  strategy_ = strategy;
  // strategy_ is kept even when there is no layer to pass it to.
  if (auto layer = TakeLayer()) layer->SetStrategy(strategy);
}

void QCDNSImpl::SetFlexibleDomain(const std::string& domain) {
  if (domain.empty()) return;
  IMPL_LOG(kVexoLogInfo, "flexible domain:%s", domain.c_str());
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  // Both flexible entries are replaced with empty ones, dropping their ips and backup settings.
  // Existing backup entries stay.
  flexible_entry_ = std::make_shared<QCDNSCache>(domain);
  flexible_https_entry_ = std::make_shared<QCDNSCache>(domain);
}

void QCDNSImpl::SetBackupDomain(const std::string& domain, const std::string& backup_domain,
                                const std::string& ip) {
  if (domain.empty()) return;
  IMPL_LOG(kVexoLogInfo, "domain:%s, backupDomain:%s, ip:%s", domain.c_str(), backup_domain.c_str(),
           ip.c_str());
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  // For the flexible domain, the backup domain gets its own http and https entries that point back
  // at it. An empty backup_domain keeps the old backup entries.
  if (flexible_entry_ && flexible_entry_->domain() == domain) {
    flexible_entry_->SetBackup(backup_domain, ip);
    flexible_https_entry_->SetBackup(backup_domain, ip);
    if (!backup_domain.empty()) {
      backup_entry_ = std::make_shared<QCDNSCache>(backup_domain);
      backup_https_entry_ = std::make_shared<QCDNSCache>(backup_domain);
      backup_entry_->SetBackup(domain, ip);
      backup_https_entry_->SetBackup(domain, ip);
    }
    return;
  }
  // For other domains the backup domain gets a new map entry on each call, replacing any ips it
  // held.
  std::shared_ptr<QCDNSCache>& entry = domain_cache_[domain];
  if (!entry) entry = std::make_shared<QCDNSCache>(domain);
  entry->SetBackup(backup_domain, ip);
  if (!backup_domain.empty()) {
    auto backup = std::make_shared<QCDNSCache>(backup_domain);
    backup->SetBackup(domain, ip);
    domain_cache_[backup_domain] = std::move(backup);
  }
}

void QCDNSImpl::SetBackupIp(const std::string& domain, const std::string& ip) {
  if (domain.empty() || ip.empty()) return;
  IMPL_LOG(kVexoLogInfo, "domain:%s, ip:%s", domain.c_str(), ip.c_str());
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  if (flexible_entry_ && flexible_entry_->domain() == domain) {
    flexible_entry_->SetBackupIp(ip);
    flexible_https_entry_->SetBackupIp(ip);
    // Once the backup entries are dropped, the backup domain is looked up in the map like any
    // other domain.
    backup_entry_.reset();
    backup_https_entry_.reset();
  } else if (auto it = domain_cache_.find(domain); it != domain_cache_.end()) {
    it->second->SetBackupIp(ip);
  }
}

void QCDNSImpl::SetVexoNSParams(const QCVexoNSParams& params) {
  if (auto layer = TakeLayer()) layer->SetVexoNSParams(params);
}

bool QCDNSImpl::GetNetAgentAddressInfo(uint32_t timeout_ms, QCNetAgentAddressCallback callback) {
  auto layer = TakeLayer();
  // False without a layer; the callback is then destroyed without being called.
  return layer && layer->GetNetAgentAddressInfo(timeout_ms, std::move(callback));
}

bool QCDNSImpl::GetNetworkTraceConfig(uint32_t timeout_ms, QCNetTraceConfigCallback callback) {
  auto layer = TakeLayer();
  return layer && layer->GetNetworkTraceConfig(timeout_ms, std::move(callback));
}

bool QCDNSImpl::GetNtpServerConfig(uint32_t timeout_ms, QCNtpServerConfigCallback callback) {
  auto layer = TakeLayer();
  return layer && layer->GetNtpServerConfig(timeout_ms, std::move(callback));
}

void QCDNSImpl::SetLocalDNSStatCallback(QCDNSRsoReq::LocalStatCallback callback) {
  if (auto layer = TakeLayer()) layer->SetLocalDNSStatCallback(std::move(callback));
}

void QCDNSImpl::SetVexoNSInitStatCallback(QCDNSRsoReq::TraceCallback callback) {
  if (auto layer = TakeLayer()) layer->SetVexoNSInitStatCallback(std::move(callback));
}

void QCDNSImpl::SetVexoNSResolveStatCallback(QCDNSRsoReq::TraceCallback callback) {
  if (auto layer = TakeLayer()) layer->SetVexoNSResolveStatCallback(std::move(callback));
}

void QCDNSImpl::SetVexoNSAddressCallback(QCDNSRsoReq::AddressCallback callback) {
  if (auto layer = TakeLayer()) layer->SetVexoNSAddressCallback(std::move(callback));
}

void QCDNSImpl::SetServerTimeCallback(QCDNSRsoReq::ServerTimeCallback callback) {
  if (auto layer = TakeLayer()) layer->SetServerTimeCallback(std::move(callback));
}

void QCDNSImpl::UpdateVexoNSAddress(const std::vector<QCQNSAddress>& addresses, int32_t source) {
  IMPL_LOG(kVexoLogInfo, "source:%d, address count:%lu", source,
           static_cast<unsigned long>(addresses.size()));
  if (auto layer = TakeLayer()) layer->UpdateVexoNSAddress(addresses, source);
}

// ---- answers from the layer ----

void QCDNSImpl::OnLocalResolveResult(const std::string& domain,
                                     const std::vector<QCIPAddress>& ips) {
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  // One answer updates both the http and the https entry. A domain without an entry drops the
  // answer; PreResolve exists for that case.
  if (flexible_entry_ && flexible_entry_->domain() == domain) {
    flexible_entry_->UpdateLocalResult(ips, kLocalTtlMs);
    if (flexible_https_entry_) flexible_https_entry_->UpdateLocalResult(ips, kLocalTtlMs);
  } else if (backup_entry_ && backup_entry_->domain() == domain) {
    backup_entry_->UpdateLocalResult(ips, kLocalTtlMs);
    if (backup_https_entry_) backup_https_entry_->UpdateLocalResult(ips, kLocalTtlMs);
  } else if (auto it = domain_cache_.find(domain); it != domain_cache_.end()) {
    it->second->UpdateLocalResult(ips, kLocalTtlMs);
  }
}

void QCDNSImpl::OnVexoNSInitResult(const QCQNSDomainRecord& http, const QCQNSDomainRecord& https,
                                   int32_t ttl_ms) {
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  // The http record goes to both plain entries and the https record to both https entries. Each
  // record's port is stored as the ips' value, and null entries are skipped.
  for (const auto& [entry, record] :
       {std::tie(flexible_entry_, http), std::tie(backup_entry_, http),
        std::tie(flexible_https_entry_, https), std::tie(backup_https_entry_, https)}) {
    if (entry) entry->UpdateVexoNSResult(record.ips, record, record.port, Ttl(ttl_ms));
  }
}

void QCDNSImpl::OnVexoNSInitOtherResult(const QCQNSDomainRecord&, const QCQNSDomainRecord&,
                                        const QCQNSDomainRecord&, int32_t) {
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
}

void QCDNSImpl::OnVexoNSResolveResult(const std::string& domain, const QCQNSDomainRecord& record,
                                      int32_t ttl_ms) {
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  // Only map entries are updated here. Flexible and backup entries take name-service ips only from
  // OnVexoNSInitResult.
  auto it = domain_cache_.find(domain);
  if (it != domain_cache_.end()) {
    it->second->UpdateVexoNSResult(record.ips, record, record.port, Ttl(ttl_ms));
  }
}

// ---- network changes and refresh ----

void QCDNSImpl::OnNetTypeChanged(int32_t state) {
  // Any nonzero state clears the ips but keeps the entries, TTL stamps and backup settings. The
  // entries then read as unexpired but empty, so the next Resolve misses and looks up again.
  if (state != 0) {
    CleanCache();
  } else {
    IMPL_LOG(kVexoLogInfo, "net type not change");
  }
}

void QCDNSImpl::CleanCache() {
  IMPL_LOG(kVexoLogInfo, "clean cache");
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  for (const auto& e :
       {flexible_entry_, flexible_https_entry_, backup_entry_, backup_https_entry_}) {
    if (e) e->ClearIps();
  }
  for (auto& [domain, e] : domain_cache_) e->ClearIps();
}

void QCDNSImpl::Reset() {
  IMPL_LOG(kVexoLogInfo, "reset");
  // Unlike CleanCache, this drops every entry, so the flexible and backup domains have to be set
  // again.
  std::lock_guard<std::recursive_mutex> g(cache_mutex_);
  flexible_entry_.reset();
  flexible_https_entry_.reset();
  backup_entry_.reset();
  backup_https_entry_.reset();
  domain_cache_.clear();
}

void QCDNSImpl::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(GetTask());
  if (timer_id == kRefreshTimerId) RefreshExpired();
}

void QCDNSImpl::RefreshExpired() {
  std::shared_ptr<QCDNSRsoReq> layer = TakeLayer();
  if (!layer) return;
  bool init_refresh = false;
  std::string flexible_local;
  struct Refresh {
    std::string domain;
    bool local;
    bool vexons;
  };
  std::vector<Refresh> refresh;
  // Expired entries are collected under the lock, and the layer is called only after the lock is
  // released, so cache_mutex_ stays free while requests go out.
  const bool vexons_on = enable_vexons_;
  {
    std::lock_guard<std::recursive_mutex> g(cache_mutex_);
    if (flexible_entry_) {
      // For the flexible domain, an expired name-service TTL triggers a whole init resolve rather
      // than a per-domain lookup. Backup entries are not checked here.
      init_refresh = flexible_entry_->IsVexoNSExpired();
      if (flexible_entry_->IsLocalExpired()) flexible_local = flexible_entry_->domain();
    }
    for (const auto& [domain, e] : domain_cache_) {
      const bool local = e->IsLocalExpired();
      // The local TTL is always checked, the name-service TTL only while that source is on.
      // Entries that were only read (times 0) are never refreshed until an answer stamps them.
      const bool vexons = vexons_on && e->IsVexoNSExpired();
      if (local || vexons) refresh.push_back(Refresh{domain, local, vexons});
    }
  }
  if (init_refresh) layer->VexoNSInitResolve(kRefreshTimeoutMs, vexons_on, false, nullptr);
  if (!flexible_local.empty()) layer->LocalDNSResolve(flexible_local, 0, false, nullptr);
  for (const Refresh& r : refresh) {
    if (r.local) layer->LocalDNSResolve(r.domain, 0, false, nullptr);
    if (r.vexons) layer->VexoNSResolve(r.domain, kRefreshTimeoutMs, false, nullptr);
  }
}
