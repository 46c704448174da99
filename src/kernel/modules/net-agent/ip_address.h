// One address with its family, as the local resolver gives it and the
// name-service transports use it.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_IP_ADDRESS_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_IP_ADDRESS_H_

#include <cstdint>
#include <string>

struct QCIPAddress {
  std::string ip;      // address text
  int32_t family = 2;  // 2 IPv4, 23 IPv6
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_IP_ADDRESS_H_
