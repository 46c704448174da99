// Interoperability with Debian's ngtcp2 example HTTP/3 server on loopback:
// the handshake with ALPN "h3", and a GET whose response body arrives whole.
#include <gtest/gtest.h>

#include "libquic_cli/libquic.h"
#include "quic_test_util.h"
#include "servers/quic/example_server_process.h"
#include "servers/quic/h3_request.h"

namespace quic_test {
namespace {

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ExampleServerProcess::Installed()) GTEST_SKIP() << "ngtcp2-server is not installed";
    LogCapture::Install();
    ASSERT_TRUE(server_.Start(Pki().server_key_file, Pki().server_cert_file));
    // The server binds shortly after it starts: retry until it answers.
    for (int attempt = 0; attempt < 50 && client_ == nullptr; ++attempt) {
      quic_ctx_config config = RecordingClient::DefaultConfig();
      config.alpn = "h3";
      auto client = std::make_unique<RecordingClient>(config);
      ASSERT_EQ(client->Connect(server_.port()), 0);
      client->WaitUntil(
          [&] {
            return client->HasEvent(QUIC_CONN_CONNECTED) || client->HasEvent(QUIC_CONN_CLOSED);
          },
          2000);
      if (client->HasEvent(QUIC_CONN_CONNECTED)) {
        client_ = std::move(client);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  ExampleServerProcess server_;
  std::unique_ptr<RecordingClient> client_;
};

TEST_F(InteropTest, HandshakeWithH3) {
  ASSERT_NE(client_, nullptr) << "no handshake with the example server";
  EXPECT_FALSE(client_->HasEvent(QUIC_CONN_CLOSED));
}

TEST_F(InteropTest, GetReturnsTheWholeBody) {
  ASSERT_NE(client_, nullptr) << "no handshake with the example server";
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const std::string request =
      H3GetRequest("localhost:" + std::to_string(server_.port()), "/100000");
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, reinterpret_cast<const uint8_t*>(request.data()),
                             static_cast<int32_t>(request.size())),
            0);
  uint64_t body = 0;
  int headers = 0;
  client_->WaitUntil(
      [&] {
        H3ResponseReader reader;
        const std::string bytes = client_->received(id);
        reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        body = reader.body_bytes();
        headers = reader.headers_frames();
        return body >= 100000;
      },
      10000);
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(body, 100000u);
  // The server's own control and QPACK streams arrived too (ids 3, 7, 11).
  EXPECT_GT(client_->all_received().count(3), 0u);
}

TEST_F(InteropTest, CachedSessionResumes) {
  ASSERT_NE(client_, nullptr) << "no handshake with the example server";
  // The example server sends session tickets after the handshake; the
  // cache reported at "connected" carries the one that arrived by then.
  const std::string session = client_->session_data();
  if (session.empty()) GTEST_SKIP() << "no ticket before the handshake was confirmed";
  quic_crypto_cache cache{};
  cache.server_config = {reinterpret_cast<const uint8_t*>(session.data()),
                         static_cast<int32_t>(session.size())};
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.alpn = "h3";
  RecordingClient second(config);
  ASSERT_EQ(quic_connect(second.ctx(), "localhost", server_.port(), &cache, "127.0.0.1"), 0);
  EXPECT_TRUE(second.WaitForEvent(QUIC_CONN_CONNECTED));
  EXPECT_GE(LogCapture::Get().Find("session -- TLS session resumed"), 0);
}

}  // namespace
}  // namespace quic_test
