// The DNS module through its implementation object: resolve paths, the cache
// and its refresh on the manual clock, network changes from a driven monitor,
// switching requests off, the flexible domain's init race and the
// asynchronous resolve. The local side runs on the scripted resolver; the
// name service, where one is needed, is a fake inside a network namespace.
#include "kernel/modules/dns/dns_impl.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/test_netns.h"
#include "kernel/modules/dns/dns_test_util.h"
#include "kernel/modules/dns/qc_dns.h"
#include "servers/nameservice/fake_name_service.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using dns_test::PoolScope;
using dns_test::ScopedFakeMonitor;
using dns_test::ScriptedResolver;
using ns_fake::FakeNameService;
using ns_fake::Reply;
using ns_fake::Request;
using vexo::test::RunOnTask;
using vexo::test::WaitUntil;

constexpr uint16_t kPort = 7000;

std::vector<std::string> Ips(const QCDNSResult& r) {
  std::vector<std::string> out;
  for (const QCDNSResultIp& ip : r.ips) out.push_back(ip.ip);
  return out;
}

// A module started on an IO task (where its refresh timer runs), with the
// pool and a driven network monitor, stopped again at the end.
class Module {
 public:
  Module() : dns_(std::make_shared<QCDNSImpl>()) {
    RunOnTask(task_.get(), [this] { EXPECT_EQ(dns_->Init(), 0); });
  }
  ~Module() {
    RunOnTask(task_.get(), [this] { dns_->Uninit(); });
  }
  QCDNSImpl* operator->() { return dns_.get(); }
  QCDNSImpl& get() { return *dns_; }
  CVEXOTaskBase* task() { return task_.get(); }
  ScopedFakeMonitor& monitor() { return monitor_; }
  std::shared_ptr<QCDNSRsoReq> layer() { return dns_->request_layer(); }

 private:
  ScopedFakeMonitor monitor_;
  PoolScope pool_;
  vexo::test::IoTask task_{"dns_test"};
  std::shared_ptr<QCDNSImpl> dns_;
};

TEST(DNSImplTest, ConcurrentMissesShareOneLookupThenTheCacheAnswers) {
  vexo::test::ScopedManualClock clock;
  ScriptedResolver resolver;
  resolver.Set("a.example", {{"10.0.0.1", 2}, {"10.0.0.2", 2}});
  resolver.Hold("a.example");
  Module dns;
  // The refresh timer runs every 300 s from here; the answer comes 1 s later,
  // so that it expires between two runs of the timer.
  clock.Advance(1000);
  auto resolve = [&] { return dns->Resolve("a.example", 5000, false); };
  auto first = std::async(std::launch::async, resolve);
  auto second = std::async(std::launch::async, resolve);
  ASSERT_TRUE(WaitUntil([&] { return dns.layer()->JoinedForTest("a.example", true) == 2; }));
  resolver.Open("a.example");
  for (auto* f : {&first, &second}) {
    QCDNSResult r = f->get();
    EXPECT_EQ(r.ips.size(), 2u);
    EXPECT_FALSE(r.localFromCache);
    EXPECT_EQ(r.ips[0].sources, kDNSSourceLocal);
    EXPECT_NE(r.endTime, 0u);
  }
  EXPECT_EQ(resolver.Calls("a.example"), 1);

  // A hit: no lookup.
  QCDNSResult hit = dns->Resolve("a.example", 5000, false);
  EXPECT_TRUE(hit.localFromCache);
  EXPECT_EQ(hit.ips.size(), 2u);
  EXPECT_EQ(resolver.Calls("a.example"), 1);

  // Expired: served at once from the cache, refreshed in the background.
  resolver.Set("a.example", {{"10.0.0.3", 2}});
  clock.Advance(299000);  // the timer runs; the answer has not expired yet
  ASSERT_TRUE(vexo::test::DrainDue(dns.task()));
  EXPECT_EQ(resolver.Calls("a.example"), 1);
  clock.Advance(1001);
  hit = dns->Resolve("a.example", 5000, false);
  EXPECT_TRUE(hit.localFromCache);
  EXPECT_EQ(hit.ips.size(), 2u);
  ASSERT_TRUE(resolver.WaitCalls("a.example", 2));
  ASSERT_TRUE(WaitUntil([&] { return dns->Resolve("a.example", 0, false).ips.size() == 3; }));
}

// The cache-only lookup gives what Resolve would give from the cache, and
// otherwise says no at once: it starts no lookup, no refresh, no entry.
TEST(DNSImplTest, ResolveFromCacheAnswersOnlyFreshCacheHits) {
  vexo::test::ScopedManualClock clock;
  ScriptedResolver resolver;
  resolver.Set("a.example", {{"10.0.0.1", 2}, {"10.0.0.2", 2}});
  Module dns;
  clock.Advance(1000);  // the answer expires between two runs of the refresh timer
  QCDNSResult r;
  EXPECT_FALSE(dns->ResolveFromCache("", false, &r));
  EXPECT_FALSE(dns->ResolveFromCache("a.example", false, &r));
  EXPECT_EQ(dns->CacheEntryForTest("a.example", false), nullptr);
  EXPECT_EQ(resolver.Calls("a.example"), 0);

  const QCDNSResult resolved = dns->Resolve("a.example", 5000, false);
  ASSERT_EQ(resolved.ips.size(), 2u);
  for (bool https : {false, true}) {
    QCDNSResult hit;
    ASSERT_TRUE(dns->ResolveFromCache("a.example", https, &hit)) << https;
    EXPECT_EQ(Ips(hit), Ips(resolved));
    EXPECT_TRUE(hit.localFromCache);
    EXPECT_FALSE(hit.vexonsFromCache);
    EXPECT_NE(hit.endTime, 0u);
  }
  // Each path reads its own source: name service first finds no ips of its
  // own here, which Resolve would go and ask for.
  struct Case {
    bool vexons;
    int32_t strategy;
    bool hit;
  };
  for (const Case& c : {Case{true, 1, false}, Case{true, 0, true}, Case{false, 1, true}}) {
    dns->EnableVexoNS(c.vexons);
    dns->SetStrategy(c.strategy);
    EXPECT_EQ(dns->ResolveFromCache("a.example", false, &r), c.hit)
        << c.vexons << " " << c.strategy;
  }
  dns->EnableVexoNS(false);
  dns->SetStrategy(0);

  // Expired: a miss that starts nothing; Resolve still serves and refreshes.
  resolver.Set("a.example", {{"10.0.0.3", 2}});
  clock.Advance(299000);
  ASSERT_TRUE(vexo::test::DrainDue(dns.task()));
  ASSERT_TRUE(dns->ResolveFromCache("a.example", false, &r));
  clock.Advance(1001);
  r = QCDNSResult();
  EXPECT_FALSE(dns->ResolveFromCache("a.example", false, &r));
  EXPECT_TRUE(r.ips.empty());  // left alone on a miss
  ASSERT_TRUE(vexo::test::DrainDue(dns.task()));
  EXPECT_EQ(resolver.Calls("a.example"), 1);
  EXPECT_EQ(dns->Resolve("a.example", 5000, false).ips.size(), 2u);
  ASSERT_TRUE(resolver.WaitCalls("a.example", 2));
  ASSERT_TRUE(WaitUntil([&] {
    QCDNSResult fresh;
    return dns->ResolveFromCache("a.example", false, &fresh) && fresh.ips.size() == 3;
  }));
}

TEST(DNSImplTest, RefreshTimerAsksAgainForExpiredEntries) {
  vexo::test::ScopedManualClock clock;
  ScriptedResolver resolver;
  resolver.Set("a.example", {{"10.0.0.1", 2}});
  Module dns;
  dns->PreResolve("a.example");
  // The answer is in the cache (its time is now) before the clock moves.
  ASSERT_TRUE(WaitUntil([&] {
    auto entry = dns->CacheEntryForTest("a.example", false);
    return entry && !entry->ips().empty();
  }));
  // At 300 s the answer is exactly as old as its lifetime: not yet expired.
  clock.Advance(300000);
  ASSERT_TRUE(vexo::test::DrainDue(dns.task()));
  EXPECT_EQ(resolver.Calls("a.example"), 1);
  clock.Advance(300000);
  ASSERT_TRUE(vexo::test::DrainDue(dns.task()));
  ASSERT_TRUE(resolver.WaitCalls("a.example", 2));
}

TEST(DNSImplTest, NetworkChangeToConnectedEmptiesTheCache) {
  ScriptedResolver resolver;
  resolver.Set("a.example", {{"10.0.0.1", 2}});
  Module dns;
  vexo::test::QCCaptureLogger log;
  EXPECT_EQ(dns->Resolve("a.example", 5000, false).ips.size(), 1u);
  dns.monitor().Fire(0);
  EXPECT_EQ(log.Count("net type not change"), 1);
  EXPECT_TRUE(dns->Resolve("a.example", 5000, false).localFromCache);
  dns.monitor().Fire(1);
  EXPECT_EQ(log.Count("clean cache"), 1);
  QCDNSResult r = dns->Resolve("a.example", 5000, false);
  EXPECT_FALSE(r.localFromCache);
  EXPECT_EQ(r.ips.size(), 1u);
  EXPECT_EQ(resolver.Calls("a.example"), 2);
}

TEST(DNSImplTest, DisablingRequestsReleasesWaitersAndStopsLookups) {
  vexo::test::ScopedManualClock clock;
  ScriptedResolver resolver;
  resolver.Hold("a.example");
  Module dns;
  dns->EnableVexoNS(true);  // the strategy paths consult the switch
  vexo::test::QCCaptureLogger log;
  auto waiter =
      std::async(std::launch::async, [&] { return dns->Resolve("a.example", 60000, false); });
  ASSERT_TRUE(WaitUntil([&] { return dns.layer()->JoinedForTest("a.example", true) == 1; }));
  dns->EnableRequest(false);
  QCDNSResult r = waiter.get();  // released without the clock moving
  EXPECT_TRUE(r.ips.empty());
  EXPECT_EQ(log.Count("not enable dns request"), 0);

  QCDNSResult miss = dns->Resolve("b.example", 60000, false);
  EXPECT_TRUE(miss.ips.empty());
  EXPECT_EQ(log.Count("not enable dns request"), 1);
  EXPECT_EQ(resolver.Calls("b.example"), 0);
  // A direct local resolve still looks up.
  resolver.Set("c.example", {{"10.0.0.3", 2}});
  EXPECT_EQ(dns->LocalResolve("c.example", 5000).ips.size(), 1u);
  resolver.OpenAll();
}

TEST(DNSImplTest, UninitReleasesWaitersAndDropsTheCache) {
  vexo::test::ScopedManualClock clock;
  ScriptedResolver resolver;
  resolver.Set("b.example", {{"10.0.0.2", 2}});
  resolver.Hold("a.example");
  auto dns = std::make_unique<Module>();
  EXPECT_EQ((*dns)->Resolve("b.example", 5000, false).ips.size(), 1u);
  auto waiter =
      std::async(std::launch::async, [&] { return (*dns)->Resolve("a.example", 60000, false); });
  ASSERT_TRUE(WaitUntil([&] { return dns->layer()->JoinedForTest("a.example", true) == 1; }));
  RunOnTask(dns->task(), [&] { (*dns)->Uninit(); });
  EXPECT_TRUE(waiter.get().ips.empty());
  // Without a layer: the cache alone, empty; nothing waits; requests say no.
  QCDNSResult r = (*dns)->Resolve("b.example", 60000, false);
  EXPECT_TRUE(r.ips.empty());
  EXPECT_FALSE((*dns)->GetNtpServerConfig(1000, [](auto) {}));
  std::shared_ptr<QCDNSResult> async_result;
  std::atomic<int> calls{0};
  EXPECT_TRUE((*dns)->ResolveAsync("b.example", [&](std::shared_ptr<QCDNSResult> res) {
    async_result = res;
    ++calls;
  }));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(async_result);
  EXPECT_TRUE(async_result->ips.empty());
  resolver.OpenAll();
  RunOnTask(dns->task(), [&] { (*dns)->Init(); });
  dns.reset();
}

TEST(DNSImplTest, AsyncResolve) {
  ScriptedResolver resolver;
  resolver.Set("a.example", {{"10.0.0.1", 2}});
  Module dns;
  struct Got {
    std::mutex m;
    std::vector<std::shared_ptr<QCDNSResult>> results;
    size_t count() {
      std::lock_guard<std::mutex> g(m);
      return results.size();
    }
  } got;
  auto callback = [&](std::shared_ptr<QCDNSResult> r) {
    std::lock_guard<std::mutex> g(got.m);
    got.results.push_back(r);
  };
  EXPECT_FALSE(dns->ResolveAsync("", callback));
  EXPECT_TRUE(dns->ResolveAsync("a.example", callback));  // miss: looked up
  ASSERT_TRUE(WaitUntil([&] { return got.count() == 1; }));
  EXPECT_TRUE(dns->ResolveAsync("a.example", callback));  // hit: on a pool thread
  ASSERT_TRUE(WaitUntil([&] { return got.count() == 2; }));
  EXPECT_TRUE(dns->ResolveAsync("none.example", callback));  // nothing found
  ASSERT_TRUE(WaitUntil([&] { return got.count() == 3; }));
  std::lock_guard<std::mutex> g(got.m);
  ASSERT_TRUE(got.results[0]);
  EXPECT_EQ(Ips(*got.results[0]), std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE(got.results[0]->localFromCache);
  ASSERT_TRUE(got.results[1]);
  EXPECT_TRUE(got.results[1]->localFromCache);
  EXPECT_FALSE(got.results[2]);
}

TEST(DNSImplTest, SmallContracts) {
  ScriptedResolver resolver;
  resolver.Set("a.example", {{"10.0.0.1", 2}, {"10.0.0.2", 2}});
  Module dns;
  vexo::test::QCCaptureLogger log;
  // Empty domain: empty result, both times set.
  QCDNSResult empty = dns->Resolve("", 100, false);
  EXPECT_TRUE(empty.ips.empty());
  EXPECT_NE(empty.startTime, 0u);
  EXPECT_NE(empty.endTime, 0u);
  // The name service off: no strategy path.
  EXPECT_EQ(dns->Resolve("a.example", 5000, false).ips.size(), 2u);
  EXPECT_EQ(log.Count("local dns first"), 0);
  EXPECT_EQ(log.Count("vexons first"), 0);
  // Pre-resolving twice makes the entry once and looks up each time.
  dns->PreResolve("p.example");
  dns->PreResolve("p.example");
  EXPECT_EQ(log.Count("add domain p.example to cache"), 1);
  // An empty ip reports nothing; a reached ip comes first and is fresh.
  dns->UpdateIpState("a.example", "", false, 3);
  EXPECT_FALSE(dns->Resolve("a.example", 5000, false).reachedFresh);
  dns->UpdateIpState("a.example", "10.0.0.2", false, 3);
  QCDNSResult r = dns->Resolve("a.example", 5000, false);
  EXPECT_EQ(r.ips[0].ip, "10.0.0.2");
  EXPECT_TRUE(r.reachedFresh);
  // Backup domain and ip of an ordinary domain: both in the map, the backup
  // naming the domain.
  dns->SetBackupDomain("d.example", "e.example", "9.9.9.9");
  QCDNSResult backup = dns->Resolve("e.example", 0, false);
  EXPECT_EQ(backup.backupDomain, "d.example");
  EXPECT_EQ(backup.backupIp, "9.9.9.9");
  EXPECT_EQ(log.Count("add domain e.example"), 0);
}

// ---- with the name service ----

template <typename Body>
void InNamespace(Body body) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.RunInside(body));
}

QCQNSAddress Udp() { return {kQNSTransportUdp, "127.0.0.1", 2, kPort}; }

// Local first: the local lookup is waited for 1000 ms, then the name service
// answers.
TEST(DNSImplTest, LocalFirstFallsBackToTheNameServiceAfterOneSecond) {
  vexo::test::ScopedManualClock clock;
  InNamespace([&] {
    ScriptedResolver resolver;
    resolver.Set("a.example", {{"10.0.0.1", 2}});
    resolver.Hold("a.example");
    FakeNameService fake("127.0.0.1", kPort, kPort);
    ASSERT_TRUE(fake.ok());
    fake.SetHandler([](const Request& r) {
      return ns_fake::Send(ns_fake::ResolveAnswer(r.request_id, {"10.3.3.3"}, 60));
    });
    Module dns;
    dns->EnableVexoNS(true);
    dns->UpdateVexoNSAddress({Udp()}, 2);
    auto waiter =
        std::async(std::launch::async, [&] { return dns->Resolve("a.example", 5000, false); });
    ASSERT_TRUE(WaitUntil([&] { return dns.layer()->JoinedForTest("a.example", true) == 1; }));
    clock.Advance(999);
    EXPECT_EQ(fake.Requests().size(), 0u);
    clock.Advance(1);
    QCDNSResult r = waiter.get();
    ASSERT_EQ(Ips(r), std::vector<std::string>{"10.3.3.3"});
    EXPECT_EQ(r.ips[0].sources, kDNSSourceVexoNS);
    EXPECT_FALSE(r.vexonsFromCache);
    // The slow local answer lands later; a second call is a local hit.
    resolver.Open("a.example");
    ASSERT_TRUE(WaitUntil([&] { return dns.layer()->JoinedForTest("a.example", true) == 0; }));
    QCDNSResult hit = dns->Resolve("a.example", 5000, false);
    EXPECT_TRUE(hit.localFromCache);
    EXPECT_EQ(hit.ips.size(), 1u);
  });
}

// The flexible domain and its backup domain: one init race fills the plain
// entries from the HTTP record, the HTTPS entries from the HTTPS record, and
// both from the local answer.
TEST(DNSImplTest, FlexibleDomainRaceFillsPlainAndHttpsEntries) {
  InNamespace([&] {
    ScriptedResolver resolver;
    resolver.Set("init.example", {{"10.0.0.1", 2}});
    FakeNameService fake("127.0.0.1", kPort, kPort);
    fake.SetHandler([](const Request& r) {
      Reply reply = ns_fake::Send(ns_fake::EntrancesAnswer(
          r.request_id, {"http", {"10.2.0.1"}, 80}, {"https", {"10.2.0.2"}, 443}, {}, 0, 60, 0));
      reply.outputs[0].hold = true;
      return reply;
    });
    Module dns;
    dns->EnableVexoNS(true);
    dns->UpdateVexoNSAddress({Udp()}, 2);
    dns->SetFlexibleDomain("init.example");
    dns->SetBackupDomain("init.example", "backup.example", "1.1.1.1");

    // Local first: the local answer releases the race at once.
    QCDNSResult plain = dns->Resolve("init.example", 5000, false);
    EXPECT_EQ(Ips(plain), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(plain.backupDomain, "backup.example");
    EXPECT_EQ(plain.backupIp, "1.1.1.1");
    ASSERT_TRUE(fake.WaitForRequests(1));
    fake.Release();
    ASSERT_TRUE(
        WaitUntil([&] { return dns->Resolve("init.example", 5000, true).ips.size() == 2; }));
    QCDNSResult https = dns->Resolve("init.example", 5000, true);
    EXPECT_EQ(Ips(https), (std::vector<std::string>{"10.0.0.1", "10.2.0.2"}));
    QCDNSResult cached;
    ASSERT_TRUE(dns->ResolveFromCache("init.example", true, &cached));
    EXPECT_EQ(Ips(cached), Ips(https));
    EXPECT_EQ(cached.ips[1].value, 443);
    EXPECT_EQ(cached.backupDomain, "backup.example");
    EXPECT_EQ(https.ips[1].tag, "https");
    EXPECT_EQ(https.ips[1].value, 443);
    EXPECT_TRUE(https.localFromCache);
    plain = dns->Resolve("init.example", 5000, false);
    EXPECT_EQ(Ips(plain), (std::vector<std::string>{"10.0.0.1", "10.2.0.1"}));
    // The backup domain's entries got the name-service records of the same
    // answer and name the flexible domain as their backup.
    QCDNSResult backup = dns->Resolve("backup.example", 5000, true);
    EXPECT_EQ(Ips(backup), std::vector<std::string>{"10.2.0.2"});
    EXPECT_EQ(backup.backupDomain, "init.example");
    EXPECT_EQ(backup.backupIp, "1.1.1.1");

    // A backup ip for the flexible domain drops the backup entries: the
    // backup domain goes through the strategy paths afterwards.
    vexo::test::QCCaptureLogger log;
    dns->SetBackupIp("init.example", "2.2.2.2");
    dns->Resolve("backup.example", 5000, false);
    EXPECT_EQ(log.Count("local dns first, domain:backup.example"), 1);
  });
}

// The process-wide facade forwards to one implementation.
TEST(DNSImplTest, FacadeIsOnePerProcess) {
  std::shared_ptr<QCDNS> a = QCDNS::GetInstance();
  std::shared_ptr<QCDNS> b = QCDNS::GetInstance();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->impl().get(), b->impl().get());
  EXPECT_FALSE(a->GetNetworkTraceConfig(1000, [](auto) {}));  // not started
}

}  // namespace
