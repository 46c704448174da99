// TLS over the TCP connection against openssl s_server with the test PKI.
#include "comp/core/tls_conn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "comp/core/tcp_client_conn.h"
#include "conn_test_util.h"
#include "core_test_util.h"
#include "support/test_pki.h"

namespace {

using vexo::test::ConnEvents;

// openssl s_server on a loopback port, as a child process.
class OpensslServer {
 public:
  // Takes a free loopback port, then forks. The child gets the read end of a pipe as its standard
  // input, sends its output to /dev/null and execs s_server. If pipe fails, no child starts, pid_
  // stays -1 and WaitReady runs out its tries.
  OpensslServer(const vexo::test::TestPki& pki) {
    port_ = vexo::test::UnusedPort();
    // The server ends a session when its standard input ends: give it one
    // that stays open while the server lives.
    int input[2];
    if (pipe(input) != 0) return;
    // The parent keeps the write end and never writes to it. Closing it in the destructor is what
    // ends the server's input.
    stdin_ = input[1];
    pid_ = fork();
    // Only the child needs the read end. It is closed here even when fork fails.
    if (pid_ != 0) close(input[0]);
    if (pid_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      // The pipe's read end becomes descriptor 0, so s_server reads from the pipe.
      dup2(input[0], 0);
      close(input[1]);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      // -naccept 1000 keeps one server taking connections through several sessions, such as the
      // WaitReady probes and the cases of one test.
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
             pki.server_cert_file.c_str(), "-key", pki.server_key_file.c_str(), "-naccept", "1000",
             "-quiet", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit leaves the process without running the test framework
      // state copied by fork.
      _exit(127);
    }
  }
  // Kills and reaps the child first, so no server outlives its test. Only then is the write end
  // closed.
  ~OpensslServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  uint16_t port() const { return port_; }
  // True once the server takes connections.
  bool WaitReady() {
    // Up to 500 plain TCP connects, 10 ms apart, which is about five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = vexo::test::Loopback(port_);
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
      if (ok) return true;
      // poll with no descriptors serves as a 10 ms sleep.
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

// The PKI is made once for the suite and shared through the static pki_. Each test prints the
// captured engine log only when it has failed.
class TlsConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(vexo::test::MakeTestPki(&pki_)); }
  static void TearDownTestSuite() {
    AVE::OverrideTrustedRoots("");
    vexo::test::RemoveTestPki(pki_);
  }
  void SetUp() override { log_.Clear(); }
  void TearDown() override {
    if (!HasFailure()) return;
    // Lines go to stderr as they were captured, with no newline added.
    for (const auto& line : log_.Lines()) std::fprintf(stderr, "log: %s", line.text.c_str());
  }

  // Connects with TLS to `port` as `server_name`, trusting `roots`; waits
  // for the close or, with `stay`, for the connected report.
  void Run(uint16_t port, const std::string& roots, const char* server_name, bool stay) {
    // The trusted roots are set for the whole process before Start, and they stay in force until
    // the next call changes them.
    AVE::OverrideTrustedRoots(roots);
    conn_.SetOnConnected({&events_, &ConnEvents::OnConnected});
    conn_.SetOnClosed({&events_, &ConnEvents::OnClosed});
    conn_.SetOnData({&events_, &ConnEvents::OnBytes});
    conn_.SetTls(true);
    ASSERT_EQ(conn_.Start("tls"), 0);
    if (server_name != nullptr) conn_.SetServerName(server_name);
    ASSERT_EQ(conn_.Connect("127.0.0.1", port), 0);
    if (stay) {
      // A close also ends the wait, so a refused handshake returns here instead of hanging. The
      // caller then checks connected() itself.
      ASSERT_TRUE(
          events_.WaitFor([&] { return events_.connected() == 1 || events_.closed() == 1; }));
    } else {
      ASSERT_TRUE(events_.WaitFor([&] { return events_.closed() == 1; }));
    }
  }

  static vexo::test::TestPki pki_;
  vexo::test::EngineLogCapture log_;
  ConnEvents events_;
  AVE::CTCPClientConn conn_;
};

vexo::test::TestPki TlsConnTest::pki_;

TEST_F(TlsConnTest, ConnectsAfterTheHandshakeAndSends) {
  OpensslServer server(pki_);
  ASSERT_TRUE(server.WaitReady());
  // Trusting the test CA and naming localhost must both pass verification, because connected has
  // to reach 1.
  Run(server.port(), pki_.ca_pem, "localhost", true);
  EXPECT_EQ(events_.connected(), 1);
  EXPECT_EQ(events_.closed(), 0);
  const std::string line = "hello over tls\n";
  EXPECT_EQ(
      conn_.Send(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int>(line.size())), 0);
  // Stop reports the close before it returns, since closed() is checked right after. It also logs
  // exactly one TLS close line.
  conn_.Stop();
  EXPECT_EQ(events_.closed(), 1);
  EXPECT_EQ(log_.Count("tcp-conn: TLS close"), 1);
}

TEST_F(TlsConnTest, AddressAsServerNameMatchesTheCertificatesIp) {
  OpensslServer server(pki_);
  ASSERT_TRUE(server.WaitReady());
  Run(server.port(), pki_.ca_pem, nullptr, true);
  EXPECT_EQ(events_.connected(), 1);
  conn_.Stop();
}

TEST_F(TlsConnTest, RefusesUntrustedOrMisnamedServers) {
  struct Case {
    const char* name;
    bool trusted;
    const char* server_name;
    const char* verify_text;
  } cases[] = {
      {"untrusted CA", false, "localhost", "unable to get local issuer certificate"},
      {"wrong host name", true, "wrong.example", "hostname mismatch"},
  };
  OpensslServer server(pki_);
  ASSERT_TRUE(server.WaitReady());
  // Each case gets its own connection and events, so the counts start at zero. Both cases share
  // the one server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ConnEvents events;
    AVE::CTCPClientConn conn;
    // other_ca_pem is a second CA, used by the case that must fail with an untrusted issuer.
    AVE::OverrideTrustedRoots(c.trusted ? pki_.ca_pem : pki_.other_ca_pem);
    conn.SetOnConnected({&events, &ConnEvents::OnConnected});
    conn.SetOnClosed({&events, &ConnEvents::OnClosed});
    conn.SetTls(true);
    ASSERT_EQ(conn.Start("tls"), 0);
    conn.SetServerName(c.server_name);
    ASSERT_EQ(conn.Connect("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
    conn.Stop();
    EXPECT_EQ(events.connected(), 0);
    // Each refusal logs three lines once each: the general verify failure, the case's own reason,
    // and the failed connect.
    EXPECT_EQ(log_.Count("TLS certificate verify failed"), 1);
    EXPECT_EQ(log_.Count(c.verify_text), 1);
    EXPECT_EQ(log_.Count("TLS_Connect failed"), 1);
  }
}

TEST_F(TlsConnTest, ServerThatShutsDownDuringTheHandshake) {
  vexo::test::TcpListener listener;
  std::thread peer([&] {
    const int fd = listener.Accept();
    if (fd < 0) return;
    // The first 5 bytes are one TLS record header. The peer closes once the handshake has begun.
    vexo::test::ReadExactly(fd, 5);  // the start of the client hello
    shutdown(fd, SHUT_RDWR);
    close(fd);
  });
  // stay is false, so only the close is awaited, since a connected report must never come.
  Run(listener.port(), pki_.ca_pem, "localhost", false);
  // The peer thread is joined before Stop, so its socket is closed before the counts are read.
  peer.join();
  conn_.Stop();
  EXPECT_EQ(events_.connected(), 0);
  EXPECT_EQ(events_.closed(), 1);
  EXPECT_EQ(log_.Count("TLS_Connect failed"), 1);
}

}  // namespace
