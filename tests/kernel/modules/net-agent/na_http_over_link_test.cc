// HTTP requests over a real link (multi-TCP, and QUIC for the main case) to
// the fake access hub, whose HTTP relay answers on the stream the request
// came on. A small context owns the one link.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/mtcp_link.h"
#include "kernel/modules/net-agent/na_http_req_mgr.h"
#include "kernel/modules/net-agent/one_link_context.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "kernel/modules/net-agent/quic_link.h"
#include "servers/accesshub/access_hub_servers.h"
#include "support/test_pki.h"

namespace {

using hubtest::AccessHubCore;
using linktest::OneLinkContext;
using VEXO::CONNECTION::HttpContext;

// The same secret and rand go to the hub here and to the client link in SetUp, so both ends of the
// link's opening exchange are given one pair.
const std::string kRelaySecret = "0123456789abcdef";
const std::string kRelayRand = "relay-rand";

using vexo::test::ProcessPki;

// The relay: status per request from `statuses` (the last one repeats), or
// a drop for status 0; records every HTTPRequest it saw.
struct Relay {
  void Install(AccessHubCore& hub) {
    // Command 4 frames carry an HTTPRequest. The relay answers on the stream the request came in
    // on: command 5 with an HTTPResponse, or command 6 with a drop.
    hub.SetHandler(4, [this](AccessHubCore& h, const AccessHubCore::Received& f) {
      proto::HTTPRequest request;
      request.ParseFromString(f.plain);
      int status;
      {
        // The handler runs on the hub's side while the test thread reads seen(), so the list and
        // the status table are only touched under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        seen_.push_back(request);
        // The nth request gets the nth status, and the last status repeats past the end. With {0,
        // 0, 200}, requests 1 and 2 are dropped and requests 3 and 4 get 200.
        status = statuses_[std::min(seen_.size(), statuses_.size()) - 1];
      }
      if (status == 0) {
        proto::HTTPRequestDroped drop;
        // The drop test below expects the first try's error to read 5200002 after this reason.
        drop.set_reason(2);
        h.Send(f.stream, 6, drop.SerializeAsString());
        return;
      }
      proto::HTTPResponse response;
      response.set_status_code(status);
      // The body echoes the request body, so "q1" comes back as "answer to q1" and a test can tell
      // which request was answered.
      response.set_body("answer to " + request.body());
      auto* header = response.add_headers();
      header->set_key("content-type");
      header->set_value("text/plain");
      h.Send(f.stream, 5, response.SerializeAsString());
    });
  }
  // Clearing seen_ also restarts the status index at the first entry. That is why a test can count
  // requests afresh after each call.
  void Answer(std::vector<int> statuses) {
    std::lock_guard<std::mutex> lock(mutex);
    statuses_ = std::move(statuses);
    seen_.clear();
  }
  std::vector<proto::HTTPRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen_;
  }

  std::mutex mutex;
  std::vector<int> statuses_{200};
  std::vector<proto::HTTPRequest> seen_;
};

class HttpOverLinkTest : public linktest::AgentTaskFixture,
                         public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // false runs the suite over multi-TCP and true over QUIC. Only the hub for that transport is
    // started, and hub() picks its core.
    quic_ = GetParam();
    if (quic_) {
      quic_hub_ = std::make_unique<hubtest::AccessHubQuic>(kRelaySecret, kRelayRand, ProcessPki().server_cert_file,
                                                           ProcessPki().server_key_file);
      ASSERT_TRUE(quic_hub_->Start());
    } else {
      tcp_hub_ = std::make_unique<hubtest::AccessHubTcp>(kRelaySecret, kRelayRand);
      ASSERT_TRUE(tcp_hub_->Start());
    }
    // The relay replaces the hub's command 4 handler before the client link exists, so no request
    // can reach the default handler.
    relay_.Install(hub());
    OnAg([this] {
      std::shared_ptr<QCLink> link;
      uint16_t port = quic_ ? quic_hub_->port() : tcp_hub_->port();
      if (quic_) {
        // The QUIC link trusts the test CA, which lets it accept the hub's certificate.
        auto q = QCQuicLink::Create(&runner_, ag_.get());
        q->SetRootCertificates(ProcessPki().ca_pem);
        link = q;
      } else {
        link = QCMTCPLink::Create(&runner_, ag_.get());
      }
      link->SetSecretAndRand(kRelaySecret, kRelayRand);
      // The context takes the link, and the request manager is built on a pointer to that context.
      context_ = std::make_unique<OneLinkContext>(&runner_, ag_.get(), link, "127.0.0.1", port);
      mgr_ = std::make_unique<QCNAHttpReqMgr>(context_.get());
      ASSERT_TRUE(link->Connect("127.0.0.1", port));
    });
    // context_->connected is read on the agent task, so the poll hops there on each check until
    // the link reports it is up.
    ASSERT_TRUE(vexo::test::WaitUntil([&] {
      bool up = false;
      OnAg([&] { up = context_->connected; });
      return up;
    }));
  }
  void TearDown() override {
    OnAg([this] {
      // mgr_ was built on a pointer to context_, so it is released first. Both are released on the
      // agent task where they were made, and the hubs stop only after that.
      mgr_.reset();
      context_.reset();
    });
    if (quic_hub_) quic_hub_->Stop();
    if (tcp_hub_) tcp_hub_->Stop();
  }
  AccessHubCore& hub() { return quic_ ? quic_hub_->core() : tcp_hub_->core(); }

  void Submit(uint32_t seq, uint32_t max_tries) {
    OnAg([&] {
      QCNAHttpRequest request;
      request.service = "svc";
      request.api = "/x";
      request.body = "q" + std::to_string(seq);
      QCNAHttpSendOptions options;
      // returnHeaders makes the manager fill responseHeaders. The main test checks that field.
      options.returnHeaders = 1;
      options.maxTryTimes = max_tries;
      mgr_->SendHttpRequest(seq, GetSystemTimeMs(), request,
                            [this](std::shared_ptr<HttpContext> c) {
                              std::lock_guard<std::mutex> lock(mutex_);
                              done_.push_back(c);
                            },
                            options);
    });
  }
  size_t Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_.size();
  }

  bool quic_ = false;
  std::unique_ptr<hubtest::AccessHubQuic> quic_hub_;
  std::unique_ptr<hubtest::AccessHubTcp> tcp_hub_;
  Relay relay_;
  std::unique_ptr<OneLinkContext> context_;
  std::unique_ptr<QCNAHttpReqMgr> mgr_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<HttpContext>> done_;
};

TEST_P(HttpOverLinkTest, AnswerWithHeadersReachesTheCallerOnce) {
  relay_.Answer({200});
  Submit(1, 6);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return Done() == 1; }));
  // After the first completion, the remaining due work is settled and the count is checked again,
  // so a second call to the caller would be seen.
  ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  EXPECT_EQ(Done(), 1u);
  const HttpContext& c = *done_[0];
  EXPECT_EQ(c.httpCode, 0u);
  ASSERT_TRUE(c.responseBody && c.responseHeaders);
  EXPECT_EQ(*c.responseBody, "answer to q1");
  EXPECT_EQ(*c.responseHeaders, "content-type:text/plain\r\n");
  ASSERT_EQ(c.tries->size(), 1u);
  EXPECT_EQ((*c.tries)[0].ip, "127.0.0.1");
  EXPECT_NE((*c.tries)[0].connectId, 0u);
  ASSERT_EQ(relay_.seen().size(), 1u);
  EXPECT_EQ(relay_.seen()[0].method(), "post");
}

// 404 is retried until the limit of 4. The relay sees four requests with four distinct request
// ids, and each one gives a try record.
TEST_P(HttpOverLinkTest, NotFoundEveryTimeMakesExactlyTheTryLimit) {
  relay_.Answer({404});
  Submit(2, 4);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(done_[0]->httpCode, kNAErrStatusBase + 404);
  ASSERT_EQ(relay_.seen().size(), 4u);
  std::set<std::string> ids;
  for (const auto& r : relay_.seen()) ids.insert(r.request_id());
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(done_[0]->tries->size(), 4u);
  // Every stream the requests used was given back to the link.
  size_t in_use = 99;
  OnAg([&] {
    if (quic_) {
      // The two link kinds report the streams they still hold in different ways: used_count for
      // QUIC, stream_count for multi-TCP. Either must be back to zero.
      in_use = std::static_pointer_cast<QCQuicLink>(context_->link_)->used_count();
    } else {
      in_use = std::static_pointer_cast<QCMTCPLink>(context_->link_)->stream_count();
    }
  });
  EXPECT_EQ(in_use, 0u);
}

TEST_P(HttpOverLinkTest, DroppedThenAnsweredAndFinalStatuses) {
  // Two drops, then a 200: three tries end in success. Afterwards 429 ends at once, so the relay,
  // whose list Answer cleared, sees only one request.
  relay_.Answer({0, 0, 200});
  Submit(3, 6);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(done_[0]->httpCode, 0u);
  ASSERT_EQ(done_[0]->tries->size(), 3u);
  EXPECT_EQ((*done_[0]->tries)[0].error, 5200002);
  relay_.Answer({429});
  Submit(4, 6);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return Done() == 2; }));
  EXPECT_EQ(done_[1]->httpCode, kNAErrStatusBase + 429);
  EXPECT_EQ(relay_.seen().size(), 1u);
}

TEST_P(HttpOverLinkTest, SilentHubTimesEachAttemptOutAfterTenSeconds) {
  // This handler never answers, so each attempt can only end by timing out.
  hub().SetHandler(4, [](AccessHubCore&, const AccessHubCore::Received&) {});
  Submit(5, 2);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return hub().received_count(4) == 1; }));
  // The manual clock does not run CheckTimeout by itself. Eleven 1 s steps move past the 10 s
  // budget, since exactly 10 s still counts as within it; the first timeout triggers the second
  // try of two.
  for (int i = 0; i < 11; ++i) {
    clock_.Advance(1000);
    OnAg([&] { mgr_->CheckTimeout(); });
  }
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return hub().received_count(4) == 2; }));
  for (int i = 0; i < 11; ++i) {
    clock_.Advance(1000);
    OnAg([&] { mgr_->CheckTimeout(); });
  }
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return Done() == 1; }));
  EXPECT_EQ(done_[0]->httpCode, kNAErrTimeout);
}

// Each test runs once per transport, named with a MultiTcp or Quic suffix.
INSTANTIATE_TEST_SUITE_P(Links, HttpOverLinkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Quic") : std::string("MultiTcp");
                         });

}  // namespace
