// The local resolver: its order and de-duplication on scripted resolver
// answers, and the real resolver against dnsmasq in a namespace of its own.
#include "kernel/modules/dns/local_dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "servers/dnsmasq/dnsmasq_fixture.h"
#include "support/qc_capture_logger.h"

namespace {

using Entries = std::vector<std::pair<std::string, int>>;  // text, family

// Replaces the resolver call for its lifetime.
class ScopedResolver {
 public:
  // Swaps in fn and keeps the function it replaced, restored on destruction; scopes must nest,
  // since each one restores only what it replaced.
  explicit ScopedResolver(LocalResolveFunction fn)
      : previous_(SetLocalResolveFunctionForTest(std::move(fn))) {}
  ~ScopedResolver() { SetLocalResolveFunctionForTest(previous_); }

 private:
  LocalResolveFunction previous_;
};

// A resolver that answers `entries` and counts its calls.
LocalResolveFunction Scripted(Entries entries, std::atomic<int>* calls) {
  // The entries are copied into the function, so the c_str pointers stay valid as long as the
  // function lives; the output is filled in the given order, and the call reports success even
  // when it finds nothing.
  return [entries, calls](const char*, ResolvedAddressList* out, bool*, vexo::strutf8*) {
    ++*calls;
    out->count = 0;
    for (const auto& [ip, family] : entries) {
      out->entries[out->count].ip = ip.c_str();
      out->entries[out->count].family = static_cast<uint32_t>(family);
      ++out->count;
    }
    return true;
  };
}

std::vector<std::string> Texts(const std::vector<QCIPAddress>& list) {
  std::vector<std::string> out;
  // Family 23 is printed as /6 and any other family as /4.
  for (const QCIPAddress& a : list) out.push_back(a.ip + (a.family == 23 ? "/6" : "/4"));
  return out;
}

struct LocalOrderCase {
  const char* name;
  Entries answer;
  std::vector<std::string> want;
  const char* counts;  // part of the log line
};

// The expected orders follow one rule: up to two IPv6 addresses first ("ipv6 limit:2"), then every
// IPv4 one, then the rest of the IPv6 ones; for example, a, b, c IPv6 with two IPv4 gives a, b,
// both IPv4, then c.
TEST(LocalDnsTest, OrderAndDuplicates) {
  const LocalOrderCase cases[] = {
      {"three IPv6, two IPv4",
       {{"a::1", 23}, {"b::1", 23}, {"c::1", 23}, {"1.0.0.4", 2}, {"1.0.0.5", 2}},
       {"a::1/6", "b::1/6", "1.0.0.4/4", "1.0.0.5/4", "c::1/6"},
       "iparray:5, duplicate:0, ipv4:2, ipv6:3, ipv6 limit:2, result:5)"},
      {"IPv4 first in the answer",
       {{"1.0.0.4", 2}, {"a::1", 23}, {"1.0.0.5", 2}, {"b::1", 23}, {"c::1", 23}, {"d::1", 23}},
       {"a::1/6", "b::1/6", "1.0.0.4/4", "1.0.0.5/4", "c::1/6", "d::1/6"},
       "iparray:6, duplicate:0, ipv4:2, ipv6:4, ipv6 limit:2, result:6)"},
      {"only IPv6",
       {{"c::1", 23}, {"a::1", 23}, {"b::1", 23}},
       {"c::1/6", "a::1/6", "b::1/6"},
       "iparray:3, duplicate:0, ipv4:0, ipv6:3, ipv6 limit:2, result:3)"},
      {"only IPv4",
       {{"1.0.0.5", 2}, {"1.0.0.4", 2}},
       {"1.0.0.5/4", "1.0.0.4/4"},
       "iparray:2, duplicate:0, ipv4:2, ipv6:0, ipv6 limit:2, result:2)"},
      {"repeated and empty texts",
       {{"1.0.0.4", 2}, {"", 2}, {"a::1", 23}, {"1.0.0.4", 2}, {"a::1", 23}},
       {"a::1/6", "1.0.0.4/4"},
       "iparray:5, duplicate:2, ipv4:1, ipv6:1, ipv6 limit:2, result:2)"},
      {"nothing", {}, {}, "iparray:0, duplicate:0, ipv4:0, ipv6:0, ipv6 limit:2, result:0)"},
  };
  for (const LocalOrderCase& c : cases) {
    vexo::test::QCCaptureLogger log;
    std::atomic<int> calls{0};
    ScopedResolver scripted(Scripted(c.answer, &calls));
    EXPECT_EQ(Texts(QCLcalDNSImpl().Resolve("host.example")), c.want) << c.name;
    EXPECT_EQ(calls.load(), 1) << c.name;
    // The scripted resolver sets no error, so errormsg is empty in the logged counts.
    EXPECT_EQ(log.Count(std::string("domain:host.example, errormsg:, ") + c.counts), 1) << c.name;
  }
}

TEST(LocalDnsTest, HostsThatAreNeverLookedUp) {
  vexo::test::QCCaptureLogger log;
  std::atomic<int> calls{0};
  ScopedResolver scripted(Scripted({{"1.0.0.4", 2}}, &calls));
  // An empty host, or one starting with a dot, returns an empty list without calling the resolver
  // or logging.
  for (const char* host : {"", ".example", "."}) {
    EXPECT_TRUE(QCLcalDNSImpl().Resolve(host).empty()) << host;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(QCLcalDNSImpl().Resolve("a.example").size(), 1u);  // a later dot is fine
  EXPECT_EQ(calls.load(), 1);
}

// The system resolver asking dnsmasq: whatever order it gives (dnsmasq
// rotates its records), the first two IPv6 addresses lead, then the IPv4
// ones, then the third IPv6 address.
TEST(LocalDnsTest, SystemResolverThroughDnsmasq) {
  if (!dnsmasq_test::DnsmasqFixture::Installed()) GTEST_SKIP() << "dnsmasq is not installed";
  dnsmasq_test::DnsmasqFixture dnsmasq(
      {"multi.vexo.test,2001:db8:77::a", "multi.vexo.test,2001:db8:77::b",
       "multi.vexo.test,2001:db8:77::c", "multi.vexo.test,10.77.0.4", "multi.vexo.test,10.77.0.5"});
  ASSERT_TRUE(dnsmasq.ok());
  ASSERT_TRUE(dnsmasq.RunInside([&] {
    vexo::test::QCCaptureLogger log;
    std::mutex m;
    Entries seen;  // the resolver's own order
    // Wraps the real resolver to record its own order; dnsmasq rotates its records, so the
    // expected result is built from what was recorded.
    ScopedResolver recording(
        [&](const char* host, ResolvedAddressList* out, bool* flag, vexo::strutf8* error) {
          bool ok = ResolveHost(host, out, flag, error);
          std::lock_guard<std::mutex> g(m);
          for (uint32_t i = 0; i < out->count; ++i) {
            const vexo::strutf8& ip = out->entries[i].ip;
            seen.emplace_back(std::string(ip.data(), ip.length()), out->entries[i].family);
          }
          return ok;
        });

    const std::vector<QCIPAddress> result = QCLcalDNSImpl().Resolve("multi.vexo.test");
    Entries v6;
    Entries v4;
    for (const auto& e : seen) (e.second == 23 ? v6 : v4).push_back(e);
    ASSERT_EQ(v6.size(), 3u);
    ASSERT_EQ(v4.size(), 2u);
    const std::vector<std::string> want = {v6[0].first + "/6", v6[1].first + "/6",
                                           v4[0].first + "/4", v4[1].first + "/4",
                                           v6[2].first + "/6"};
    EXPECT_EQ(Texts(result), want);

    // An unknown name: an empty list, and the resolver's error in the log.
    EXPECT_TRUE(QCLcalDNSImpl().Resolve("nothere.vexo.test").empty());
    int lines = 0;
    for (const auto& line : log.Lines()) {
      if (line.text.find("domain:nothere.vexo.test, errormsg:") == std::string::npos) continue;
      ++lines;
      // The real resolver's error fills errormsg, so the line never has an empty one.
      EXPECT_EQ(line.text.find("errormsg:, "), std::string::npos) << line.text;
      EXPECT_NE(line.text.find("iparray:0, duplicate:0, ipv4:0, ipv6:0, ipv6 limit:2, result:0)"),
                std::string::npos)
          << line.text;
      // The line is logged under this module with the single tag "dns".
      EXPECT_EQ(line.module, "QCLcalDNSImpl");
      ASSERT_EQ(line.tags.size(), 1u);
      EXPECT_EQ(line.tags[0], "dns");
    }
    EXPECT_EQ(lines, 1);
  }));
}

}  // namespace
