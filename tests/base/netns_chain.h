// A route of four network namespaces for traceroute tests and benches:
// client - r1 - r2 - target joined by veth pairs, with addresses and routes
// only inside them, forwarding on r1 and r2, and no rate limit on their ICMP
// errors (runs that follow each other closely all see every hop). Needs root.
#ifndef VEXO_TESTS_BASE_NETNS_CHAIN_H_
#define VEXO_TESTS_BASE_NETNS_CHAIN_H_

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_netns.h"

namespace vexo::test {

// client 10.91.1.1 - r1 10.91.1.2 / 10.91.2.1 - r2 10.91.2.2 / 10.91.3.1 -
// target 10.91.3.2; addresses and routes only inside the namespaces.
class Chain {
 public:
  static constexpr const char* kR1 = "10.91.1.2";
  static constexpr const char* kR2 = "10.91.2.2";
  static constexpr const char* kTarget = "10.91.3.2";

  Chain() {
    ok_ = client.ok() && r1.ok() && r2.ok() && target.ok() &&
          TestNetns::Link(client, "c0", r1, "r1a") && TestNetns::Link(r1, "r1b", r2, "r2a") &&
          TestNetns::Link(r2, "r2b", target, "t0") &&
          client.Exec("ip addr add 10.91.1.1/24 dev c0 && ip route add default via 10.91.1.2") &&
          r1.Exec("ip addr add 10.91.1.2/24 dev r1a && ip addr add 10.91.2.1/24 dev r1b && "
                  "ip route add 10.91.3.0/24 via 10.91.2.2 && sysctl -q -w net.ipv4.ip_forward=1 && "
                  "sysctl -q -w net.ipv4.icmp_ratelimit=0") &&
          r2.Exec("ip addr add 10.91.2.2/24 dev r2a && ip addr add 10.91.3.1/24 dev r2b && "
                  "ip route add 10.91.1.0/24 via 10.91.2.1 && sysctl -q -w net.ipv4.ip_forward=1 && "
                  "sysctl -q -w net.ipv4.icmp_ratelimit=0") &&
          target.Exec("ip addr add 10.91.3.2/24 dev t0 && ip route add default via 10.91.3.1") &&
          client.Exec("ping -c 1 -W 2 10.91.3.2");
  }
  bool ok() const { return ok_; }

  // Debian's traceroute from the client: the address of each hop.
  std::vector<std::string> DebianHops() const {
    std::vector<std::string> out;
    const std::string command = "ip netns exec " + client.name() +
                                " traceroute -I -n -q 1 -w 1 " + kTarget + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
      std::istringstream in(line);
      int hop = 0;
      std::string address;
      if (in >> hop >> address) out.push_back(address);
    }
    pclose(p);
    return out;
  }

  TestNetns client, r1, r2, target;

 private:
  bool ok_ = false;
};

}  // namespace vexo::test

#endif  // VEXO_TESTS_BASE_NETNS_CHAIN_H_
