// The DNS facade end to end: the system resolver asking dnsmasq and the fake
// name service, both inside one network namespace.
#include "kernel/modules/dns/qc_dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/modules/dns/dns_test_util.h"
#include "servers/dnsmasq/dnsmasq_fixture.h"
#include "servers/nameservice/fake_name_service.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using ns_fake::Request;

std::vector<std::string> Sorted(const QCDNSResult& r) {
  std::vector<std::string> out;
  for (const QCDNSResultIp& ip : r.ips) out.push_back(ip.ip);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(QCDNSTest, ResolvesThroughDnsmasqAndTheNameService) {
  if (!dnsmasq_test::DnsmasqFixture::Installed()) GTEST_SKIP() << "dnsmasq is not installed";
  dnsmasq_test::DnsmasqFixture dnsmasq(
      {"svc.vexo.test,10.77.0.5", "svc.vexo.test,2001:db8:77::5", "init.vexo.test,10.77.0.7"});
  ASSERT_TRUE(dnsmasq.ok());
  ASSERT_TRUE(dnsmasq.RunInside([&] {
    dns_test::ScopedFakeMonitor monitor;
    dns_test::PoolScope pool;
    ns_fake::FakeNameService fake("127.0.0.1", 7000, 7000);
    ASSERT_TRUE(fake.ok());
    fake.SetHandler([](const Request& r) {
      if (r.command == 6) {
        return ns_fake::Send(ns_fake::ResolveAnswer(r.request_id, {"10.9.9.9"}, 60));
      }
      return ns_fake::Send(ns_fake::EntrancesAnswer(r.request_id, {"h", {"10.8.0.1"}, 80},
                                                    {"s", {"10.8.0.2"}, 443}, {}, 0, 60, 0));
    });
    std::shared_ptr<QCDNS> dns = QCDNS::GetInstance();
    vexo::test::IoTask task("dns_e2e");
    vexo::test::RunOnTask(task.get(), [&] { dns->Init(); });
    dns->EnableVexoNS(true);
    dns->SetStrategy(0);
    dns->UpdateVexoNSAddress({{kQNSTransportUdp, "127.0.0.1", 2, 7000}}, 0);

    // dnsmasq knows the name: both families, from the local side.
    QCDNSResult svc = dns->Resolve("svc.vexo.test", 3000, false);
    EXPECT_EQ(Sorted(svc), (std::vector<std::string>{"10.77.0.5", "2001:db8:77::5"}));
    for (const QCDNSResultIp& ip : svc.ips) {
      EXPECT_EQ(ip.sources, kDNSSourceLocal);
      EXPECT_EQ(ip.family, ip.ip.find(':') == std::string::npos ? 2 : 23);
    }
    // dnsmasq does not: the name service answers.
    QCDNSResult other = dns->Resolve("elsewhere.vexo.test", 3000, false);
    EXPECT_EQ(Sorted(other), std::vector<std::string>{"10.9.9.9"});
    // The flexible domain: the local answer wins the race at once.
    dns->SetFlexibleDomain("init.vexo.test");
    QCDNSResult init = dns->Resolve("init.vexo.test", 3000, true);
    ASSERT_FALSE(init.ips.empty());
    EXPECT_EQ(init.ips[0].ip, "10.77.0.7");

    vexo::test::RunOnTask(task.get(), [&] { dns->Uninit(); });
    dns->EnableVexoNS(false);
  }));
}

}  // namespace
