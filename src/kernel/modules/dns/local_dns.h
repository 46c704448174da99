// QCLcalDNSImpl: a host's addresses from the system resolver, in the order
// the connection library tries them: at most two IPv6 addresses first, then
// every IPv4 address, then the other IPv6 addresses; each address once.
//
// Resolve blocks its thread for the resolver call (no time limit of its own)
// and keeps no state: any thread may call it, several at once. A failure
// gives an empty list; the log line ("dns", "QCLcalDNSImpl") carries the
// resolver's error text.
#ifndef VEXO_KERNEL_MODULES_DNS_LOCAL_DNS_H_
#define VEXO_KERNEL_MODULES_DNS_LOCAL_DNS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net/socket_api.h"
#include "kernel/modules/dns/dns_records.h"
#include "kernel/modules/net-agent/ip_address.h"

class QCLcalDNSImpl {
 public:
  // IPv6 addresses placed before the IPv4 ones.
  static constexpr int kIPv6Limit = 2;

  // An empty host, or one that begins with ".", gives an empty list without
  // asking the resolver.
  std::vector<QCIPAddress> Resolve(const std::string& host);
};

// One local lookup with its statistics (start and end wall-clock times, the
// domain, the ip texts): calls `callback` once, on the calling thread, after
// the resolver returned. An empty domain gives (no ips, null statistics)
// without asking the resolver. Blocks like Resolve.
void QCLocalDNSLookup(const std::string& domain,
                      const std::function<void(const std::vector<QCIPAddress>&,
                                               std::shared_ptr<QCLocalDNSStat>)>& callback);

// The system resolver call behind Resolve: ResolveHost (base/net/socket_api.h)
// unless a test replaced it. Production never replaces it.
using LocalResolveFunction = std::function<bool(const char* host, ResolvedAddressList* out,
                                                bool* flag, vexo::strutf8* error)>;

// Installs `fn` (empty: back to ResolveHost) and returns the one it
// replaces (empty for ResolveHost). Calls already running finish with the
// function they started with. Any thread.
LocalResolveFunction SetLocalResolveFunctionForTest(LocalResolveFunction fn);

#endif  // VEXO_KERNEL_MODULES_DNS_LOCAL_DNS_H_
