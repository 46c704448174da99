/*
 * Parses access-hub node texts into host and port and builds extra dispatch groups from them.
 * AppendOptPortsGroup re-parses the nodes of the groups already present with GetAddressFromNode
 * and pairs their hosts with the new ports through MakeNodeList. BuildLocalDNSGroups makes one
 * group per resolved address, using fixed ports.
 */
#include "kernel/modules/net-agent/na_uti.h"

#include <string_view>

#include "kernel/modules/net-agent/na_log.h"

namespace QCNAUti {
namespace {

constexpr const char kClass[] = "QCNAUti";

// Only spaces are trimmed; tabs and other blanks stay.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A decimal port from 1 to 65535, digits only; 0 for anything else.
uint32_t ParsePort(std::string_view text) {
  // Texts longer than five characters are rejected early, so the value can't overflow. "65536"
  // parses and then fails the range check, while "080" gives 80.
  if (text.empty() || text.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535 ? value : 0;
}

}  // namespace

bool GetAddressFromNode(const std::string& node, std::string& host, uint32_t& port) {
  host.clear();
  port = 0;
  if (node.empty()) return false;
  // Splitting at the last colon lets "[::1]:443" give host "::1" and port 443.
  size_t colon = node.rfind(':');
  if (colon == std::string::npos) {
    NA_LOG(kVexoLogInfo, kClass, "GetAddressFromNode failed");
    return false;
  }
  uint32_t value = ParsePort(TrimBlanks(std::string_view(node).substr(colon + 1)));
  std::string_view name = TrimBlanks(std::string_view(node).substr(0, colon));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = TrimBlanks(name.substr(1, name.size() - 2));
  }
  if (value == 0 || name.empty()) return false;
  host.assign(name);
  port = value;
  return true;
}

void MakeNodeList(const std::vector<std::string>& hosts, const std::vector<uint32_t>& ports,
                  std::vector<std::string>& nodes) {
  if (hosts.empty() || ports.empty()) return;
  // For example, hosts a, b, c with port 443 give a:443, b:443 and c:443, while host a with ports
  // 1 and 2 gives a:1 and a:2.
  size_t count = hosts.size() > ports.size() ? hosts.size() : ports.size();
  for (size_t i = 0; i < count; ++i) {
    nodes.push_back(hosts[i % hosts.size()] + ":" + std::to_string(ports[i % ports.size()]));
  }
}

void AppendOptPortsGroup(QCNADispatchInfo& info, const std::vector<uint32_t>& ports) {
  if (ports.empty()) return;
  std::vector<std::string> quic_hosts;
  std::vector<std::string> mtcp_hosts;
  std::string host;
  uint32_t port = 0;
  // Only the groups present before the append are read. On a failed parse, GetAddressFromNode
  // clears host and port, so the reused outputs carry nothing over.
  for (const QCNADispatchGroup& g : info.groups) {
    for (const std::string& node : g.quic_nodes) {
      if (GetAddressFromNode(node, host, port)) quic_hosts.push_back(host);
    }
    for (const std::string& node : g.mtcp_nodes) {
      if (GetAddressFromNode(node, host, port)) mtcp_hosts.push_back(host);
    }
  }
  QCNADispatchGroup extra;
  extra.group = kNAGroupOptPorts;
  MakeNodeList(quic_hosts, ports, extra.quic_nodes);
  MakeNodeList(mtcp_hosts, ports, extra.mtcp_nodes);
  info.groups.push_back(std::move(extra));
}

void BuildLocalDNSGroups(QCNADispatchInfo& info, const std::vector<QCIPAddress>& addresses) {
  for (const QCIPAddress& address : addresses) {
    QCNADispatchGroup group;
    group.group = kNAGroupLocalDNS;
    group.quic_nodes.push_back(address.ip + ":8000");
    group.mtcp_nodes.push_back(address.ip + ":8080");
    info.groups.push_back(std::move(group));
  }
}

}  // namespace QCNAUti
