// The request layer: joining requests in flight, sync waits, the init race on
// the manual clock, StopAllRequest and the configuration requests. The local
// side runs on the scripted resolver; the name service is a fake inside a
// network namespace.
#include "kernel/modules/dns/dns_rso_req.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_netns.h"
#include "kernel/modules/dns/dns_test_util.h"
#include "kernel/modules/dns/vexons-request/qns_addr_mgr.h"
#include "servers/nameservice/fake_name_service.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using dns_test::PoolScope;
using dns_test::ScriptedResolver;
using ns_fake::FakeNameService;
using ns_fake::Reply;
using ns_fake::Request;
using vexo::test::WaitUntil;

// The fake name service listens on this port inside each namespace, and ServiceAt points the
// request layer at it unless another port is given.
constexpr uint16_t kServicePort = 7000;

// Records every sink callback under one mutex, because results arrive on pool threads while the
// test thread reads them; local and resolve keep the domain with its address count, and init keeps
// "http host,https host,ttl".
class RecordingSink : public QCDNSRsoReqSink {
 public:
  void OnLocalResolveResult(const std::string& domain,
                            const std::vector<QCIPAddress>& ips) override {
    std::lock_guard<std::mutex> g(mutex_);
    local.push_back({domain, ips.size()});
  }
  void OnVexoNSInitResult(const QCQNSDomainRecord& http, const QCQNSDomainRecord& https,
                          int32_t ttl_ms) override {
    std::lock_guard<std::mutex> g(mutex_);
    init.push_back(http.host + "," + https.host + "," + std::to_string(ttl_ms));
  }
  void OnVexoNSInitOtherResult(const QCQNSDomainRecord&, const QCQNSDomainRecord&,
                               const QCQNSDomainRecord&, int32_t) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++init_other;
  }
  void OnVexoNSResolveResult(const std::string& domain, const QCQNSDomainRecord& record,
                             int32_t) override {
    std::lock_guard<std::mutex> g(mutex_);
    resolve.push_back({domain, record.ips.size()});
  }
  // LocalCount and InitCount take the lock; a test that reads the vectors directly must lock
  // mutex_ itself.
  size_t LocalCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return local.size();
  }
  size_t InitCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return init.size();
  }

  // Public so a test can lock it and read the vectors in place, as
  // ResolveAnswerWithoutIpsCompletesFalse does.
  std::mutex mutex_;
  std::vector<std::pair<std::string, size_t>> local;
  std::vector<std::string> init;
  int init_other = 0;
  std::vector<std::pair<std::string, size_t>> resolve;
};

// Outcomes of async callbacks, in order.
class Outcomes {
 public:
  // Each returned callback appends its result in arrival order; it captures this, so the Outcomes
  // must outlive every request that can still call back.
  QCDNSRsoReq::DoneCallback Add() {
    return [this](bool ok) {
      std::lock_guard<std::mutex> g(mutex_);
      got_.push_back(ok);
    };
  }
  std::vector<bool> got() {
    std::lock_guard<std::mutex> g(mutex_);
    return got_;
  }
  // Polls through WaitUntil until at least n results have arrived, and is false if WaitUntil gives
  // up first.
  bool WaitCount(size_t n) {
    return WaitUntil([&] { return got().size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::vector<bool> got_;
};

// Builds the request layer on the given pool, null by default, and sets a fresh sink before any
// request starts, so every result has somewhere to go.
struct Layer {
  explicit Layer(std::shared_ptr<QCThreadPool> pool = nullptr) {
    req = std::make_shared<QCDNSRsoReq>(std::move(pool));
    req->SetResultSink(sink);
  }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<QCDNSRsoReq> req;
};

// Runs `body` on a thread inside a new namespace with the pool started there.
template <typename Body>
void InNamespaceWithPool(Body body) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  // The pool is created inside the namespace and uninitialised when the body returns, before the
  // namespace goes away; a failing ASSERT only returns from this helper.
  ASSERT_TRUE(ns.RunInside([&] {
    PoolScope pool;
    body();
  }));
}

QCQNSAddress ServiceAt(uint16_t port = kServicePort) { return {kQNSTransportUdp, "127.0.0.1", 2, port}; }

// Marks the reply's first output as held, so the fake keeps the answer until the test calls
// Release; this keeps a request in flight.
Reply Held(std::string bytes) {
  Reply reply = ns_fake::Send(std::move(bytes));
  reply.outputs[0].hold = true;
  return reply;
}

TEST(DNSRsoReqTest, RequestsForOneDomainJoinOneLookup) {
  ScriptedResolver resolver;
  PoolScope pool;
  vexo::test::QCCaptureLogger log;
  resolver.Set("a.example", {{"10.0.0.1", 2}});
  // Holding the lookup keeps the first request in flight, so the second request finds it and joins
  // instead of starting another lookup.
  resolver.Hold("a.example");
  Layer layer;
  Outcomes outcomes;
  EXPECT_TRUE(layer.req->LocalDNSResolve("a.example", 0, false, outcomes.Add()));
  EXPECT_TRUE(layer.req->LocalDNSResolve("a.example", 0, false, outcomes.Add()));
  // The join is observed only through this log line, once for the one joining caller.
  EXPECT_EQ(log.Count("already have a request. domain:a.example"), 1);
  // A sync caller with time-out 0 gives up at once; the lookup goes on.
  EXPECT_FALSE(layer.req->LocalDNSResolve("a.example", 0, true, outcomes.Add()));
  EXPECT_EQ(log.Count("not finish in time. domain:a.example"), 1);
  // Waiting for the resolver call makes sure the lookup is actually blocked before it is let go.
  ASSERT_TRUE(resolver.WaitCalls("a.example", 1));
  resolver.Open("a.example");
  ASSERT_TRUE(outcomes.WaitCount(2));
  EXPECT_EQ(outcomes.got(), (std::vector<bool>{true, true}));  // the sync callback is not used
  // One resolver call for three requests shows that they all shared one lookup, and the sink got
  // one result.
  EXPECT_EQ(resolver.Calls("a.example"), 1);
  EXPECT_EQ(layer.sink->LocalCount(), 1u);
  EXPECT_EQ(log.Count("domain:a.example, ip count:1"), 1);

  // A lookup that finds nothing completes with false; a new request starts
  // a new lookup.
  EXPECT_TRUE(layer.req->LocalDNSResolve("none.example", 5000, true, nullptr));
  // The first lookup has ended, so nothing is left to join and a second resolver call is made: 1
  // becomes 2.
  EXPECT_TRUE(layer.req->LocalDNSResolve("a.example", 5000, true, nullptr));
  EXPECT_EQ(resolver.Calls("a.example"), 2);
  layer.req->LocalDNSResolve("none.example", 0, false, outcomes.Add());
  ASSERT_TRUE(outcomes.WaitCount(3));
  EXPECT_FALSE(outcomes.got()[2]);
}

TEST(DNSRsoReqTest, NoPoolCompletesAtOnceAndLeavesNothingBehind) {
  ScriptedResolver resolver;
  Layer layer(std::make_shared<QCThreadPool>());  // not started: no work, no task
  Outcomes outcomes;
  // With a pool that was never started, each request fails at once: async callbacks run before the
  // call returns with false, sync calls return false, and the resolver is never reached, so the
  // second call finds nothing to join.
  EXPECT_FALSE(layer.req->LocalDNSResolve("a.example", 0, false, outcomes.Add()));
  EXPECT_FALSE(layer.req->LocalDNSResolve("a.example", 0, false, outcomes.Add()));
  EXPECT_FALSE(layer.req->LocalDNSResolve("a.example", 1000, true, nullptr));
  EXPECT_FALSE(layer.req->VexoNSResolve("a.example", 0, false, outcomes.Add()));
  EXPECT_FALSE(layer.req->VexoNSInitResolve(1000, true, false, outcomes.Add()));
  EXPECT_EQ(outcomes.got(), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(resolver.Calls("a.example"), 0);
  // Configuration requests are refused the same way when no pool is running.
  EXPECT_FALSE(layer.req->GetNtpServerConfig(1000, [](auto) {}));
}

TEST(DNSRsoReqTest, StopAllRequestReleasesWaitersAndFailsCallbacksOnce) {
  InNamespaceWithPool([] {
    ScriptedResolver resolver;
    resolver.Set("a.example", {{"10.0.0.1", 2}});
    resolver.Hold("a.example");
    FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
    ASSERT_TRUE(fake.ok());
    fake.SetHandler([](const Request&) { return Reply{}; });  // never answers
    Layer layer;
    // Points the layer at the fake, whose handler never answers, so every name-service request
    // stays in flight until the stop.
    layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
    Outcomes outcomes;
    std::vector<int32_t> codes;
    std::mutex codes_mutex;
    auto code = [&](int32_t c) {
      std::lock_guard<std::mutex> g(codes_mutex);
      codes.push_back(c);
    };
    // Each sync waiter starts its request, so it is registered before the
    // request shows; the async callers join afterwards.
    auto local_wait = std::async(std::launch::async, [&] {
      return layer.req->LocalDNSResolve("a.example", 60000, true, nullptr);
    });
    // Waiting here guarantees that the sync waiter started the local lookup; the async call below
    // then joins it.
    ASSERT_TRUE(resolver.WaitCalls("a.example", 1));
    layer.req->LocalDNSResolve("a.example", 0, false, outcomes.Add());
    auto ns_wait = std::async(std::launch::async, [&] {
      return layer.req->VexoNSResolve("b.example", 60000, true, nullptr);
    });
    // The same for the name service: the sync b.example request is the one on the wire, and the
    // async one joins it.
    ASSERT_TRUE(fake.WaitForRequests(1));
    layer.req->VexoNSResolve("b.example", 60000, false, outcomes.Add());
    layer.req->VexoNSInitResolve(60000, true, false, outcomes.Add());
    EXPECT_TRUE(layer.req->GetNetworkTraceConfig(60000, [&](auto r) { code(r->code); }));
    EXPECT_TRUE(layer.req->GetNtpServerConfig(60000, [&](auto r) { code(r->code); }));
    EXPECT_TRUE(layer.req->GetNetAgentAddressInfo(60000, [&](auto r) { code(r->code); }));
    // Five requests reach the fake: the b.example resolve (the joined call sends nothing), the
    // init request and the three configuration requests.
    ASSERT_TRUE(fake.WaitForRequests(5));
    // Created after the setup, so only StopAllRequest's own lines are counted.
    vexo::test::QCCaptureLogger log;
    layer.req->StopAllRequest();
    EXPECT_EQ(log.Count("StopAllRequest"), 1);
    // Each pending async callback fails exactly once with false, in the order the callers were
    // added: the local join, the b.example join, then init.
    EXPECT_EQ(outcomes.got(), (std::vector<bool>{false, false, false}));
    // The configuration callbacks report in call order, trace, NTP, agent, each with its own code.
    EXPECT_EQ(codes, (std::vector<int32_t>{1002001, 1003001, 1004002}));
    // A stopped sync waiter returns true: its wait ends although no answer came.
    EXPECT_TRUE(local_wait.get());
    EXPECT_TRUE(ns_wait.get());
    resolver.Open("a.example");
    // The held lookup ends later: nothing is called twice.
    ASSERT_TRUE(WaitUntil([&] { return layer.sink->LocalCount() >= 1; }));
    EXPECT_EQ(outcomes.got().size(), 3u);
    EXPECT_EQ(codes.size(), 3u);
  });
}

TEST(DNSRsoReqTest, StoppedSyncWaitersSeeTheirWaitSucceed) {
  ScriptedResolver resolver;
  PoolScope pool;
  resolver.Hold("a.example");
  Layer layer;
  std::atomic<bool> started{false};
  auto waiter = std::async(std::launch::async, [&] {
    started = true;
    return layer.req->LocalDNSResolve("a.example", 60000, true, nullptr);
  });
  ASSERT_TRUE(resolver.WaitCalls("a.example", 1));
  // started only shows that the thread ran; the resolver call shows that its request is in flight.
  ASSERT_TRUE(started);
  // The waiter is registered once its request started the lookup.
  layer.req->StopAllRequest();
  // The stop releases the sync waiter, and its call returns true.
  EXPECT_TRUE(waiter.get());
  // Lets the blocked pool task return; the resolver's destructor would also open it.
  resolver.Open("a.example");
}

// ---- the init race ----

struct RaceFixture {
  explicit RaceFixture(int32_t strategy) : strategy(strategy) {}

  // Starts InitResolve on a thread; returns when it is waiting.
  void Start() {
    waiter = std::async(std::launch::async, [this] {
      // Sync InitResolve with a 60000 wait, so the overall wait never ends first; 500 is the hold
      // measured from the start, as the tests below show.
      return layer.req->InitResolve("init.example", true, 60000, 500, strategy);
    });
  }
  // Polls the future without blocking.
  bool Released() { return waiter.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool WaitReleased() {
    return WaitUntil([&] { return Released(); });
  }

  int32_t strategy;
  // Members are destroyed in reverse order, so the future goes first and its destructor waits for
  // InitResolve to return while the layer is still alive.
  Layer layer;
  std::future<bool> waiter;
};

// Local first, local side slow: a fast name-service answer holds the release
// until 500 ms after the start (manual clock), and lookups of other domains
// go on meanwhile.
TEST(DNSRsoReqTest, InitRaceOtherSideWinsAfterExpectMaxTime) {
  // Made outside the namespace so the clock also covers the pool threads started inside it.
  vexo::test::ScopedManualClock clock;
  InNamespaceWithPool([&] {
    vexo::test::QCCaptureLogger log;
    ScriptedResolver resolver;
    resolver.Set("init.example", {{"10.0.0.1", 2}});
    resolver.Set("other.example", {{"10.0.0.9", 2}});
    resolver.Hold("init.example");
    FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
    fake.SetHandler([](const Request& r) {
      return ns_fake::Send(ns_fake::EntrancesAnswer(r.request_id, {"http", {"10.2.0.1"}, 80},
                                                    {"https", {"10.2.0.2"}, 443}, {}, 0, 60,
                                                    1700000000));
    });
    // Strategy 0: the local side counts first, as the comment above the test says.
    RaceFixture race(0);
    race.layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
    race.Start();
    // This log line marks the name-service success, and the sink already holds the init result
    // before the waiter is released.
    ASSERT_TRUE(WaitUntil([&] { return log.Count("resolveSuc:1") == 1; }));
    EXPECT_EQ(race.layer.sink->InitCount(), 1u);
    // Another domain's lookup completes while the race is held.
    EXPECT_TRUE(race.layer.req->LocalDNSResolve("other.example", 5000, true, nullptr));
    // 499 ms is one short of the 500 set in Start, so the waiter is still blocked; one more
    // millisecond releases it.
    clock.Advance(499);
    EXPECT_FALSE(race.Released());
    clock.Advance(1);
    ASSERT_TRUE(race.WaitReleased());
    EXPECT_TRUE(race.waiter.get());
    EXPECT_EQ(log.Count("wait:500, domain:init.example"), 1);
    // The slow side ends after the race: it finds no race left.
    resolver.Open("init.example");
    // The late local answer finds the race gone, and the log says so.
    ASSERT_TRUE(WaitUntil([&] { return log.Count("maybe vexons ok") == 1; }));
  });
}

struct RaceCase {
  const char* name;
  int32_t strategy;
  bool local_ok;
  bool vexons_ok;
  bool local_first;       // which side reports first
  // true means the waiter is released once both sides have reported; false means it then waits for
  // the clock to reach 500.
  bool released_at_once;  // after both reported, without the clock moving
};

TEST(DNSRsoReqTest, InitRaceReleaseTable) {
  const RaceCase cases[] = {
      {"local first, local wins", 0, true, false, true, true},
      {"local first, both fail", 0, false, false, true, true},
      {"name service first, name service wins", 1, false, true, false, true},
      {"name service first, local success waits", 1, true, false, true, false},
      {"other strategy, every success waits", 2, true, false, true, false},
      {"name service first, both fail", 1, false, false, false, true},
  };
  // Each case gets its own clock, namespace, resolver and fake, so no held request carries over
  // into the next case.
  for (const RaceCase& c : cases) {
    vexo::test::ScopedManualClock clock;
    InNamespaceWithPool([&] {
      vexo::test::QCCaptureLogger log;
      ScriptedResolver resolver;
      // Without a scripted answer the local lookup finds nothing, which counts as a local failure.
      if (c.local_ok) resolver.Set("init.example", {{"10.0.0.1", 2}});
      resolver.Hold("init.example");
      FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
      fake.SetHandler([&](const Request& r) {
        // The last argument is 0 for a successful answer and 3 for a failed one; the answer is
        // held until Release.
        return Held(ns_fake::EntrancesAnswer(r.request_id, {"h", {"10.2.0.1"}, 80},
                                             {"s", {"10.2.0.2"}, 443}, {}, 0, 60, 0,
                                             c.vexons_ok ? 0 : 3));
      });
      RaceFixture race(c.strategy);
      race.layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
      race.Start();
      // Both sides must be in flight before either is let go, so the order of their reports is the
      // one the row names.
      ASSERT_TRUE(fake.WaitForRequests(1)) << c.name;
      ASSERT_TRUE(resolver.WaitCalls("init.example", 1)) << c.name;
      if (c.local_first) {
        resolver.Open("init.example");
        // maxTimeout logs the first report; if that did not release the waiter, the name service
        // is let go as well.
        ASSERT_TRUE(WaitUntil([&] { return log.Count("maxTimeout") == 1; })) << c.name;
        if (!race.Released()) fake.Release();
      } else {
        fake.Release();
        // One sources:InitResolve line is logged per report; if the first report did not release
        // the waiter, the local side is opened.
        ASSERT_TRUE(WaitUntil([&] { return log.Count("sources:InitResolve") == 1; })) << c.name;
        if (!race.Released()) resolver.Open("init.example");
      }
      // Rows released at once end without the clock moving. The rest must show both reports, stay
      // blocked, and be released by 500 ms on the clock; for example, strategy 1 with the local
      // success first and then a failed name service still waits.
      if (c.released_at_once) {
        ASSERT_TRUE(race.WaitReleased()) << c.name;
      } else {
        ASSERT_TRUE(WaitUntil([&] { return log.Count("sources:InitResolve") == 2; }));
        EXPECT_FALSE(race.Released()) << c.name;
        clock.Advance(500);
        ASSERT_TRUE(race.WaitReleased()) << c.name;
      }
      // The waiter returns true in every row, both-fail rows included.
      EXPECT_TRUE(race.waiter.get()) << c.name;
      // Lets every held request go, so pool threads can finish before the scopes end.
      resolver.OpenAll();
      fake.Release();
    });
  }
}

TEST(DNSRsoReqTest, InitAnswerReachesSinkManagerAndCallbacks) {
  InNamespaceWithPool([] {
    FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
    fake.SetHandler([](const Request& r) {
      if (r.command != 1) return Reply{};  // the server-list update stays unanswered
      return ns_fake::Send(ns_fake::EntrancesAnswer(
          r.request_id, {"http.example", {"10.2.0.1"}, 80}, {"https.example", {"10.2.0.2"}, 443},
          {{false, "127.0.0.2", 7001}, {true, "127.0.0.3", 7002}}, 1, 60, 1700000000));
    });
    Layer layer;
    layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
    QCVexoNSParams params;
    params.appId = 42;
    layer.req->SetVexoNSParams(params);
    std::mutex m;
    std::vector<std::string> seen;
    layer.req->SetVexoNSAddressCallback(
        [&](const QCVexoNSParams& p, int32_t strategy, const std::vector<QCQNSAddress>& l) {
          std::lock_guard<std::mutex> g(m);
          seen.push_back("addresses " + std::to_string(p.appId) + " " + std::to_string(strategy) +
                         " " + std::to_string(l.size()));
        });
    layer.req->SetServerTimeCallback([&](uint64_t t) {
      std::lock_guard<std::mutex> g(m);
      seen.push_back("time " + std::to_string(t));
    });
    std::shared_ptr<QCQNSRequestTrace> trace;
    layer.req->SetVexoNSInitStatCallback([&](std::shared_ptr<QCQNSRequestTrace> t) {
      std::lock_guard<std::mutex> g(m);
      trace = t;
    });
    EXPECT_TRUE(layer.req->VexoNSInitResolve(5000, true, true, nullptr));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(layer.sink->init, std::vector<std::string>{"http.example,https.example,60000"});
    EXPECT_EQ(layer.sink->init_other, 1);
    // The address callback sees appId 42 from SetVexoNSParams, strategy 1 and both addresses of
    // the answer; the server-time callback comes second.
    EXPECT_EQ(seen, (std::vector<std::string>{"addresses 42 1 2", "time 1700000000"}));
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->stats.size(), 1u);
    // The name-service list of the answer replaced the manager's service
    // addresses.
    const auto groups = layer.req->address_manager()->Groups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0][0].ip, "127.0.0.2");
  });
}

TEST(DNSRsoReqTest, ResolveAnswerWithoutIpsCompletesFalse) {
  InNamespaceWithPool([] {
    FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
    fake.SetHandler([](const Request& r) {
      // An answer with no addresses.
      return ns_fake::Send(ns_fake::ResolveAnswer(r.request_id, {}, 60));
    });
    Layer layer;
    layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
    Outcomes outcomes;
    layer.req->VexoNSResolve("a.example", 5000, false, outcomes.Add());
    ASSERT_TRUE(outcomes.WaitCount(1));
    // The callback gets false, but the sink still gets a record for a.example.
    EXPECT_EQ(outcomes.got(), std::vector<bool>{false});
    std::lock_guard<std::mutex> g(layer.sink->mutex_);
    ASSERT_EQ(layer.sink->resolve.size(), 1u);
    EXPECT_EQ(layer.sink->resolve[0].first, "a.example");
  });
}

// ---- configuration requests ----

TEST(DNSRsoReqTest, ConfigurationCodes) {
  InNamespaceWithPool([] {
    FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
    // Atomic because the fake's handler reads it on its own thread.
    std::atomic<int32_t> server_code{0};
    fake.SetHandler([&](const Request& r) {
      if (server_code != 0) {
        // A non-zero code turns every answer into an error carrying that code.
        return ns_fake::Send(ns_fake::Answer(r.command + 1, server_code, "no", nullptr));
      }
      // Command 10 gets a trace config answer, 12 an NTP answer, and anything else an agent
      // dispatch answer.
      if (r.command == 10) return ns_fake::Send(ns_fake::DetectConfigAnswer(r.request_id, "url"));
      if (r.command == 12) return ns_fake::Send(ns_fake::NtpAnswer(r.request_id, {"ntp1"}));
      return ns_fake::Send(ns_fake::DispatchAnswer(r.request_id, "rand", "g", {"q:1"}));
    });
    struct Got {
      // -1 means the callback never ran.
      int32_t trace = -1, ntp = -1, agent = -1;
      std::string config, server, rand;
    };
    // Sends all three requests and waits for all three callbacks; each callback holds its own copy
    // of the shared result.
    auto ask = [](QCDNSRsoReq& req) {
      auto got = std::make_shared<Got>();
      std::atomic<int> n{0};
      req.GetNetworkTraceConfig(5000, [&, got](auto r) {
        got->trace = r->code;
        got->config = r->config;
        ++n;
      });
      req.GetNtpServerConfig(5000, [&, got](auto r) {
        got->ntp = r->code;
        if (!r->servers.empty()) got->server = r->servers[0];
        ++n;
      });
      req.GetNetAgentAddressInfo(5000, [&, got](auto r) {
        got->agent = r->code;
        got->rand = r->info.rand;
        ++n;
      });
      EXPECT_TRUE(WaitUntil([&] { return n == 3; }));
      return *got;
    };
    Layer layer;
    // Without an address every request still calls back, and NTP's code differs from the other
    // two.
    Got none = ask(*layer.req);  // no server address
    EXPECT_EQ(none.trace, 1004001);
    EXPECT_EQ(none.ntp, 1003001);
    EXPECT_EQ(none.agent, 1004001);

    // Port 0: the requests cannot start, so trace and agent report a different code while NTP
    // keeps its own.
    layer.req->UpdateVexoNSAddress({ServiceAt(0)}, 2);  // nothing can start
    Got no_start = ask(*layer.req);
    EXPECT_EQ(no_start.trace, 1004002);
    EXPECT_EQ(no_start.ntp, 1003001);
    EXPECT_EQ(no_start.agent, 1004002);

    layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
    Got good = ask(*layer.req);
    EXPECT_EQ(good.trace, 0);
    EXPECT_EQ(good.config, "url");
    EXPECT_EQ(good.ntp, 0);
    EXPECT_EQ(good.server, "ntp1");
    EXPECT_EQ(good.agent, 0);
    EXPECT_EQ(good.rand, "rand");

    server_code = 7;
    Got failed = ask(*layer.req);
    // Server code 7 reaches trace and agent as 6200007; NTP reports 1003001 for every failure in
    // this test.
    EXPECT_EQ(failed.trace, 6200007);
    EXPECT_EQ(failed.ntp, 1003001);
    EXPECT_EQ(failed.agent, 6200007);

    vexo::test::QCCaptureLogger log;
    // A time-out of 0 or a null callback is refused up front, with false and no log line.
    EXPECT_FALSE(layer.req->GetNetworkTraceConfig(0, [](auto) {}));
    EXPECT_FALSE(layer.req->GetNetworkTraceConfig(1000, nullptr));
    EXPECT_FALSE(layer.req->GetNtpServerConfig(0, [](auto) {}));
    EXPECT_TRUE(log.Lines().empty());
  });
}

TEST(DNSRsoReqTest, ConfigurationRequestInFlightIsJoined) {
  InNamespaceWithPool([] {
    vexo::test::QCCaptureLogger log;
    FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
    fake.SetHandler([](const Request& r) {
      // Held answers keep the first request of each kind in flight, so the second one joins it.
      if (r.command == 10) return Held(ns_fake::DetectConfigAnswer(r.request_id, "url"));
      return Held(ns_fake::DispatchAnswer(r.request_id, "rand", "g", {"q:1"}));
    });
    Layer layer;
    layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
    std::mutex m;
    std::vector<std::string> got;
    auto agent = [&](const char* who) {
      return [&, who](std::shared_ptr<QCNetAgentAddressResult> r) {
        std::lock_guard<std::mutex> g(m);
        got.push_back(std::string(who) + ":" + r->info.rand);
      };
    };
    EXPECT_TRUE(layer.req->GetNetAgentAddressInfo(5000, agent("first")));
    EXPECT_TRUE(layer.req->GetNetAgentAddressInfo(5000, agent("second")));
    EXPECT_EQ(log.Count("GetNetAgentAddressInfo] already get cover delegate"), 1);
    EXPECT_TRUE(layer.req->GetNetworkTraceConfig(5000, [&](auto r) {
      std::lock_guard<std::mutex> g(m);
      got.push_back("trace1:" + r->config);
    }));
    EXPECT_TRUE(layer.req->GetNetworkTraceConfig(5000, [&](auto r) {
      std::lock_guard<std::mutex> g(m);
      got.push_back("trace2:" + r->config);
    }));
    EXPECT_EQ(log.Count("GetNetworkTraceConfig. already get config"), 1);
    // Only one request of each kind goes out.
    ASSERT_TRUE(fake.WaitForRequests(2));
    fake.Release();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(m);
      return got.size() == 4;
    }));
    // Sorted because the order of the callbacks across joined requests is not fixed.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"first:rand", "second:rand", "trace1:url", "trace2:url"}));
    EXPECT_EQ(fake.Requests().size(), 2u);
  });
}

TEST(DNSRsoReqTest, AddressCallbackStartsOneServerListUpdate) {
  InNamespaceWithPool([] {
    vexo::test::QCCaptureLogger log;
    FakeNameService fake("127.0.0.1", kServicePort, kServicePort);
    fake.SetHandler([](const Request& r) {
      return Held(ns_fake::ServerAddrsAnswer(r.request_id, {{true, "10.5.5.5", 8000}}));
    });
    Layer layer;
    layer.req->UpdateVexoNSAddress({ServiceAt()}, 2);
    // The callback below reports this strategy.
    layer.req->SetStrategy(1);
    std::atomic<int> calls{0};
    std::vector<QCQNSAddress> list;
    int32_t strategy = -1;
    auto callback = [&](const QCVexoNSParams&, int32_t s, const std::vector<QCQNSAddress>& l) {
      strategy = s;
      list = l;
      ++calls;
    };
    layer.req->SetVexoNSAddressCallback(callback);
    // The second call finds the update in flight and starts nothing; the join is logged with the
    // same text a joined trace-config request uses.
    layer.req->SetVexoNSAddressCallback(callback);
    EXPECT_EQ(log.Count("AutoUpdateVexoNSAddress. start"), 1);
    EXPECT_EQ(log.Count("GetNetworkTraceConfig. already get config"), 1);
    ASSERT_TRUE(fake.WaitForRequests(1));
    fake.Release();
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    EXPECT_EQ(strategy, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ip, "10.5.5.5");
    // The answer's true flag becomes a TCP transport.
    EXPECT_EQ(list[0].transport, kQNSTransportTcp);
    // Not handed to the address manager.
    EXPECT_EQ(layer.req->address_manager()->Groups()[0][0].ip, "127.0.0.1");
  });
}

}  // namespace
