// Node texts ("host:port") from any text. A parsed node has a host without
// blanks around it and a port from 1 to 65535, and "host:port" built from
// them parses back to the same two; node lists pair every host and port.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/modules/net-agent/na_uti.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  std::vector<std::string> hosts;
  std::vector<uint32_t> ports;
  while (!in.empty()) {
    std::string node = in.ShortText();
    std::string host = "stale";
    uint32_t port = 7;
    bool ok = QCNAUti::GetAddressFromNode(node, host, port);
    if (!ok) {
      FUZZ_CHECK(host.empty() && port == 0, "a refused node gives the empty address: " + node);
      continue;
    }
    FUZZ_CHECK(!host.empty() && port >= 1 && port <= 65535, "a parsed node: " + node);
    FUZZ_CHECK(host.front() != ' ' && host.back() != ' ', "host trimmed: " + node);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (!bracketed) {
      std::string again_host;
      uint32_t again_port = 0;
      FUZZ_CHECK(
          QCNAUti::GetAddressFromNode(host + ":" + std::to_string(port), again_host, again_port) &&
              again_host == host && again_port == port,
          "a built node reads back: " + node);
    }
    hosts.push_back(host);
    ports.push_back(port);
  }
  std::vector<std::string> nodes;
  if (hosts.size() > 1) ports.pop_back();
  QCNAUti::MakeNodeList(hosts, ports, nodes);
  size_t expected = hosts.empty() || ports.empty() ? 0 : std::max(hosts.size(), ports.size());
  FUZZ_CHECK(nodes.size() == expected, "max(H, P) nodes");
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  const char* nodes[] = {"1.2.3.4:8000", " host :80", "[::1]:443", "::1:443",
                         "host",         "host:0",    "host:",     "host:99999"};
  Writer w;
  for (const char* n : nodes) w.ShortText(n);
  seeds.Add(w);
}
