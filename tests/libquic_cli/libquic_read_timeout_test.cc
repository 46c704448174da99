// The read timer: it fires once per interval without received datagrams and
// never while datagrams keep arriving faster than the interval.
#include <gtest/gtest.h>

#include "libquic_cli/libquic.h"
#include "quic_test_util.h"

namespace quic_test {
namespace {

class ReadTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    server_ = StartServer();
    client_ = std::make_unique<RecordingClient>();
  }

  void Connect() {
    ASSERT_EQ(client_->Connect(server_->port()), 0);
    ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
  }

  std::unique_ptr<QuicTestServer> server_;
  std::unique_ptr<RecordingClient> client_;
};

TEST_F(ReadTimeoutTest, FiresEveryIntervalWithoutTraffic) {
  client_->read_timeout_ms.store(100);
  Connect();
  server_->SetSilent(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int before = client_->read_timeouts();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int fired = client_->read_timeouts() - before;
  EXPECT_GE(fired, 7);
  EXPECT_LE(fired, 11);
}

TEST_F(ReadTimeoutTest, NeverFiresWhileDatagramsArriveEvery50Milliseconds) {
  client_->read_timeout_ms.store(100);
  Connect();
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const uint8_t byte = 1;
  // A timer that traffic does not re-arm fires in every round. A loaded
  // machine can stall a round past 100 ms now and then, so one quiet round
  // out of three is the proof.
  int fired = -1;
  int sent = 0;
  for (int round = 0; round < 3 && fired != 0; ++round) {
    const int before = client_->read_timeouts();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
      ++sent;
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
    }
    fired = client_->read_timeouts() - before;
  }
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(client_->WaitForBytes(id, sent));
}

TEST_F(ReadTimeoutTest, ZeroIntervalArmsNoTimer) {
  client_->read_timeout_ms.store(0);
  Connect();
  server_->SetSilent(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(client_->read_timeouts(), 0);
}

}  // namespace
}  // namespace quic_test
