// The network trace against nginx on this process's loopback address (port
// 80), detect echo servers on that address, the ICMP traceroute on loopback
// and a driven network monitor. Step and trace time-outs run on the manual
// clock.
#include "kernel/modules/net-detect/qc_net_trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/modules/net-detect/detect_service_env.h"
#include "servers/detect/detect_echo_server.h"

namespace {

using detect_service_test::DetectEnv;
using detect_service_test::DetectNginx;
using detect_service_test::DetectResults;
using detect_service_test::SettleNetAndHc;
using detect_test::DetectEchoServer;

// An address of this process alone on which nothing listens.
std::string TraceDeadAddress() {
  std::string a = DetectNginx::address();
  return "127.2" + a.substr(a.find('.', 4));
}

// Reports handed to the trace callback, copied across threads.
class TraceReports {
 public:
  QCNetTraceCallback Callback() {
    return [this](const QCNetTraceResult& r) {
      std::lock_guard<std::mutex> g(mutex_);
      list_.push_back(r);
    };
  }
  std::vector<QCNetTraceResult> list() {
    std::lock_guard<std::mutex> g(mutex_);
    return list_;
  }
  size_t size() { return list().size(); }
  bool Wait(int timeout_ms = 20000) {
    return vexo::test::WaitUntil([&] { return size() > 0; }, timeout_ms);
  }
  QCNetTraceResult first() { return list().at(0); }

 private:
  std::mutex mutex_;
  std::vector<QCNetTraceResult> list_;
};

// The detection service (over HTTP and DNS) and the trace service, started
// for one test; the trace leaves "net" first.
class TraceEnv {
 public:
  TraceEnv() { QCNetTrace::GetInstance()->Init(); }
  ~TraceEnv() { QCNetTrace::GetInstance()->Uninit(); }
  TraceEnv(const TraceEnv&) = delete;
  TraceEnv& operator=(const TraceEnv&) = delete;

  DetectEnv& detect() { return detect_; }

 private:
  DetectEnv detect_;
};

// Echo servers on the trace address: two TCP ports and one UDP port.
struct TraceServers {
  TraceServers() : tcp1(true, DetectNginx::address()), tcp2(true, DetectNginx::address()),
                   udp(false, DetectNginx::address()) {}
  bool ok() const { return tcp1.ok() && tcp2.ok() && udp.ok(); }
  void Start() {
    tcp1.Start();
    tcp2.Start();
    udp.Start();
  }
  DetectEchoServer tcp1;
  DetectEchoServer tcp2;
  DetectEchoServer udp;
};

class NetTraceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!detect_service_test::CanServePort80()) return;
    nginx_ = new DetectNginx();
    ASSERT_TRUE(nginx_->Start()) << "nginx did not start";
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (nginx_ == nullptr) GTEST_SKIP() << "port 80 and ICMP sockets need root";
    env_ = std::make_unique<TraceEnv>();
  }
  void TearDown() override { env_.reset(); }

  static QCNetTraceConfig Config(const std::string& path, TraceServers& s) {
    QCNetTraceConfig c;
    c.strHttpUrl = DetectNginx::Url(path);
    c.vecHttpTargets = {{DetectNginx::address(), "candidate"}};
    c.vecTcpPorts = {s.tcp1.port(), s.tcp2.port()};
    c.vecUdpPorts = {s.udp.port()};
    return c;
  }
  static QCNetTrace* trace() { return QCNetTrace::GetInstance().get(); }
  net_detect_test::LockedLogCapture& log() { return env_->detect().log(); }
  dns_test::ScopedFakeMonitor& monitor() { return env_->detect().http().monitor(); }

  static DetectNginx* nginx_;
  std::unique_ptr<TraceEnv> env_;
};

DetectNginx* NetTraceTest::nginx_ = nullptr;

// The same with the manual clock installed before the services' threads
// start (SetUp) and removed after they stopped (TearDown).
class NetTraceClockTest : public NetTraceTest {
 protected:
  // Moves the clock 1 ms at a time, a little real time apart, until
  // `condition` holds (the HTTP module's transfer timers are on this clock
  // too); false after `max_ms` of clock time.
  bool Pump(const std::function<bool()>& condition, int max_ms = 1500) {
    for (int i = 0; i < max_ms; ++i) {
      if (condition()) return true;
      clock_.Advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return condition();
  }
  vexo::test::ScopedManualClock clock_;
};

TEST_F(NetTraceTest, StepsRunInOrderAndTheRouteOnlyWhenForced) {
  for (int force : {0, 1}) {
    SCOPED_TRACE(force);
    TraceServers s;
    ASSERT_TRUE(s.ok());
    s.Start();
    QCNetTraceConfig config = Config("/echo", s);
    config.bForceTraceroute = force;
    TraceReports reports;
    trace()->StartNetworkTrace(config, reports.Callback());
    ASSERT_TRUE(reports.Wait(30000));
    QCNetTraceResult r = reports.first();
    EXPECT_EQ(r.code, 0);
    ASSERT_TRUE(r.pHttp);
    EXPECT_EQ(r.pHttp->code, 0);
    EXPECT_EQ(r.pHttp->ip, DetectNginx::address());
    EXPECT_EQ(r.pHttp->port, 80);
    EXPECT_EQ(r.pHttp->url, config.strHttpUrl);
    EXPECT_LE(r.pHttp->start_time, r.pHttp->finish_time);
    ASSERT_EQ(r.pHttp->data_list.size(), 1u);  // the echoed JSON body
    EXPECT_EQ(r.pHttp->data_list[0].echo.front(), '{');
    ASSERT_TRUE(r.pTcp);
    ASSERT_EQ(r.pTcp->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const QCProbeTraceResult& p = (*r.pTcp)[i];
      EXPECT_EQ(p.code, 0);
      EXPECT_EQ(p.ip, DetectNginx::address());
      EXPECT_EQ(p.port, config.vecTcpPorts[i]);
      ASSERT_EQ(p.data_list.size(), 2u);
      EXPECT_EQ(p.data_list[0].echo, "vexohello_1");
      EXPECT_EQ(p.data_list[1].echo, "vexohello_2");
    }
    ASSERT_TRUE(r.pUdp);
    ASSERT_EQ(r.pUdp->size(), 1u);
    EXPECT_EQ((*r.pUdp)[0].code, 0);
    EXPECT_EQ((*r.pUdp)[0].port, config.vecUdpPorts[0]);
    EXPECT_EQ((*r.pUdp)[0].connect_time, 0);
    ASSERT_EQ((*r.pUdp)[0].data_list.size(), 3u);
    EXPECT_EQ((*r.pUdp)[0].data_list[2].echo, "vexohello_3");
    std::vector<uint32_t> args;
    for (const auto& seen : s.udp.seen()) args.push_back(seen.payload_arg);
    EXPECT_EQ(args, (std::vector<uint32_t>{500, 1000, 1350}));
    EXPECT_EQ(s.tcp1.seen().at(0).payload_arg, 0u);
    EXPECT_EQ(r.pRoute.has_value(), force == 1);
    if (r.pRoute) {
      EXPECT_EQ(r.pRoute->code, 0);
      ASSERT_FALSE(r.pRoute->hops.empty());
      EXPECT_EQ(r.pRoute->hops.back().ip, DetectNginx::address());
      EXPECT_EQ(r.pRoute->hops.front().ttl, 1);
    }
    SettleNetAndHc();
    EXPECT_EQ(reports.size(), 1u);
  }
  EXPECT_EQ(log().Count("NetTrace", "start tcp detect"), 2);
  EXPECT_EQ(log().Count("NetTrace", "start udp detect"), 2);
  EXPECT_EQ(log().Count("NetTrace", "start traceroute\\. ip = .*"), 1);
}

// What follows an HTTP step that failed: the traceroute after a transport
// failure while the network is up, otherwise the report at once.
TEST_F(NetTraceTest, FailedHttpStepTable) {
  struct Case {
    const char* name;
    std::string candidate;
    std::string path;
    int32_t network;
    int32_t http_code;
    bool route;
  };
  const Case cases[] = {
      {"refused, network up", TraceDeadAddress(), "/ping", 1, 1200007, true},
      {"refused, no network", TraceDeadAddress(), "/ping", 0, 1200007, false},
      {"404", DetectNginx::address(), "/missing", 1, 1300404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor().Fire(c.network);
    TraceServers s;
    ASSERT_TRUE(s.ok());
    s.Start();
    QCNetTraceConfig config = Config(c.path, s);
    config.vecHttpTargets = {{c.candidate, ""}};
    TraceReports reports;
    trace()->StartNetworkTrace(config, reports.Callback());
    ASSERT_TRUE(reports.Wait(30000));
    QCNetTraceResult r = reports.first();
    EXPECT_EQ(r.code, 0);
    ASSERT_TRUE(r.pHttp);
    EXPECT_EQ(r.pHttp->code, c.http_code);
    EXPECT_EQ(r.pHttp->ip, c.candidate);
    EXPECT_TRUE(r.pHttp->data_list.empty());
    EXPECT_FALSE(r.pTcp);
    EXPECT_FALSE(r.pUdp);
    ASSERT_EQ(r.pRoute.has_value(), c.route);
    if (c.route) {
      EXPECT_EQ(r.pRoute->code, 0);
      ASSERT_FALSE(r.pRoute->hops.empty());
      EXPECT_EQ(r.pRoute->hops.back().ip, c.candidate);
    }
    EXPECT_EQ(s.tcp1.accepted(), 0);
  }
  monitor().Fire(1);
}

TEST_F(NetTraceTest, NetworkLostDuringTheTcpStepReportsWithTheHttpRecordOnly) {
  TraceServers s;
  ASSERT_TRUE(s.ok());
  s.tcp1.SkipAll();
  s.Start();
  TraceReports reports;
  trace()->StartNetworkTrace(Config("/ping", s), reports.Callback());
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return s.tcp1.seen().size() == 1; }));
  monitor().Fire(0);
  ASSERT_TRUE(reports.Wait());
  QCNetTraceResult r = reports.first();
  EXPECT_EQ(r.code, 1002002);
  ASSERT_TRUE(r.pHttp);
  EXPECT_EQ(r.pHttp->code, 0);
  EXPECT_FALSE(r.pTcp);
  EXPECT_FALSE(r.pUdp);
  EXPECT_FALSE(r.pRoute);
  EXPECT_EQ(log().Count("NetTrace", "no network\\. stop all tasks"), 1);
  SettleNetAndHc();
  EXPECT_EQ(s.udp.seen().size(), 0u);
  monitor().Fire(1);
  SettleNetAndHc();
  EXPECT_EQ(reports.size(), 1u);
}

// Nothing to probe: at once, without records; a step that has nothing it
// can start ends the trace the same way, keeping the records so far.
TEST_F(NetTraceTest, NothingToProbeTable) {
  TraceServers s;
  ASSERT_TRUE(s.ok());
  s.Start();
  struct Case {
    const char* name;
    std::function<void(QCNetTraceConfig&)> change;
    bool http, tcp;
  };
  const Case cases[] = {
      {"no URL, no candidate",
       [](QCNetTraceConfig& c) {
         c.strHttpUrl.clear();
         c.vecHttpTargets.clear();
       },
       false, false},
      {"URL without candidate", [](QCNetTraceConfig& c) { c.vecHttpTargets.clear(); }, false,
       false},
      {"candidate without URL", [](QCNetTraceConfig& c) { c.strHttpUrl.clear(); }, false, false},
      {"no TCP port", [](QCNetTraceConfig& c) { c.vecTcpPorts.clear(); }, true, false},
      {"only refused UDP ports", [](QCNetTraceConfig& c) { c.vecUdpPorts = {0, 0}; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QCNetTraceConfig config = Config("/ping", s);
    c.change(config);
    TraceReports reports;
    trace()->StartNetworkTrace(config, reports.Callback());
    ASSERT_TRUE(reports.Wait());
    QCNetTraceResult r = reports.first();
    EXPECT_EQ(r.code, 1002001);
    EXPECT_EQ(r.pHttp.has_value(), c.http);
    EXPECT_EQ(r.pTcp.has_value(), c.tcp);
    EXPECT_FALSE(r.pUdp);
    EXPECT_FALSE(r.pRoute);
  }
}

TEST_F(NetTraceTest, StopMidStepGivesNoReportAndEndsItsDetections) {
  TraceServers s;
  ASSERT_TRUE(s.ok());
  s.tcp1.Skip({1});
  s.Start();
  TraceReports stopped;
  QCNetTraceConfig config = Config("/ping", s);
  config.vecTcpPorts = {s.tcp1.port()};
  trace()->StartNetworkTrace(config, stopped.Callback());
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return s.tcp1.seen().size() == 1; }));
  trace()->StopNetworkTrace();
  // The stopped step's connection is closed: the echo server, serving one
  // connection at a time, answers the next trace's probe of that port.
  TraceReports next;
  trace()->StartNetworkTrace(config, next.Callback());
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.first().code, 0);
  ASSERT_TRUE(next.first().pTcp);
  EXPECT_EQ((*next.first().pTcp)[0].code, 0);
  SettleNetAndHc();
  EXPECT_EQ(stopped.size(), 0u);
  EXPECT_EQ(log().Count("NetTrace", "stop tcp detect"), 1);
}

// Candidates of one URL collide in the detection service: only the first is
// probed, the others come back as repeats and are dropped.
TEST_F(NetTraceTest, OnlyTheFirstCandidateOfAUrlIsProbed) {
  TraceServers s;
  ASSERT_TRUE(s.ok());
  s.Start();
  const int before = nginx_->nginx().CountAccess("\"POST /ping ");
  QCNetTraceConfig config = Config("/ping", s);
  config.vecHttpTargets = {
      {DetectNginx::address(), ""}, {"127.0.0.1", ""}, {TraceDeadAddress(), ""}};
  TraceReports reports;
  trace()->StartNetworkTrace(config, reports.Callback());
  ASSERT_TRUE(reports.Wait());
  QCNetTraceResult r = reports.first();
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(r.pHttp);
  EXPECT_EQ(r.pHttp->code, 0);
  EXPECT_EQ(r.pHttp->ip, DetectNginx::address());
  EXPECT_EQ(nginx_->nginx().CountAccess("\"POST /ping "), before + 1);
  EXPECT_EQ(log().Count("NetTrace", "handle http detect result failed\\. repeat seq:[0-9]+ "), 2);
  EXPECT_EQ(log().Count("NetDetect", "skip repeated http detect\\. seq:[0-9]+, key:.*"), 2);
}

TEST_F(NetTraceClockTest, UdpPortThatNeverAnswersTimesOutAfterTheUdpTimeout) {
  TraceServers s;
  ASSERT_TRUE(s.ok());
  s.udp.SkipAll();
  s.Start();
  QCNetTraceConfig config = Config("/ping", s);
  config.uMaxUdpTimeout = 5000;
  TraceReports reports;
  trace()->StartNetworkTrace(config, reports.Callback());
  ASSERT_TRUE(Pump([&] { return s.udp.seen().size() == 1; }));
  vexo::test::Settle(QCNetTaskHolder::GetInstance()->GetNetTask());
  // The step began a few pumped milliseconds before the datagram was seen.
  clock_.Advance(4990);
  ASSERT_TRUE(vexo::test::DrainDue(QCNetTaskHolder::GetInstance()->GetNetTask()));
  EXPECT_EQ(reports.size(), 0u);
  clock_.Advance(10);
  ASSERT_TRUE(reports.Wait());
  QCNetTraceResult r = reports.first();
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(r.pTcp);
  EXPECT_EQ(r.pTcp->size(), 2u);
  ASSERT_TRUE(r.pUdp);
  ASSERT_EQ(r.pUdp->size(), 1u);
  const QCProbeTraceResult& u = (*r.pUdp)[0];
  EXPECT_EQ(u.code, 6100005);
  EXPECT_EQ(u.ip, DetectNginx::address());
  EXPECT_EQ(u.port, s.udp.port());
  EXPECT_EQ(u.start_time, 0);
  EXPECT_TRUE(u.data_list.empty());
  // Its detection was stopped: no more datagrams, however long one waits.
  const size_t sent = s.udp.seen().size();
  clock_.Advance(20000);
  ASSERT_TRUE(vexo::test::DrainDue(QCNetTaskHolder::GetInstance()->GetNetTask()));
  vexo::test::Settle(QCNetTaskHolder::GetInstance()->GetNetTask());
  EXPECT_EQ(s.udp.seen().size(), sent);
  EXPECT_EQ(log().Count("NetDetect", "notify udp detect result\\..*"), 0);
}

// A batch whose only detection comes back as a repeat never reports; the
// trace then ends after its overall time-out.
TEST_F(NetTraceClockTest, TraceThatCannotEndStopsAfterTheOverallTimeout) {
  TraceServers s;
  ASSERT_TRUE(s.ok());
  s.Start();
  QCNetTraceConfig config = Config("/slow", s);
  // A detection of the same URL runs already.
  VEXO::CONNECTION::VexoHttpDetectRequest running;
  running.url = config.strHttpUrl;
  running.ip = DetectNginx::address();
  running.body = false;
  running.report = false;
  DetectResults first;
  ASSERT_NE(QCNetDetect::GetInstance()->StartHttpDetect(running, first.Callback()), 0u);
  TraceReports reports;
  trace()->StartNetworkTrace(config, reports.Callback());
  ASSERT_TRUE(vexo::test::WaitUntil([&] {
    return log().Count("NetTrace", "handle http detect result failed\\. repeat seq:[0-9]+ ") == 1;
  }));
  vexo::test::Settle(QCNetTaskHolder::GetInstance()->GetNetTask());
  clock_.Advance(59999);
  ASSERT_TRUE(vexo::test::DrainDue(QCNetTaskHolder::GetInstance()->GetNetTask()));
  EXPECT_EQ(reports.size(), 0u);
  clock_.Advance(1);
  ASSERT_TRUE(reports.Wait());
  EXPECT_EQ(reports.first().code, 6100005);
  EXPECT_FALSE(reports.first().pHttp);
  // The earlier detection was not disturbed.
  ASSERT_TRUE(first.WaitFor(1, 15000));
  EXPECT_EQ(first.list()[0]->code, 0);
}

}  // namespace
