/*
 * Implements the Linux platform monitor. Connectivity is queried through netlink and reported
 * through the base callback, later changes arrive from a RouteWatcher, and DNS servers are parsed
 * from a resolv.conf file. Create stores a weak pointer to the monitor itself, so the watcher's
 * callback can check that the monitor still exists. Init reports once; Start owns the watcher
 * until Stop or Uninit.
 */
#include "kernel/modules/dns/qc_net_monitor_linux.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/log/conn_log.h"
#include "platform/net_socket.h"
#include "platform/netlink_route.h"

namespace {

constexpr char kTag[] = "NetMonitor";
constexpr char kModule[] = "QCNetMonitorLinux";

#define MON_LOG(level, ...) ConnLogf(level, kModule, kTag, __LINE__, __VA_ARGS__)

}  // namespace

std::list<std::string> ParseResolvConfServers(const std::string& text) {
  std::list<std::string> servers;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Lines with fewer than two words, or whose first word is not exactly "nameserver", are
    // skipped; a commented-out "# nameserver" line fails the key test.
    if (!(words >> key >> value) || key != "nameserver") continue;
    namespace net = vexo::platform::net;
    net::Address a;
    // Values that do not parse as IPv4, such as IPv6 texts or names, are dropped.
    if (!net::ParseAddressAs(net::Family::kIPv4, value.c_str(), 0, &a)) continue;
    char buf[16];
    // The text is printed again from the parsed bytes, so every server reaches callers in one
    // dotted form; 16 bytes hold the longest such text plus its terminator.
    std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
    servers.push_back(buf);
  }
  return servers;
}

std::shared_ptr<QCNetMonitorLinux> QCNetMonitorLinux::Create(const std::string& resolv_conf_path) {
  std::shared_ptr<QCNetMonitorLinux> m(new QCNetMonitorLinux(resolv_conf_path));
  // self_ must be set here because Start gives the watcher a weak copy of it; with an empty self_
  // the watcher's callback would do nothing.
  m->self_ = m;
  return m;
}

QCNetMonitorLinux::QCNetMonitorLinux(std::string resolv_conf_path)
    : resolv_conf_path_(std::move(resolv_conf_path)) {}

QCNetMonitorLinux::~QCNetMonitorLinux() {
  // Stops a watcher that is still running when the owner never called Stop.
  if (watcher_) watcher_->Stop();
}

int QCNetMonitorLinux::Init() {
  MON_LOG(kConnLogInfo, "init");
  CheckNetType();
  return 0;
}

void QCNetMonitorLinux::CheckNetType() {
  bool connected = false;
  // If the query fails, connected stays false and 0 is reported.
  if (!vexo::platform::netlink::QueryConnected(&connected)) {
    MON_LOG(kConnLogWarning, "IsNetworkAlive error, lastError:%u",
            static_cast<unsigned>(errno));
  }
  MON_LOG(kConnLogInfo, "check net type. connected:%d", connected ? 1 : 0);
  Report(connected ? 1 : 0);
}

int QCNetMonitorLinux::Start() {
  MON_LOG(kConnLogInfo, "start");
  if (started_) {
    MON_LOG(kConnLogWarning, "already started");
    return 1;
  }
  std::weak_ptr<QCNetMonitorLinux> weak = self_;
  // The watcher holds only a weak pointer, so a change that arrives after the last owner let go of
  // the monitor does nothing.
  auto watcher = std::make_unique<vexo::platform::netlink::RouteWatcher>([weak] {
    if (auto self = weak.lock()) self->OnConnectivityChanged();
  });
  // On failure the local watcher is destroyed here and started_ stays false.
  if (!watcher->Start()) return -1;
  watcher_ = std::move(watcher);
  started_ = true;
  return 0;
}

int QCNetMonitorLinux::Stop() {
  MON_LOG(kConnLogInfo, "stop");
  if (!started_) {
    MON_LOG(kConnLogWarning, "not started");
    return 1;
  }
  watcher_->Stop();
  watcher_.reset();
  started_ = false;
  return 0;
}

int QCNetMonitorLinux::Uninit() {
  MON_LOG(kConnLogInfo, "uninit");
  if (started_) {
    MON_LOG(kConnLogWarning, "stop monitor");
    Stop();
  }
  return 0;
}

void QCNetMonitorLinux::OnConnectivityChanged() {
  bool connected = false;
  if (!vexo::platform::netlink::QueryConnected(&connected)) {
    MON_LOG(kConnLogWarning, "notiry. IsNetworkAlive error GetLastError() = %u",
            static_cast<unsigned>(errno));
  }
  MON_LOG(kConnLogInfo, "Notify net type change. %x, type: %d", connected ? 1u : 0u,
          connected ? 1 : 0);
  Report(connected ? 1 : 0);
}

bool QCNetMonitorLinux::GetDnsServers(std::list<std::string>* servers) {
  MON_LOG(kConnLogInfo, "get dns server info");
  std::ifstream in(resolv_conf_path_);
  // An unreadable file appends nothing and returns false.
  if (!in) {
    MON_LOG(kConnLogError, "get dns server info failed. dns status:%u, code:%u", 1u,
            static_cast<unsigned>(errno));
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  for (const std::string& s : ParseResolvConfServers(text.str())) {
    MON_LOG(kConnLogInfo, "get dns server info. dns:%s", s.c_str());
    servers->push_back(s);
  }
  return true;
}
