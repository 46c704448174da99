// The dispatch race between the local resolver and the name service, with
// the DNS module, a scripted resolver and the fake name service inside a
// network namespace; the race's 3 s run on the manual clock.
#include "kernel/modules/net-agent/core/na_dispatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/core/na_test_env.h"
#include "support/qc_capture_logger.h"

namespace {

using natest::DispatchAnswer;
using natest::DnsWorld;
using ns_fake::Reply;
using ns_fake::Request;
using vexo::test::WaitUntil;

// A dispatch manager on its own task, and the results it delivered.
class Race {
 public:
  Race() {
    vexo::test::RunOnTask(task_.get(),
                          [&] { mgr_ = QCNADispatchMgr::Create({}, &runner_, task_.get()); });
  }
  ~Race() {
    vexo::test::RunOnTask(task_.get(), [&] { mgr_.reset(); });
  }
  void Start(uint32_t reason, const std::string& domain) {
    vexo::test::RunOnTask(task_.get(), [&] {
      mgr_->StartDispatchRequest(reason, domain, [this](std::shared_ptr<QCNADispatchResult> r) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(r);
      });
    });
  }
  std::vector<std::shared_ptr<QCNADispatchResult>> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  bool WaitResults(size_t n) {
    return WaitUntil([&] { return results().size() >= n; });
  }
  void Drain() { ASSERT_TRUE(vexo::test::DrainDue(task_.get())); }
  CVEXOTaskBase* task() { return task_.get(); }

 private:
  vexo::test::IoTask task_{"ag-dispatch"};
  VEXO::BASE::CVexoQueueRunner runner_;
  std::shared_ptr<QCNADispatchMgr> mgr_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<QCNADispatchResult>> results_;
};

Reply Held(std::string bytes) {
  Reply r = ns_fake::Send(std::move(bytes));
  r.outputs[0].hold = true;
  return r;
}

TEST(DispatchRaceTest, LocalSuccessFirstWinsWithItsRecordOnly) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    world.resolver().Set("local-first.hub.test", {{"10.20.0.1", 2}, {"10.20.0.2", 2}});
    world.name_service().SetHandler([](const Request& r) {
      return Held(DispatchAnswer(r.request_id, 0, "ns-rand", "", {{"ns", {"10.30.0.1:443"}, {}}}));
    });
    Race race;
    race.Start(kNADispatchNoResult, "local-first.hub.test");
    ASSERT_TRUE(race.WaitResults(1));
    std::shared_ptr<QCNADispatchResult> r = race.results()[0];
    EXPECT_EQ(r->code, 0u);
    EXPECT_EQ(r->reason, 0u);
    ASSERT_TRUE(r->info);
    ASSERT_EQ(r->info->groups.size(), 2u);
    // One group per address (the DNS module chooses their order).
    std::set<std::string> quic, mtcp;
    for (const QCNADispatchGroup& g : r->info->groups) {
      EXPECT_EQ(g.group, "localdns");
      ASSERT_EQ(g.quic_nodes.size(), 1u);
      ASSERT_EQ(g.mtcp_nodes.size(), 1u);
      quic.insert(g.quic_nodes[0]);
      mtcp.insert(g.mtcp_nodes[0]);
    }
    EXPECT_EQ(quic, (std::set<std::string>{"10.20.0.1:8000", "10.20.0.2:8000"}));
    EXPECT_EQ(mtcp, (std::set<std::string>{"10.20.0.1:8080", "10.20.0.2:8080"}));
    ASSERT_TRUE(r->localDns);
    EXPECT_EQ(r->localDns->code, 0);
    EXPECT_EQ(r->localDns->domain, "local-first.hub.test");
    EXPECT_FALSE(r->nameService);
    // The name service's late answer changes nothing.
    ASSERT_TRUE(world.name_service().WaitForRequests(1));
    world.name_service().Release();
    clock.Advance(3000);
    race.Drain();
    EXPECT_EQ(race.results().size(), 1u);
  });
}

TEST(DispatchRaceTest, LocalFailureWaitsForTheNameService) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;  // the resolver knows no name: the local side fails
    world.name_service().SetHandler([](const Request& r) {
      return Held(DispatchAnswer(r.request_id, 0, "ns-rand", "ns-secret",
                                 {{"ns", {"10.30.0.1:443"}, {"10.30.0.1:80"}}}));
    });
    Race race;
    race.Start(kNADispatchNetworkChange, "unknown.hub.test");
    ASSERT_TRUE(world.name_service().WaitForRequests(1));
    ASSERT_TRUE(world.resolver().WaitCalls("unknown.hub.test", 1));
    race.Drain();
    EXPECT_TRUE(race.results().empty());
    world.name_service().Release();
    ASSERT_TRUE(race.WaitResults(1));
    std::shared_ptr<QCNADispatchResult> r = race.results()[0];
    EXPECT_EQ(r->code, 0u);
    EXPECT_EQ(r->reason, 1u);
    ASSERT_TRUE(r->info);
    EXPECT_EQ(r->info->rand, "ns-rand");
    EXPECT_EQ(r->info->secret, "ns-secret");
    ASSERT_EQ(r->info->groups.size(), 1u);
    EXPECT_EQ(r->info->groups[0].mtcp_nodes, std::vector<std::string>{"10.30.0.1:80"});
    EXPECT_FALSE(r->localDns);
    ASSERT_TRUE(r->nameService);
    EXPECT_EQ(r->nameService->code, 0);
  });
}

// Both sides fail: the side that failed last gives the code, both records
// keep theirs. With no domain the local side never starts and the name
// service's failure is delivered at once.
TEST(DispatchRaceTest, BothSidesFailing) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    vexo::test::QCCaptureLogger log;
    world.resolver().Hold("both-fail.hub.test");
    world.name_service().SetHandler([](const Request& r) {
      return ns_fake::Send(DispatchAnswer(r.request_id, 5, "", "", {}));
    });
    {
      Race race;
      race.Start(kNADispatchNoResult, "both-fail.hub.test");
      // The name service fails first; the race waits for the held lookup.
      ASSERT_TRUE(WaitUntil([&] { return log.Count("wait local dns") == 1; }));
      EXPECT_TRUE(race.results().empty());
      world.resolver().Open("both-fail.hub.test");
      ASSERT_TRUE(race.WaitResults(1));
      std::shared_ptr<QCNADispatchResult> r = race.results()[0];
      EXPECT_EQ(r->code, 1102003u);
      EXPECT_FALSE(r->info);
      ASSERT_TRUE(r->localDns && r->nameService);
      EXPECT_EQ(r->localDns->code, 1102003);
      EXPECT_NE(r->nameService->code, 0);
    }
    {
      Race race;
      race.Start(kNADispatchNoUsableNodes, "");
      ASSERT_TRUE(race.WaitResults(1));
      std::shared_ptr<QCNADispatchResult> r = race.results()[0];
      EXPECT_NE(r->code, 0u);
      EXPECT_NE(r->code, kNAErrDispatchTimeout);
      EXPECT_EQ(r->reason, 2u);
      ASSERT_TRUE(r->localDns);
      EXPECT_EQ(r->localDns->code, 0);
    }
  });
}

// Neither side within 3 s: 5100009 in the result and in both records; a
// second start while racing is dropped.
TEST(DispatchRaceTest, NoAnswerWithinThreeSecondsTimesOut) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    world.resolver().Set("slow.hub.test", {{"10.20.0.9", 2}});
    world.resolver().Hold("slow.hub.test");
    world.name_service().SetHandler([](const Request& r) {
      return Held(DispatchAnswer(r.request_id, 0, "late", "", {{"ns", {"10.30.0.1:443"}, {}}}));
    });
    Race race;
    race.Start(kNADispatchNoResult, "slow.hub.test");
    race.Start(kNADispatchNoResult, "slow.hub.test");  // dropped: one race at a time
    ASSERT_TRUE(world.name_service().WaitForRequests(1));
    clock.Advance(2999);
    race.Drain();
    EXPECT_TRUE(race.results().empty());
    clock.Advance(1);
    ASSERT_TRUE(race.WaitResults(1));
    std::shared_ptr<QCNADispatchResult> r = race.results()[0];
    EXPECT_EQ(r->code, 5100009u);
    EXPECT_FALSE(r->info);
    ASSERT_TRUE(r->localDns && r->nameService);
    EXPECT_EQ(r->localDns->code, 5100009);
    EXPECT_EQ(r->nameService->code, 5100009);
    EXPECT_GE(r->endMs, r->startMs);
    // Late answers after the time-out are ignored.
    world.resolver().Open("slow.hub.test");
    world.name_service().Release();
    clock.Advance(3000);
    race.Drain();
    EXPECT_EQ(race.results().size(), 1u);
    EXPECT_EQ(world.name_service().Requests().size(), 1u);
  });
}

}  // namespace
