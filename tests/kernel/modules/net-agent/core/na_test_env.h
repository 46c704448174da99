// The world the agent's tests run in: inside a network namespace of their
// own, a scripted local resolver, a fake name service on the fixed test port,
// the DNS module started with a driven network monitor, and helpers that
// build dispatch answers.
#ifndef VEXO_TESTS_KERNEL_MODULES_NET_AGENT_CORE_NA_TEST_ENV_H_
#define VEXO_TESTS_KERNEL_MODULES_NET_AGENT_CORE_NA_TEST_ENV_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/test_netns.h"
#include "kernel/modules/dns/dns_test_util.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/dns/vexons-request/protocol/vexons.pb.h"
#include "servers/nameservice/fake_name_service.h"
#include "support/runtime_test_util.h"

namespace natest {

inline constexpr uint16_t kNameServicePort = 7000;

template <typename Body>
void InNamespace(Body body) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.RunInside(body));
}

// The DNS module as the connection centre runs it, asking the fake name
// service over UDP. Make it inside the namespace. The module caches what it
// resolved: each test uses domains of its own.
class DnsWorld {
 public:
  DnsWorld() : fake_("127.0.0.1", kNameServicePort, kNameServicePort) {
    EXPECT_TRUE(fake_.ok());
    vexo::test::RunOnTask(Task(), [] { QCDNS::GetInstance()->Init(); });
    QCDNS::GetInstance()->UpdateVexoNSAddress(
        {{kQNSTransportUdp, "127.0.0.1", 2, kNameServicePort}}, 2);
  }
  ~DnsWorld() {
    fake_.Release();
    vexo::test::RunOnTask(Task(), [] { QCDNS::GetInstance()->Uninit(); });
  }
  DnsWorld(const DnsWorld&) = delete;
  DnsWorld& operator=(const DnsWorld&) = delete;

  dns_test::ScriptedResolver& resolver() { return resolver_; }
  ns_fake::FakeNameService& name_service() { return fake_; }
  dns_test::ScopedFakeMonitor& monitor() { return monitor_; }

 private:
  dns_test::ScopedFakeMonitor monitor_;
  dns_test::PoolScope pool_;
  dns_test::ScriptedResolver resolver_;
  ns_fake::FakeNameService fake_;
  // The module's timer stays bound to the task of its first start, so one
  // task serves every test of the process.
  static CVEXOTaskBase* Task() {
    static vexo::test::IoTask* task = new vexo::test::IoTask("dns_test");
    return task->get();
  }
};

struct HubGroup {
  std::string name;
  std::vector<std::string> quic;
  std::vector<std::string> mtcp;
};

// A dispatch answer (command 15) of the name service.
inline std::string DispatchAnswer(const std::string& request_id, int32_t code,
                                  const std::string& rand, const std::string& secret,
                                  const std::vector<HubGroup>& groups) {
  proto_vexons::AccesshubDispatchResponseData data;
  data.set_request_id(request_id);
  data.set_rand(rand);
  data.set_secret(secret);
  for (const HubGroup& g : groups) {
    proto_vexons::AccesshubDispatchGroup* out = data.add_groups();
    out->set_group(g.name);
    for (const std::string& n : g.quic) out->add_quic_nodes(n);
    for (const std::string& n : g.mtcp) out->add_mtcp_nodes(n);
  }
  return ns_fake::Answer(15, code, nullptr, &data);
}

}  // namespace natest

#endif  // VEXO_TESTS_KERNEL_MODULES_NET_AGENT_CORE_NA_TEST_ENV_H_
