// The engine's network probes: operations 184-186, and the network probe
// measuring against the local avertp media server on loopback (UDP).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "comp/core/engine/engine_network_probe.h"
#include "comp/core/engine/engine_test_util.h"
#include "servers/avertp/avertp_test_server.h"
#include "support/runtime_test_util.h"

namespace AVE {
namespace {

using engine_test::EngineHolder;
using engine_test::EngineLogCapture;

// A fourth probe is refused, ids keep falling after a destroy so -2 is not reused and the next is
// -4, destroying null succeeds and logs nothing, and the connectivity probe is one shared
// instance.
TEST(EngineProbeOpsTest, ThreeNetworkProbesAtMostWithFallingIds) {
  EngineLogCapture log;
  {
    EngineHolder engine;
    INetworkProbe* probes[3];
    for (int i = 0; i < 3; ++i) {
      probes[i] = engine->GetNetworkProbe();
      ASSERT_NE(probes[i], nullptr);
      EXPECT_EQ(probes[i]->GetId(), -1 - i);
      EXPECT_EQ(log.Count("[Info] engine -- GetNetworkProbe[" + std::to_string(-1 - i) + "]"), 1);
    }
    EXPECT_EQ(engine->GetNetworkProbe(), nullptr);

    EXPECT_EQ(engine->DestroyNetworkProbe(probes[1]), 0);
    EXPECT_EQ(log.Count("[Info] engine -- DestroyNetworkProbe[-2]"), 1);
    EXPECT_EQ(engine->DestroyNetworkProbe(nullptr), 0);
    // The count stays 1: destroying null logged no second line.
    EXPECT_EQ(log.Count("DestroyNetworkProbe["), 1);
    INetworkProbe* next = engine->GetNetworkProbe();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetId(), -4);

    INetworkConnectivityProbe* connectivity = engine->GetNetworkConnectivityProbe();
    EXPECT_NE(connectivity, nullptr);
    EXPECT_EQ(engine->GetNetworkConnectivityProbe(), connectivity);
    EXPECT_EQ(log.Count("network probe mismatch"), 0);
  }
  // Three probes were left to the engine's destruction.
  EXPECT_EQ(log.Count("[Warning] engine -- network probe mismatch!"), 1);
}

// Records the probe's reports as texts.
class ProbeNotify : public INetworkProbe::INotify {
 public:
  void OnPublishBegin(const char* url, int64_t user) override {
    Add("begin " + std::string(url) + " " + std::to_string(user));
  }
  // The reason is not read to a terminator: exactly length bytes are used, and a null reason is
  // recorded as -.
  void OnPublishEnd(const char* url, int result, int64_t user, const char* reason, int length,
                    const NetworkProbeResult* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_record_ = *record;
    calls_.push_back("end " + std::string(url) + " " + std::to_string(result) + " " +
                     std::to_string(user) + " " +
                     (reason != nullptr ? std::string(reason, static_cast<size_t>(length)) : "-"));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  NetworkProbeResult LastRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_record_;
  }

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  NetworkProbeResult last_record_{};
};

// The server is started before the probe is taken; declared before engine_, it is destroyed after
// the engine.
class NetworkProbeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    probe_ = engine_->GetNetworkProbe();
    ASSERT_NE(probe_, nullptr);
    probe_->SetNotify(&notify_);
  }
  // Destroys the probe only if SetUp got one, handing it back before the engine goes.
  void TearDown() override {
    if (probe_ != nullptr) engine_->DestroyNetworkProbe(probe_);
  }
  std::string Url() { return "avertp://127.0.0.1:" + std::to_string(server_.port()) + "/live/s"; }

  EngineLogCapture log_;
  avertp_server::TestServer server_{avertp_server::TestServer::Transport::kUdp};
  EngineHolder engine_;
  INetworkProbe* probe_ = nullptr;
  ProbeNotify notify_;
};

TEST_F(NetworkProbeServerTest, UplinkProbeSendsFillersUntilStopped) {
  const std::string url = Url();
  // User 7 comes back in the begin and end reports; false makes this an uplink probe, logged as u,
  // and null peer is logged as null.
  ASSERT_EQ(probe_->Start(url.c_str(), nullptr, 7, 200000, false), 0);
  EXPECT_EQ(log_.Count("[Info] network probe -- start[-1][" + url + "][null][u][200000]"), 1);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return notify_.Calls().size() == 1; }));
  EXPECT_EQ(notify_.Calls()[0], "begin " + url + " 7");
  EXPECT_EQ(log_.Count("[Info] engine -- network probe[-1] connect_cost: "), 1);

  // 25 bytes a millisecond, paid out every 40 ms in fillers of at most 1000.
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return server_.core().FillerPackets() >= 5; }));
  EXPECT_EQ(server_.core().LargestFiller(), 1012);
  // An uplink probe never asks the server for a rate, which the server keeps as -1.
  EXPECT_EQ(server_.core().LastRateRequest(), -1);
  NetworkProbeResult result{};
  probe_->GetResult(&result);
  EXPECT_GE(result.connect_cost, 0);
  EXPECT_GE(result.grade, 0);
  EXPECT_LE(result.grade, 3);

  EXPECT_EQ(probe_->Stop(), 0);
  EXPECT_EQ(log_.Count("[Info] network probe -- stop[-1]"), 1);
  const auto calls = notify_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Result 0, user 7 and no reason, shown as -.
  EXPECT_EQ(calls[1], "end " + url + " 0 7 -");
  EXPECT_EQ(notify_.LastRecord().connect_cost, result.connect_cost);
  EXPECT_EQ(log_.Count("[Info] engine -- network probe end[-1][err=0] rtt: "), 1);
  // Stopped: a second Stop does nothing, the result is all zero.
  EXPECT_EQ(probe_->Stop(), 0);
  EXPECT_EQ(log_.Count("network probe -- stop["), 1);
  probe_->GetResult(&result);
  EXPECT_EQ(result.connect_cost, 0);
  EXPECT_EQ(result.score, 0);
}

TEST_F(NetworkProbeServerTest, DownlinkProbeAsksTheServerForItsRate) {
  const std::string url = Url();
  // true makes a downlink probe, logged as d, with the given peer in place of null.
  ASSERT_EQ(probe_->Start(url.c_str(), "127.0.0.1", 0, 2000000, true), 0);
  EXPECT_EQ(log_.Count("[Info] network probe -- start[-1][" + url + "][127.0.0.1][d][2000000]"), 1);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return server_.core().FillerPackets() >= 3; }));
  EXPECT_EQ(server_.core().Count(avertp_server::kPublish), 1);
  EXPECT_EQ(server_.core().LargestFiller(), 21);
  // The rate 2000000 is asked of the server as 2000, one thousandth of it, and the server finds no
  // request malformed.
  EXPECT_EQ(server_.core().LastRateRequest(), 2000);
  EXPECT_EQ(server_.core().BadRateRequests(), 0);
}

TEST_F(NetworkProbeServerTest, DownlinkLossIsSampledFromTheServersFillers) {
  // The server answers each rate request with fillers at 2 Mbit/s and leaves
  // every 4th out: a quarter lost, 64 in 1/256.
  avertp_server::Options options;
  options.rate_reply_skip = 4;
  server_.core().SetOptions(options);
  const std::string url = Url();
  ASSERT_EQ(probe_->Start(url.c_str(), nullptr, 0, 2000000, true), 0);
  // The cast is needed to reach the session and wait for at least 2 samples before reading the
  // loss.
  auto* probe = static_cast<CEngineImpl::CNetworkProbe*>(probe_);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return probe->session()->samples() >= 2; }));
  EXPECT_GT(server_.core().RateReplyPackets(), 50);
  NetworkProbeResult now{};
  probe_->GetResult(&now);
  EXPECT_NEAR(now.loss, 64, 24);
  ASSERT_EQ(probe_->Stop(), 0);
  // The end record carries the same loss and a score above 0.
  const NetworkProbeResult end = notify_.LastRecord();
  EXPECT_NEAR(end.loss, 64, 24);
  EXPECT_GT(end.score, 0);
}

TEST_F(NetworkProbeServerTest, RefusedStartsAndADeniedPublish) {
  // A null url is refused with -1 yet still logged, with 0 rate and u for uplink; a url with
  // another scheme is refused as well.
  EXPECT_EQ(probe_->Start(nullptr, nullptr, 0, 0, false), -1);
  EXPECT_EQ(log_.Count("[Info] network probe -- start[-1][null][null][u][0]"), 1);
  EXPECT_EQ(probe_->Start("rtmp://127.0.0.1/live/s", nullptr, 0, 1000, false), -1);

  avertp_server::Options options;
  options.publish_answer = avertp_server::kPublishDenied;
  server_.core().SetOptions(options);
  const std::string url = Url();
  ASSERT_EQ(probe_->Start(url.c_str(), nullptr, 3, 1000000, false), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return !notify_.Calls().empty(); }));
  // The denied publish ends with result 105, user 3 and the server's reason nope, with no begin
  // report before it.
  EXPECT_EQ(notify_.Calls(), (std::vector<std::string>{"end " + url + " 105 3 nope"}));
  // Never accepted: the record keeps the connect cost at -1.
  EXPECT_EQ(notify_.LastRecord().connect_cost, -1);
}

}  // namespace
}  // namespace AVE
