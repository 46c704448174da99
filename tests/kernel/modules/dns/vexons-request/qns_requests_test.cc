// The six name-service questions against fake name services inside a network
// namespace: the race over a group's addresses, what each kind reports for
// each way of failing, and how answers move the address manager.
#include "kernel/modules/dns/vexons-request/qns_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_netns.h"
#include "kernel/modules/dns/vexons-request/qns_addr_mgr.h"
#include "kernel/modules/dns/vexons-request/transport_harness.h"
#include "servers/nameservice/fake_name_service.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using ns_fake::FakeNameService;
using ns_fake::Reply;
using ns_fake::Request;
using vexo::test::IoTask;
using vexo::test::RunOnTask;
using vexo::test::WaitUntil;

// Server() defaults to this port, so every address built without an explicit port points at the
// fake started in each test.
constexpr uint16_t kPort = 7000;  // UDP and TCP alike, inside the namespace

// What one Start reported.
struct Outcome {
  // Number of times the request's callback ran; every scenario below expects exactly 1.
  int calls = 0;
  // Whether the callback got a result object; code is read from that object, or left at 0 when
  // there is none.
  bool response = false;
  int32_t code = 0;
  // Whether a trace came with the callback; attempts is the size of its stats, 0 without a trace,
  // and no scenario compares it.
  bool trace = false;
  size_t attempts = 0;
};

// Starts one question of a kind on the task and records its callback.
class Asker {
 public:
  // The manager is held weakly, as the request objects hold it.
  Asker(CVEXOTaskBase* task, std::weak_ptr<QCQNSAddrMgr> mgr) : task_(task), mgr_(mgr) {}
  // The request is dropped on the task thread while this Asker's mutex and fields still exist,
  // because the callbacks built by Record capture this.
  ~Asker() {
    RunOnTask(task_, [this] { req_.reset(); });
  }

  // Runs the whole start on the task through RunOnTask. The local mgr_ shadows the member: lock()
  // yields null once the manager is gone, and that null is handed to the request as it is.
  void Ask(QCQNSReqType kind, uint32_t timeout_ms = 5000) {
    RunOnTask(task_, [&] {
      const QCNAAppInfo head = qns_test::TestHead();
      std::shared_ptr<QCQNSAddrMgr> mgr_ = this->mgr_.lock();
      {
        std::lock_guard<std::mutex> g(mutex_);
        // Cleared before Start rather than after, so a callback that Start delivers while still on
        // this stack is kept, and a second Ask on the same Asker counts from zero.
        outcome_ = Outcome{};
      }
      // Each kind has its own request class and Start signature: init takes an extra flag, resolve
      // a domain. The Record type has to match the result type of each.
      switch (kind) {
        case kQNSReqEntrances: {
          auto r = std::make_unique<QCQNSInitReq>(mgr_, head);
          r->Start(timeout_ms, true, Record<QNSEntrancesResult>());
          // Stored after Start, which replaces and destroys any request from an earlier Ask. The
          // request then lives until the next Ask or the destructor.
          req_ = std::move(r);
          break;
        }
        case kQNSReqResolveDomain: {
          auto r = std::make_unique<QCQNSRsoReq>(mgr_, head);
          r->Start("a.example", timeout_ms, Record<QNSResolveResult>());
          req_ = std::move(r);
          break;
        }
        case kQNSReqDetectConfig: {
          auto r = std::make_unique<QCQNSNetTraceCfgReq>(mgr_, head);
          r->Start(timeout_ms, Record<QNSDetectConfigResult>());
          req_ = std::move(r);
          break;
        }
        case kQNSReqNtpAddrs: {
          auto r = std::make_unique<QCQNSNtpSerCfgReq>(mgr_, head);
          r->Start(timeout_ms, Record<QNSNtpAddrsResult>());
          req_ = std::move(r);
          break;
        }
        case kQNSReqDispatch: {
          auto r = std::make_unique<QCQNSNaAddrReq>(mgr_, head);
          r->Start(timeout_ms, Record<QNSDispatchResult>());
          req_ = std::move(r);
          break;
        }
        case kQNSReqServerAddrs: {
          auto r = std::make_unique<QCQNSAddrReq>(mgr_, head);
          r->Start(timeout_ms, Record<QNSServerAddrsResult>());
          req_ = std::move(r);
          break;
        }
      }
    });
  }

  Outcome outcome() {
    std::lock_guard<std::mutex> g(mutex_);
    return outcome_;
  }
  // Only waits for a first callback. A second one is caught by the calls check after the task has
  // been settled.
  bool WaitDone() {
    return WaitUntil([this] { return outcome().calls > 0; });
  }
  std::shared_ptr<QNSResolveResult> resolved() {
    std::lock_guard<std::mutex> g(mutex_);
    return resolved_;
  }
  std::shared_ptr<QCQNSRequestTrace> trace() {
    std::lock_guard<std::mutex> g(mutex_);
    return trace_;
  }

 private:
  // Builds the callback for one result type. It snapshots the outcome under the mutex, because it
  // runs on the task while the test thread reads.
  template <typename Result>
  std::function<void(const std::shared_ptr<Result>&, const std::shared_ptr<QCQNSRequestTrace>&)>
  Record() {
    return [this](const std::shared_ptr<Result>& r, const std::shared_ptr<QCQNSRequestTrace>& t) {
      std::lock_guard<std::mutex> g(mutex_);
      ++outcome_.calls;
      outcome_.response = r != nullptr;
      outcome_.code = r ? r->code : 0;
      outcome_.trace = t != nullptr;
      outcome_.attempts = t ? t->stats.size() : 0;
      trace_ = t;
      // if constexpr keeps this assignment out of the other instantiations, where r is not a
      // QNSResolveResult pointer and would not convert.
      if constexpr (std::is_same_v<Result, QNSResolveResult>) resolved_ = r;
    };
  }

  CVEXOTaskBase* task_;
  std::weak_ptr<QCQNSAddrMgr> mgr_;
  // Held as the base type so that one member serves every kind; only one request is kept per
  // Asker.
  std::unique_ptr<QCQNSReq> req_;
  std::mutex mutex_;
  Outcome outcome_;
  std::shared_ptr<QNSResolveResult> resolved_;
  std::shared_ptr<QCQNSRequestTrace> trace_;
};

// The answer of `kind` with code 0 that echoes the request.
std::string GoodAnswer(const Request& r) {
  // Chooses the answer by the request's command number. The default arm answers every other
  // command with a server list.
  switch (r.command) {
    case 1:
      return ns_fake::EntrancesAnswer(r.request_id, {"h", {"10.0.0.1"}, 80},
                                      {"s", {"10.0.0.2"}, 443}, {}, 0, 60, 0);
    case 6:
      return ns_fake::ResolveAnswer(r.request_id, {"10.1.1.1"}, 60);
    case 10:
      return ns_fake::DetectConfigAnswer(r.request_id, "http://detect");
    case 12:
      return ns_fake::NtpAnswer(r.request_id, {"ntp"});
    case 14:
      return ns_fake::DispatchAnswer(r.request_id, "rand", "g", {"q:1"});
    default:
      return ns_fake::ServerAddrsAnswer(r.request_id, {{false, "10.9.9.9", 53}});
  }
}

// An ASSERT here returns from this function only. The IoTask is made and destroyed inside the
// namespace, after body has returned.
template <typename Body>
void InNamespace(Body body) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;
    body(io.get());
  }));
}

// Loopback address with the value 2, the same value the harness passes for an address without a
// colon.
QCQNSAddress Server(int32_t transport, uint16_t port = kPort) {
  return {transport, "127.0.0.1", 2, port};
}

// The order matters: the loop runs s from kNoAddress to kGood and indexes want[] by it, and the >=
// kServerError checks depend on it.
enum Scenario { kNoAddress, kNoAttempt, kServerError, kGood };

struct KindCase {
  const char* name;
  QCQNSReqType kind;
  // The attempts field stays 0 in every entry and is never compared.
  Outcome want[4];  // by Scenario: calls, response, code, trace
};

TEST(QNSRequestsTest, WhatEachKindReports) {
  const KindCase cases[] = {
      {"init",
       kQNSReqEntrances,
       {{1, false, 0, false}, {1, false, 0, false}, {1, false, 0, true}, {1, true, 0, true}}},
      {"resolve",
       kQNSReqResolveDomain,
       {{1, false, 0, false}, {1, false, 0, false}, {1, false, 0, true}, {1, true, 0, true}}},
      {"net trace",
       kQNSReqDetectConfig,
       {{1, true, 1004001, false},
        {1, true, 1004002, false},
        {1, true, 6200005, false},
        {1, true, 0, false}}},
      {"ntp",
       kQNSReqNtpAddrs,
       {{1, false, 0, false}, {1, false, 0, false}, {1, false, 0, false}, {1, true, 0, false}}},
      {"net agent",
       kQNSReqDispatch,
       {{1, true, 1004001, false},
        {1, true, 1004002, true},
        {1, true, 6200005, true},
        {1, true, 0, true}}},
      {"server list",
       kQNSReqServerAddrs,
       {{1, true, 1004001, false},
        {1, true, 1004002, false},
        {1, true, 6200005, false},
        {1, true, 0, false}}},
  };
  InNamespace([&](CVEXOTaskBase* task) {
    FakeNameService fake("127.0.0.1", kPort, kPort);
    ASSERT_TRUE(fake.ok());
    // Shared with the fake's handler, which runs on another thread, so both sides take m.
    bool fail = false;
    std::mutex m;
    fake.SetHandler([&](const Request& r) {
      std::lock_guard<std::mutex> g(m);
      // A failing reply carries command one above the request's, code 5 and message five. The
      // kinds that report a code turn it into 6200005.
      if (fail) return ns_fake::Send(ns_fake::Answer(r.command + 1, 5, "five", nullptr));
      return ns_fake::Send(GoodAnswer(r));
    });
    for (const KindCase& c : cases) {
      for (int s = kNoAddress; s <= kGood; ++s) {
        // A fresh manager for each scenario, so that no index or pinned group carries over from
        // one case to the next.
        auto mgr = std::make_shared<QCQNSAddrMgr>();
        // A group whose only address has port 0. SetServerAddress refuses port 0, as the transport
        // test shows, so no attempt goes out.
        if (s == kNoAttempt) mgr->UpdateAddresses({Server(kQNSTransportUdp, 0)}, 2);
        if (s >= kServerError) mgr->UpdateAddresses({Server(kQNSTransportUdp)}, 2);
        {
          std::lock_guard<std::mutex> g(m);
          fail = s == kServerError;
        }
        Asker asker(task, mgr);
        asker.Ask(c.kind);
        // If the callback never comes, the case and scenario are named and the loop stops.
        ASSERT_TRUE(asker.WaitDone()) << c.name << " " << s;
        // Settling the task lets any second callback land before the outcome is read.
        vexo::test::SettleTask(task);
        const Outcome got = asker.outcome();
        const Outcome& want = c.want[s];
        EXPECT_EQ(got.calls, 1) << c.name << " scenario " << s;
        EXPECT_EQ(got.response, want.response) << c.name << " scenario " << s;
        EXPECT_EQ(got.code, want.code) << c.name << " scenario " << s;
        EXPECT_EQ(got.trace, want.trace) << c.name << " scenario " << s;
        // Only the init and resolve questions move the manager: a failing
        // single-address group wraps to itself, a success pins it.
        if (s >= kServerError) {
          EXPECT_EQ(mgr->GetCurrentGroup().size(), 1u) << c.name;
        }
      }
    }
  });
}

// The group [R1 udp, R1 tcp]: the UDP attempt fails first, the TCP one then
// answers and wins; from then on the TCP address is asked alone.
TEST(QNSRequestsTest, TcpAnswerWinsAfterUdpFailureAndIsPreferredAfterwards) {
  InNamespace([&](CVEXOTaskBase* task) {
    vexo::test::QCCaptureLogger log;
    FakeNameService fake("127.0.0.1", kPort, kPort);
    ASSERT_TRUE(fake.ok());
    // UDP gets an empty answer with code 9, which is reported as 6200009. TCP gets two addresses
    // with ttl 30, and that answer is held until Release.
    fake.SetHandler([](const Request& r) {
      if (!r.tcp) return ns_fake::Send(ns_fake::ResolveAnswer(r.request_id, {}, 0, 9));
      Reply reply = ns_fake::Send(ns_fake::ResolveAnswer(r.request_id, {"10.1.1.1", "::5"}, 30));
      reply.outputs[0].hold = true;
      return reply;
    });
    auto mgr = std::make_shared<QCQNSAddrMgr>();
    // The existing comment gives the groups that result: [R1u] first, then [R1u, R1t].
    mgr->UpdateAddresses({Server(kQNSTransportTcp)}, 1);  // [R1u], [R1u,R1t]

    {
      // The first group holds only the UDP address, so this question fails, and the manager moves
      // on to the second group.
      Asker first(task, mgr);  // [R1u] fails, the index moves on
      first.Ask(kQNSReqResolveDomain);
      ASSERT_TRUE(first.WaitDone());
      EXPECT_FALSE(first.outcome().response);
      ASSERT_TRUE(first.trace());
      EXPECT_EQ(first.trace()->stats.at(0).error, 6200009);
      EXPECT_NE(first.trace()->endTime, 0u);
      EXPECT_EQ(log.Count("request failed"), 1);
      EXPECT_EQ(mgr->index(), 1u);
    }
    {
      Asker second(task, mgr);
      second.Ask(kQNSReqResolveDomain);
      // With the UDP attempt failed and the TCP answer held, the race logs that it waits for the
      // other request.
      ASSERT_TRUE(WaitUntil([&] { return log.Count("waiting other request finish") == 1; }));
      ASSERT_TRUE(fake.WaitForRequests(3));  // one UDP before, one UDP and one TCP now
      // No callback yet: the failed UDP attempt alone does not end the question while the TCP
      // attempt is out.
      EXPECT_EQ(second.outcome().calls, 0);
      fake.Release();
      ASSERT_TRUE(second.WaitDone());
      ASSERT_TRUE(second.resolved());
      ASSERT_EQ(second.resolved()->address.ips.size(), 2u);
      EXPECT_EQ(second.resolved()->address.ips[0].ip, "10.1.1.1");
      // The server's ttl of 30 is reported in milliseconds: 30 becomes 30000.
      EXPECT_EQ(second.resolved()->ttlMs, 30000);
      const auto trace = second.trace();
      // The trace keeps both attempts in start order, with the failed UDP attempt first and the
      // TCP winner second.
      ASSERT_EQ(trace->stats.size(), 2u);
      EXPECT_EQ(trace->stats[0].protocol, "udp");
      EXPECT_EQ(trace->stats[0].error, 6200009);
      EXPECT_EQ(trace->stats[1].protocol, "tcp");
      EXPECT_EQ(trace->stats[1].error, 0);
      EXPECT_EQ(log.Count("code:0, domain:a.example"), 1);
    }
    const std::vector<QCQNSAddress> preferred = mgr->GetCurrentGroup();
    ASSERT_EQ(preferred.size(), 1u);
    EXPECT_EQ(preferred[0].transport, kQNSTransportTcp);

    // The count so far, so that the third question can be shown to send exactly one request.
    const size_t before = fake.Requests().size();
    Asker third(task, mgr);
    third.Ask(kQNSReqResolveDomain);
    ASSERT_TRUE(fake.WaitForRequests(before + 1));
    // The handler holds every TCP answer, so this request needs its own release as well.
    fake.Release();
    ASSERT_TRUE(third.WaitDone());
    EXPECT_TRUE(third.outcome().response);
    const std::vector<Request> requests = fake.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().tcp);
  });
}

// The manager may go while a question is out: the question still ends once,
// and a question asked afterwards finds no server.
TEST(QNSRequestsTest, ManagerGoneStillEndsTheQuestionOnce) {
  InNamespace([&](CVEXOTaskBase* task) {
    vexo::test::QCCaptureLogger log;
    FakeNameService fake("127.0.0.1", kPort, kPort);
    // Every answer is held, so the manager can be dropped while the question is out.
    fake.SetHandler([](const Request& r) {
      Reply reply = ns_fake::Send(GoodAnswer(r));
      reply.outputs[0].hold = true;
      return reply;
    });
    auto mgr = std::make_shared<QCQNSAddrMgr>();
    mgr->UpdateAddresses({Server(kQNSTransportUdp)}, 2);
    Asker asker(task, mgr);
    asker.Ask(kQNSReqEntrances);
    // Waits until the request has reached the fake before dropping the test's only strong
    // reference; the Asker holds the manager weakly.
    ASSERT_TRUE(fake.WaitForRequests(1));
    mgr.reset();
    fake.Release();
    ASSERT_TRUE(asker.WaitDone());
    vexo::test::SettleTask(task);
    // Even with a good answer, the request logs the missing manager once and reports no response.
    EXPECT_EQ(log.Count("pAddressMgr is null"), 1);
    EXPECT_EQ(asker.outcome().calls, 1);
    EXPECT_FALSE(asker.outcome().response);

    // A second Ask on the same Asker: lock() now yields null, and the question ends without any
    // server.
    asker.Ask(kQNSReqEntrances);
    ASSERT_TRUE(asker.WaitDone());
    EXPECT_FALSE(asker.outcome().response);
    EXPECT_EQ(log.Count("service address is empty"), 1);
  });
}

}  // namespace
