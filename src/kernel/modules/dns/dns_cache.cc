/*
 * Keeps one domain's ip list, merged from local-lookup and name-service answers into a single
 * vector keyed by ip text, and picks ips from it per source. The two Update methods add ips or set
 * source bits and restart their source's TTL, and UpdateIpState records how a used ip fared.
 * GetResult reads those states to order its picks. Find is the linear lookup that all of them
 * share.
 */
#include "kernel/modules/dns/dns_cache.h"

#include <algorithm>
#include <random>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"

namespace {

constexpr const char kClass[] = "QCDNSCache";

// One engine per thread, seeded once from random_device, so shuffles on different threads never
// share engine state.
std::mt19937& Random() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

// Exact string match, used by GetResult so that an ip held by both sources is listed once.
bool Contains(const QCDNSResult& r, const std::string& ip) {
  for (const QCDNSResultIp& e : r.ips) {
    if (e.ip == ip) return true;
  }
  return false;
}

QCDNSResultIp ToResult(const QCDNSCacheIp& c) {
  return QCDNSResultIp{c.tag, c.sources, c.ip, c.family, c.value, c.state};
}

}  // namespace

// Linear scan. Each ip appears once in the list because both Update methods look here before
// adding.
QCDNSCacheIp* QCDNSCache::Find(const std::string& ip) {
  for (QCDNSCacheIp& e : ips_) {
    if (e.ip == ip) return &e;
  }
  return nullptr;
}

void QCDNSCache::UpdateLocalResult(const std::vector<QCIPAddress>& ips, uint32_t ttl_ms) {
  local_ttl_ = ttl_ms;
  // Stamped before the merge, so even an empty answer restarts the local TTL.
  local_time_ = GetMonotonicMs();
  int added = 0;
  for (const QCIPAddress& a : ips) {
    if (QCDNSCacheIp* e = Find(a.ip)) {
      e->sources |= kDNSSourceLocal;
      continue;
    }
    QCDNSCacheIp e;
    e.ip = a.ip;
    e.family = a.family;
    e.sources = kDNSSourceLocal;
    ips_.push_back(std::move(e));
    ++added;
  }
  // Every ip is shuffled, name-service ones included, so the order GetResult finds within a state
  // changes after each local answer.
  std::shuffle(ips_.begin(), ips_.end(), Random());
  DNS_LOG(kVexoLogInfo, kClass, "new ip count:%d", added);
}

void QCDNSCache::UpdateVexoNSResult(const std::vector<QCIPAddress>& ips,
                                    const QCQNSDomainRecord& record, int32_t value,
                                    uint32_t ttl_ms) {
  vexons_ttl_ = ttl_ms;
  vexons_time_ = GetMonotonicMs();
  int added = 0;
  for (const QCIPAddress& a : ips) {
    QCDNSCacheIp* e = Find(a.ip);
    if (e == nullptr) {
      QCDNSCacheIp n;
      n.ip = a.ip;
      n.family = a.family;
      n.sources = kDNSSourceVexoNS;
      n.tag = record.host;
      n.value = value;
      ips_.push_back(std::move(n));
      ++added;
    } else if (e->sources != kDNSSourceVexoNS) {
      e->family = a.family;
      e->sources |= kDNSSourceVexoNS;
      e->tag = record.host;
      e->value = value;
    }
  }
  DNS_LOG(kVexoLogInfo, kClass, "new ip count:%d", added);
}

// Example: total 5, share 3, with 2 local ips gives share 2. With 4 local ips and 1 name-service
// ip, 4 is not below 3, but 1 is below 5-3, so share becomes 4. An ip with both bits counts on
// both sides.
void QCDNSCache::AdjustShare(int32_t total, int32_t* share) const {
  int32_t local = 0;
  int32_t vexons = 0;
  for (const QCDNSCacheIp& e : ips_) {
    if (e.sources & kDNSSourceLocal) ++local;
    if (e.sources & kDNSSourceVexoNS) ++vexons;
  }
  if (local < *share) {
    *share = local;
  } else if (vexons < total - *share) {
    *share = total - vexons;
  }
}

void QCDNSCache::GetResult(int32_t local, int32_t vexons, QCDNSResult* result) const {
  result->backupIp = backup_ip_;
  result->backupDomain = backup_domain_;
  const uint64_t now = GetMonotonicMs();

  // One side's ips by state; the reached one (the last, should there be
  // several) apart.
  struct Side {
    const QCDNSCacheIp* reached = nullptr;
    std::vector<const QCDNSCacheIp*> by_state[4];
  };
  // Runs only for a side with a positive count; an unscanned side keeps empty lists and adds
  // nothing below. When both sides hold a reached ip, reachedFresh comes from the name-service
  // side, scanned last.
  auto scan = [&](int32_t bit, Side* side) {
    for (const QCDNSCacheIp& e : ips_) {
      if (!(e.sources & bit)) continue;
      if (e.state == kDNSIpReached) {
        side->reached = &e;
      } else if (e.state >= 0 && e.state <= kDNSIpTlsFailed) {
        side->by_state[e.state].push_back(&e);
      }
    }
    if (side->reached != nullptr) {
      // Example: reported reached at 1000 ms, it is still fresh at 601000 ms and stale from
      // 601001.
      result->reachedFresh = side->reached->stateTime + kReachedFreshMs >= now;
      DNS_LOG(kVexoLogInfo, kClass, "reached ip:%s", side->reached->ip.c_str());
    }
  };

  Side l;
  Side n;
  if (local > 0) {
    scan(kDNSSourceLocal, &l);
    if (l.reached != nullptr) {
      result->ips.push_back(ToResult(*l.reached));
      --local;
    }
  }
  if (vexons > 0) {
    scan(kDNSSourceVexoNS, &n);
    if (n.reached != nullptr) {
      if (!Contains(*result, n.reached->ip)) result->ips.push_back(ToResult(*n.reached));
      --vexons;
    }
  }
  // Within each state, local ips come before name-service ones.
  for (int32_t state : {kDNSIpUntested, kDNSIpUnreachable, kDNSIpTlsFailed}) {
    for (const QCDNSCacheIp* e : l.by_state[state]) {
      if (local <= 0) break;
      result->ips.push_back(ToResult(*e));
      --local;
    }
    for (const QCDNSCacheIp* e : n.by_state[state]) {
      if (vexons <= 0) break;
      // The slot is counted before the duplicate test, so a skipped duplicate still uses up one of
      // the `vexons` places.
      --vexons;
      if (!e->ip.empty() && Contains(*result, e->ip)) continue;
      result->ips.push_back(ToResult(*e));
    }
  }
}

void QCDNSCache::UpdateIpState(const std::string& ip, int32_t type) {
  QCDNSCacheIp* e = Find(ip);
  if (e == nullptr) return;
  DNS_LOG(kVexoLogInfo, kClass, "ip:%s, type:%d", ip.c_str(), type);
  // Stamped for every type, including types the switch leaves alone.
  e->stateTime = GetMonotonicMs();
  switch (type) {
    case kDNSReportReached:
      // The earlier reached ip goes back to untested. When `ip` was itself the reached one, it is
      // reset here and set again below.
      for (QCDNSCacheIp& other : ips_) {
        if (other.state == kDNSIpReached) {
          other.state = kDNSIpUntested;
          break;
        }
      }
      e->state = kDNSIpReached;
      break;
    case kDNSReportNetworkFailure:
      e->state = kDNSIpUnreachable;
      break;
    case kDNSReportTlsFailure:
      e->state = kDNSIpTlsFailed;
      break;
    default:
      break;
  }
}

bool QCDNSCache::IsLocalExpired() const {
  // A time of 0 means never updated and counts as not expired. Example: stamped at 5000 with a TTL
  // of 60000, it expires once the clock passes 65000.
  return local_time_ != 0 && local_time_ + local_ttl_ < GetMonotonicMs();
}

bool QCDNSCache::IsVexoNSExpired() const {
  return vexons_time_ != 0 && vexons_time_ + vexons_ttl_ < GetMonotonicMs();
}

void QCDNSCache::SetBackup(const std::string& backup_domain, const std::string& backup_ip) {
  backup_domain_ = backup_domain;
  backup_ip_ = backup_ip;
}
