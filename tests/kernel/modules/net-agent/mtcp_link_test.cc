// The multi-TCP link against the fake access hub on a loopback TCP port,
// with heartbeat and idle clocks on the manual clock.
#include "kernel/modules/net-agent/mtcp_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "servers/accesshub/access_hub_servers.h"

namespace {

using hubtest::AccessHubCore;
using hubtest::HeadForm;
using hubtest::HubFrame;
using linktest::LinkEvent;
using vexo::test::WaitUntil;

// Sixteen bytes, so the link's streams use AES-128.
const std::string kMtcpSecret = "0123456789abcdef";
const std::string kMtcpRand = "mtcp-rand";

class MTCPLinkTest : public linktest::AgentTaskFixture {
 protected:
  // The hub listens before each test, and Connect reads its port.
  void SetUp() override { ASSERT_TRUE(hub_.Start()); }
  void TearDown() override {
    // The link is released on the ag task, and only then is the hub stopped.
    OnAg([this] { link_.reset(); });
    hub_.Stop();
  }

  // A new link connected to the hub; waits for OnConnect and for the hub to
  // have both opening requests (and, with `settled`, the closes of their
  // streams, i.e. the link handled both replies).
  void Connect(bool settled = true) {
    delegate_ = std::make_unique<linktest::DelegateRecorder>();
    // Command 2 is the stream close the link sends after handling a reply. The count is taken
    // first so that `settled` waits for exactly the two new closes.
    const size_t closes_before = hub_.core().received_count(2);
    OnAg([this] {
      // Any previous link is dropped on the ag task before the new one is built.
      link_.reset();
      link_ = QCMTCPLink::Create(&runner_, ag_.get());
      link_->SetDelegate(delegate_.get());
      link_->SetSecretAndRand(kMtcpSecret, kMtcpRand);
      QCNAAppInfo app;
      app.appID = 4242;
      app.bizType = 3;
      app.mode = 0;
      app.userID = "user-1";
      link_->SetAppInfo(app);
      ASSERT_TRUE(link_->Connect("127.0.0.1", hub_.port()));
      // Connect returns before the handshake completes, so the state is still connecting;
      // OnConnect arrives later through the delegate.
      EXPECT_EQ(link_->GetLinkState(), kLinkConnecting);
    });
    ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kConnect) == 1; }));
    if (settled) {
      ASSERT_TRUE(WaitUntil([&] { return hub_.core().received_count(2) >= closes_before + 2; }));
    }
  }

  uint32_t State() {
    // 99 stays if the task never ran the lambda.
    uint32_t state = 99;
    OnAg([&] { state = link_->GetLinkState(); });
    return state;
  }

  // A stream taken for a user exchange, with a recorder as its delegate.
  std::shared_ptr<QCLinkStream> TakeStream(linktest::StreamRecorder* recorder) {
    std::shared_ptr<QCLinkStream> stream;
    OnAg([&] {
      // Starting at 1 proves that GetStream writes 0 on success.
      uint32_t error = 1;
      stream = link_->GetStream(error);
      EXPECT_EQ(error, 0u);
      if (stream) stream->SetDelegate(recorder);
    });
    return stream;
  }

  hubtest::AccessHubTcp hub_{kMtcpSecret, kMtcpRand};
  std::unique_ptr<linktest::DelegateRecorder> delegate_;
  std::shared_ptr<QCMTCPLink> link_;
};

TEST_F(MTCPLinkTest, OpensWithHeartbeatAndConfigurationThenClosesTheirStreams) {
  Connect();
  std::vector<AccessHubCore::Received> got = hub_.core().received();
  // At least the heartbeat, the config request and the two stream closes.
  ASSERT_GE(got.size(), 4u);
  const AccessHubCore::Received& hb = got[0];
  const AccessHubCore::Received& config = got[1];
  EXPECT_EQ(hb.command, 12);
  EXPECT_EQ(config.command, 14);
  EXPECT_NE(hb.stream, 0u);
  EXPECT_NE(config.stream, 0u);
  EXPECT_NE(hb.stream, config.stream);
  for (const auto& r : {hb, config}) {
    // Both opening messages carry the rand, because each new stream starts its own cipher chain.
    EXPECT_EQ(r.flags, 3);
    EXPECT_TRUE(r.had_rand);
    EXPECT_TRUE(r.opened);
  }
  proto::HBRequest hb_body;
  ASSERT_TRUE(hb_body.ParseFromString(hb.plain));
  EXPECT_TRUE(hb_body.has_seq() && hb_body.has_timestamp());
  proto::GetConfigRequest request;
  ASSERT_TRUE(request.ParseFromString(config.plain));
  EXPECT_EQ(request.appid(), 4242u);
  EXPECT_EQ(request.biz_type(), 3u);
  EXPECT_EQ(request.env(), "test");
  EXPECT_EQ(request.user_id(), "user-1");
  EXPECT_EQ(request.client_kind(), 17u);
  EXPECT_FALSE(request.has_tx_id());
  EXPECT_FALSE(request.request_id().empty());

  // Each reply ends its stream with a StreamClosed (code 0, empty message,
  // both present) on the same stream id, enciphered without the rand.
  std::vector<uint32_t> closed;
  for (const auto& r : got) {
    if (r.command != 2) continue;
    closed.push_back(r.stream);
    EXPECT_EQ(r.flags, 1);
    EXPECT_FALSE(r.had_rand);
    EXPECT_EQ(r.plain, std::string("\x08\x00\x12\x00", 4));
  }
  EXPECT_EQ(closed, (std::vector<uint32_t>{hb.stream, config.stream}));
  // The value from the config reply reaches the link delegate as a maximum timeout of 10.
  EXPECT_EQ(delegate_->Events(LinkEvent::kMaxTimeout).at(0).value, 10u);
  OnAg([&] {
    // After both replies the closed streams are gone, and a fresh link is not full.
    EXPECT_EQ(link_->stream_count(), 0u);
    EXPECT_NE(link_->GetLinkID(), 0u);
    uint32_t error = 1;
    EXPECT_FALSE(link_->IsStreamFull(error));
    EXPECT_EQ(error, 0u);
  });
}

TEST_F(MTCPLinkTest, HubHeartbeatSettingsDriveTheTimerAndTheTimeOut) {
  // The hub replies with a 1 s interval and a 3 s timeout.
  hub_.core().InstallDefaultHandlers(1, 3);
  Connect();
  OnAg([&] {
    EXPECT_EQ(link_->heartbeat_interval_s(), 1u);
    EXPECT_EQ(link_->heartbeat_timeout_s(), 3u);
  });
  // One heartbeat per second of the clock, each answered and its stream
  // closed.
  for (int i = 1; i <= 3; ++i) {
    Advance(1000);
    // Each tick adds one heartbeat and, once it is answered, one more close after the two from
    // opening.
    ASSERT_TRUE(WaitUntil([&] { return hub_.core().received_count(2) == 2u + i; }));
    EXPECT_EQ(hub_.core().received_count(12), 1u + i);
  }
  // The hub goes silent: the link closes once the last reply is more than
  // interval plus time-out (4 s) old, at the next heartbeat tick.
  hub_.SetSilent(true);
  // The heartbeat at this moment is the last one answered. After ticks at +1 s to +4 s the reply
  // is at most 4 s old; the tick at +5 s closes the link.
  const uint64_t last_reply = Now();
  for (int i = 1; i <= 4; ++i) {
    Advance(1000);
    ASSERT_EQ(delegate_->Count(LinkEvent::kClose), 0u) << "closed after " << i << " s";
  }
  Advance(1000);
  ASSERT_EQ(delegate_->Count(LinkEvent::kClose), 1u);
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].value, kMTCPCloseHeartbeatTimeout);
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].at_ms, last_reply + 5000);
  EXPECT_EQ(State(), kLinkNotConnected);
}

TEST_F(MTCPLinkTest, HubHeartbeatSettingsOutsideTheRangesAreIgnored) {
  struct Case {
    uint32_t interval, timeout, want_interval, want_timeout;
  } cases[] = {
      {0, 2, 5, 10}, {11, 31, 5, 10}, {1, 3, 1, 3}, {10, 30, 10, 30}, {8, 40, 8, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interval << "/" << c.timeout);
    hub_.core().InstallDefaultHandlers(c.interval, c.timeout);
    Connect();
    OnAg([&] {
      EXPECT_EQ(link_->heartbeat_interval_s(), c.want_interval);
      EXPECT_EQ(link_->heartbeat_timeout_s(), c.want_timeout);
    });
  }
  // An interval of 8 restarts the heartbeat timer with 8000 ms.
  const size_t before = hub_.core().received_count(12);
  Advance(7999);
  EXPECT_EQ(hub_.core().received_count(12), before);
  Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return hub_.core().received_count(12) == before + 1; }));
}

TEST_F(MTCPLinkTest, CloseConnectionCommandMapsItsActionAndTellsEveryStream) {
  struct Case {
    int hub_action;  // -1: empty body
    uint32_t reported;
  } cases[] = {{2, 2}, {3, 3}, {4, 5}, {5, 4}, {1, 0}, {7, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub_action);
    Connect();
    linktest::StreamRecorder a, b;
    std::shared_ptr<QCLinkStream> sa = TakeStream(&a);
    std::shared_ptr<QCLinkStream> sb = TakeStream(&b);
    ASSERT_TRUE(sa && sb);
    std::string body;
    if (c.hub_action >= 0) {
      proto::CloseConnection close;
      close.set_code(1);
      close.set_action(c.hub_action);
      body = close.SerializeAsString();
    }
    hub_.core().Send(sa->GetStreamID(), 3, body, body.empty());
    ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kAction) == 1; }));
    EXPECT_EQ(delegate_->Events(LinkEvent::kAction)[0].value, c.reported);
    using Closes = std::vector<std::pair<uint32_t, uint32_t>>;
    // A non-zero action disconnects the link and closes every stream with kStreamCloseLinkClosed.
    // Action 0 leaves the link connected and the streams untouched. Neither case reports
    // OnConnectClose.
    if (c.reported != 0) {
      EXPECT_EQ(a.closes(), (Closes{{kStreamCloseLinkClosed, 0}}));
      EXPECT_EQ(b.closes(), (Closes{{kStreamCloseLinkClosed, 0}}));
      EXPECT_EQ(State(), kLinkNotConnected);
    } else {
      EXPECT_TRUE(a.closes().empty());
      EXPECT_EQ(State(), kLinkConnected);
    }
    EXPECT_EQ(delegate_->Count(LinkEvent::kClose), 0u);
  }
}

TEST_F(MTCPLinkTest, HubClosingTheSocketIsReportedOnce) {
  // A graceful close and a reset must both give exactly one close report, with
  // kMTCPCloseConnection.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    Connect();
    linktest::StreamRecorder user;
    ASSERT_TRUE(TakeStream(&user));
    if (reset) {
      hub_.ResetConnection();
    } else {
      hub_.CloseConnection();
    }
    ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kClose) == 1; }));
    // Letting the task settle would expose a second close report if one were queued.
    ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
    EXPECT_EQ(delegate_->Count(LinkEvent::kClose), 1u);
    EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].value, kMTCPCloseConnection);
    using Closes = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(user.closes(), (Closes{{kStreamCloseLinkClosed, 0}}));
    OnAg([&] {
      EXPECT_EQ(link_->GetLinkState(), kLinkNotConnected);
      EXPECT_EQ(link_->GetLinkID(), 0u);
      // After the close the link id is 0, and GetStream refuses with kMTCPErrorNotConnected.
      uint32_t error = 0;
      EXPECT_EQ(link_->GetStream(error), nullptr);
      EXPECT_EQ(error, kMTCPErrorNotConnected);
    });
  }
}

TEST_F(MTCPLinkTest, GarbageTwoFramesAndHalfAFrameInOneWrite) {
  Connect();
  linktest::StreamRecorder a, b;
  std::shared_ptr<QCLinkStream> sa = TakeStream(&a);
  std::shared_ptr<QCLinkStream> sb = TakeStream(&b);
  ASSERT_TRUE(sa && sb);
  auto frame = [](uint32_t stream, const std::string& body) {
    HubFrame f;
    f.command = 5;
    f.stream = stream;
    f.body = body;
    return hubtest::EncodeFrame(HeadForm::kMultiTcp, f);
  };
  const std::string third = frame(sa->GetStreamID(), "third");
  // One write holds 9 bytes of garbage, two whole frames and the first 9 bytes of a third. The
  // link must skip the garbage, deliver both frames and keep the partial one.
  hub_.Write(std::string("\x01\x02garbage", 9) + frame(sa->GetStreamID(), "first") +
             frame(sb->GetStreamID(), "second") + third.substr(0, 9));
  ASSERT_TRUE(WaitUntil([&] { return a.data().size() == 1 && b.data().size() == 1; }));
  EXPECT_EQ(a.data()[0].body, "first");
  EXPECT_EQ(a.data()[0].command, 5);
  EXPECT_EQ(b.data()[0].body, "second");
  ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  // The partial frame is not delivered until the rest of its bytes arrive.
  EXPECT_EQ(a.data().size(), 1u);
  hub_.Write(third.substr(9));
  ASSERT_TRUE(WaitUntil([&] { return a.data().size() == 2; }));
  EXPECT_EQ(a.data()[1].body, "third");
  // A frame for a stream the link does not know is dropped; the link stays.
  hub_.Write(frame(999999, "nobody"));
  ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  EXPECT_EQ(State(), kLinkConnected);
}

TEST_F(MTCPLinkTest, FrameAboveTheCapClosesTheLink) {
  Connect();
  // A head alone, announcing a body above the link's cap, closes the link before any body bytes
  // arrive.
  std::string head("\xAF\x00\x00\x05\xFF\xFF\xFF\xFF\x00\x00\x00\x01\x00\x00", 14);
  hub_.Write(head);
  ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kClose) == 1; }));
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].value, kMTCPCloseConnection);
  EXPECT_EQ(State(), kLinkNotConnected);
}

TEST_F(MTCPLinkTest, IdleLinkClosesAfterNinetySeconds) {
  hub_.core().InstallDefaultHandlers(10, 30);
  Connect();
  const uint64_t start = Now();
  // Heartbeats keep the link alive but are not business: after 90 s without
  // a business message the next idle check closes it.
  for (int s = 5; s <= 95 && delegate_->Count(LinkEvent::kClose) == 0; s += 5) {
    const size_t closes = hub_.core().received_count(2);
    Advance(5000);
    if (s % 10 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return hub_.core().received_count(2) > closes; }));
    }
  }
  ASSERT_EQ(delegate_->Count(LinkEvent::kClose), 1u);
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].value, kMTCPCloseIdleTimeout);
  // The close comes at the 95 s check, the first one after 90 s with no business message.
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].at_ms, start + 95000);
}

TEST_F(MTCPLinkTest, StreamLimitAndRefusalsWithoutConnection) {
  OnAg([&] {
    // Before Connect, stream requests report kMTCPErrorNotConnected, and sends fail. Connect
    // rejects an empty host and port 0.
    link_ = QCMTCPLink::Create(&runner_, ag_.get());
    uint32_t error = 0;
    EXPECT_EQ(link_->GetStream(error), nullptr);
    EXPECT_EQ(error, kMTCPErrorNotConnected);
    EXPECT_FALSE(link_->IsStreamFull(error));
    EXPECT_EQ(error, kMTCPErrorNotConnected);
    EXPECT_FALSE(link_->SendStreamData(5, 4, "x", 0, 0));
    EXPECT_FALSE(link_->Connect("", 80));
    EXPECT_FALSE(link_->Connect("127.0.0.1", 0));
  });
  Connect();
  OnAg([&] {
    std::vector<std::shared_ptr<QCLinkStream>> held;
    uint32_t error = 1;
    for (int i = 0; i < 100; ++i) {
      EXPECT_FALSE(link_->IsStreamFull(error));
      held.push_back(link_->GetStream(error));
    }
    // After 100 streams, IsStreamFull turns true but still sets error 0.
    EXPECT_TRUE(link_->IsStreamFull(error));
    EXPECT_EQ(error, 0u);
    std::shared_ptr<QCLinkStream> extra = link_->GetStream(error);
    // Being full does not stop GetStream: a 101st stream is still handed out.
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(link_->stream_count(), 101u);
    // Stream id 0 and an empty body are both refused.
    EXPECT_FALSE(link_->SendStreamData(0, 4, "x", 0, 0));
    EXPECT_FALSE(link_->SendStreamData(extra->GetStreamID(), 4, "", 0, 0));
  });
}

}  // namespace
