// Connection set-up against the local test server: the handshake, the
// server's certificate and host name, ALPN, addresses, and connects that
// fail.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "libquic_cli/libquic.h"
#include "libquic_cli/quic_error_codes.h"
#include "quic_test_util.h"

namespace quic_test {
namespace {

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install(); }
};

TEST_F(ConnectTest, HandshakeReportsCreatedThenConnected) {
  auto server = StartServer();
  RecordingClient client;
  ASSERT_EQ(client.Connect(server->port()), 0);
  ASSERT_TRUE(client.WaitForEvent(QUIC_CONN_CONNECTED));
  const auto events = client.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, QUIC_CONN_CREATED);
  EXPECT_EQ(events[1].event, QUIC_CONN_CONNECTED);
  EXPECT_NE(events[0].conn_id, 0u);
  EXPECT_EQ(events[0].conn_id, events[1].conn_id);
  EXPECT_EQ(server->handshakes_completed(), 1);
  client.Close();
  // The close reached the server as the library's "going away" code.
  EXPECT_TRUE(QuicTestServer::WaitFor(
      [&] { return server->last_peer_close_code() == quic::QUIC_PEER_GOING_AWAY; }, 2000));
  EXPECT_FALSE(client.callback_after_close());
}

// Names and addresses the client is given; the server listens on the
// address family of `server_ip`.
struct AddressCase {
  const char* name;
  const char* server_ip;
  const char* host;
  const char* address;  // null: the host is resolved
};

// Names the case in test output (and so in CTest names) instead of its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressTest : public ConnectTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressTest, Connects) {
  const AddressCase& c = GetParam();
  auto server = std::make_unique<QuicTestServer>(ServerOptions());
  ASSERT_TRUE(server->Start(c.server_ip));
  RecordingClient client;
  ASSERT_EQ(quic_connect(client.ctx(), c.host, server->port(), nullptr, c.address), 0);
  EXPECT_TRUE(client.WaitForEvent(QUIC_CONN_CONNECTED)) << c.host;
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressTest,
                         ::testing::Values(
                             // The name's first IPv4 address is used.
                             AddressCase{"name_resolved", "127.0.0.1", "localhost", nullptr},
                             // An IPv4 literal verified against the IP name of the certificate.
                             AddressCase{"ipv4_literal", "127.0.0.1", "127.0.0.1", nullptr},
                             // An IPv6 literal address, the host name verified.
                             AddressCase{"ipv6_address", "::1", "localhost", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Handshakes that must fail, with the close reason the client reports.
struct RejectCase {
  const char* name;
  bool trust_other_ca;
  const char* host;
  const char* client_alpn;
  int reason;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectTest : public ConnectTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, ClosesWithReason) {
  const RejectCase& c = GetParam();
  auto server = StartServer();
  quic_ctx_config config = RecordingClient::DefaultConfig();
  if (c.trust_other_ca) config.root_certs_pem = Pki().other_ca_pem.c_str();
  config.alpn = c.client_alpn;
  RecordingClient client(config);
  ASSERT_EQ(quic_connect(client.ctx(), c.host, server->port(), nullptr, "127.0.0.1"), 0);
  ASSERT_TRUE(client.WaitForEvent(QUIC_CONN_CLOSED)) << c.name;
  const auto events = client.events();
  ASSERT_EQ(events.size(), 2u) << c.name;
  EXPECT_EQ(events[0].event, QUIC_CONN_CREATED);
  EXPECT_EQ(events[1].event, QUIC_CONN_CLOSED);
  EXPECT_EQ(events[1].reason, c.reason) << c.name << ": " << quic_error_string(events[1].reason);
  EXPECT_EQ(server->handshakes_completed(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, RejectTest,
    ::testing::Values(RejectCase{"certificate from another CA", true, "localhost", nullptr,
                                 quic::QUIC_PROOF_INVALID},
                      RejectCase{"host name not in the certificate", false, "other.test", nullptr,
                                 quic::QUIC_PROOF_INVALID},
                      RejectCase{"ALPN the server does not speak", false, "localhost",
                                 "other-protocol", quic::QUIC_CRYPTO_MESSAGE_PARAMETER_NO_OVERLAP}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(ConnectTest, TestSwitchTurnsVerificationOff) {
  auto server = StartServer();
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.root_certs_pem = Pki().other_ca_pem.c_str();
  RecordingClient client(config);
  ASSERT_EQ(quic_ctx_set_verify_peer_for_testing(client.ctx(), 0), 0);
  ASSERT_EQ(client.Connect(server->port(), "other.test"), 0);
  EXPECT_TRUE(client.WaitForEvent(QUIC_CONN_CONNECTED));
  EXPECT_GE(LogCapture::Get().Find("server certificate is not verified"), 0);
}

TEST_F(ConnectTest, CryptoCacheCarriesTheServerCertificate) {
  auto server = StartServer();
  RecordingClient client;
  ASSERT_EQ(client.Connect(server->port()), 0);
  ASSERT_TRUE(client.WaitForEvent(QUIC_CONN_CONNECTED));
  // The DER of the server's certificate, decoded from its PEM file.
  std::ifstream in(Pki().server_cert_file);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  gnutls_datum_t pem_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                           static_cast<unsigned>(text.size())};
  gnutls_datum_t der{};
  ASSERT_EQ(gnutls_pem_base64_decode2("CERTIFICATE", &pem_datum, &der), 0);
  const std::string expected(reinterpret_cast<const char*>(der.data), der.size);
  gnutls_free(der.data);
  EXPECT_EQ(client.leaf_certificate(), expected);

  // A second context seeded with the cache connects as well.
  const std::string leaf = client.leaf_certificate();
  quic_crypto_cache cache{};
  cache.leaf_certificate = {reinterpret_cast<const uint8_t*>(leaf.data()),
                            static_cast<int32_t>(leaf.size())};
  RecordingClient second;
  ASSERT_EQ(quic_connect(second.ctx(), "localhost", server->port(), &cache, "127.0.0.1"), 0);
  EXPECT_TRUE(second.WaitForEvent(QUIC_CONN_CONNECTED));
}

TEST_F(ConnectTest, ClosedPortIsAReadError) {
  // A port nobody listens on: the ICMP answer surfaces as a read error.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  close(fd);

  RecordingClient client;
  ASSERT_EQ(client.Connect(port), 0);
  ASSERT_TRUE(client.WaitForEvent(QUIC_CONN_CLOSED));
  const auto events = client.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].reason, quic::QUIC_PACKET_READ_ERROR);
  EXPECT_GE(LogCapture::Get().Find("client -- read error: ECONNREFUSED"), 0);
  // The worker has stopped: streams cannot be made and close is immediate.
  uint32_t id = 99;
  EXPECT_EQ(quic_stream_create(client.ctx(), &id), 1);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(client.Close(), 0);
  EXPECT_GE(LogCapture::Get().Find("client -- closed"), 0);
}

TEST_F(ConnectTest, UnusableAddressFailsBeforeAConnectionExists) {
  // A link-local IPv6 address without a scope cannot be connected to.
  RecordingClient client;
  ASSERT_EQ(client.Connect(443, "localhost", "fe80::1"), 0);
  ASSERT_TRUE(client.WaitForEvent(QUIC_CONN_FAILED));
  const auto events = client.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].conn_id, 0u);
  EXPECT_EQ(events[0].reason, 1);
  EXPECT_GE(LogCapture::Get().Find("client -- connect failed, hostname: localhost, ip: fe80::1"),
            0);
}

TEST_F(ConnectTest, SecondConnectKeepsTheFirstConnection) {
  auto server = StartServer();
  RecordingClient client;
  ASSERT_EQ(client.Connect(server->port()), 0);
  ASSERT_TRUE(client.WaitForEvent(QUIC_CONN_CONNECTED));
  EXPECT_EQ(client.Connect(server->port()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client.events().size(), 2u);
  EXPECT_EQ(server->connections_accepted(), 1);
}

}  // namespace
}  // namespace quic_test
