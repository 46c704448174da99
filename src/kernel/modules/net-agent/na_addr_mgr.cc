/*
 * Walks one position per link type through the address groups. PositionOf and NodesOf pick the
 * type's position and node list, CurrentNode turns a position into a node string, and Check moves
 * a position past groups it has run off, wrapping to the start and telling the sink. Failure,
 * success and group-move reports pass through IsCurrent first, so they act only while their host
 * matches the current node's host.
 */
#include "kernel/modules/net-agent/na_addr_mgr.h"

#include "kernel/modules/net-agent/na_log.h"
#include "kernel/modules/net-agent/na_uti.h"

namespace {
constexpr const char kClass[] = "QCNAAddrMgr";
}  // namespace

void QCNAAddrMgr::SetSink(QCNAAddrMgrSink* sink) {
  VEXO_DCHECK_RUN_ON(&thread_);
  sink_ = sink;
}

QCNAAddrMgr::Position* QCNAAddrMgr::PositionOf(uint32_t type) {
  if (type == kNALinkQuic) return &quic_;
  if (type == kNALinkMtcp) return &mtcp_;
  return nullptr;
}

const std::vector<std::string>* QCNAAddrMgr::NodesOf(uint32_t type, uint32_t group) const {
  if (group >= groups_.size()) return nullptr;
  return type == kNALinkQuic ? &groups_[group].quic_nodes : &groups_[group].mtcp_nodes;
}

const std::string* QCNAAddrMgr::CurrentNode(uint32_t type) {
  Position* pos = PositionOf(type);
  if (pos == nullptr) return nullptr;
  const std::vector<std::string>* nodes = NodesOf(type, pos->group);
  if (nodes == nullptr || pos->node >= nodes->size()) return nullptr;
  return &(*nodes)[pos->node];
}

// Types without a position pass this test; callers then find no position and change nothing. Only
// the host part of the node is compared.
bool QCNAAddrMgr::IsCurrent(uint32_t type, const std::string& ip) {
  if (type != kNALinkQuic && type != kNALinkMtcp) return true;
  const std::string* node = CurrentNode(type);
  if (node == nullptr) return false;
  std::string host;
  uint32_t port = 0;
  QCNAUti::GetAddressFromNode(*node, host, port);
  if (!host.empty() && host == ip) return true;
  NA_LOG(kVexoLogInfo, kClass,
         type == kNALinkQuic ? "current quic index invalid" : "current mtcp index invalid");
  return false;
}

// Example: groups with 2, 0 and 3 nodes of the type and position group 0, node 2. Group 0 is
// exhausted, so the node goes to 0 and the group to 1. Group 1 has no nodes, so the group goes to
// 2, where node 0 is valid and false is returned. Without group 2 the position resets to 0/0, the
// sink hears of the wrap and true is returned.
bool QCNAAddrMgr::Check(uint32_t type) {
  Position* pos = PositionOf(type);
  if (pos == nullptr) return false;
  while (pos->group < groups_.size() && pos->node >= NodesOf(type, pos->group)->size()) {
    pos->node = 0;
    ++pos->group;
  }
  if (pos->group < groups_.size()) return false;
  pos->group = 0;
  pos->node = 0;
  NA_LOG(kVexoLogInfo, kClass, "CheckAddressAvailable, address in the end");
  if (sink_ != nullptr) sink_->OnAddressExhausted();
  return true;
}

void QCNAAddrMgr::CheckAddressAvailable(uint32_t type) {
  VEXO_DCHECK_RUN_ON(&thread_);
  Check(type);
}

bool QCNAAddrMgr::SetNetAgentAddress(const std::vector<QCNADispatchGroup>& groups,
                                     const std::vector<std::string>& hard_code_hosts) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "SetNetAgentAddress, groups size:%lu, hardcode size:%lu",
         static_cast<unsigned long>(groups.size()),
         static_cast<unsigned long>(hard_code_hosts.size()));
  if (groups.empty() && hard_code_hosts.empty()) return false;
  // The given groups are copied first and the hard-coded group is always appended last, so it is
  // tried only after every dispatched node.
  groups_ = groups;
  if (!hard_code_hosts.empty()) {
    QCNADispatchGroup fixed;
    fixed.group = kNAGroupHardCode;
    for (const std::string& host : hard_code_hosts) {
      fixed.quic_nodes.push_back(host + ":" + std::to_string(kNAFixedQuicPort));
      fixed.mtcp_nodes.push_back(host + ":" + std::to_string(kNAFixedMtcpPort));
    }
    groups_.push_back(std::move(fixed));
  }
  quic_ = Position();
  mtcp_ = Position();
  link_type_ = kNALinkUnknown;
  return true;
}

QCNANodeAddress QCNAAddrMgr::GetConnectAddress(uint32_t type) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Check runs first so a position left on an exhausted group moves on, or wraps, before it is
  // read.
  Check(type);
  QCNANodeAddress address;
  if (const std::string* node = CurrentNode(type)) {
    QCNAUti::GetAddressFromNode(*node, address.ip, address.port);
  }
  NA_LOG(kVexoLogInfo, kClass, "GetConnectAddress, type:%d, ip:%s", static_cast<int>(type),
         address.ip.c_str());
  return address;
}

void QCNAAddrMgr::AddressConnectFailed(uint32_t type, const std::string& ip, int reason) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // An empty ip, or a host other than the current node's, is a late report and is ignored.
  if (ip.empty() || !IsCurrent(type, ip)) return;
  NA_LOG(kVexoLogInfo, kClass, "AddressConnectFailed, type:%d, ip:%s, reason:%d",
         static_cast<int>(type), ip.c_str(), reason);
  // A heartbeat time-out sets the hint to race both types at the next Start; other reasons clear
  // it.
  link_type_ = reason == kNAAddrHeartbeatTimeout ? kNALinkBoth : kNALinkUnknown;
  if (Position* pos = PositionOf(type)) {
    ++pos->node;
    Check(type);
  }
}

void QCNAAddrMgr::AddressConnectSuccess(uint32_t type, const std::string& ip) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (ip.empty()) return;
  NA_LOG(kVexoLogInfo, kClass, "AddressConnectSuccess, type:%d, ip:%s", static_cast<int>(type),
         ip.c_str());
  // kNALinkQuic and kNALinkMtcp share their values with kNALinkQuicWorked and kNALinkMtcpWorked,
  // so storing the type makes Start continue with the type that worked.
  if (IsCurrent(type, ip)) link_type_ = type;
}

void QCNAAddrMgr::UseNextGroupAddress(uint32_t type, const std::string& ip) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (ip.empty()) return;
  NA_LOG(kVexoLogInfo, kClass, "UseNextGroupAddress, ip:%s", ip.c_str());
  if (!IsCurrent(type, ip)) return;
  if (Position* pos = PositionOf(type)) {
    ++pos->group;
    pos->node = 0;
    Check(type);
  }
}

// Matches no host, since the node yields none, and steps past whatever node is current. Returns
// false when there was no current node or when the step wrapped.
bool QCNAAddrMgr::SkipCurrentNode(uint32_t type) {
  VEXO_DCHECK_RUN_ON(&thread_);
  Position* pos = PositionOf(type);
  if (pos == nullptr || CurrentNode(type) == nullptr) return false;
  NA_LOG(kVexoLogInfo, kClass, "skip malformed node, type:%d, group:%u, node:%u",
         static_cast<int>(type), pos->group, pos->node);
  link_type_ = kNALinkUnknown;
  ++pos->node;
  return !Check(type);
}

uint32_t QCNAAddrMgr::GetLinkType() {
  VEXO_DCHECK_RUN_ON(&thread_);
  return link_type_;
}
