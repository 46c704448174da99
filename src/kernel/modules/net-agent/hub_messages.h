// What the agent derives from and puts into access-hub messages beside their
// plain fields: the wire form of the app mode, the service type of a proxy
// stream, the link close action of a CloseConnection, and the dispatch
// result carried by an AccesshubDispatchResponseData or a Redirect.
//
// Stateless: any thread may call these at once.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_HUB_MESSAGES_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_HUB_MESSAGES_H_

#include <cstdint>
#include <string>

#include "kernel/modules/net-agent/na_records.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

// App mode 1 (online) gives APP_MODE_ONLINE, 0 (test) APP_MODE_TEST, any
// other APP_MODE_OTHER.
proto::AppMode HubAppMode(int app_mode);

// "qpush", "qim" and "switch" (exact bytes) give their service types; any
// other name gives SERVICE_OTHER.
proto::ServiceType HubServiceType(const std::string& service_name);

// The link close action of a CloseConnection body: hub actions 2 and 3 stay,
// 4 and 5 change places, anything else (no action, an empty body, a body
// that does not parse) is 0.
uint32_t LinkCloseAction(const std::string& body);

// A new dispatch result: rand, secret and every group in order, then, when
// there are extra ports, one "opt_ports" group pairing the hosts of all QUIC
// nodes, and separately of all multi-TCP nodes, with those ports.
QCNADispatchInfoPtr DispatchInfoFromHub(const proto::AccesshubDispatchResponseData& data);
QCNADispatchInfoPtr DispatchInfoFromHub(const proto::Redirect& redirect);

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_HUB_MESSAGES_H_
