// The control connection against the local avertp media server on loopback,
// over UDP and over framed TCP, in real time (heartbeats every 100 ms).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/lib_format/cmd_encoders.h"
#include "comp/transport/cs_conn.h"
#include "servers/avertp/avertp_test_server.h"
#include "support/runtime_test_util.h"

namespace {

using avertp_server::TestServer;

// A connection whose callbacks (on its transport's worker) keep what the
// test waits for.
class Client {
 public:
  Client(const char* name, bool udp) : conn_(name, udp) {
    AVE::CSConnCallbacks cb;
    cb.on_session_up = {this, [](void* c) { ++static_cast<Client*>(c)->sessions_up; }};
    cb.on_handshake_failed = {this, [](void* c, int, int) { ++static_cast<Client*>(c)->failed; }};
    cb.heartbeat_result = {this, [](void* c, int, int rtt, int) {
                             auto* self = static_cast<Client*>(c);
                             // Read on the worker, which owns the statistics.
                             self->loss_avg = self->conn_.stats().loss_avg;
                             self->last_rtt = rtt;
                             ++self->replies;
                           }};
    conn_.Init(cb, 100);
  }
  AVE::CCSConn& conn() { return conn_; }

  std::atomic<int> sessions_up{0};
  std::atomic<int> failed{0};
  std::atomic<int> replies{0};
  std::atomic<int> last_rtt{-1};
  std::atomic<float> loss_avg{-1};

 private:
  AVE::CCSConn conn_;
};

class CsConnServerTest : public ::testing::TestWithParam<bool> {
 protected:
  CsConnServerTest()
      : server_(GetParam() ? TestServer::Transport::kUdp : TestServer::Transport::kTcp) {
    log_.Clear();
  }
  vexo::test::EngineLogCapture log_;
  TestServer server_;
};

TEST_P(CsConnServerTest, SessionHeartbeatsAuthAndBye) {
  ASSERT_TRUE(server_.Start());
  {
    Client client("sink", GetParam());
    ASSERT_EQ(client.conn().Open("127.0.0.1", server_.port()), 0);
    ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.sessions_up.load() == 1; }));
    const uint32_t sid = server_.core().LastSessionId();
    EXPECT_EQ(log_.Count("[INFO] cs-conn: session created, session id: " + std::to_string(sid) +
                         ",  Channel_Index:-1 [sink-cs]"),
              1);
    EXPECT_EQ(client.conn().channel()->header_version(), 67);
    // The public key of the process's signer travelled in create session.
    EXPECT_EQ(server_.core().LastPublicKey().size(), 17u);

    ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.replies.load() >= 3; }));
    EXPECT_GE(server_.core().Count(avertp_server::kHeartBeat1), 3);
    ASSERT_TRUE(vexo::test::WaitUntil(
        [&] { return server_.core().Count(avertp_server::kHeartBeat3) >= 3; }));
    EXPECT_GE(client.last_rtt.load(), 0);
    EXPECT_LT(client.last_rtt.load(), 1000);

    // The server asks for a signature over a 10-byte token and checks it.
    ASSERT_TRUE(server_.core().SendAuthRequest({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_TRUE(vexo::test::WaitUntil([&] { return server_.core().AuthVerified() == 1; }));
    EXPECT_EQ(server_.core().AuthRejected(), 0);
    EXPECT_EQ(client.failed.load(), 0);
  }
  // Destruction stops the transport, which says bye three times.
  // Over TCP the stream is gone by then.
  if (GetParam()) {
    ASSERT_TRUE(vexo::test::WaitUntil(
        [&] { return server_.core().Count(avertp_server::kCloseSession) == 3; }));
    EXPECT_EQ(server_.core().LastCloseReason(), "bye");
  }
  EXPECT_EQ(server_.core().Sessions(), 1);
}

TEST_P(CsConnServerTest, AnnouncedVersionsSelectTheNumbering) {
  struct Case {
    int info;
    bool tail;
    uint8_t version;
    uint8_t expected;
  };
  const Case cases[] = {
      {42, false, 67, 0x21}, {42, true, 66, 66}, {43, true, 67, 67}, {42, true, 0x21, 0x21}};
  ASSERT_TRUE(server_.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info * 1000 + c.version);
    avertp_server::Options options;
    options.session_info = c.info;
    options.session_info_tail = c.tail;
    options.version = c.version;
    server_.core().SetOptions(options);
    Client client("src", GetParam());
    ASSERT_EQ(client.conn().Open("127.0.0.1", server_.port()), 0);
    ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.sessions_up.load() == 1; }));
    ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.replies.load() >= 1; }));
    EXPECT_EQ(client.conn().channel()->header_version(), c.expected);
  }
}

TEST_P(CsConnServerTest, HandshakeFaults) {
  // Dropped hellos are made up for over UDP only; a failed session closes.
  ASSERT_TRUE(server_.Start());
  avertp_server::Faults faults;
  faults.drop_hellos = 2;
  server_.core().SetFaults(faults);
  {
    Client client("sink", GetParam());
    ASSERT_EQ(client.conn().Open("127.0.0.1", server_.port()), 0);
    if (GetParam()) {
      ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.sessions_up.load() == 1; }));
    } else {
      ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.failed.load() == 1; }));
      EXPECT_EQ(client.sessions_up.load(), 0);
    }
  }
  faults = avertp_server::Faults();
  faults.fail_session = 17;
  server_.core().SetFaults(faults);
  {
    Client client("sink", GetParam());
    ASSERT_EQ(client.conn().Open("127.0.0.1", server_.port()), 0);
    ASSERT_TRUE(vexo::test::WaitUntil(
        [&] { return log_.Count("[WARNING] cs-conn: session failed [17]") == 1; }));
    EXPECT_EQ(client.sessions_up.load(), 0);
  }
  // A server hello for another nonce is never taken: the hello phase gives up.
  faults = avertp_server::Faults();
  faults.wrong_nonce = true;
  server_.core().SetFaults(faults);
  {
    const int hellos = server_.core().Count(avertp_server::kClientHello);
    Client client("sink", GetParam());
    ASSERT_EQ(client.conn().Open("127.0.0.1", server_.port()), 0);
    ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.failed.load() == 1; }));
    EXPECT_EQ(client.conn().state(), AVE::CCSConn::kHelloSent);
    EXPECT_EQ(server_.core().Count(avertp_server::kClientHello) - hellos, GetParam() ? 21 : 1);
  }
}

TEST_P(CsConnServerTest, SessionFaultsAndAcknowledgedCommands) {
  ASSERT_TRUE(server_.Start());
  avertp_server::Faults faults;
  faults.repeat_request_ids = true;  // not asking for acks, so still dispatched
  server_.core().SetFaults(faults);
  Client client("sink", GetParam());
  ASSERT_EQ(client.conn().Open("127.0.0.1", server_.port()), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.replies.load() >= 3; }));

  // An acknowledged command is answered once and counted once.
  std::atomic<int> result{1};
  AVE::CCmdEncMetadata metadata(1, 2, 3);
  client.conn().sender()->SendCmd(&metadata, {&result, [](void* r, int code, uint32_t, uint32_t) {
                                                *static_cast<std::atomic<int>*>(r) = code;
                                              }});
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return result.load() == 0; }));
  EXPECT_EQ(server_.core().Count(AVE::kCmdMetadata), 1);
  // Every copy is acknowledged (a slow answer over UDP brings a resend), the
  // command counted once.
  EXPECT_EQ(server_.core().Acks(), 1 + server_.core().Duplicates());

  // A server that stops answering heartbeats: time-out after eleven ticks.
  faults.stop_heartbeats = true;
  server_.core().SetFaults(faults);
  ASSERT_TRUE(
      vexo::test::WaitUntil([&] { return log_.Count("[WARNING] cs_conn: timeout") >= 1; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Transports, CsConnServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

// The server measures the client's uplink loss from the running sequence
// numbers; a relay drops 10% of the client's datagrams. The heartbeat
// statistics follow the server's report.
TEST(CsConnLossTest, UplinkLossShowsInTheAverage) {
  vexo::test::EngineLogCapture log;
  avertp_server::TestServer server(TestServer::Transport::kUdp);
  avertp_server::Options options;
  options.session_info_tail = false;  // one running sequence
  server.core().SetOptions(options);
  ASSERT_TRUE(server.Start());
  avertp_server::UdpRelay relay;
  relay.SetRule(10, 0, 7);
  ASSERT_TRUE(relay.Start(server.port()));
  Client client("sink", true);
  ASSERT_EQ(client.conn().Open("127.0.0.1", relay.port()), 0);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.sessions_up.load() == 1; }));
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return client.replies.load() >= 60; }, 30000));
  const int sent = relay.dropped() + relay.forwarded();
  EXPECT_NEAR(relay.dropped() * 100.0 / sent, 10.0, 4.0);
  EXPECT_NEAR(client.loss_avg.load(), 26.0f, 8.0f)
      << "server " << server.core().LastUplinkLoss() << " dropped " << relay.dropped() << " of "
      << sent;
  EXPECT_NEAR(server.core().LastUplinkLoss(), 26, 8);
}

}  // namespace
