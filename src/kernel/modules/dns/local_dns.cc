/*
 * Resolves a host through the system resolver, or through a function a test installed, and orders
 * the answer for connecting. It reads at most ten entries and drops empty and repeated address
 * texts. It then splits the rest by family and rebuilds the list with up to kIPv6Limit IPv6
 * addresses first, then the IPv4 ones, then the remaining IPv6 ones. QCLocalDNSLookup wraps one
 * Resolve call with wall-clock statistics.
 */
#include "kernel/modules/dns/local_dns.h"

#include <memory>
#include <mutex>
#include <set>

#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"

namespace {

constexpr const char kClass[] = "QCLcalDNSImpl";

std::mutex g_resolve_mutex;
// Replaced under g_resolve_mutex. CallResolver copies the pointer under the lock and calls it
// unlocked, so lookups are not serialized and a running call keeps its function.
std::shared_ptr<LocalResolveFunction> g_resolve;  // null: ResolveHost

std::string Text(const vexo::strutf8& s) {
  return s.data() != nullptr ? std::string(s.data(), s.length()) : std::string();
}

bool CallResolver(const char* host, ResolvedAddressList* out, vexo::strutf8* error) {
  std::shared_ptr<LocalResolveFunction> fn;
  {
    std::lock_guard<std::mutex> g(g_resolve_mutex);
    fn = g_resolve;
  }
  return fn ? (*fn)(host, out, nullptr, error) : ResolveHost(host, out, nullptr, error);
}

}  // namespace

LocalResolveFunction SetLocalResolveFunctionForTest(LocalResolveFunction fn) {
  std::shared_ptr<LocalResolveFunction> next =
      fn ? std::make_shared<LocalResolveFunction>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> g(g_resolve_mutex);
  std::shared_ptr<LocalResolveFunction> previous = std::move(g_resolve);
  g_resolve = std::move(next);
  // An empty function means ResolveHost was in place.
  return previous ? *previous : LocalResolveFunction();
}

std::vector<QCIPAddress> QCLcalDNSImpl::Resolve(const std::string& host) {
  std::vector<QCIPAddress> result;
  if (host.empty() || host[0] == '.') return result;

  ResolvedAddressList resolved;
  vexo::strutf8 error;
  // The return value is not used: a failure shows only as a zero count and as the error text in
  // the log.
  CallResolver(host.c_str(), &resolved, &error);
  // Only the first ten entries are read, even if the resolver reports more.
  const uint32_t count = resolved.count < 10 ? resolved.count : 10;

  std::set<std::string> seen;
  uint32_t duplicates = 0;
  std::vector<QCIPAddress> ipv4;
  std::vector<QCIPAddress> ipv6;
  for (uint32_t i = 0; i < count; ++i) {
    std::string ip = Text(resolved.entries[i].ip);
    if (ip.empty()) continue;
    // Only the first copy of an address text is kept; later copies are counted for the log.
    if (!seen.insert(ip).second) {
      ++duplicates;
      continue;
    }
    // Family 2 entries go to the IPv4 list. Every other family is kept as IPv6 with family 23.
    if (resolved.entries[i].family == 2) {
      ipv4.push_back(QCIPAddress{std::move(ip), 2});
    } else {
      ipv6.push_back(QCIPAddress{std::move(ip), 23});
    }
  }

  // Example with IPv6 A, B, C and IPv4 X, Y: the result is A, B, X, Y, C.
  std::vector<QCIPAddress> deferred;
  for (QCIPAddress& a : ipv6) {
    if (result.size() < static_cast<size_t>(kIPv6Limit)) {
      result.push_back(std::move(a));
    } else {
      deferred.push_back(std::move(a));
    }
  }
  for (QCIPAddress& a : ipv4) result.push_back(std::move(a));
  for (QCIPAddress& a : deferred) result.push_back(std::move(a));

  DNS_LOG(kVexoLogInfo, kClass,
          "domain:%s, errormsg:%s, iparray:%u, duplicate:%u, ipv4:%lu, ipv6:%lu, ipv6 limit:%d, "
          "result:%lu)",
          host.c_str(), Text(error).c_str(), count, duplicates,
          static_cast<unsigned long>(ipv4.size()), static_cast<unsigned long>(ipv6.size()),
          kIPv6Limit, static_cast<unsigned long>(result.size()));
  return result;
}

void QCLocalDNSLookup(const std::string& domain,
                      const std::function<void(const std::vector<QCIPAddress>&,
                                               std::shared_ptr<QCLocalDNSStat>)>& callback) {
  if (domain.empty()) {
    callback({}, nullptr);
    return;
  }
  auto stat = std::make_shared<QCLocalDNSStat>();
  stat->startTime = GetSystemTimeMs();
  stat->domain = domain;
  // The two time stamps bracket the blocking resolver call, and the callback runs once, on this
  // thread.
  std::vector<QCIPAddress> ips = QCLcalDNSImpl().Resolve(domain);
  for (const QCIPAddress& a : ips) stat->ips.push_back(a.ip);
  stat->endTime = GetSystemTimeMs();
  callback(ips, std::move(stat));
}
