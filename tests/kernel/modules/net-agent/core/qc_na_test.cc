// The facade used as the start-up configuration, the connection centre and
// the room transport use it: init, app identity, a stored dispatch result,
// an init configuration, an HTTP request, a proxy stream with an
// acknowledged message, uninit; against the fake access hub over QUIC and
// over multi-TCP, inside a network namespace.
#include "kernel/modules/net-agent/core/qc_na.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/core/na_agent_test_util.h"
#include "support/qc_capture_logger.h"

namespace {

using natest::DnsWorld;
using natest::Pki;
using vexo::test::WaitUntil;

const std::string kFacadeRand = "facade-rand";
const std::string kFacadeSecret = "00112233445566778899aabbccddeeff";

// ProxyUser turns each proxy callback into a short string, kept in arrival order, so a test can
// compare the whole sequence. Callbacks may come from another thread, so both the writer and the
// reader take the mutex.
class ProxyUser : public VEXO::CONNECTION::INetAgentProxyCallback {
 public:
  void OnRecvNetAgentConnect(uint32_t, bool ok, uint32_t error) override {
    // ok and error are written as numbers, so a successful connect reads "connect 1 0".
    Add("connect " + std::to_string(ok) + " " + std::to_string(error));
  }
  void OnRecvNetAgentProxyAck(uint32_t, uint64_t) override { Add("ack"); }
  void OnRecvNetAgentProxyData(uint32_t, const std::string& data) override { Add("data " + data); }
  void OnRecvNetAgentProxyClosed(uint32_t, uint32_t error) override {
    Add("closed " + std::to_string(error));
  }
  void OnRecvNetAgentPushAppConfig(uint32_t, const std::string&) override { Add("push"); }
  // Returns a copy taken under the lock, so a test can poll it from its own thread while callbacks
  // keep appending.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(std::string c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The hub's services: HTTP, configuration and a proxied back-end that
// acknowledges, reports itself connected and echoes.
void InstallServices(hubtest::AccessHubCore& core) {
  // Registers HTTP answering through the shared helper, then two handlers keyed by incoming
  // command number. Each handler parses f.plain and returns at once if it does not parse, so a
  // malformed body gets no reply at all.
  natest::AnswerHttp(core);
  // The reply goes out as command 24 on the same stream. It echoes tx_id so the answer matches its
  // request, and its content is "config " plus the requested type, so an init request yields
  // "config init".
  core.SetHandler(23, [](hubtest::AccessHubCore& hub, const hubtest::AccessHubCore::Received& f) {
    proto::GetAppConfigRequest request;
    if (!request.ParseFromString(f.plain)) return;
    proto::GetAppConfigResponse response;
    response.set_code(0);
    response.mutable_data()->set_tx_id(request.tx_id());
    response.mutable_data()->set_content("config " + request.config_type());
    hub.Send(f.stream, 24, response.SerializeAsString());
  });
  core.SetHandler(17, [](hubtest::AccessHubCore& hub, const hubtest::AccessHubCore::Received& f) {
    proto::PCUpwardMessage up;
    if (!up.ParseFromString(f.plain)) return;
    // The ack (command 18) goes out only when need_ack is set, and before the echo (command 21).
    // This is why the test expects "ack" ahead of "data echo hello".
    if (up.need_ack()) {
      proto::PCUpwardMessageAck ack;
      ack.set_tx_id(up.tx_id());
      hub.Send(f.stream, 18, ack.SerializeAsString());
    }
    proto::PCDownwardMessage down;
    down.set_data("echo " + up.data());
    hub.Send(f.stream, 21, down.SerializeAsString());
  });
}

// Both threads block on one shared future and are released together by set_value, so the two
// GetInstance calls race. The test requires one facade, one impl, and the same instance on a later
// call.
TEST(QCNATest, TwoThreadsGetOneFacadeAndOneAgent) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto get = [start] {
    start.wait();
    return QCNA::GetInstance();
  };
  auto a = std::async(std::launch::async, get);
  auto b = std::async(std::launch::async, get);
  go.set_value();
  std::shared_ptr<QCNA> first = a.get();
  std::shared_ptr<QCNA> second = b.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->impl(), second->impl());
  EXPECT_EQ(QCNA::GetInstance(), first);
}

// These are calls the facade must refuse without doing any work. Proxy data on stream 0 or with an
// empty body returns 5002001. An HTTP request missing its api, its service or its callback returns
// sequence 0. None of them may invoke the callback, and closing stream 0 is only required not to
// fail.
TEST(QCNATest, RefusedCallsAnswerAtOnce) {
  std::shared_ptr<QCNA> na = QCNA::GetInstance();
  EXPECT_EQ(na->SendProxyData(0, "data", {"switch", false}), 5002001u);
  EXPECT_EQ(na->SendProxyData(7, "", {"switch", false}), 5002001u);
  bool called = false;
  auto callback = [&](std::shared_ptr<VEXO::CONNECTION::HttpContext>) { called = true; };
  QCNAHttpRequest no_api = natest::Request("x");
  no_api.api.clear();
  QCNAHttpRequest no_service = natest::Request("x");
  no_service.service.clear();
  EXPECT_EQ(na->SendHttpRequest(no_api, callback, {}), 0u);
  EXPECT_EQ(na->SendHttpRequest(no_service, callback, {}), 0u);
  EXPECT_EQ(na->SendHttpRequest(natest::Request("x"), nullptr, {}), 0u);
  na->CloseProxyStream(0);
  EXPECT_FALSE(called);
}

// The same scenario runs twice, each time in a fresh namespace with its own manual clock. Only the
// root certificate handed to the QUIC side differs between the two cases.
TEST(QCNATest, EndToEndOverQuicAndOverMultiTcp) {
  struct Case {
    const char* what;
    bool quic;
  } cases[] = {{"QUIC", true}, {"multi-TCP", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the manual clock, the multi-TCP case releases its delayed launch by advancing time
    // rather than by sleeping.
    vexo::test::ScopedManualClock clock;
    natest::InNamespace([&] {
      DnsWorld world;
      hubtest::AccessHubQuic quic(kFacadeSecret, kFacadeRand, Pki().server_cert_file, Pki().server_key_file);
      ASSERT_TRUE(quic.Start("127.0.0.1"));
      hubtest::AccessHubTcp tcp(kFacadeSecret, kFacadeRand);
      ASSERT_TRUE(tcp.Start());
      // Both hubs get the same services, so the same answers must come back whichever transport
      // wins.
      InstallServices(quic.core());
      InstallServices(tcp.core());
      vexo::test::QCCaptureLogger log;

      std::shared_ptr<QCNA> na = QCNA::GetInstance();
      ASSERT_EQ(na->Init(), 0);
      na->SetAgentDefaultDomain("facade.hub.test");
      na->SetAgentDomainList({});
      QCNAAppInfo app;
      app.appID = 1400;
      app.deviceID = "device-1";
      na->SetAppInfo(app);
      // Over multi-TCP the hub's QUIC certificate is not trusted: QUIC
      // fails and multi-TCP takes over.
      na->SetQuicRootCertificates(c.quic ? Pki().ca_pem : Pki().other_ca_pem);
      std::mutex mutex;
      std::vector<std::shared_ptr<QCNAConnectRecord>> connects;
      // Every connect record is collected under the shared mutex; the test later requires exactly
      // one.
      na->SetConnectEventCallback([&](std::shared_ptr<QCNAConnectRecord> r) {
        std::lock_guard<std::mutex> lock(mutex);
        connects.push_back(r);
      });
      QCNADispatchInfo info;
      info.rand = kFacadeRand;
      info.secret = kFacadeSecret;
      QCNADispatchGroup group;
      group.quic_nodes = {"127.0.0.1:" + std::to_string(quic.port())};
      group.mtcp_nodes = {"127.0.0.1:" + std::to_string(tcp.port())};
      info.groups.push_back(group);
      // The dispatch result is given directly. Its single group names the local QUIC hub at
      // quic.port() and the multi-TCP hub at tcp.port().
      na->SetCachedDispatchInfo(&info);

      std::shared_ptr<QCNAConfigResult> config;
      std::shared_ptr<VEXO::CONNECTION::HttpContext> http;
      // Each callback stores its result under the mutex. The wait below needs both this
      // configuration result and the HTTP answer.
      EXPECT_EQ(na->RequestInitConfig(1, 10000, std::string(16, 's'), 42,
                                      [&](std::shared_ptr<QCNAConfigResult> r) {
                                        std::lock_guard<std::mutex> lock(mutex);
                                        config = r;
                                      }),
                0);
      const uint32_t seq =
          na->SendHttpRequest(natest::Request("ping"),
                              [&](std::shared_ptr<VEXO::CONNECTION::HttpContext> r) {
                                std::lock_guard<std::mutex> lock(mutex);
                                http = r;
                              },
                              {1, 0, 0, 6});
      // A nonzero sequence means the request was taken; the same value must come back as requestId
      // in the HTTP context.
      EXPECT_NE(seq, 0u);
      // In the multi-TCP case the steps run in order. First the fall-back launch is logged, then
      // the due work on the "ag" task is drained, and only then does advancing the clock by 200
      // fire the launch. Advancing earlier would find nothing scheduled yet.
      if (!c.quic) {
        ASSERT_TRUE(WaitUntil([&] { return log.Count("launch mtcp link") == 1; }));
        // The launch is scheduled once the logging step on "ag" has run.
        ASSERT_TRUE(vexo::test::DrainDue(na->impl()->ag_task()));
        clock.Advance(200);
      }
      ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return config && http;
      }));
      EXPECT_EQ(config->error, 0);
      EXPECT_EQ(config->type, 1);
      EXPECT_EQ(config->content, "config init");
      EXPECT_EQ(http->httpCode, 0u);
      EXPECT_EQ(http->requestId, seq);
      EXPECT_EQ(*http->responseBody, "answer to ping");
      {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(connects.size(), 1u);
        uint32_t winner = 0;
        // winner ends as the type of the last attempt whose error is 0, or stays 0 if none
        // succeeded. For example, a failed type-1 attempt followed by a successful type-2 attempt
        // gives 2.
        for (const auto& a : connects[0]->attempts) winner = a->error == 0 ? a->type : winner;
        EXPECT_EQ(winner, c.quic ? 1u : 2u);
      }

      // The stream is opened once the link has already answered. The echo handler installed above
      // yields one connect call, then an ack and the echoed data after a send.
      auto user = std::make_shared<ProxyUser>();
      QCNAProxyRequest proxy;
      proxy.service = "switch";
      proxy.targetIP = "10.0.0.1";
      proxy.port = 443;
      proxy.callback = user;
      const uint32_t stream = na->CreateProxyStream(proxy, 30000);
      EXPECT_NE(stream, 0u);
      ASSERT_TRUE(WaitUntil([&] { return user->calls().size() == 1; }));
      EXPECT_EQ(user->calls()[0], "connect 1 0");
      // Passing true here leads the hub's handler to see need_ack, so the ack precedes the echo.
      EXPECT_EQ(na->SendProxyData(stream, "hello", {"switch", true}), 0u);
      ASSERT_TRUE(WaitUntil([&] { return user->calls().size() == 3; }));
      EXPECT_EQ(user->calls()[1], "ack");
      EXPECT_EQ(user->calls()[2], "data echo hello");
      na->CloseProxyStream(stream);

      // The connect callback is cleared before UnInit because it captures mutex and connects by
      // reference, and both end with this lambda.
      na->SetConnectEventCallback(nullptr);
      na->UnInit();
      // After UnInit the agent's task must have stopped, and the hub of the winning transport must
      // have received command 4 exactly once.
      EXPECT_FALSE(na->impl()->ag_task()->IsRunning());
      EXPECT_EQ((c.quic ? quic.core() : tcp.core()).received_count(4), 1u);
    });
  }
}

}  // namespace
