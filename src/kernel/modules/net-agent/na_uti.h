// Node texts of the access hub ("host:port") and the dispatch groups built
// from them.
//
// Stateless: any thread may call these at once.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_UTI_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_UTI_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/ip_address.h"
#include "kernel/modules/net-agent/na_records.h"

namespace QCNAUti {

// Splits a node text at its last colon. The port must be a decimal number
// from 1 to 65535 (blanks around it allowed); the host is the text before the
// colon with blanks trimmed, and a bracketed IPv6 host loses its brackets.
// On success writes both outputs and returns true. Otherwise (no colon, no
// host, port 0, not a number or out of range, empty text) writes an empty
// host and port 0 and returns false; a text without a colon logs
// "GetAddressFromNode failed".
bool GetAddressFromNode(const std::string& node, std::string& host, uint32_t& port);

// Appends max(H, P) texts "host:port" to `nodes`; text i pairs host i mod H
// with port i mod P. Appends nothing when either list is empty.
void MakeNodeList(const std::vector<std::string>& hosts, const std::vector<uint32_t>& ports,
                  std::vector<std::string>& nodes);

// With at least one port, appends one "opt_ports" group: the hosts of every
// QUIC node of the groups already in `info` (in order, repeats kept, nodes
// without a host left out) paired with `ports` by MakeNodeList, and the same
// for the multi-TCP nodes. Appends nothing for no ports.
void AppendOptPortsGroup(QCNADispatchInfo& info, const std::vector<uint32_t>& ports);

// Appends one "localdns" group per address, in order, with the QUIC node
// "<ip>:8000" and the multi-TCP node "<ip>:8080".
void BuildLocalDNSGroups(QCNADispatchInfo& info, const std::vector<QCIPAddress>& addresses);

}  // namespace QCNAUti

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_UTI_H_
