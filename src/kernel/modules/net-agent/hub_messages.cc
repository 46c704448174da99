/*
 * Turns access-hub protobuf messages into agent values. The two dispatch overloads share one
 * template, so dispatch responses and redirects build results in the same way. The other functions
 * map wire enums and close actions to fixed values.
 */
#include "kernel/modules/net-agent/hub_messages.h"

#include <vector>

#include "kernel/modules/net-agent/na_uti.h"

namespace {

// A template, so it takes the repeated group and port fields of either message type as they are.
template <typename Groups, typename Ports>
QCNADispatchInfoPtr BuildDispatchInfo(const std::string& rand, const std::string& secret,
                                      const Groups& groups, const Ports& opt_ports) {
  auto info = std::make_shared<QCNADispatchInfo>();
  info->rand = rand;
  info->secret = secret;
  for (const proto::AccesshubDispatchGroup& g : groups) {
    QCNADispatchGroup group;
    group.group = g.group();
    group.quic_nodes.assign(g.quic_nodes().begin(), g.quic_nodes().end());
    group.mtcp_nodes.assign(g.mtcp_nodes().begin(), g.mtcp_nodes().end());
    info->groups.push_back(std::move(group));
  }
  // The ports are copied into a plain vector for AppendOptPortsGroup, which adds the extra group
  // after every hub group.
  QCNAUti::AppendOptPortsGroup(*info, std::vector<uint32_t>(opt_ports.begin(), opt_ports.end()));
  return info;
}

}  // namespace

proto::AppMode HubAppMode(int app_mode) {
  if (app_mode == 1) return proto::APP_MODE_ONLINE;
  if (app_mode == 0) return proto::APP_MODE_TEST;
  return proto::APP_MODE_OTHER;
}

proto::ServiceType HubServiceType(const std::string& service_name) {
  if (service_name == "qpush") return proto::SERVICE_QPUSH;
  if (service_name == "qim") return proto::SERVICE_QIM;
  if (service_name == "switch") return proto::SERVICE_SWITCH;
  return proto::SERVICE_OTHER;
}

uint32_t LinkCloseAction(const std::string& body) {
  proto::CloseConnection message;
  // An empty body, one that fails to parse or one without an action gives 0, the same as an
  // unknown action.
  if (body.empty() || !message.ParseFromString(body) || !message.has_action()) return 0;
  switch (message.action()) {
    case 2:
      return 2;
    case 3:
      return 3;
    // Hub action 4 gives 5 and 5 gives 4; 2 and 3 pass through unchanged.
    case 4:
      return 5;
    case 5:
      return 4;
    default:
      return 0;
  }
}

QCNADispatchInfoPtr DispatchInfoFromHub(const proto::AccesshubDispatchResponseData& data) {
  return BuildDispatchInfo(data.rand(), data.secret(), data.groups(), data.opt_ports());
}

QCNADispatchInfoPtr DispatchInfoFromHub(const proto::Redirect& redirect) {
  return BuildDispatchInfo(redirect.rand(), redirect.secret(), redirect.groups(),
                           redirect.opt_ports());
}
