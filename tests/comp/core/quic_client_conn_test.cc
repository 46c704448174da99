// The QUIC connection against the local QUIC test server (echo).
#include "comp/core/quic_client_conn.h"

#include <gtest/gtest.h>

#include <string>

#include "comp/core/tls_conn.h"
#include "conn_test_util.h"
#include "core_test_util.h"
#include "servers/quic/quic_test_server.h"
#include "support/test_pki.h"

namespace {

using vexo::test::ConnEvents;

class QuicClientConnTest : public ::testing::Test {
 protected:
  // The test PKI is made once for the whole suite; every test reuses the same CA and server
  // certificate files.
  static void SetUpTestSuite() { ASSERT_TRUE(vexo::test::MakeTestPki(&pki_)); }
  static void TearDownTestSuite() {
    // Undoes the root override before the PKI files are removed.
    AVE::OverrideTrustedRoots("");
    vexo::test::RemoveTestPki(pki_);
  }

  void SetUp() override {
    log_.Clear();
    // The client is made to trust the test CA, which signed the server's certificate, before any
    // connection is tried.
    AVE::OverrideTrustedRoots(pki_.ca_pem);
    quic_test::QuicTestServer::Options options;
    options.cert_file = pki_.server_cert_file;
    options.key_file = pki_.server_key_file;
    server_ = std::make_unique<quic_test::QuicTestServer>(options);
    ASSERT_TRUE(server_->Start());
    // Each callback is bound to events_, so the tests read connects, closes and received bytes
    // from that one recorder.
    conn_.SetOnConnected({&events_, &ConnEvents::OnConnected});
    conn_.SetOnClosed({&events_, &ConnEvents::OnClosed});
    conn_.SetOnData({&events_, &ConnEvents::OnBytes});
  }

  void ConnectToServer() {
    // The order is Start, then SetServerName, then Connect; the name has to be set before the
    // connection begins.
    ASSERT_EQ(conn_.Start("quic"), 0);
    conn_.SetServerName("localhost");
    ASSERT_EQ(conn_.Connect("127.0.0.1", server_->port()), 0);
    // Waiting for either event means a failed handshake ends the wait at once instead of running
    // out the timeout; the next assert then reports the failure.
    ASSERT_TRUE(events_.WaitFor([&] { return events_.connected() == 1 || events_.closed() == 1; }));
    ASSERT_EQ(events_.connected(), 1);
  }

  void TearDown() override {
    // The connection is stopped before the server goes away, so the client does not report a close
    // caused by the server shutting down.
    conn_.Stop();
    server_.reset();
  }

  static vexo::test::TestPki pki_;
  vexo::test::EngineLogCapture log_;
  std::unique_ptr<quic_test::QuicTestServer> server_;
  ConnEvents events_;
  AVE::CQuicClientConn conn_;
};

vexo::test::TestPki QuicClientConnTest::pki_;

// The echo can come back split over several OnData calls, so the tests compare the joined bytes.
std::string Joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += p;
  return all;
}

TEST_F(QuicClientConnTest, ConnectsAndEchoes) {
  const uint8_t early[] = {'x'};
  EXPECT_EQ(conn_.Send(early, 1), 0);  // closing until Connect: nothing sent
  ConnectToServer();
  const std::string message = "ping over quic";
  EXPECT_EQ(conn_.Send(reinterpret_cast<const uint8_t*>(message.data()),
                       static_cast<int>(message.size())),
            0);
  ASSERT_TRUE(events_.WaitFor([&] { return Joined(events_.packets()) == message; }));
  // The server counted only the message, which shows the early byte never reached it.
  EXPECT_EQ(server_->bytes_received(), message.size());
}

TEST_F(QuicClientConnTest, DisconnectReportsClosedOnce) {
  ConnectToServer();
  conn_.Disconnect(false);
  // Checked without waiting: Disconnect reports the close before it returns.
  EXPECT_EQ(events_.closed(), 1);
  // A second Disconnect and the Stop that follows must not report the close again.
  conn_.Disconnect(false);
  conn_.Stop();
  EXPECT_EQ(events_.closed(), 1);
}

TEST_F(QuicClientConnTest, ServerCloseReportsClosedOnce) {
  ConnectToServer();
  // The close starts on the server; the client has to notice it on its own.
  server_->CloseAll(0, false, "bye");
  ASSERT_TRUE(events_.WaitFor([&] { return events_.closed() == 1; }));
  conn_.Disconnect(false);
  EXPECT_EQ(events_.closed(), 1);
}

// A consumer that never takes anything: the buffer grows to its cap, then
// the connection gives up, once.
int TakeNothing(void*, const uint8_t*, int) { return 0; }

TEST_F(QuicClientConnTest, BufferGrowsToItsCapThenCloses) {
  // Replaces the echo recorder, so received bytes are never consumed and pile up in the
  // connection's buffer.
  conn_.SetOnData({nullptr, &TakeNothing});
  ConnectToServer();
  const std::string block(16384, 'q');
  // Sends 16384-byte blocks until twice the cap has gone out or the connection has closed,
  // whichever comes first.
  for (int sent = 0; sent < AVE::CQuicClientConn::kMaxBufferCapacity * 2 && events_.closed() == 0;
       sent += static_cast<int>(block.size())) {
    conn_.Send(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(block.size()));
    // At this point sent still counts only the earlier blocks, so this paces sending to the
    // server's progress; the 2000 ms limit keeps a stalled server from hanging the loop.
    events_.WaitFor(
        [&] { return server_->bytes_received() >= uint64_t(sent) || events_.closed() > 0; }, 2000);
  }
  ASSERT_TRUE(events_.WaitFor([&] { return events_.closed() == 1; }));
  // The buffer had to grow at least six times before it reached the cap, and the one failed
  // attempt past the cap is what closed the connection.
  EXPECT_GE(log_.Count("quic-conn -- expand buffer, cid"), 6);
  EXPECT_EQ(log_.Count("quic-conn -- expand buffer failed"), 1);
  EXPECT_EQ(conn_.BufferCapacity(), AVE::CQuicClientConn::kMaxBufferCapacity);
  conn_.Stop();
  EXPECT_EQ(events_.closed(), 1);
}

TEST_F(QuicClientConnTest, NoServerGivesOneClosed) {
  ASSERT_EQ(conn_.Start("quic"), 0);
  conn_.SetServerName("localhost");
  // Nothing listens on this UDP port, so Connect succeeds at first and the failure is reported
  // later.
  ASSERT_EQ(conn_.Connect("127.0.0.1", vexo::test::UnusedPort(SOCK_DGRAM)), 0);
  // Allows up to 20 seconds for the failed handshake to be reported as a close.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.closed() == 1; }, 20000));
  EXPECT_EQ(events_.connected(), 0);
  conn_.Stop();
  EXPECT_EQ(events_.closed(), 1);
}

}  // namespace
