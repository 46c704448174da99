// The proxy stream manager against a fake agent context: stream opening and
// reuse, what the hub sends on a stream, upward messages and their
// acknowledgements, time-outs on the manual clock, and the agent's drops.
#include "kernel/modules/net-agent/na_proxy_req_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/fake_na_context.h"
#include "kernel/modules/net-agent/hub_messages.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

using linktest::FakeContext;
using VEXO::CONNECTION::ProxyServicesConnectInfo;

// The user's callbacks as text: "connect 5 1 0", "ack 5 77", "data 5 x",
// "closed 5 5500014", "push 5 cfg".
class UserRecorder : public VEXO::CONNECTION::INetAgentProxyCallback {
 public:
  void OnRecvNetAgentConnect(uint32_t seq, bool ok, uint32_t error) override {
    calls.push_back("connect " + std::to_string(seq) + " " + std::to_string(ok) + " " +
                    std::to_string(error));
  }
  void OnRecvNetAgentProxyAck(uint32_t seq, uint64_t tx) override {
    calls.push_back("ack " + std::to_string(seq) + " " + std::to_string(tx));
  }
  void OnRecvNetAgentProxyData(uint32_t seq, const std::string& data) override {
    calls.push_back("data " + std::to_string(seq) + " " + data);
  }
  void OnRecvNetAgentProxyClosed(uint32_t seq, uint32_t error) override {
    calls.push_back("closed " + std::to_string(seq) + " " + std::to_string(error));
  }
  void OnRecvNetAgentPushAppConfig(uint32_t seq, const std::string& data) override {
    calls.push_back("push " + std::to_string(seq) + " " + data);
  }
  std::vector<std::string> calls;  // "ag" only
};

// One call of the connect-event callback, kept by value: the event kind, the id the callback was
// given and the info, so that fields such as elapse, from, errorCode and maxTimeout can be checked
// afterwards.
struct Event {
  int event;
  uint32_t stream;
  ProxyServicesConnectInfo info;
};

class ProxyReqMgrTest : public linktest::AgentTaskFixture {
 public:
  // The fake context and the manager are built on the agent task, and the manager keeps the
  // context's raw pointer. Both manager callbacks are hooked into events_ and reports_, so the
  // tests can count exactly what the manager reports besides the user's calls.
  void SetUp() override {
    OnAg([this] {
      context_ = std::make_unique<FakeContext>(&runner_, ag_.get());
      mgr_ = std::make_unique<QCNAProxyReqMgr>(context_.get());
      mgr_->SetProxyServicesConnectCallback(
          [this](VEXO::CONNECTION::ProxyServicesConnectEvent e, uint32_t id,
                 ProxyServicesConnectInfo info) { events_.push_back({e, id, info}); });
      mgr_->SetProxyRequestEventCallback(
          [this](std::shared_ptr<QCNAReqTryList> tries) { reports_.push_back(tries); });
    });
  }
  // The manager goes before the context it points into, and both go on the agent task where they
  // were made.
  void TearDown() override {
    OnAg([this] {
      mgr_.reset();
      context_.reset();
    });
  }
  // Every request has the same target, port and shared recorder; only seq, service and the
  // time-out in milliseconds vary. The start stamp is the current system time, so time-outs count
  // from the manual clock at the moment of the call.
  void Create(uint32_t seq, const std::string& service = "switch", uint32_t timeout = 30000) {
    OnAg([&] {
      QCNAProxyRequest request;
      request.service = service;
      request.targetIP = "192.0.2.1";
      request.port = 8000;
      request.callback = user_;
      mgr_->CreateProxyStream(seq, GetSystemTimeMs(), request, timeout);
    });
  }
  // A message from the hub on stream `index` of the context.
  void Hub(size_t index, uint16_t command, const std::string& body) {
    // Pushes the frame straight into the fake stream's receive path, as if the link had delivered
    // it. The index counts streams in the order the context opened them, and at() fails the test
    // on an index that was never opened.
    OnAg([&] { context_->streams.at(index)->OnRecv(command, 0, 0, body); });
  }
  // Copies the list on the agent task, so the test thread reads a snapshot and never touches the
  // recorder while callbacks may run.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    OnAg([&] { calls = user_->calls; });
    return calls;
  }

  std::shared_ptr<UserRecorder> user_ = std::make_shared<UserRecorder>();
  std::unique_ptr<FakeContext> context_;
  std::unique_ptr<QCNAProxyReqMgr> mgr_;
  std::vector<Event> events_;                                // "ag" only
  std::vector<std::shared_ptr<QCNAReqTryList>> reports_;  // "ag" only
};

TEST_F(ProxyReqMgrTest, RefusedWhileTheAgentIsNotInitialised) {
  // With the agent still initialising, CreateProxyStream refuses at once: the user hears one
  // failed connect with 1100001, and the manager keeps no trace of the request.
  OnAg([&] { context_->state = AgentInit; });
  Create(3);
  EXPECT_EQ(Calls(), std::vector<std::string>{"connect 3 0 1100001"});
  OnAg([&] { EXPECT_TRUE(mgr_->IsIdle()); });
}

TEST_F(ProxyReqMgrTest, UpwardMessagesCarryTheServiceTypeAndAcksMatch) {
  // Each case pairs a service name with the type its upward message must carry. "Switch" shows
  // that names are matched case by case, and that a name the hub does not know falls back to
  // SERVICE_OTHER.
  struct Case {
    std::string service;
    proto::ServiceType type;
  } cases[] = {{"qpush", proto::SERVICE_QPUSH},
               {"qim", HubServiceType("qim")},
               {"switch", HubServiceType("switch")},
               {"Switch", proto::SERVICE_OTHER}};
  // In the default agent state the stream opens at once, so the connect success is already
  // recorded when Create returns.
  Create(5);
  ASSERT_EQ(Calls(), std::vector<std::string>{"connect 5 1 0"});
  // tx is pre-incremented for each case, so the four messages carry transactions 101 to 104, and
  // each of them asks for an ack.
  uint64_t tx = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    OnAg([&] { mgr_->SendProxyData(5, "up", ++tx, {c.service, true}); });
    // The last frame on the fake link is the message just sent. It is read after OnAg returns, so
    // the send has already finished.
    auto sent = context_->link->sent.back();
    EXPECT_EQ(sent.command, kLinkCmdProxyUp);
    proto::PCUpwardMessage up;
    ASSERT_TRUE(up.ParseFromString(sent.body));
    EXPECT_EQ(up.tx_id(), tx);
    EXPECT_EQ(up.appid(), 99u);
    EXPECT_EQ(up.service_type(), c.type);
    EXPECT_TRUE(up.need_ack());
    EXPECT_EQ(up.data(), "up");
    EXPECT_TRUE(up.has_mode());
  }
  EXPECT_EQ(HubServiceType("switch"), 17);
  EXPECT_EQ(HubServiceType("qim"), 9);
  // Acks: a known transaction once, an unknown one never.
  proto::PCUpwardMessageAck ack;
  // Transaction 101 is acked twice, and 999, which was never sent, once. Only the first ack of 101
  // reaches the user and the connect-event callback, so repeats and unknown ids are dropped
  // without a call.
  ack.set_tx_id(101);
  Hub(0, kLinkCmdProxyUpAck, ack.SerializeAsString());
  Hub(0, kLinkCmdProxyUpAck, ack.SerializeAsString());
  ack.set_tx_id(999);
  Hub(0, kLinkCmdProxyUpAck, ack.SerializeAsString());
  EXPECT_EQ(Calls().back(), "ack 5 101");
  EXPECT_EQ(Calls().size(), 2u);
  // Four acks were awaited and one has been settled, which leaves three.
  OnAg([&] { EXPECT_EQ(mgr_->ack_count(), 3u); });
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event, VEXO::CONNECTION::ProxyServicesAck);
  // A message for a seq without a stream is refused; nothing is queued.
  const size_t sends = context_->link->sent.size();
  OnAg([&] { mgr_->SendProxyData(6, "up", 1, {"switch", false}); });
  EXPECT_EQ(context_->link->sent.size(), sends);
  // Awaited acks are forgotten when their stream ends, and by age.
  clock_.Advance(QCNAProxyReqMgr::kAckMaxAgeMs + 1);
  OnAg([&] {
    mgr_->CheckTimeout();
    EXPECT_EQ(mgr_->ack_count(), 0u);
  });
}

TEST_F(ProxyReqMgrTest, WhatTheHubSendsReachesTheUser) {
  Create(7);
  // The elapse and from of the established message go into the connect-event info and not to the
  // user, who sees only the downward data and the pushed config.
  proto::PCEstablished established;
  established.set_elapse(12);
  established.set_from(3);
  Hub(0, kLinkCmdProxyEstablished, established.SerializeAsString());
  proto::PCDownwardMessage down;
  down.set_data("down!");
  Hub(0, kLinkCmdProxyDown, down.SerializeAsString());
  proto::PushAppConfig push;
  push.set_key("k");
  push.set_data("cfg");
  Hub(0, kLinkCmdPushAppConfig, push.SerializeAsString());
  Hub(0, kLinkCmdProxyDown, "\xff");  // does not parse: dropped
  // One group with node "a:1", plus one optional port, 443.
  proto::Redirect redirect;
  redirect.set_rand("r2");
  redirect.set_secret("s2");
  auto* group = redirect.add_groups();
  group->set_group("g");
  group->add_quic_nodes("a:1");
  redirect.add_opt_ports(443);
  Hub(0, kLinkCmdRedirect, redirect.SerializeAsString());

  EXPECT_EQ(Calls(), (std::vector<std::string>{"connect 7 1 0", "data 7 down!", "push 7 cfg"}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event, VEXO::CONNECTION::ProxyServicesConnected);
  EXPECT_EQ(events_[0].info.elapse, 12u);
  EXPECT_EQ(events_[0].info.from, 3u);
  EXPECT_EQ(events_[0].info.maxTimeout, 15000);
  // The redirect becomes a single address update whose first member is 1.
  ASSERT_EQ(context_->address_updates.size(), 1u);
  EXPECT_EQ(context_->address_updates[0].first, 1);
  const QCNADispatchInfo& info = *context_->address_updates[0].second;
  EXPECT_EQ(info.secret, "s2");
  // The manager appends a group named "opt_ports", built from the node's host and the optional
  // port. For example, host "a" of "a:1" with port 443 gives "a:443".
  ASSERT_EQ(info.groups.size(), 2u);
  EXPECT_EQ(info.groups[1].group, "opt_ports");
  EXPECT_EQ(info.groups[1].quic_nodes, std::vector<std::string>{"a:443"});
}

TEST_F(ProxyReqMgrTest, BrokenStreamIsReusedOnlyForItsServiceOnceReEstablished) {
  Create(8, "switch");
  // A broken message closes the user's request with 5500014 but keeps the stream, ID 4 in the fake
  // context, on the reuse list.
  Hub(0, kLinkCmdProxyBroken, "");
  EXPECT_EQ(Calls().back(), "closed 8 5500014");
  OnAg([&] { EXPECT_EQ(mgr_->reuse_count(), 1u); });
  // Not re-established yet: a new request opens a new stream, and the
  // broken one is closed.
  Create(9, "switch");
  // The second stream gets ID 5. Opening it closes the broken stream 4, because that stream was
  // never re-established and so could not be reused.
  EXPECT_EQ(context_->streams.size(), 2u);
  EXPECT_EQ(context_->link->closed, std::vector<uint32_t>{4});
  // Stream 5 breaks and comes back; a request for another service does not
  // take it, one for the same service does.
  Hub(1, kLinkCmdProxyBroken, "");
  Hub(1, kLinkCmdProxyEstablished, "");
  // Broken and then established leaves exactly one reuse entry, and this time it can be taken.
  OnAg([&] { EXPECT_EQ(mgr_->reuse_count(), 1u); });
  Create(10, "switch");
  EXPECT_EQ(context_->streams.size(), 2u);
  // Request 10 takes stream 5 instead of opening a third stream, is reported connected at once,
  // and its data goes out on stream 5.
  EXPECT_EQ(Calls().back(), "connect 10 1 0");
  OnAg([&] { mgr_->SendProxyData(10, "again", 1, {"switch", false}); });
  EXPECT_EQ(context_->link->sent.back().stream, 5u);
  Hub(1, kLinkCmdProxyBroken, "");
  Hub(1, kLinkCmdProxyEstablished, "");
  // Stream 5 is re-established for "switch", so "qpush" opens a third stream, and the idle entry
  // for stream 5 is closed.
  Create(11, "qpush");
  EXPECT_EQ(context_->streams.size(), 3u);
  EXPECT_EQ(context_->link->closed.back(), 5u);
}

TEST_F(ProxyReqMgrTest, ReuseEntryExpiresAfterTheHubsMaximumTimeOut) {
  // The limit is given in seconds: 5 appears as 5000 ms in the closed event below.
  OnAg([&] { mgr_->SetMaxTimeout(5); });
  Create(12);
  Hub(0, kLinkCmdProxyBroken, "");
  // The events from opening and breaking are cleared, so only the expiry is counted.
  events_.clear();
  // At exactly 5000 ms the entry survives, and one millisecond more expires it, so the limit is
  // exclusive. The expiry reaches the connect-event callback as a close with 5500013.
  clock_.Advance(5000);
  OnAg([&] { mgr_->CheckTimeout(); });
  EXPECT_TRUE(context_->link->closed.empty());
  clock_.Advance(1);
  OnAg([&] { mgr_->CheckTimeout(); });
  EXPECT_EQ(context_->link->closed, std::vector<uint32_t>{4});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].event, VEXO::CONNECTION::ProxyServicesClosed);
  EXPECT_EQ(events_[0].info.errorCode, 5500013);
  EXPECT_EQ(events_[0].info.maxTimeout, 5000);
}

TEST_F(ProxyReqMgrTest, NoStreamRetriesEvery200MsUntilTheTimeOut) {
  // Every stream the fake context is asked for fails with 5003002, so the manager never gets one
  // and keeps retrying.
  OnAg([&] { context_->stream_error = 5003002; });
  Create(13, "switch", 1000);
  // Five steps of 200 ms reach the 1000 ms time-out. The report then holds six tries, the last
  // marked 5500007, and the user hears one failed connect with that code.
  for (int i = 0; i < 5; ++i) Advance(200);
  OnAg([&] { mgr_->CheckTimeout(); });
  EXPECT_EQ(Calls(), std::vector<std::string>{"connect 13 0 5500007"});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0]->size(), 6u);
  EXPECT_EQ(reports_[0]->back().error, 5500007);
  // No retry runs for a request that has ended.
  Advance(200);
  EXPECT_EQ(reports_[0]->size(), 6u);
}

TEST_F(ProxyReqMgrTest, StreamClosesAndAgentDropsTellTheUserOnce) {
  Create(14);
  Create(15);
  OnAg([&] {
    // A link close reaches the user as 5500008, and a transport close with error 6 as 5200006.
    context_->streams[0]->NotifyClose(kStreamCloseLinkClosed, 0);
    context_->streams[1]->NotifyClose(kStreamCloseTransport, 6);
  });
  EXPECT_EQ(Calls(), (std::vector<std::string>{"connect 14 1 0", "connect 15 1 0",
                                                "closed 14 5500008", "closed 15 5200006"}));
  user_->calls.clear();
  Create(16);  // active
  Hub(2, kLinkCmdProxyBroken, "");  // moves to the reuse list
  Create(17);  // active on a new stream (the broken one is closed)
  OnAg([&] { context_->state = AgentDispatching; });
  Create(18);  // waiting
  // The drop ends waiting request 18 with a failed connect and active request 17 with a close,
  // each exactly once. It also closes 17's stream, the newest one, and leaves no reuse entry
  // behind.
  OnAg([&] { mgr_->DropCurrent(5500015); });
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect 18 0 5500015"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "closed 17 5500015"), 1);
  EXPECT_EQ(context_->link->closed.back(), context_->streams.back()->GetStreamID());
  OnAg([&] {
    EXPECT_TRUE(mgr_->IsIdle());
    EXPECT_EQ(mgr_->reuse_count(), 0u);
  });
  // Closing what is not there does nothing; closing a waiting request calls
  // nobody.
  const size_t n = Calls().size();
  // The agent is still dispatching, so request 19 only waits. Closing it removes it without a
  // call, and seq 1234 matches nothing.
  Create(19);
  OnAg([&] {
    mgr_->CloseProxyStream(19);
    mgr_->CloseProxyStream(1234);
  });
  EXPECT_EQ(Calls().size(), n);
}

}  // namespace
