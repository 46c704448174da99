// The QUIC link against the fake access hub on the local QUIC test server
// (TLS 1.3, certificate from the test PKI), with heartbeat, idle and
// stream-age clocks on the manual clock; the QUIC library keeps real time.
#include "kernel/modules/net-agent/quic_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "servers/accesshub/access_hub_servers.h"
#include "support/test_pki.h"

namespace {

using hubtest::AccessHubCore;
using linktest::LinkEvent;
using vexo::test::WaitUntil;

// The hub and the link get the same secret and rand, which is what lets the hub decipher the
// link's frames.
const std::string kQuicSecret = "0123456789abcdef0123456789ABCDEF";
const std::string kQuicRand = "quic-rand";

using vexo::test::ProcessPki;

class QuicLinkTest : public linktest::AgentTaskFixture {
 protected:
  void SetUp() override {
    // A new hub per test, serving the test PKI's server certificate; the roots the link trusts are
    // chosen per Connect.
    hub_ = std::make_unique<hubtest::AccessHubQuic>(kQuicSecret, kQuicRand, ProcessPki().server_cert_file,
                                                    ProcessPki().server_key_file);
    ASSERT_TRUE(hub_->Start());
  }
  void TearDown() override {
    // The link is dropped on "ag" before the hub stops.
    OnAg([this] { link_.reset(); });
    hub_->Stop();
  }

  // Connects a new link; with `settled`, waits until both opening requests
  // were answered and their streams recycled.
  void Connect(const std::string& roots, bool settled = true) {
    // A fresh delegate per Connect, so event counts start from zero.
    delegate_ = std::make_unique<linktest::DelegateRecorder>();
    OnAg([&] {
      link_ = QCQuicLink::Create(&runner_, ag_.get());
      link_->SetDelegate(delegate_.get());
      link_->SetSecretAndRand(kQuicSecret, kQuicRand);
      link_->SetRootCertificates(roots);
      ASSERT_TRUE(link_->Connect("127.0.0.1", hub_->port()));
      EXPECT_EQ(link_->GetLinkState(), kLinkConnecting);
    });
    ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kConnect) == 1; }));
    if (settled) {
      ASSERT_TRUE(delegate_->Events(LinkEvent::kConnect)[0].ok);
      // The two opening requests each hold a stream; their being back in the unused list means
      // both were answered and recycled.
      ASSERT_TRUE(WaitUntil([&] { return UnusedCount() == 2; }));
    }
  }
  size_t UnusedCount() {
    size_t n = 0;
    OnAg([&] { n = link_->unused_count(); });
    return n;
  }
  size_t UsedCount() {
    size_t n = 0;
    OnAg([&] { n = link_->used_count(); });
    return n;
  }
  std::shared_ptr<QCLinkStream> TakeStream(linktest::StreamRecorder* recorder) {
    std::shared_ptr<QCLinkStream> stream;
    OnAg([&] {
      // Seeded with 1, so a successful GetStream has to clear the error to 0.
      uint32_t error = 1;
      stream = link_->GetStream(error);
      EXPECT_EQ(error, 0u);
      // The recorder is attached in the same "ag" run that took the stream.
      if (stream) stream->SetDelegate(recorder);
    });
    return stream;
  }

  std::unique_ptr<hubtest::AccessHubQuic> hub_;
  std::unique_ptr<linktest::DelegateRecorder> delegate_;
  std::shared_ptr<QCQuicLink> link_;
};

TEST_F(QuicLinkTest, OpensOnTwoStreamsAndReusesARecycledStream) {
  // Command 4 is answered with command 5 on the same stream, echoing the plain text behind "reply
  // to ".
  hub_->core().SetHandler(4, [](AccessHubCore& hub, const AccessHubCore::Received& f) {
    hub.Send(f.stream, 5, "reply to " + f.plain);
  });
  Connect(ProcessPki().ca_pem);
  std::vector<AccessHubCore::Received> got = hub_->core().received();
  ASSERT_EQ(got.size(), 2u);
  // Sorted because the two opening requests may reach the hub in either order.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.command < b.command; });
  EXPECT_EQ(got[0].command, 12);
  EXPECT_EQ(got[1].command, 14);
  EXPECT_NE(got[0].stream, got[1].stream);
  for (const auto& r : got) {
    EXPECT_NE(r.stream, 0u);
    EXPECT_TRUE(r.had_rand);
    EXPECT_TRUE(r.opened);
  }
  uint64_t link_id = 0;
  OnAg([&] { link_id = link_->GetLinkID(); });
  EXPECT_NE(link_id, 0u);
  // The first max-timeout event reports 10.
  EXPECT_EQ(delegate_->Events(LinkEvent::kMaxTimeout).at(0).value, 10u);

  // The next exchange takes the newest recycled stream: no rand in front,
  // the IV chain goes on and the hub still deciphers it.
  linktest::StreamRecorder user;
  std::shared_ptr<QCLinkStream> stream = TakeStream(&user);
  ASSERT_TRUE(stream);
  // No new stream is opened: the exchange runs on one of the two streams recycled after opening.
  EXPECT_TRUE(stream->GetStreamID() == got[0].stream || stream->GetStreamID() == got[1].stream);
  EXPECT_EQ(stream->GetLastUsedTime(), 0u);
  OnAg([&] { EXPECT_TRUE(stream->Send(4, "hello")); });
  ASSERT_TRUE(WaitUntil([&] { return user.data().size() == 1; }));
  EXPECT_EQ(user.data()[0].command, 5);
  EXPECT_EQ(user.data()[0].body, "reply to hello");
  const AccessHubCore::Received request = hub_->core().received().back();
  EXPECT_EQ(request.command, 4);
  EXPECT_EQ(request.stream, stream->GetStreamID());
  // The hub recorded flags 1 on this request, and no rand, since the stream was already opened.
  EXPECT_EQ(request.flags, 1);
  EXPECT_FALSE(request.had_rand);
  EXPECT_TRUE(request.opened);
  EXPECT_EQ(request.plain, "hello");
  OnAg([&] { stream->Recycle(); });
  // Recycling puts the stream back, so both opening streams are unused again.
  EXPECT_EQ(UnusedCount(), 2u);
}

TEST_F(QuicLinkTest, HubCertificateFromAnUnrelatedCaFailsTheConnect) {
  // Trusting an unrelated CA, the handshake must fail: the connect is reported as failed with a
  // nonzero code and the hub gets no request.
  Connect(ProcessPki().other_ca_pem, /*settled=*/false);
  LinkEvent e = delegate_->Events(LinkEvent::kConnect)[0];
  EXPECT_FALSE(e.ok);
  EXPECT_NE(e.value, 0u);
  OnAg([&] { EXPECT_EQ(link_->GetLinkState(), kLinkNotConnected); });
  EXPECT_EQ(hub_->core().received().size(), 0u);
}

TEST_F(QuicLinkTest, SilentHubClosesTheLinkAfterIntervalPlusTimeOut) {
  // A 1 s heartbeat interval and a 3 s time-out, which the link also applies to its QUIC ping
  // interval and idle time-out, as checked below.
  hub_->core().InstallDefaultHandlers(1, 3);
  Connect(ProcessPki().ca_pem);
  OnAg([&] {
    EXPECT_EQ(link_->heartbeat_interval_s(), 1u);
    EXPECT_EQ(link_->heartbeat_timeout_s(), 3u);
    EXPECT_EQ(link_->quic_ping_interval_s(), 1u);
    EXPECT_EQ(link_->quic_idle_timeout_s(), 3u);
  });
  for (int i = 1; i <= 2; ++i) {
    Advance(1000);
    // The opening sent one command 12, and each second on the clock adds one more, so i seconds in
    // the hub has counted 1 + i.
    ASSERT_TRUE(WaitUntil([&] { return hub_->core().received_count(12) == 1u + i; }));
    // Waiting for no used streams lets the heartbeat's stream come back before the clock moves
    // again.
    ASSERT_TRUE(WaitUntil([&] { return UsedCount() == 0; }));
  }
  hub_->SetSilent(true);
  // The last reply the link got was the heartbeat answered just before the hub went silent.
  const uint64_t last_reply = Now();
  // Through 4 s of silence the link stays up; only at 5 s does it close with
  // kQuicLinkHeartbeatTimeout, at exactly last_reply + 5000 on the manual clock.
  for (int i = 1; i <= 4; ++i) {
    Advance(1000);
    ASSERT_EQ(delegate_->Count(LinkEvent::kClose), 0u) << "closed after " << i << " s";
  }
  Advance(1000);
  ASSERT_EQ(delegate_->Count(LinkEvent::kClose), 1u);
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].value, kQuicLinkHeartbeatTimeout);
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].at_ms, last_reply + 5000);
  // A closed link reports link id 0.
  OnAg([&] { EXPECT_EQ(link_->GetLinkID(), 0u); });
}

TEST_F(QuicLinkTest, UnusedStreamsAgeOutAfterSixtySeconds) {
  // A 10 s interval and a 30 s time-out keep the link alive during the 65 s run with the hub
  // answering.
  hub_->core().InstallDefaultHandlers(10, 30);
  Connect(ProcessPki().ca_pem);
  const uint64_t start = Now();
  linktest::StreamRecorder r1, r2;
  std::shared_ptr<QCLinkStream> newest = TakeStream(&r1);
  std::shared_ptr<QCLinkStream> aged = TakeStream(&r2);
  ASSERT_TRUE(newest && aged);
  // Recycled at start + 1 s; the other one goes on top, so the heartbeats
  // keep reusing it and leave the aged one at the bottom.
  Advance(1000);
  OnAg([&] {
    aged->Recycle();
    newest->Recycle();
  });
  const uint32_t aged_id = aged->GetStreamID();
  auto reset_seen = [&] {
    std::vector<int64_t> ids = hub_->server().stream_reset_ids();
    return std::find(ids.begin(), ids.end(), aged_id) != ids.end();
  };
  // One-second steps let each heartbeat and housekeeping pass run in turn, and waiting for no used
  // streams lets each heartbeat finish before the next step.
  while (Now() < start + 60000) {
    Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return UsedCount() == 0; }));
  }
  // Housekeeping at 60 s: 59 s old, kept.
  EXPECT_EQ(UnusedCount(), 2u);
  while (Now() < start + 65000) {
    Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return UsedCount() == 0; }));
  }
  // At 65 s it is 64 s old: closed, and the hub sees the stream end.
  EXPECT_EQ(UnusedCount(), 1u);
  ASSERT_TRUE(WaitUntil(reset_seen));
  EXPECT_EQ(delegate_->Count(LinkEvent::kClose), 0u);
  // The link stays up, and the aged stream's former user hears nothing of its close.
  EXPECT_TRUE(r2.closes().empty());
}

TEST_F(QuicLinkTest, StreamLimitCountsUsedStreamsUnlessOneIsUnused) {
  Connect(ProcessPki().ca_pem);
  OnAg([&] {
    // The held streams stay owned for the whole run, so none goes back to the link while the limit
    // is probed.
    std::vector<std::shared_ptr<QCLinkStream>> held;
    uint32_t error = 1;
    for (int i = 0; i < 100; ++i) {
      // The link is not full before each of the first 100 GetStream calls, each giving a stream
      // with a nonzero id.
      EXPECT_FALSE(link_->IsStreamFull(error)) << i;
      std::shared_ptr<QCLinkStream> s = link_->GetStream(error);
      ASSERT_NE(s, nullptr) << i << " error " << error;
      EXPECT_NE(s->GetStreamID(), 0u);
      held.push_back(s);
    }
    // Full at 100 used streams with error 0, yet CreateStream still opens one more beyond the
    // limit.
    EXPECT_TRUE(link_->IsStreamFull(error));
    EXPECT_EQ(error, 0u);
    std::shared_ptr<QCLinkStream> extra = link_->CreateStream(error);
    ASSERT_NE(extra, nullptr);
    extra->Recycle();
    EXPECT_EQ(link_->used_count(), 100u);
    EXPECT_EQ(link_->unused_count(), 1u);
    // 100 used and 1 unused is not full, because the next GetStream can take the unused one.
    EXPECT_FALSE(link_->IsStreamFull(error));
  });
}

TEST_F(QuicLinkTest, HubStreamResetRemovesTheStream) {
  // Command 4 gets no reply, so the stream that sends it stays in use until the reset.
  hub_->core().SetHandler(4, [](AccessHubCore&, const AccessHubCore::Received&) {});
  Connect(ProcessPki().ca_pem);
  linktest::StreamRecorder user, idle;
  std::shared_ptr<QCLinkStream> used = TakeStream(&user);
  std::shared_ptr<QCLinkStream> unused = TakeStream(&idle);
  ASSERT_TRUE(used && unused);
  OnAg([&] {
    EXPECT_TRUE(used->Send(4, "request"));
    unused->Recycle();
  });
  // The reset waits until the hub has received the request on the used stream.
  ASSERT_TRUE(WaitUntil([&] { return hub_->core().received_count(4) == 1; }));
  hub_->ResetStream(used->GetStreamID(), 9);
  hub_->ResetStream(unused->GetStreamID(), 9);
  ASSERT_TRUE(WaitUntil([&] { return user.closes().size() == 1; }));
  // The user of the stream in use gets exactly one close, with kStreamCloseTransport.
  EXPECT_EQ(user.closes()[0].first, kStreamCloseTransport);
  ASSERT_TRUE(WaitUntil([&] { return UnusedCount() == 0 && UsedCount() == 0; }));
  // The unused stream leaves both lists without telling its former user.
  EXPECT_TRUE(idle.closes().empty());
  OnAg([&] {
    EXPECT_EQ(link_->GetLinkState(), kLinkConnected);
    // The link forgot the stream: closing it again changes nothing.
    link_->CloseStream(used->GetStreamID());
  });
  // The reset and the repeated CloseStream leave the link connected, with no close reported.
  EXPECT_EQ(delegate_->Count(LinkEvent::kClose), 0u);
}

TEST_F(QuicLinkTest, HubConnectionCloseReachesTheDelegateWithItsCode) {
  Connect(ProcessPki().ca_pem);
  linktest::StreamRecorder user;
  ASSERT_TRUE(TakeStream(&user));
  // The hub closes the whole connection with application code 77, which the delegate's close event
  // carries.
  hub_->CloseWithApplicationCode(77);
  ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kClose) == 1; }));
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].value, 77u);
  // The QUIC client reports the connection's streams closed before the
  // connection itself, so the stream hears of it once, as its own close or
  // as the link's.
  ASSERT_EQ(user.closes().size(), 1u);
  OnAg([&] {
    EXPECT_EQ(link_->GetLinkState(), kLinkNotConnected);
    uint32_t error = 0;
    // Once closed, both GetStream and CreateStream give null with kQuicLinkErrorNotConnected.
    EXPECT_EQ(link_->GetStream(error), nullptr);
    EXPECT_EQ(error, kQuicLinkErrorNotConnected);
    EXPECT_EQ(link_->CreateStream(error), nullptr);
    EXPECT_EQ(error, kQuicLinkErrorNotConnected);
  });
}

TEST_F(QuicLinkTest, CloseConnectionCommandAndAFrameAboveTheCap) {
  Connect(ProcessPki().ca_pem);
  linktest::StreamRecorder user;
  std::shared_ptr<QCLinkStream> stream = TakeStream(&user);
  ASSERT_TRUE(stream);
  // Action 1 is reported as 0 and leaves the link up.
  proto::CloseConnection close;
  close.set_action(1);
  // The request is sent first, so the hub has seen this stream before it sends on it.
  OnAg([&] { EXPECT_TRUE(stream->Send(4, "open the stream on the hub")); });
  ASSERT_TRUE(WaitUntil([&] { return hub_->core().received_count(4) == 1; }));
  // The CloseConnection message goes out as command 3 on the user's stream; the link reports one
  // action event for it.
  hub_->core().Send(stream->GetStreamID(), 3, close.SerializeAsString());
  ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kAction) == 1; }));
  EXPECT_EQ(delegate_->Events(LinkEvent::kAction)[0].value, 0u);
  EXPECT_TRUE(user.closes().empty());
  // A frame declaring more than the cap closes the link.
  hub_->Write(stream->GetStreamID(), std::string("\xAF\x00\x00\x05\x7F\xFF\xFF\xFF\x01\x00", 10));
  ASSERT_TRUE(WaitUntil([&] { return delegate_->Count(LinkEvent::kClose) == 1; }));
  EXPECT_EQ(delegate_->Events(LinkEvent::kClose)[0].value, kQuicLinkFrameTooLong);
  // The link's close reaches the stream's user exactly once.
  EXPECT_EQ(user.closes().size(), 1u);
}

}  // namespace
