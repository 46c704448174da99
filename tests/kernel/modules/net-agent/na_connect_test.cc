// The link launcher against the fake access hub on both transports: which
// link starts first, the fall-back to multi-TCP, the growing retry delay on
// the manual clock, the attempt records and the sink's reports.
#include "kernel/modules/net-agent/na_connect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/link_test_util.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "servers/accesshub/access_hub_servers.h"
#include "support/test_pki.h"
#include "support/qc_capture_logger.h"

namespace {

using vexo::test::WaitUntil;

const std::string kLauncherSecret = "0123456789abcdef0123456789abcdef";
const std::string kLauncherRand = "launcher-rand";

using vexo::test::ProcessPki;

// The sink's calls, read by the test thread.
class LauncherSinkRecorder : public QCNAConnectSink, public QCNAAddrMgrSink {
 public:
  struct Call {
    std::string what;
    std::shared_ptr<QCNAConnectRecord> connect;
    std::shared_ptr<QCNADisconnectRecord> disconnect;
  };
  void OnConnectSuccess(QCNAConnect*, std::shared_ptr<QCNAConnectRecord> r) override {
    Add({"success", r, nullptr});
  }
  void OnConnectAbort(QCNAConnect*, std::shared_ptr<QCNAConnectRecord> c,
                      std::shared_ptr<QCNADisconnectRecord> d) override {
    Add({"abort", c, d});
  }
  void OnConnectClosed(QCNAConnect*, std::shared_ptr<QCNADisconnectRecord> d) override {
    Add({"closed", nullptr, d});
  }
  void OnUpdateMaxTimeout(QCNAConnect*, uint32_t s) override {
    Add({"max " + std::to_string(s), nullptr, nullptr});
  }
  void OnAddressExhausted() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++exhausted_;
  }
  // Every call but the hub's maximum time-out updates.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.what.rfind("max ", 0) != 0) out.push_back(c);
    }
    return out;
  }
  int exhausted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exhausted_;
  }

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
  int exhausted_ = 0;
};

class LauncherTest : public linktest::AgentTaskFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tcp_.Start());
    quic_ = std::make_unique<hubtest::AccessHubQuic>(kLauncherSecret, kLauncherRand, ProcessPki().server_cert_file,
                                                     ProcessPki().server_key_file);
    ASSERT_TRUE(quic_->Start());
    OnAg([this] {
      addr_ = std::make_unique<QCNAAddrMgr>();
      addr_->SetSink(&sink_);
    });
  }
  void TearDown() override {
    OnAg([this] {
      connect_.reset();
      addr_.reset();
    });
    quic_->Stop();
    tcp_.Stop();
  }
  std::string QuicNode() { return "127.0.0.1:" + std::to_string(quic_->port()); }
  std::string TcpNode() { return "127.0.0.1:" + std::to_string(tcp_.port()); }
  void SetNodes(std::vector<std::string> quic, std::vector<std::string> mtcp) {
    OnAg([&] {
      QCNADispatchGroup g;
      g.group = "test";
      g.quic_nodes = quic;
      g.mtcp_nodes = mtcp;
      ASSERT_TRUE(addr_->SetNetAgentAddress({g}, {}));
    });
  }
  // Starts a connect; `roots` are the QUIC trust roots (the test CA by
  // default; an unrelated CA makes every QUIC connect fail).
  void Start(const std::string& roots) {
    OnAg([&] {
      connect_ = QCNAConnect::Create(addr_.get(), kLauncherSecret, kLauncherRand, &runner_, ag_.get());
      connect_->SetSink(&sink_);
      connect_->SetQuicRootCertificates(roots);
      EXPECT_TRUE(connect_->Start());
    });
  }
  bool WaitCalls(size_t n) {
    return WaitUntil([&] { return sink_.calls().size() >= n; });
  }

  hubtest::AccessHubTcp tcp_{kLauncherSecret, kLauncherRand};
  std::unique_ptr<hubtest::AccessHubQuic> quic_;
  LauncherSinkRecorder sink_;
  std::unique_ptr<QCNAAddrMgr> addr_;
  std::shared_ptr<QCNAConnect> connect_;
};

TEST(LauncherDelayTest, RetryDelayGrowsWithTheFailures) {
  struct Case {
    uint32_t failures;
    uint64_t delay_ms;
  } cases[] = {{1, 0},     {10, 0},    {11, 100},  {15, 500},
               {20, 1000}, {30, 2000}, {31, 2000}, {40, 2000}};
  for (const Case& c : cases) {
    EXPECT_EQ(QCNAConnect::ReconnectDelayMs(c.failures), c.delay_ms) << c.failures;
  }
}

TEST_F(LauncherTest, QuicComesUpFirstAndMultiTcpIsNeverStarted) {
  SetNodes({QuicNode()}, {TcpNode()});
  Start(ProcessPki().ca_pem);
  ASSERT_TRUE(WaitCalls(1));
  LauncherSinkRecorder::Call c = sink_.calls()[0];
  ASSERT_EQ(c.what, "success");
  ASSERT_TRUE(c.connect);
  ASSERT_EQ(c.connect->attempts.size(), 1u);
  EXPECT_EQ(c.connect->attempts[0]->type, 1u);
  EXPECT_EQ(c.connect->attempts[0]->error, 0u);
  EXPECT_EQ(c.connect->attempts[0]->port, quic_->port());
  EXPECT_NE(c.connect->linkId, 0u);
  Advance(1000);  // no multi-TCP launch is due
  OnAg([&] {
    EXPECT_TRUE(connect_->connected());
    EXPECT_FALSE(connect_->has_mtcp_link());
    EXPECT_EQ(addr_->GetLinkType(), 1u);
    std::string ip;
    int port = 0;
    uint64_t id = 0;
    connect_->GetConnectedAddress(ip, port, id);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, quic_->port());
    EXPECT_EQ(id, c.connect->linkId);
    int error = -1;
    EXPECT_NE(connect_->GetStream(error), nullptr);
    EXPECT_EQ(error, 0);
  });
  EXPECT_EQ(tcp_.connections_accepted(), 0);
}

// QUIC fails (the hub's certificate is not trusted): QUIC retries at once
// and multi-TCP starts 200 ms later and wins. The record holds the failed
// QUIC attempts and the TCP success; retries due afterwards open nothing.
TEST_F(LauncherTest, FailedQuicFallsBackToMultiTcpAfterTheDelay) {
  vexo::test::QCCaptureLogger log;
  SetNodes({QuicNode()}, {TcpNode()});
  Start(ProcessPki().other_ca_pem);
  // Ten failures retry at once; the eleventh waits 100 ms on the clock.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("OnQuicConnect, connect:0") >= 11; }));
  // Each failure schedules its retry in the step that logged it.
  ASSERT_TRUE(vexo::test::DrainDue(ag_.get()));
  EXPECT_EQ(log.Count("launch mtcp link"), 1);
  EXPECT_EQ(tcp_.connections_accepted(), 0);
  EXPECT_TRUE(sink_.calls().empty());
  // The eleventh retry (100 ms) fails too; the twelfth waits 200 ms more.
  Advance(199);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("OnQuicConnect, connect:0") >= 12; }));
  ASSERT_TRUE(vexo::test::DrainDue(ag_.get()));
  EXPECT_EQ(tcp_.connections_accepted(), 0);
  Advance(1);
  ASSERT_TRUE(WaitCalls(1));
  LauncherSinkRecorder::Call c = sink_.calls()[0];
  ASSERT_EQ(c.what, "success");
  const auto& attempts = c.connect->attempts;
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_LE(attempts.size(), 11u);  // at most 10 failed
  for (size_t i = 0; i + 1 < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i]->type, 1u);
    EXPECT_GT(attempts[i]->error, 5200000u);
  }
  EXPECT_EQ(attempts.back()->type, 2u);
  EXPECT_EQ(attempts.back()->error, 0u);
  EXPECT_EQ(attempts.back()->port, tcp_.port());
  OnAg([&] {
    EXPECT_FALSE(connect_->has_quic_link());
    EXPECT_EQ(addr_->GetLinkType(), 2u);
  });
  // The QUIC retry still scheduled finds the link up.
  const int before = log.Count("no need connect");
  Advance(2000);
  EXPECT_GT(log.Count("no need connect"), before);
  OnAg([&] { EXPECT_FALSE(connect_->has_quic_link()); });
  EXPECT_EQ(sink_.calls().size(), 1u);
}

// What worked last decides the start: multi-TCP alone, or both racing.
TEST_F(LauncherTest, LinkTypeDecidesWhichLinksStart) {
  struct Case {
    const char* what;
    bool mtcp_worked;  // else a heartbeat time-out: both
    uint32_t first_type;
  } cases[] = {{"multi-TCP worked", true, 2}, {"heartbeat time-out", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetNodes({QuicNode()}, {TcpNode()});
    OnAg([&] {
      if (c.mtcp_worked) {
        addr_->AddressConnectSuccess(2, "127.0.0.1");
      } else {
        addr_->AddressConnectFailed(1, "127.0.0.1", 1);
        addr_->GetConnectAddress(1);  // back on the only QUIC node
      }
    });
    const int accepted = tcp_.connections_accepted();
    const size_t calls = sink_.calls().size();
    Start(ProcessPki().ca_pem);
    ASSERT_TRUE(WaitCalls(calls + 1));
    LauncherSinkRecorder::Call s = sink_.calls()[calls];
    ASSERT_EQ(s.what, "success");
    EXPECT_EQ(s.connect->attempts.back()->type, c.first_type);
    if (c.mtcp_worked) {
      OnAg([&] { EXPECT_FALSE(connect_->has_quic_link()); });
      // The hub's accept may come after the client saw its connect.
      ASSERT_TRUE(WaitUntil([&] { return tcp_.connections_accepted() == accepted + 1; }));
    } else {
      // QUIC came up; the multi-TCP launch 200 ms later finds no need.
      Advance(200);
      EXPECT_EQ(tcp_.connections_accepted(), accepted);
    }
    OnAg([&] { connect_.reset(); });
  }
}

TEST_F(LauncherTest, StopWhileConnectingRecordsTheAbort) {
  SetNodes({QuicNode()}, {TcpNode()});
  OnAg([&] {
    connect_ = QCNAConnect::Create(addr_.get(), kLauncherSecret, kLauncherRand, &runner_, ag_.get());
    connect_->SetSink(&sink_);
    connect_->SetQuicRootCertificates(ProcessPki().ca_pem);
    ASSERT_TRUE(connect_->Start());
    connect_->Stop();
  });
  ASSERT_EQ(sink_.calls().size(), 1u);
  LauncherSinkRecorder::Call c = sink_.calls()[0];
  EXPECT_EQ(c.what, "abort");
  ASSERT_TRUE(c.connect);
  EXPECT_FALSE(c.disconnect);
  EXPECT_EQ(c.connect->code, 5000001u);
  EXPECT_NE(c.connect->endMs, 0u);
  ASSERT_EQ(c.connect->attempts.size(), 1u);
  EXPECT_EQ(c.connect->attempts[0]->error, 5000001u);
  // Nothing comes back from the dropped link.
  Advance(1000);
  ASSERT_TRUE(vexo::test::SettleTask(ag_.get()));
  EXPECT_EQ(sink_.calls().size(), 1u);
}

// A node that does not parse is passed over; the link comes up on the next.
TEST_F(LauncherTest, MalformedNodeIsPassedOverForTheNextOne) {
  SetNodes({"not a node", QuicNode()}, {TcpNode()});
  Start(ProcessPki().ca_pem);
  ASSERT_TRUE(WaitCalls(1));
  LauncherSinkRecorder::Call c = sink_.calls()[0];
  ASSERT_EQ(c.what, "success");
  EXPECT_EQ(c.connect->attempts.back()->type, 1u);
  EXPECT_EQ(c.connect->attempts.back()->port, quic_->port());
  EXPECT_EQ(sink_.exhausted(), 0);
}

// The hub's connect action 5 ("use the next group") on the multi-TCP link:
// the address manager moves on and the established link is reported closed.
TEST_F(LauncherTest, HubActionClosesTheEstablishedLink) {
  OnAg([&] {
    QCNADispatchGroup a, b;
    a.mtcp_nodes = {TcpNode()};
    b.mtcp_nodes = {"127.0.0.2:" + std::to_string(tcp_.port())};
    ASSERT_TRUE(addr_->SetNetAgentAddress({a, b}, {}));
    addr_->AddressConnectSuccess(2, "127.0.0.1");
  });
  Start(ProcessPki().ca_pem);
  ASSERT_TRUE(WaitCalls(1));
  ASSERT_EQ(sink_.calls()[0].what, "success");
  // The hub took the connection and both opening exchanges are done.
  ASSERT_TRUE(WaitUntil([&] { return tcp_.core().received_count(2) >= 2; }));
  uint32_t stream_id = 0;
  OnAg([&] {
    int error = -1;
    std::shared_ptr<QCLinkStream> stream = connect_->GetStream(error);
    ASSERT_TRUE(stream);
    stream_id = stream->GetStreamID();
  });
  proto::CloseConnection close;
  close.set_code(1);
  close.set_action(5);
  tcp_.core().Send(stream_id, 3, close.SerializeAsString());
  ASSERT_TRUE(WaitCalls(2));
  LauncherSinkRecorder::Call c = sink_.calls()[1];
  EXPECT_EQ(c.what, "closed");
  ASSERT_TRUE(c.disconnect);
  EXPECT_EQ(c.disconnect->code, 5000014u);
  EXPECT_EQ(c.disconnect->ip, "127.0.0.1");
  OnAg([&] {
    EXPECT_FALSE(connect_->connected());
    EXPECT_EQ(addr_->GetConnectAddress(2).ip, "127.0.0.2");
  });
}

// A multi-TCP link lost to a heartbeat time-out: the disconnect record has
// 5300003 and the next connect races both link types.
TEST_F(LauncherTest, HeartbeatTimeOutMakesTheNextConnectRaceBoth) {
  tcp_.core().InstallDefaultHandlers(1, 3);
  OnAg([&] {
    QCNADispatchGroup g;
    g.quic_nodes = {QuicNode()};
    g.mtcp_nodes = {TcpNode()};
    ASSERT_TRUE(addr_->SetNetAgentAddress({g}, {}));
    addr_->AddressConnectSuccess(2, "127.0.0.1");
  });
  Start(ProcessPki().ca_pem);
  ASSERT_TRUE(WaitCalls(1));
  ASSERT_EQ(sink_.calls()[0].what, "success");
  // Both opening exchanges are done (their streams closed on the hub): the
  // link runs on the hub's 1 s / 3 s heartbeat settings.
  ASSERT_TRUE(WaitUntil([&] { return tcp_.core().received_count(2) >= 2; }));
  tcp_.SetSilent(true);
  for (int i = 0; i < 8 && sink_.calls().size() < 2; ++i) Advance(1000);
  ASSERT_TRUE(WaitCalls(2));
  LauncherSinkRecorder::Call c = sink_.calls()[1];
  EXPECT_EQ(c.what, "closed");
  ASSERT_TRUE(c.disconnect);
  EXPECT_EQ(c.disconnect->code, 5300003u);
  EXPECT_NE(c.disconnect->closeMs, 0u);
  OnAg([&] {
    EXPECT_EQ(addr_->GetLinkType(), 4u);
    EXPECT_FALSE(connect_->connected());
  });
}

}  // namespace
