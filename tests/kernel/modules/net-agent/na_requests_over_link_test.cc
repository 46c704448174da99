// Proxy streams and configuration requests over a real multi-TCP link to the
// fake access hub, whose handlers play the proxy back-end ("switch") and the
// configuration service.
#include <algorithm>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/mtcp_link.h"
#include "kernel/modules/net-agent/na_proxy_req_mgr.h"
#include "kernel/modules/net-agent/na_req_mgr.h"
#include "kernel/modules/net-agent/one_link_context.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "servers/accesshub/access_hub_servers.h"

namespace {

using hubtest::AccessHubCore;
using vexo::test::WaitUntil;

// The same secret and rand are given to the link and to the fake hub.
const std::string kRequestsSecret = "0123456789abcdef";
const std::string kRequestsRand = "requests-rand";

// Records the user's callbacks like the unit tests' recorder, but behind a mutex, because the
// callbacks run on the agent task while the test thread polls Get().
class Calls : public VEXO::CONNECTION::INetAgentProxyCallback {
 public:
  void OnRecvNetAgentConnect(uint32_t seq, bool ok, uint32_t error) override {
    Add("connect " + std::to_string(seq) + " " + std::to_string(ok) + " " + std::to_string(error));
  }
  void OnRecvNetAgentProxyAck(uint32_t seq, uint64_t tx) override {
    Add("ack " + std::to_string(seq) + " " + std::to_string(tx));
  }
  void OnRecvNetAgentProxyData(uint32_t seq, const std::string& data) override {
    Add("data " + std::to_string(seq) + " " + data);
  }
  void OnRecvNetAgentProxyClosed(uint32_t seq, uint32_t error) override {
    Add("closed " + std::to_string(seq) + " " + std::to_string(error));
  }
  void OnRecvNetAgentPushAppConfig(uint32_t seq, const std::string& data) override {
    Add("push " + std::to_string(seq) + " " + data);
  }
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so the caller can index it after the lock is released.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class RequestsOverLinkTest : public linktest::AgentTaskFixture {
 public:
  // The hub starts first so that its port exists. Link, context and both managers are built on the
  // agent task, and SetUp waits until the context reports connected, so requests in the tests go
  // out at once.
  void SetUp() override {
    ASSERT_TRUE(hub_.Start());
    OnAg([this] {
      auto link = QCMTCPLink::Create(&runner_, ag_.get());
      link->SetSecretAndRand(kRequestsSecret, kRequestsRand);
      context_ = std::make_unique<linktest::OneLinkContext>(&runner_, ag_.get(), link,
                                                            "127.0.0.1", hub_.port());
      proxy_ = std::make_unique<QCNAProxyReqMgr>(context_.get());
      config_ = std::make_unique<QCNAReqMgr>(context_.get());
      ASSERT_TRUE(link->Connect("127.0.0.1", hub_.port()));
    });
    ASSERT_TRUE(WaitUntil([&] {
      bool up = false;
      OnAg([&] { up = context_->connected; });
      return up;
    }));
  }
  // Managers and context are destroyed on the agent task before the hub stops.
  void TearDown() override {
    OnAg([this] {
      proxy_.reset();
      config_.reset();
      context_.reset();
    });
    hub_.Stop();
  }

  hubtest::AccessHubTcp hub_{kRequestsSecret, kRequestsRand};
  std::unique_ptr<linktest::OneLinkContext> context_;
  std::unique_ptr<QCNAProxyReqMgr> proxy_;
  std::unique_ptr<QCNAReqMgr> config_;
  std::shared_ptr<Calls> user_ = std::make_shared<Calls>();
};

TEST_F(RequestsOverLinkTest, ProxyBackEndAcknowledgesTalksAndBreaks) {
  // The back-end acknowledges every upward message that asks for it, then
  // reports the service connected and sends one message down.
  hub_.core().SetHandler(17, [](AccessHubCore& hub, const AccessHubCore::Received& f) {
    // A frame that does not parse is ignored. Otherwise every reply goes back on the frame's own
    // stream.
    proto::PCUpwardMessage up;
    if (!up.ParseFromString(f.plain)) return;
    // Acks only when asked, echoing the tx id. Then it reports the service established and sends
    // the data back down with "echo " in front.
    if (up.need_ack()) {
      proto::PCUpwardMessageAck ack;
      ack.set_tx_id(up.tx_id());
      hub.Send(f.stream, 18, ack.SerializeAsString());
    }
    proto::PCEstablished established;
    established.set_elapse(5);
    hub.Send(f.stream, 19, established.SerializeAsString());
    proto::PCDownwardMessage down;
    down.set_data("echo " + up.data());
    hub.Send(f.stream, 21, down.SerializeAsString());
  });
  OnAg([&] {
    QCNAProxyRequest request;
    request.service = "switch";
    request.callback = user_;
    // The link is already up, so the connect success is on the user's list by the time OnAg
    // returns, which the next assertion relies on without waiting.
    proxy_->CreateProxyStream(21, GetSystemTimeMs(), request, 30000);
  });
  ASSERT_EQ(user_->Get(), std::vector<std::string>{"connect 21 1 0"});
  OnAg([&] { proxy_->SendProxyData(21, "hello", 555, {"switch", true}); });
  // Three entries are expected: connect, ack and data. No connect-event callback is set on this
  // manager, so the established message adds no user call.
  ASSERT_TRUE(WaitUntil([&] { return user_->Get().size() == 3; }));
  EXPECT_EQ(user_->Get()[1], "ack 21 555");
  EXPECT_EQ(user_->Get()[2], "data 21 echo hello");
  // The link's own frames (heartbeats) may arrive after the upward message:
  // take the last frame of command 17.
  const std::vector<AccessHubCore::Received> frames = hub_.core().received();
  auto upward = std::find_if(frames.rbegin(), frames.rend(),
                             [](const AccessHubCore::Received& f) { return f.command == 17; });
  ASSERT_NE(upward, frames.rend());
  proto::PCUpwardMessage seen;
  ASSERT_TRUE(seen.ParseFromString(upward->plain));
  // The upward message for "switch" carries service type 17.
  EXPECT_EQ(seen.service_type(), 17);

  // The service breaks: the user hears 5500014 and the stream waits for
  // reuse on the link.
  uint32_t stream = upward->stream;
  // An empty frame of command 20 on the same stream breaks the service. The user hears 5500014,
  // and the stream stays on the reuse list.
  hub_.core().Send(stream, 20, "");
  ASSERT_TRUE(WaitUntil([&] { return user_->Get().size() == 4; }));
  EXPECT_EQ(user_->Get()[3], "closed 21 5500014");
  OnAg([&] { EXPECT_EQ(proxy_->reuse_count(), 1u); });
}

TEST_F(RequestsOverLinkTest, ConfigurationAnswersAndTheAddressRefresh) {
  // The configuration service answers "init" with content and "bypass"
  // with code 12; the dispatch service answers the refresh with code 0.
  hub_.core().SetHandler(23, [](AccessHubCore& hub, const AccessHubCore::Received& f) {
    // Init gets code 0 and any other type gets 12. The content names the type and the signature's
    // length, so the test can see that both arrived.
    proto::GetAppConfigRequest request;
    if (!request.ParseFromString(f.plain)) return;
    proto::GetAppConfigResponse response;
    response.set_code(request.config_type() == "init" ? 0 : 12);
    response.mutable_data()->set_tx_id(request.tx_id());
    response.mutable_data()->set_content("cfg for " + request.config_type() + " " +
                                         std::to_string(request.signature().size()));
    hub.Send(f.stream, 24, response.SerializeAsString());
  });
  hub_.core().SetHandler(26, [](AccessHubCore& hub, const AccessHubCore::Received& f) {
    proto::AccesshubDispatchRequest request;
    if (!request.ParseFromString(f.plain)) return;
    proto::AccesshubDispatchResponse response;
    // The refresh is always accepted, with a new secret.
    response.set_code(0);
    response.mutable_data()->set_tx_id(request.tx_id());
    response.mutable_data()->set_secret("new-secret");
    hub.Send(f.stream, 27, response.SerializeAsString());
  });
  struct Result {
    uint32_t error;
    std::string content;
  };
  std::mutex mutex;
  std::vector<Result> results;
  // Sixteen identical bytes, so that only the length needs checking on the hub side.
  const std::string signature(16, '\x5a');
  OnAg([&] {
    // With the refresh armed, this connect success sends one refresh on the already connected
    // link, before the two requests.
    config_->ClearRefreshMark();
    config_->HandleConnectSuccess();
    for (int32_t type : {kNAConfigInit, kNAConfigBypass}) {
      // The callbacks run on the agent task, hence the mutex around results.
      EXPECT_TRUE(config_->GetInitConfigByAgent(
          type, 10000, signature, 42, [&](uint32_t e, int32_t, const std::string& c) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back({e, c});
          }));
    }
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size() == 2;
  }));
  EXPECT_EQ(results[0].error, 0u);
  // The 16 in the content is the signature's length as the hub received it.
  EXPECT_EQ(results[0].content, "cfg for init 16");
  EXPECT_EQ(results[1].error, kNAErrConfigBase + 12);
  EXPECT_EQ(results[1].content, "cfg for bypass 16");
  ASSERT_TRUE(WaitUntil([&] {
    bool refreshed = false;
    OnAg([&] { refreshed = config_->refreshed(); });
    return refreshed;
  }));
  // After the code-0 refresh, another connect success sends nothing more, so the hub has seen
  // command 26 only once.
  OnAg([&] { config_->HandleConnectSuccess(); });
  EXPECT_EQ(hub_.core().received_count(26), 1u);
}

}  // namespace
