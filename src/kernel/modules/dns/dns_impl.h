// QCDNSImpl: the DNS module behind the QCDNS facade (qc_dns.h). It answers a
// resolve from the domain's cache entry when that holds ips, and otherwise
// asks the request layer (QCDNSRsoReq) for a lookup by the local resolver or
// the name service, waits for it within the time budget and reads the cache
// again. The flexible domain (the init service's domain) and its backup
// domain are resolved by the layer's init race, with entries of their own for
// HTTPS callers. Answers reach the cache through the sink operations; a
// timer refreshes expired answers every 300 s; a network change to a
// connected state empties every entry's ips.
//
// Thread rule: any thread may call every operation; sync resolves block
// their caller for their time budget. Lock order: the request lock, then the
// layer's locks, then the cache lock; the two are never held together, and
// under the cache lock nothing else is locked or called (the layer, a
// caller's callback). OnTimer runs on the task thread that called Init; the
// sink operations on the layer's threads; the network delegate on the
// monitor's thread. Always owned by a shared pointer.
#ifndef VEXO_KERNEL_MODULES_DNS_DNS_IMPL_H_
#define VEXO_KERNEL_MODULES_DNS_DNS_IMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/vexo_timer.h"
#include "kernel/modules/dns/dns_cache.h"
#include "kernel/modules/dns/dns_records.h"
#include "kernel/modules/dns/dns_rso_req.h"

class QCNetMonitor;

class QCDNSImpl : public CVEXOTimer,
                  public QCDNSRsoReqSink,
                  public std::enable_shared_from_this<QCDNSImpl> {
 public:
  using AsyncCallback = std::function<void(std::shared_ptr<QCDNSResult>)>;

  static constexpr uint32_t kRefreshTimerId = 0xFFFF0000;
  static constexpr uint32_t kRefreshIntervalMs = 300000;
  static constexpr uint32_t kLocalTtlMs = 300000;

  QCDNSImpl();
  ~QCDNSImpl() override;

  int Init();
  bool Uninit();

  QCDNSResult Resolve(const std::string& domain, uint32_t timeout_ms, bool https);
  QCDNSResult LocalResolve(const std::string& domain, uint32_t timeout_ms);
  // What Resolve would answer at once from the cache: true with `result` set
  // when the domain's entry holds ips for Resolve's path and the answers that
  // path reads have not expired; false otherwise. Never waits, never starts
  // a lookup or a refresh, adds no entry.
  bool ResolveFromCache(const std::string& domain, bool https, QCDNSResult* result);
  // Local ips only. The callback (not empty) runs once: on a pool thread for
  // a cache hit, on the lookup's thread after a miss (null when the lookup
  // found nothing), at once with a result without ips when there is no
  // request layer or the pool takes no work. False only for an empty domain.
  bool ResolveAsync(const std::string& domain, AsyncCallback callback);
  void PreResolve(const std::string& domain);
  void UpdateIpState(const std::string& domain, const std::string& ip, bool https, int32_t type);

  void EnableRequest(bool enable);
  void EnableVexoNS(bool enable);
  void SetStrategy(int32_t strategy);
  void SetFlexibleDomain(const std::string& domain);
  void SetBackupDomain(const std::string& domain, const std::string& backup_domain,
                       const std::string& ip);
  void SetBackupIp(const std::string& domain, const std::string& ip);
  void SetVexoNSParams(const QCVexoNSParams& params);
  bool GetNetAgentAddressInfo(uint32_t timeout_ms, QCNetAgentAddressCallback callback);
  bool GetNetworkTraceConfig(uint32_t timeout_ms, QCNetTraceConfigCallback callback);
  bool GetNtpServerConfig(uint32_t timeout_ms, QCNtpServerConfigCallback callback);
  void SetLocalDNSStatCallback(QCDNSRsoReq::LocalStatCallback callback);
  void SetVexoNSInitStatCallback(QCDNSRsoReq::TraceCallback callback);
  void SetVexoNSResolveStatCallback(QCDNSRsoReq::TraceCallback callback);
  void SetVexoNSAddressCallback(QCDNSRsoReq::AddressCallback callback);
  void SetServerTimeCallback(QCDNSRsoReq::ServerTimeCallback callback);
  void UpdateVexoNSAddress(const std::vector<QCQNSAddress>& addresses, int32_t source);

  // CVEXOTimer.
  void OnTimer(uint32_t timer_id) override;

  // QCDNSRsoReqSink.
  void OnLocalResolveResult(const std::string& domain,
                            const std::vector<QCIPAddress>& ips) override;
  void OnVexoNSInitResult(const QCQNSDomainRecord& http, const QCQNSDomainRecord& https,
                          int32_t ttl_ms) override;
  void OnVexoNSInitOtherResult(const QCQNSDomainRecord& third, const QCQNSDomainRecord& fourth,
                               const QCQNSDomainRecord& fifth, int32_t ttl_ms) override;
  void OnVexoNSResolveResult(const std::string& domain, const QCQNSDomainRecord& record,
                             int32_t ttl_ms) override;

  // For tests: the layer in use (null before Init and after Uninit), and a
  // copy of a domain's plain or HTTPS entry (null when it has none).
  std::shared_ptr<QCDNSRsoReq> request_layer();
  std::shared_ptr<QCDNSCache> CacheEntryForTest(const std::string& domain, bool https);

 private:
  // Under the cache lock. Find: null when the domain has no entry; Get adds
  // one.
  std::shared_ptr<QCDNSCache> FindCacheEntry(const std::string& domain, bool https);
  std::shared_ptr<QCDNSCache> GetCacheEntry(const std::string& domain, bool https);
  bool IsFlexibleOrBackup(const std::string& domain);
  std::shared_ptr<QCDNSRsoReq> TakeLayer();

  QCDNSResult ResolveLocalFirst(const std::string& domain, uint32_t timeout_ms);
  QCDNSResult ResolveVexoNSFirst(const std::string& domain, uint32_t timeout_ms);
  // The one-source paths: local (`local` true) or name service.
  QCDNSResult ResolveOne(bool local, const std::string& domain, uint32_t timeout_ms);
  QCDNSResult ResolveFlexible(const std::string& domain, uint32_t timeout_ms, bool https);
  int32_t PreferredLocalShare() const;
  // Reads the entry's result; `local`/`vexons` the counts; returns whether
  // the local and name-service answers have expired.
  void ReadCache(const std::string& domain, bool https, int32_t local, int32_t vexons,
                 QCDNSResult* result, bool* local_expired, bool* vexons_expired);

  void OnNetTypeChanged(int32_t state);
  void CleanCache();
  void Reset();
  void RefreshExpired();

  std::recursive_mutex cache_mutex_;
  std::shared_ptr<QCDNSCache> flexible_entry_;
  std::shared_ptr<QCDNSCache> flexible_https_entry_;
  std::shared_ptr<QCDNSCache> backup_entry_;
  std::shared_ptr<QCDNSCache> backup_https_entry_;
  std::map<std::string, std::shared_ptr<QCDNSCache>> domain_cache_;

  std::recursive_mutex request_mutex_;
  std::shared_ptr<QCDNSRsoReq> layer_;

  std::atomic<bool> enable_vexons_{false};
  std::atomic<bool> enable_request_{true};
  std::atomic<int32_t> strategy_{0};

  std::mutex monitor_mutex_;
  std::shared_ptr<QCNetMonitor> monitor_;
  uint32_t net_delegate_id_ = 0;
};

#endif  // VEXO_KERNEL_MODULES_DNS_DNS_IMPL_H_
