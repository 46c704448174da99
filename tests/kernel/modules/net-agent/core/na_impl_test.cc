// The agent core inside a network namespace: the DNS module asks the fake
// name service and a scripted resolver, fake access hubs stand on loopback
// (on the fixed ports 8000 and 8080 where the fixed hosts are tested), and
// the agent's timer, re-dispatch and launcher delays run on the manual
// clock.
#include "kernel/modules/net-agent/core/na_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/core/na_agent_test_util.h"
#include "support/qc_capture_logger.h"

namespace {

using natest::AgentUnderTest;
using natest::DispatchAnswer;
using natest::DnsWorld;
using natest::HttpResults;
using natest::Pki;
using ns_fake::Request;
using vexo::test::WaitUntil;

const std::string kHubRand = "hub-rand-0001";
const std::string kHubSecret = "0123456789abcdef0123456789abcdef";

// The state changes the agent logged, in order.
std::vector<std::string> StateChanges(const vexo::test::QCCaptureLogger& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    if (line.text.rfind("state ", 0) == 0 && line.text.find(" -> ") != std::string::npos) {
      out.push_back(line.text.substr(line.text.find(" -> ") + 4));
    }
  }
  return out;
}

// Dispatch reports of dispatches (not of the hub's address refresh).
size_t DispatchReports(natest::Reports& reports) {
  size_t n = 0;
  for (const auto& r : reports.dispatches()) n += r->autoDispatch ? 0 : 1;
  return n;
}

QCNADispatchInfo HubInfo(const std::string& rand, const std::string& secret,
                         std::vector<std::string> quic, std::vector<std::string> mtcp) {
  QCNADispatchInfo info;
  info.rand = rand;
  info.secret = secret;
  info.httpstick = "hs";
  info.tcpstick = "ts";
  QCNADispatchGroup g;
  g.group = "test";
  g.quic_nodes = std::move(quic);
  g.mtcp_nodes = std::move(mtcp);
  info.groups.push_back(g);
  return info;
}

// Name service failing and no local answer, three times: the agent falls
// back to the fixed hosts (QUIC :8000, multi-TCP :8080) with its built-in
// credentials, and the waiting request reaches the hub.
TEST(AgentTest, FixedHostsAfterThreeFailedDispatches) {
  struct Case {
    const char* what;
    bool quic_trusted;  // else QUIC fails and multi-TCP takes over
  } cases[] = {{"over QUIC on 8000", true}, {"over multi-TCP on 8080", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexo::test::ScopedManualClock clock;
    natest::InNamespace([&] {
      DnsWorld world;
      world.name_service().SetHandler([](const Request& r) {
        return ns_fake::Send(DispatchAnswer(r.request_id, 7, "", "", {}));
      });
      hubtest::AccessHubQuic quic(kNADefaultSecret, kNADefaultRand, Pki().server_cert_file,
                                  Pki().server_key_file, 8000);
      ASSERT_TRUE(quic.Start("127.0.0.1"));
      hubtest::AccessHubTcp tcp(kNADefaultSecret, kNADefaultRand);
      ASSERT_TRUE(tcp.Start(8080));
      natest::AnswerHttp(quic.core());
      natest::AnswerHttp(tcp.core());
      vexo::test::QCCaptureLogger log;
      AgentUnderTest agent;
      HttpResults results;
      agent.OnAg([&] {
        if (!c.quic_trusted) agent->SetQuicRootCertificates(Pki().other_ca_pem);
        agent->SetAgentDefaultDomain("nowhere.hub.test");
        agent->SetAgentDomainList({"127.0.0.1"});
      });
      agent.OnAg([&] { agent->SetCachedDispatchInfo(false, {}); });
      agent.Send("first", &results);
      for (size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(WaitUntil([&] { return DispatchReports(agent.reports()) == n; }));
        EXPECT_EQ(agent.State(), AgentDispatchFailed);
        clock.Advance(999);
        agent.Drain();
        EXPECT_EQ(agent.State(), AgentDispatchFailed);
        clock.Advance(1);
        agent.Drain();
      }
      ASSERT_TRUE(WaitUntil([&] { return DispatchReports(agent.reports()) == 3; }));
      for (const auto& r : agent.reports().dispatches()) {
        EXPECT_NE(r->code, 0u);
        EXPECT_EQ(r->reason, 0u);
      }
      if (!c.quic_trusted) {
        ASSERT_TRUE(WaitUntil([&] { return log.Count("launch mtcp link") == 1; }));
        agent.Drain();  // the launch is scheduled once the logging step has run
        clock.Advance(200);
        agent.Drain();
      }
      ASSERT_TRUE(results.Wait(1));
      EXPECT_EQ(results.get()[0]->httpCode, 0u);
      EXPECT_EQ(*results.get()[0]->responseBody, "answer to first");
      EXPECT_EQ(quic.core().received_count(4), c.quic_trusted ? 1u : 0u);
      EXPECT_EQ(tcp.core().received_count(4), c.quic_trusted ? 0u : 1u);
      EXPECT_EQ(agent.State(), AgentConnected);
      EXPECT_TRUE(agent.reports().saves().empty());
      EXPECT_EQ(StateChanges(log),
                (std::vector<std::string>{
                    "AgentInit", "AgentDispatching", "AgentDispatchFailed", "AgentDispatching",
                    "AgentDispatchFailed", "AgentDispatching", "AgentDispatchFailed",
                    "AgentDispatchSucceed", "AgentConnecting", "AgentConnected"}));
    });
  }
}

// A stored result connects at once, without a dispatch report or a save; a
// result from the name service is saved and reported, and connects only
// when a request waits.
TEST(AgentTest, CachedResultConnectsAtOnceAndANameServiceResultIsSaved) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    hubtest::AccessHubQuic quic(kHubSecret, kHubRand, Pki().server_cert_file, Pki().server_key_file);
    ASSERT_TRUE(quic.Start("127.0.0.1"));
    natest::AnswerHttp(quic.core());
    const std::string node = "127.0.0.1:" + std::to_string(quic.port());
    {
      AgentUnderTest agent;
      agent.OnAg([&] { agent->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {node}, {})); });
      ASSERT_TRUE(agent.WaitState(AgentConnected));
      ASSERT_EQ(agent.reports().connects().size(), 1u);
      EXPECT_EQ(agent.reports().connects()[0]->code, 0u);
      EXPECT_TRUE(agent.reports().dispatches().empty());
      EXPECT_TRUE(agent.reports().saves().empty());
      agent.OnAg([&] {
        EXPECT_EQ(agent->GetStick(1), "hs");
        EXPECT_EQ(agent->GetStick(2), "ts");
        EXPECT_FALSE(agent->dispatching());
      });
    }
    world.name_service().SetHandler([&](const Request& r) {
      return ns_fake::Send(DispatchAnswer(r.request_id, 0, kHubRand, kHubSecret, {{"ns", {node}, {}}}));
    });
    AgentUnderTest agent;
    agent.OnAg([&] {
      agent->SetAgentDefaultDomain("ns-only.hub.test");
      agent->SetCachedDispatchInfo(false, {});
    });
    ASSERT_TRUE(WaitUntil([&] { return DispatchReports(agent.reports()) == 1; }));
    auto report = agent.reports().dispatches()[0];
    EXPECT_EQ(report->code, 0u);
    ASSERT_TRUE(report->nameService);
    ASSERT_EQ(agent.reports().saves().size(), 1u);
    EXPECT_EQ(agent.reports().saves()[0]->rand, kHubRand);
    EXPECT_EQ(agent.State(), AgentDispatchSucceed);
    agent.OnAg([&] {
      EXPECT_EQ(agent->connection_count(), 0u);
      EXPECT_FALSE(agent->dispatching());
    });
    HttpResults results;
    agent.Send("late", &results);
    ASSERT_TRUE(results.Wait(1));
    EXPECT_EQ(results.get()[0]->httpCode, 0u);
    EXPECT_EQ(agent.State(), AgentConnected);
  });
}

// No network while connected: outstanding work fails with 5500011 and no
// dispatch starts; a network again starts a network-change dispatch, and the
// next request connects again.
TEST(AgentTest, NetworkLossFailsWorkAndItsReturnDispatchesAgain) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    hubtest::AccessHubQuic quic(kHubSecret, kHubRand, Pki().server_cert_file, Pki().server_key_file);
    ASSERT_TRUE(quic.Start("127.0.0.1"));
    natest::AnswerHttp(quic.core());
    const std::string node = "127.0.0.1:" + std::to_string(quic.port());
    world.name_service().SetHandler([&](const Request& r) {
      return ns_fake::Send(DispatchAnswer(r.request_id, 0, kHubRand, kHubSecret, {{"ns", {node}, {}}}));
    });
    AgentUnderTest agent;
    agent.OnAg([&] { agent->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {node}, {})); });
    ASSERT_TRUE(agent.WaitState(AgentConnected));
    HttpResults held;
    agent.Send("hold", &held, 3);
    ASSERT_TRUE(WaitUntil([&] { return quic.core().received_count(4) == 1; }));

    world.monitor().Fire(0);
    ASSERT_TRUE(held.Wait(1));
    EXPECT_EQ(held.get()[0]->httpCode, 5500011u);
    ASSERT_TRUE(agent.WaitState(AgentDisconnected));
    agent.OnAg([&] {
      EXPECT_FALSE(agent->dispatching());
      EXPECT_EQ(agent->connection_count(), 0u);
    });
    EXPECT_EQ(DispatchReports(agent.reports()), 0u);

    world.monitor().Fire(1);
    ASSERT_TRUE(WaitUntil([&] { return DispatchReports(agent.reports()) == 1; }));
    EXPECT_EQ(agent.reports().dispatches()[0]->reason, 1u);
    EXPECT_EQ(agent.State(), AgentDispatchSucceed);
    HttpResults again;
    agent.Send("again", &again);
    ASSERT_TRUE(again.Wait(1));
    EXPECT_EQ(again.get()[0]->httpCode, 0u);
    EXPECT_EQ(agent.State(), AgentConnected);
  });
}

// A redirect on a proxy stream moves the agent to the second hub with new
// credentials; the second hub deciphers the next request.
TEST(AgentTest, RedirectMovesToTheNewHubWithTheNewSecret) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    const std::string rand2 = "second-rand";
    const std::string secret2 = "fedcba9876543210fedcba9876543210";
    hubtest::AccessHubQuic first(kHubSecret, kHubRand, Pki().server_cert_file, Pki().server_key_file);
    hubtest::AccessHubQuic second(secret2, rand2, Pki().server_cert_file, Pki().server_key_file);
    ASSERT_TRUE(first.Start("127.0.0.1"));
    ASSERT_TRUE(second.Start("127.0.0.1"));
    natest::AnswerHttp(second.core());
    const uint16_t second_port = second.port();
    first.core().SetHandler(
        17, [&](hubtest::AccessHubCore& hub, const hubtest::AccessHubCore::Received& f) {
          proto::Redirect redirect;
          redirect.set_rand(rand2);
          redirect.set_secret(secret2);
          auto* g = redirect.add_groups();
          g->set_group("moved");
          g->add_quic_nodes("127.0.0.1:" + std::to_string(second_port));
          hub.Send(f.stream, 22, redirect.SerializeAsString());
        });
    AgentUnderTest agent;
    agent.OnAg([&] {
      agent->SetCachedDispatchInfo(
          true, HubInfo(kHubRand, kHubSecret, {"127.0.0.1:" + std::to_string(first.port())}, {}));
    });
    ASSERT_TRUE(agent.WaitState(AgentConnected));
    // The first hub leaves this request unanswered; the redirect cuts its
    // attempt and it tries again on the second hub.
    HttpResults cut;
    agent.Send("cut", &cut, 2);
    ASSERT_TRUE(WaitUntil([&] { return first.core().received_count(4) == 1; }));
    agent.OnAg([&] {
      QCNAProxyRequest request;
      request.service = "switch";
      agent->proxy_mgr()->CreateProxyStream(77, GetSystemTimeMs(), request, 30000);
    });
    agent.OnAg([&] { agent->proxy_mgr()->SendProxyData(77, "hello", 1, {"switch", false}); });
    ASSERT_TRUE(WaitUntil([&] { return agent.reports().saves().size() == 1; }));
    EXPECT_EQ(agent.reports().saves()[0]->secret, secret2);
    agent.OnAg([&] { EXPECT_EQ(agent->rand(), rand2); });

    ASSERT_TRUE(cut.Wait(1));
    EXPECT_EQ(cut.get()[0]->httpCode, 0u);
    EXPECT_EQ(*cut.get()[0]->responseBody, "answer to cut");
    ASSERT_EQ(cut.get()[0]->tries->size(), 2u);
    EXPECT_EQ((*cut.get()[0]->tries)[0].error, 5500015);
    EXPECT_EQ((*cut.get()[0]->tries)[1].error, 0);
    EXPECT_EQ((*cut.get()[0]->tries)[1].port, second_port);
    HttpResults results;
    agent.Send("moved", &results);
    ASSERT_TRUE(results.Wait(1));
    EXPECT_EQ(results.get()[0]->httpCode, 0u);
    auto received = second.core().received();
    // Both requests deciphered with the new secret; a stream's first message
    // carries the new rand (a reused stream's later ones do not).
    int seen = 0, with_rand = 0;
    for (const auto& r : received) {
      if (r.command == 4) {
        ++seen;
        with_rand += r.had_rand ? 1 : 0;
        EXPECT_TRUE(r.opened);
      }
    }
    EXPECT_EQ(seen, 2);
    EXPECT_GE(with_rand, 1);
    EXPECT_EQ(first.core().received_count(4), 1u);
    ASSERT_FALSE(agent.reports().disconnects().empty());
    EXPECT_EQ(agent.reports().disconnects()[0]->code, 5000001u);
  });
}

// UnInit fails what is pending with 5500006; Init brings the agent back;
// UnInit called on "ag" returns and the agent ends stopped.
TEST(AgentTest, UnInitCompletesPendingWorkAndInitRestarts) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    hubtest::AccessHubQuic quic(kHubSecret, kHubRand, Pki().server_cert_file, Pki().server_key_file);
    ASSERT_TRUE(quic.Start("127.0.0.1"));
    natest::AnswerHttp(quic.core());
    const std::string node = "127.0.0.1:" + std::to_string(quic.port());
    AgentUnderTest agent;
    agent.OnAg([&] { agent->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {node}, {})); });
    ASSERT_TRUE(agent.WaitState(AgentConnected));
    HttpResults held;
    agent.Send("hold", &held);
    ASSERT_TRUE(WaitUntil([&] { return quic.core().received_count(4) == 1; }));
    agent->UnInit();
    ASSERT_EQ(held.get().size(), 1u);
    EXPECT_EQ(held.get()[0]->httpCode, 5500006u);
    EXPECT_FALSE(agent->ag_task()->IsRunning());

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      // A hub of its own per round: the fake keys its cipher chains by
      // QUIC stream id, which a new connection uses again.
      hubtest::AccessHubQuic hub(kHubSecret, kHubRand, Pki().server_cert_file, Pki().server_key_file);
      ASSERT_TRUE(hub.Start("127.0.0.1"));
      natest::AnswerHttp(hub.core());
      const std::string fresh = "127.0.0.1:" + std::to_string(hub.port());
      ASSERT_EQ(agent->Init(), 0);
      EXPECT_EQ(agent.State(), AgentInit);
      agent.OnAg([&] {
        agent->SetQuicRootCertificates(Pki().ca_pem);
        agent->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {fresh}, {}));
      });
      ASSERT_TRUE(agent.WaitState(AgentConnected));
      HttpResults results;
      agent.Send("again", &results);
      ASSERT_TRUE(results.Wait(1));
      EXPECT_EQ(results.get()[0]->httpCode, 0u);
      if (round == 0) {
        agent.OnAg([&] { agent->UnInit(); });  // on "ag" itself
        ASSERT_TRUE(WaitUntil([&] { return !agent->ag_task()->IsRunning(); }));
      } else if (round == 1) {
        // And an Init that comes before the stop left to the helper thread.
        agent.OnAg([&] { agent->UnInit(); });
      }
    }
  });
}

// A new app identity while a dispatch runs: the result for the old one is
// dropped and the dispatch starts again for the new one.
TEST(AgentTest, IdentityChangeDuringADispatchDispatchesAgain) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    world.name_service().SetHandler([](const Request& r) {
      ns_fake::Reply reply = ns_fake::Send(
          DispatchAnswer(r.request_id, 0, kHubRand, kHubSecret, {{"ns", {"127.0.0.1:9"}, {}}}));
      reply.outputs[0].hold = true;
      return reply;
    });
    vexo::test::QCCaptureLogger log;
    AgentUnderTest agent;
    agent.OnAg([&] {
      agent->SetAgentDefaultDomain("identity.hub.test");
      agent->SetCachedDispatchInfo(false, {});
    });
    ASSERT_TRUE(world.name_service().WaitForRequests(1));
    agent.OnAg([&] {
      QCNAAppInfo other = agent->GetAppInfo();
      other.deviceID = "device-2";
      agent->SetAppInfo(other);
    });
    world.name_service().Release();
    ASSERT_TRUE(WaitUntil([&] { return log.Count("appInfo is changed") == 1; }));
    ASSERT_TRUE(world.name_service().WaitForRequests(2));
    world.name_service().Release();
    ASSERT_TRUE(WaitUntil([&] { return DispatchReports(agent.reports()) == 1; }));
    EXPECT_EQ(agent.reports().dispatches()[0]->code, 0u);
    EXPECT_EQ(agent.State(), AgentDispatchSucceed);
  });
}

}  // namespace

namespace {

// The context the request managers use: link fullness and streams, a
// further connection beside a full one, and the hub's address updates.
TEST(AgentTest, ContextOperationsAndAddressUpdates) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    hubtest::AccessHubQuic quic(kHubSecret, kHubRand, Pki().server_cert_file, Pki().server_key_file);
    ASSERT_TRUE(quic.Start("127.0.0.1"));
    const std::string node = "127.0.0.1:" + std::to_string(quic.port());
    AgentUnderTest agent;
    agent.OnAg([&] {
      int error = -7;
      EXPECT_FALSE(agent->IsAllLinkFull(error));
      EXPECT_EQ(error, -7);
      std::string ip;
      int port = 0;
      uint64_t id = 0;
      EXPECT_EQ(agent->GetStream(error, ip, port, id), nullptr);
      agent->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {node}, {}));
    });
    ASSERT_TRUE(agent.WaitState(AgentConnected));
    agent.OnAg([&] {
      int error = -7;
      EXPECT_FALSE(agent->IsAllLinkFull(error));
      EXPECT_EQ(error, 0);
      std::string ip;
      int port = 0;
      uint64_t id = 0;
      EXPECT_NE(agent->CreateStream(error, ip, port, id), nullptr);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(ip, "127.0.0.1");
      EXPECT_EQ(port, quic.port());
      EXPECT_NE(id, 0u);
      agent->RequestConnect();  // connected: nothing more
      EXPECT_EQ(agent->connection_count(), 1u);
      agent->Reconnect(false);
      EXPECT_EQ(agent->GetState(), AgentConnecting);
      EXPECT_EQ(agent->connection_count(), 2u);
    });
    ASSERT_TRUE(agent.WaitState(AgentConnected));
    ASSERT_TRUE(WaitUntil([&] { return agent.reports().connects().size() == 2; }));

    // Address updates of the hub: a failed one is only reported, a good one
    // is applied and saved; neither changes the state.
    auto update = std::make_shared<QCNADispatchInfo>(HubInfo("r2", "s2", {node}, {}));
    agent.OnAg([&] { agent->OnEventNetAgentAddressUpdate(2, update, 9, 123); });
    agent.OnAg([&] { agent->OnEventNetAgentAddressUpdate(2, update, 0, 456); });
    agent.OnAg([&] { agent->OnEventNetAgentAddressUpdate(5, update, 0, 789); });
    std::vector<std::shared_ptr<QCNADispatchResult>> autos;
    for (const auto& r : agent.reports().dispatches()) {
      if (r->autoDispatch) autos.push_back(r);
    }
    ASSERT_EQ(autos.size(), 2u);
    EXPECT_EQ(autos[0]->code, 9u);
    EXPECT_EQ(autos[0]->autoDispatch->code, 9);
    EXPECT_EQ(autos[0]->startMs, 123u);
    EXPECT_FALSE(autos[0]->localDns || autos[0]->nameService);
    EXPECT_EQ(autos[1]->code, 0u);
    ASSERT_EQ(agent.reports().saves().size(), 1u);
    EXPECT_EQ(agent.reports().saves()[0]->rand, "r2");
    agent.OnAg([&] { EXPECT_EQ(agent->rand(), "r2"); });
    EXPECT_EQ(agent.State(), AgentConnected);
  });
}

// A stored result whose groups hold no usable node: the address manager
// runs off the end and the agent dispatches for new addresses (reason 2),
// which it takes without saving.
TEST(AgentTest, ExhaustedAddressesDispatchForNewOnes) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    world.name_service().SetHandler([](const Request& r) {
      return ns_fake::Send(
          DispatchAnswer(r.request_id, 0, kHubRand, kHubSecret, {{"ns", {"127.0.0.1:9"}, {}}}));
    });
    vexo::test::QCCaptureLogger log;
    AgentUnderTest agent;
    agent.OnAg([&] {
      agent->SetAgentDefaultDomain("exhausted.hub.test");
      agent->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {}, {}));
    });
    ASSERT_TRUE(WaitUntil([&] { return DispatchReports(agent.reports()) == 1; }));
    EXPECT_EQ(log.Count("refresh dispatch info"), 1);
    EXPECT_EQ(agent.reports().dispatches()[0]->reason, 2u);
    EXPECT_EQ(agent.reports().dispatches()[0]->code, 0u);
    EXPECT_TRUE(agent.reports().saves().empty());
    agent.OnAg([&] {
      ASSERT_TRUE(agent->addr_mgr());
      ASSERT_FALSE(agent->addr_mgr()->groups().empty());
      EXPECT_EQ(agent->addr_mgr()->groups()[0].quic_nodes, std::vector<std::string>{"127.0.0.1:9"});
    });
  });
}

}  // namespace

namespace {

// Work posted while "ag" does not run waits and runs, in order, ahead of
// the next Init's own start-up, which resets what it set up.
TEST(AgentTest, WorkPostedBeforeInitRunsFirstAndTheInitBodyResetsIt) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    vexo::test::QCCaptureLogger log;
    auto agent = std::make_shared<QCNAImpl>();
    QCNAImpl* raw = agent.get();
    raw->Post([raw] { raw->SetAgentDefaultDomain("early.hub.test"); });
    raw->Post([raw] { raw->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {}, {})); });
    ASSERT_EQ(agent->Init(), 0);
    bool has_addresses = true;
    AgentState state = AgentUnInit;
    ASSERT_TRUE(vexo::test::RunOnTask(agent->ag_task(), [&] {
      has_addresses = agent->addr_mgr() != nullptr;
      state = agent->GetState();
    }));
    EXPECT_FALSE(has_addresses);
    EXPECT_EQ(state, AgentInit);
    std::vector<std::string> order;
    for (const auto& line : log.Lines()) {
      if (line.text.rfind("agentDefaultDomain:", 0) == 0 ||
          line.text.rfind("haveResult:", 0) == 0 ||
          line.text == "state AgentDispatchSucceed -> AgentInit" ||
          line.text == "state AgentConnecting -> AgentInit" ||
          line.text == "state AgentDispatching -> AgentInit") {
        order.push_back(line.text);
      }
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "agentDefaultDomain:early.hub.test");
    EXPECT_EQ(order[1], "haveResult:1");
    EXPECT_EQ(order[2].rfind("state ", 0), 0u);
    agent->UnInit();
  });
}

// Connecting with nothing pending: DisconnectIfIdle stops every connection.
TEST(AgentTest, DisconnectIfIdleStopsAConnectNobodyWaitsFor) {
  vexo::test::ScopedManualClock clock;
  natest::InNamespace([&] {
    DnsWorld world;
    AgentUnderTest agent;
    agent.OnAg([&] {
      // A node where no hub answers: the connect stays under way.
      agent->SetCachedDispatchInfo(true, HubInfo(kHubRand, kHubSecret, {"127.0.0.1:9"}, {}));
      ASSERT_EQ(agent->GetState(), AgentConnecting);
      agent->DisconnectIfIdle();
      EXPECT_EQ(agent->GetState(), AgentDisconnected);
      EXPECT_EQ(agent->connection_count(), 0u);
    });
    ASSERT_EQ(agent.reports().connects().size(), 1u);
    EXPECT_EQ(agent.reports().connects()[0]->code, 5000001u);
  });
}

}  // namespace
