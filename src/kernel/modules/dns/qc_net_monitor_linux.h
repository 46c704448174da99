// The Linux platform monitor: connectivity from rtnetlink (link, address and
// route changes), DNS servers from a resolv.conf file.
//
// Connected means some interface other than loopback is up with a usable
// address. Init reports the current state synchronously through the
// callback; after Start every batch of rtnetlink changes is reported on the
// watcher's own thread. Always owned by a shared pointer (Create). Init,
// Start, Stop and Uninit are for one owner thread at a time.
#ifndef VEXO_KERNEL_MODULES_DNS_QC_NET_MONITOR_LINUX_H_
#define VEXO_KERNEL_MODULES_DNS_QC_NET_MONITOR_LINUX_H_

#include <memory>
#include <string>

#include "kernel/modules/dns/qc_net_monitor.h"

namespace vexo::platform::netlink {
class RouteWatcher;
}

class QCNetMonitorLinux : public QCNetMonitorBase {
 public:
  static std::shared_ptr<QCNetMonitorLinux> Create(const std::string& resolv_conf_path);
  ~QCNetMonitorLinux() override;

  int Init() override;
  int Uninit() override;
  int Start() override;
  int Stop() override;
  bool GetDnsServers(std::list<std::string>* servers) override;
  void CheckNetType() override;

  void OnConnectivityChanged();

 private:
  explicit QCNetMonitorLinux(std::string resolv_conf_path);

  std::weak_ptr<QCNetMonitorLinux> self_;
  bool started_ = false;
  std::unique_ptr<vexo::platform::netlink::RouteWatcher> watcher_;
  std::string resolv_conf_path_;
};

// Nameserver lines of a resolv.conf text: IPv4 servers only, in file order,
// as dotted texts.
std::list<std::string> ParseResolvConfServers(const std::string& text);

#endif  // VEXO_KERNEL_MODULES_DNS_QC_NET_MONITOR_LINUX_H_
