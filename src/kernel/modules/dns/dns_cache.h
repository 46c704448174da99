// QCDNSCache: what is known about one domain: the ips that the local lookup
// and the name service gave, which source gave each, how each fared when it
// was used, the two time-to-lives, and the domain's backup settings.
//
// A result (GetResult) lists the reached ip first, then the untested, the
// unreachable and the TLS-failed ones, local before name service within each
// state, each ip once. Ips are only added; ClearIps is the only removal.
// Times are monotonic base-clock ms (0: never), so TTLs and the 600 s
// freshness of a reached ip follow the test clock.
//
// Thread rule: no lock of its own; the DNS module calls it only while it
// holds its cache lock.
#ifndef VEXO_KERNEL_MODULES_DNS_DNS_CACHE_H_
#define VEXO_KERNEL_MODULES_DNS_DNS_CACHE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/modules/dns/dns_records.h"

struct QCDNSCacheIp {
  std::string ip;  // the key, compared as bytes
  int32_t family = 2;
  int32_t state = kDNSIpUntested;  // QCDNSIpState
  int32_t sources = 0;             // QCDNSSource bits
  std::string tag;
  int32_t value = 0;
  uint64_t stateTime = 0;  // monotonic ms of the last report
};

class QCDNSCache {
 public:
  // How long a reached ip stays the fresh first choice.
  static constexpr uint64_t kReachedFreshMs = 600000;

  explicit QCDNSCache(std::string domain) : domain_(std::move(domain)) {}

  // Merges a local answer (new ips untested, known ips gain the local bit)
  // and shuffles the whole list.
  void UpdateLocalResult(const std::vector<QCIPAddress>& ips, uint32_t ttl_ms);
  // Merges a name-service answer: new ips carry the record's name as tag and
  // `value`; an ip known only from the name service keeps what it had; an ip
  // known from the local lookup gains the bit, the family, tag and value.
  void UpdateVexoNSResult(const std::vector<QCIPAddress>& ips, const QCQNSDomainRecord& record,
                          int32_t value, uint32_t ttl_ms);
  // Splits `total` places between the sources: `share` (in: the preferred
  // local count) is cut to the local ips there are, or raised so that the
  // name-service ips fill the rest.
  void AdjustShare(int32_t total, int32_t* share) const;
  // Up to `local` local and `vexons` name-service ips into `result`, with the
  // backup texts and reachedFresh.
  void GetResult(int32_t local, int32_t vexons, QCDNSResult* result) const;
  // QCDNSIpReport `type` for a known ip; an unknown ip changes nothing. At
  // most one ip is reached afterwards.
  void UpdateIpState(const std::string& ip, int32_t type);
  bool IsLocalExpired() const;
  bool IsVexoNSExpired() const;
  void SetBackup(const std::string& backup_domain, const std::string& backup_ip);
  void SetBackupIp(const std::string& ip) { preset_ip_ = ip; }
  void ClearIps() { ips_.clear(); }

  const std::string& domain() const { return domain_; }
  const std::vector<QCDNSCacheIp>& ips() const { return ips_; }
  const std::string& backup_domain() const { return backup_domain_; }
  const std::string& backup_ip() const { return backup_ip_; }
  const std::string& preset_ip() const { return preset_ip_; }

 private:
  QCDNSCacheIp* Find(const std::string& ip);

  uint32_t local_ttl_ = 0;
  uint64_t local_time_ = 0;
  uint32_t vexons_ttl_ = 0;
  uint64_t vexons_time_ = 0;
  std::string domain_;
  std::string backup_domain_;
  std::string backup_ip_;
  std::string preset_ip_;
  std::vector<QCDNSCacheIp> ips_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_DNS_CACHE_H_
