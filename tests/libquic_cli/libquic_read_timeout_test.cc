// The read timer, on the manual clock: it fires once per interval without
// received datagrams and never while datagrams keep arriving faster than the
// interval.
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

  void Connect() { ASSERT_TRUE(ConnectOnClock(clock_, *client_, server_->port())); }

  // Declared first: the context reads it until it is destroyed.
  ScopedQuicManualClock clock_;
  std::unique_ptr<QuicTestServer> server_;
  std::unique_ptr<RecordingClient> client_;
};

TEST_F(ReadTimeoutTest, FiresOncePerIntervalWithoutTraffic) {
  client_->read_timeout_ms.store(100);
  Connect();
  server_->SetSilent(true);
  RunClock(clock_, *client_, 200);
  const int before = client_->read_timeouts();
  // Ten intervals in 10 ms steps: exactly ten, wherever the phase lies.
  RunClock(clock_, *client_, 1000);
  EXPECT_EQ(client_->read_timeouts() - before, 10);
  EXPECT_FALSE(client_->callback_off_worker());
}

TEST_F(ReadTimeoutTest, NeverFiresWhileDatagramsArriveEvery50Milliseconds) {
  client_->read_timeout_ms.store(100);
  Connect();
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const int before = client_->read_timeouts();
  const uint8_t byte = 1;
  // Every 50 ms of the clock an echo arrives (waited for before the clock
  // moves on).
  for (size_t sent = 1; sent <= 20; ++sent) {
    ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
    ASSERT_TRUE(client_->WaitForBytes(id, sent));
    RunClock(clock_, *client_, 50);
  }
  EXPECT_EQ(client_->read_timeouts() - before, 0);
  // The same client's timer does fire once the echoes stop.
  server_->SetSilent(true);
  RunClock(clock_, *client_, 100);
  EXPECT_EQ(client_->read_timeouts() - before, 1);
}

TEST_F(ReadTimeoutTest, ZeroIntervalArmsNoTimer) {
  client_->read_timeout_ms.store(0);
  Connect();
  server_->SetSilent(true);
  RunClock(clock_, *client_, 1000);
  EXPECT_EQ(client_->read_timeouts(), 0);
}

}  // namespace
}  // namespace quic_test
