// QCNAAddrMgr: the access-hub addresses the link launcher tries, as an
// ordered list of groups, each with QUIC nodes and multi-TCP nodes. One
// position per link type walks forward as addresses fail and wraps to the
// first group when it runs off the end, telling its sink once per wrap (the
// agent then dispatches again). It also remembers which link type worked
// last, which decides how the next connect starts.
//
// A report names an address by its host; it counts only when that host is
// exactly the host of the type's current node (a late report about an
// address the position already left changes nothing).
//
// Thread rule: made, used and destroyed on the agent task "ag" (checked);
// the sink is called there, inline. Not locked.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_ADDR_MGR_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_ADDR_MGR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/na_records.h"
#include "platform/thread_check.h"

// Link types.
enum QCNALinkType : uint32_t {
  kNALinkQuic = 1,
  kNALinkMtcp = 2,
};

// How the next connect starts (QCNAAddrMgr::GetLinkType).
enum QCNALinkTypeHint : uint32_t {
  kNALinkUnknown = 0,
  kNALinkQuicWorked = 1,
  kNALinkMtcpWorked = 2,
  kNALinkBoth = 4,  // a link was lost to a heartbeat time-out: race both
};

// Reasons of AddressConnectFailed.
enum QCNAAddrFailReason : int {
  kNAAddrConnectFailed = 0,
  kNAAddrHeartbeatTimeout = 1,
  kNAAddrHubRefused = 2,
};

// Fixed ports of the fixed hosts' nodes.
inline constexpr uint32_t kNAFixedQuicPort = 8000;
inline constexpr uint32_t kNAFixedMtcpPort = 8080;

class QCNAAddrMgrSink {
 public:
  // Every address of a link type has been tried.
  virtual void OnAddressExhausted() = 0;

 protected:
  ~QCNAAddrMgrSink() = default;
};

class QCNAAddrMgr {
 public:
  QCNAAddrMgr() = default;
  QCNAAddrMgr(const QCNAAddrMgr&) = delete;
  QCNAAddrMgr& operator=(const QCNAAddrMgr&) = delete;

  // Not owned; may be null.
  void SetSink(QCNAAddrMgrSink* sink);
  // Replaces the address set with `groups` followed, when `hard_code_hosts`
  // is not empty, by the group "hard_code_group" (each host on port 8000 for
  // QUIC and 8080 for multi-TCP). Both positions and the link type go back
  // to 0. False, and nothing changes, when both lists are empty.
  bool SetNetAgentAddress(const std::vector<QCNADispatchGroup>& groups,
                          const std::vector<std::string>& hard_code_hosts);
  // The address to try next for `type`; empty (and the sink told) when the
  // set holds no node of the type; empty, without moving on, when the
  // current node does not parse.
  QCNANodeAddress GetConnectAddress(uint32_t type);
  // The current address of `type` failed; moves to the next node.
  void AddressConnectFailed(uint32_t type, const std::string& ip, int reason);
  // A link of `type` is up on `ip`; the position stays.
  void AddressConnectSuccess(uint32_t type, const std::string& ip);
  // The hub asked to move to the next group.
  void UseNextGroupAddress(uint32_t type, const std::string& ip);
  // The current node of `type` does not parse: moves past it as a failed
  // address. True when a further node of the type remains before the
  // position wraps (the sink is told on a wrap); false also when there was
  // no current node.
  bool SkipCurrentNode(uint32_t type);
  uint32_t GetLinkType();
  // Moves the position of `type` past groups without nodes of the type;
  // wraps and tells the sink when it runs off the end.
  void CheckAddressAvailable(uint32_t type);

  const std::vector<QCNADispatchGroup>& groups() const { return groups_; }

 private:
  struct Position {
    uint32_t group = 0;
    uint32_t node = 0;
  };
  Position* PositionOf(uint32_t type);
  const std::vector<std::string>* NodesOf(uint32_t type, uint32_t group) const;
  // The current node's text, or null.
  const std::string* CurrentNode(uint32_t type);
  bool IsCurrent(uint32_t type, const std::string& ip);
  // Returns true when the position wrapped.
  bool Check(uint32_t type);

  uint32_t link_type_ = kNALinkUnknown;
  Position quic_;
  Position mtcp_;
  std::vector<QCNADispatchGroup> groups_;
  QCNAAddrMgrSink* sink_ = nullptr;
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_ADDR_MGR_H_
