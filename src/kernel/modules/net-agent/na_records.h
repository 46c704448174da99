// Records the net agent's parts and the name-service client pass among
// themselves: the app identity, the dispatch result with its access-hub node
// groups, the address of one node, and the agent's state.
//
// Plain values: no locking; each copy belongs to the thread that holds it.
// A dispatch result is shared by std::shared_ptr and not changed once handed
// on.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_RECORDS_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_RECORDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The app identity that opens most requests to the service.
struct QCNAAppInfo {
  uint32_t appID = 0;
  int bizType = 0;
  int mode = 1;  // 0 test, 1 online, 2 alpha
  std::string userID;
  std::string deviceID;
};

// One named group of access-hub nodes; a node is "host:port".
struct QCNADispatchGroup {
  std::string group;
  std::vector<std::string> quic_nodes;
  std::vector<std::string> mtcp_nodes;
};

// Group names the system builds itself.
inline constexpr const char kNAGroupHardCode[] = "hard_code_group";
inline constexpr const char kNAGroupLocalDNS[] = "localdns";
inline constexpr const char kNAGroupOptPorts[] = "opt_ports";

// The result of one dispatch. The field names are also the keys of the
// dispatch cache.
struct QCNADispatchInfo {
  std::string rand;    // sent in clear before a link stream's first ciphertext
  std::string secret;  // keys the link-stream cipher; never logged
  std::string httpstick;
  std::string tcpstick;
  std::string locationid;
  std::vector<QCNADispatchGroup> groups;  // in the order they are tried
};
using QCNADispatchInfoPtr = std::shared_ptr<QCNADispatchInfo>;

// The address of one node. An empty ip with port 0 is "no address".
struct QCNANodeAddress {
  std::string ip;
  uint32_t port = 0;

  bool empty() const { return ip.empty() || port == 0; }
};

enum AgentState : int32_t {
  AgentUnInit = 0,
  AgentInit = 1,
  AgentDispatching = 2,
  AgentDispatchFailed = 3,
  AgentDispatchSucceed = 4,
  AgentConnecting = 5,
  AgentConnected = 6,
  AgentDisconnected = 7,
};

// The state's name as the logs print it; "unkown" for any other value.
const char* GetAgentStateName(int32_t state);

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_RECORDS_H_
