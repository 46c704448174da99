// The configuration request manager against a fake agent context: the
// "init", "bypass" and IM requests, the QUIC address refresh after a connect,
// time-outs on the manual clock, stream closes and the agent's events.
#include "kernel/modules/net-agent/na_req_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/modules/net-agent/fake_na_context.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/na_http_req_mgr.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

using linktest::FakeContext;

// One callback result: the error, the config type handed back and the content.
struct Result {
  uint32_t error;
  int32_t type;
  std::string content;
};

// The explicit length keeps all 16 bytes. The first byte is zero, so building the string from the
// literal alone would stop there.
const std::string kSignature("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);

class ConfigReqMgrTest : public linktest::AgentTaskFixture {
 public:
  void SetUp() override {
    OnAg([this] {
      context_ = std::make_unique<FakeContext>(&runner_, ag_.get());
      mgr_ = std::make_unique<QCNAReqMgr>(context_.get());
    });
  }
  // The manager keeps the context's raw pointer, so it is reset first, on the agent task.
  void TearDown() override {
    OnAg([this] {
      mgr_.reset();
      context_.reset();
    });
  }
  // Runs GetInitConfigByAgent on the agent task with a fixed stamp and signature, and returns
  // whether it accepted. A refusal reports into results_ before this returns; answers, time-outs
  // and closes report later on the agent task.
  bool Request(int32_t type, uint32_t timeout = 10000) {
    bool accepted = false;
    OnAg([&] {
      accepted = mgr_->GetInitConfigByAgent(
          type, timeout, kSignature, 1700000000123ull,
          [this](uint32_t e, int32_t t, const std::string& c) { results_.push_back({e, t, c}); });
    });
    return accepted;
  }
  // The transaction id of the last message sent.
  uint64_t LastTx() {
    // The command decides which message type to parse. Anything that is neither an app-config nor
    // an IM-config request is read as an address-refresh request.
    auto& sent = context_->link->sent.back();
    if (sent.command == kLinkCmdGetAppConfig) {
      proto::GetAppConfigRequest r;
      r.ParseFromString(sent.body);
      return r.tx_id();
    }
    if (sent.command == kLinkCmdGetIMConfig) {
      proto::GetIMConfigRequest r;
      r.ParseFromString(sent.body);
      return r.tx_id();
    }
    proto::AccesshubDispatchRequest r;
    r.ParseFromString(sent.body);
    return r.tx_id();
  }
  // Builds a GetAppConfigResponse whatever the command, with the tx id and content inside data.
  // The frame goes to the stream with that index in the context's opening order.
  void Answer(size_t stream, uint16_t command, uint64_t tx, int code, const std::string& content) {
    proto::GetAppConfigResponse response;
    response.set_code(code);
    response.mutable_data()->set_tx_id(tx);
    response.mutable_data()->set_content(content);
    OnAg([&] { context_->streams.at(stream)->OnRecv(command, 0, 0, response.SerializeAsString()); });
  }
  // A dispatch answer with the secret "fresh" and one QUIC node, so an accepted refresh can be
  // spotted by its secret.
  void RefreshAnswer(size_t stream, uint64_t tx, int code) {
    proto::AccesshubDispatchResponse response;
    response.set_code(code);
    response.mutable_data()->set_tx_id(tx);
    response.mutable_data()->set_secret("fresh");
    response.mutable_data()->add_groups()->add_quic_nodes("198.51.100.7:8000");
    OnAg([&] {
      context_->streams.at(stream)->OnRecv(kLinkCmdDispatchRsp, 0, 0, response.SerializeAsString());
    });
  }

  std::unique_ptr<FakeContext> context_;
  std::unique_ptr<QCNAReqMgr> mgr_;
  std::vector<Result> results_;  // "ag" only
};

TEST_F(ConfigReqMgrTest, NotInitialisedIsAnErrorAtOnce) {
  OnAg([&] { context_->state = AgentInit; });
  // With the agent uninitialised the call returns false, reports kNAErrNotInitialised once before
  // returning, and sends nothing.
  EXPECT_FALSE(Request(kNAConfigInit));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].error, kNAErrNotInitialised);
  EXPECT_TRUE(context_->link->sent.empty());
}

TEST_F(ConfigReqMgrTest, InitAndBypassCarryTheCallersStampAndSignature) {
  struct Case {
    int32_t type;
    std::string config_type;
    int code;
    uint32_t error;
  } cases[] = {{kNAConfigInit, "init", 0, 0},
               {kNAConfigBypass, "bypass", 12, kNAErrConfigBase + 12}};
  // Each request opens its own stream, so the answer for the n-th case goes to stream n.
  size_t stream = 0;
  for (const Case& c : cases) {
    results_.clear();
    ASSERT_TRUE(Request(c.type));
    auto& sent = context_->link->sent.back();
    EXPECT_EQ(sent.command, kLinkCmdGetAppConfig);
    proto::GetAppConfigRequest request;
    ASSERT_TRUE(request.ParseFromString(sent.body));
    EXPECT_EQ(request.config_type(), c.config_type);
    // Stamp and signature travel unchanged, and the nonzero tx id is what the answer must echo to
    // be matched.
    EXPECT_EQ(request.timestamp(), 1700000000123ull);
    EXPECT_EQ(request.signature(), kSignature);
    EXPECT_EQ(request.appid(), 99u);
    EXPECT_NE(request.tx_id(), 0u);
    // Code 12 reaches the caller as kNAErrConfigBase + 12, and the content is passed on even with
    // a nonzero code.
    Answer(stream, kLinkCmdGetAppConfigRsp, request.tx_id(), c.code, "{\"cfg\":1}");
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].error, c.error);
    EXPECT_EQ(results_[0].type, c.type);
    EXPECT_EQ(results_[0].content, "{\"cfg\":1}");
    ++stream;
  }
  // The streams went back to the link.
  EXPECT_EQ(context_->link->recycled.size(), 2u);
  // An answer without data matches no request: the exchange is over, the
  // request waits for its time-out.
  results_.clear();
  // The answer below has no data, so its tx id is protobuf's default zero and matches no request.
  // The stream is still recycled, making three, while the request stays pending.
  ASSERT_TRUE(Request(kNAConfigInit));
  OnAg([&] {
    proto::GetAppConfigResponse empty;
    empty.set_code(0);
    context_->streams.back()->OnRecv(kLinkCmdGetAppConfigRsp, 0, 0, empty.SerializeAsString());
    EXPECT_TRUE(mgr_->HasRequest());
  });
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(context_->link->recycled.size(), 3u);
}

TEST_F(ConfigReqMgrTest, WaitsForTheConnectAndRefreshesTheAddressesOnce) {
  OnAg([&] {
    // In this state nothing can be sent yet. ClearRefreshMark arms the address refresh for the
    // next connect, and the IM request makes the manager ask the context to connect once while the
    // request is queued.
    context_->state = AgentDispatchSucceed;
    mgr_->ClearRefreshMark();
  });
  ASSERT_TRUE(Request(kNAConfigIM));
  EXPECT_EQ(context_->connect_requests, 1);
  EXPECT_TRUE(context_->link->sent.empty());
  OnAg([&] {
    context_->state = AgentConnected;
    // On connect success the refresh goes out first, then the queued IM request.
    mgr_->HandleConnectSuccess();
  });
  ASSERT_EQ(context_->link->sent.size(), 2u);
  EXPECT_EQ(context_->link->sent[0].command, kLinkCmdDispatch);
  EXPECT_EQ(context_->link->sent[1].command, kLinkCmdGetIMConfig);
  proto::AccesshubDispatchRequest refresh;
  ASSERT_TRUE(refresh.ParseFromString(context_->link->sent[0].body));
  // A failed refresh (code 5) reports and is tried again at the next
  // connect; a code-0 one stops later ones.
  RefreshAnswer(0, refresh.tx_id(), 5);
  // The failed refresh still produces an address update, whose first member is 2.
  ASSERT_EQ(context_->address_updates.size(), 1u);
  EXPECT_EQ(context_->address_updates[0].first, 2);
  OnAg([&] {
    EXPECT_FALSE(mgr_->refreshed());
    // refreshed() stays false after code 5, so this connect sends one more refresh, the third
    // frame, which answers on stream 2.
    mgr_->HandleConnectSuccess();
  });
  ASSERT_EQ(context_->link->sent.size(), 3u);
  RefreshAnswer(2, LastTx(), 0);
  ASSERT_EQ(context_->address_updates.size(), 2u);
  EXPECT_EQ(context_->address_updates[1].second->secret, "fresh");
  OnAg([&] {
    EXPECT_TRUE(mgr_->refreshed());
    // After a code-0 refresh, further connects send no refresh.
    mgr_->HandleConnectSuccess();
  });
  EXPECT_EQ(context_->link->sent.size(), 3u);
  // An answer for no pending refresh changes nothing.
  RefreshAnswer(2, 12345, 0);
  EXPECT_EQ(context_->address_updates.size(), 2u);
}

TEST_F(ConfigReqMgrTest, TimeOutsAndStreamCloses) {
  OnAg([&] { mgr_->ClearRefreshMark(); });
  ASSERT_TRUE(Request(kNAConfigInit, 10000));
  // At exactly 10000 ms the request still stands. One more millisecond times it out with
  // kNAErrTimeout and closes its stream.
  clock_.Advance(10000);
  OnAg([&] { mgr_->CheckTimeout(); });
  EXPECT_TRUE(results_.empty());
  clock_.Advance(1);
  OnAg([&] { mgr_->CheckTimeout(); });
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].error, kNAErrTimeout);
  EXPECT_EQ(context_->link->closed.size(), 1u);

  struct Case {
    uint32_t action, error, want;
  } cases[] = {{kStreamCloseTransport, 7, kNAErrTransportBase + 7},
               {kStreamCloseLinkClosed, 0, kNAErrLinkClosed}};
  // A transport close with error 7 becomes kNAErrTransportBase + 7, and a link close becomes
  // kNAErrLinkClosed. Neither carries content.
  for (const Case& c : cases) {
    results_.clear();
    ASSERT_TRUE(Request(kNAConfigBypass));
    OnAg([&] { context_->streams.back()->NotifyClose(c.action, c.error); });
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].error, c.want);
    EXPECT_TRUE(results_[0].content.empty());
  }
  OnAg([&] { EXPECT_FALSE(mgr_->HasRequest()); });
}

TEST_F(ConfigReqMgrTest, AgentEventsEndEveryRequestOnce) {
  // Network change: sent requests and a waiting IM request end; a waiting
  // init request survives and is sent after the reconnect.
  ASSERT_TRUE(Request(kNAConfigInit));  // sent
  // From here on, requests are queued instead of sent.
  OnAg([&] { context_->state = AgentConnecting; });
  ASSERT_TRUE(Request(kNAConfigInit));  // waiting
  ASSERT_TRUE(Request(kNAConfigIM));    // waiting
  OnAg([&] { mgr_->OnNetworkChanged(); });
  // Two results: the sent init and the waiting IM, the IM one second.
  ASSERT_EQ(results_.size(), 2u);
  for (auto& r : results_) EXPECT_EQ(r.error, kNAErrNetworkChanged);
  EXPECT_EQ(results_[1].type, kNAConfigIM);
  const size_t sends = context_->link->sent.size();
  OnAg([&] {
    context_->state = AgentConnected;
    // The surviving init request is sent on this connect, as the last frame shows.
    mgr_->HandleConnectSuccess();
  });
  EXPECT_EQ(context_->link->sent.back().command, kLinkCmdGetAppConfig);
  EXPECT_GT(context_->link->sent.size(), sends);

  // A redirect ends sent and waiting requests with its code.
  results_.clear();
  // The bypass request waits while the init sent after the reconnect is still unanswered, and the
  // redirect ends both of them.
  OnAg([&] { context_->state = AgentConnecting; });
  ASSERT_TRUE(Request(kNAConfigBypass));
  OnAg([&] { mgr_->DropCurrent(kNAErrRedirect); });
  ASSERT_EQ(results_.size(), 2u);
  for (auto& r : results_) EXPECT_EQ(r.error, kNAErrRedirect);

  results_.clear();
  ASSERT_TRUE(Request(kNAConfigInit));
  OnAg([&] {
    // Reset removes the waiting init request at once and reports it with kNAErrReset. The
    // CheckTimeout that follows finds nothing more to report.
    mgr_->Reset();
    EXPECT_FALSE(mgr_->HasRequest());
    mgr_->CheckTimeout();
  });
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].error, kNAErrReset);
}

}  // namespace
