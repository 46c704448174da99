// Closing: closes from the server with their reasons, idle and handshake
// time-outs, keep-alive and idle settings, quic_close from every situation
// (stuck worker, callback, queued commands, never connected) and the bounded
// message queue.
#include <gtest/gtest.h>

#include <future>

#include "libquic_cli/libquic.h"
#include "libquic_cli/quic_error_codes.h"
#include "libquic_cli/quic_vexo_client.h"
#include "quic_test_util.h"

namespace quic_test {
namespace {

constexpr int64_t kCloseWaitMs = quic::QuicVexoClient::kCloseWaitMs;

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install(); }

  void Connect(quic_ctx_config config = RecordingClient::DefaultConfig()) {
    server_ = StartServer();
    client_ = std::make_unique<RecordingClient>(config);
    if (clock_ != nullptr) {
      ASSERT_TRUE(ConnectOnClock(*clock_, *client_, server_->port()));
    } else {
      ASSERT_EQ(client_->Connect(server_->port()), 0);
      ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
    }
  }

  std::optional<ConnEvent> Closed() { return client_->FindEvent(QUIC_CONN_CLOSED); }

  // Runs the clock in 10 ms steps until the connection closes; the close
  // event, or none after `max_ms`.
  std::optional<ConnEvent> RunUntilClosed(int64_t max_ms) {
    RunClockUntil(
        *clock_, *client_, [&] { return Closed().has_value(); }, max_ms);
    return Closed();
  }

  // Declared first: contexts read it until they are destroyed.
  std::unique_ptr<ScopedQuicManualClock> clock_;
  std::unique_ptr<QuicTestServer> server_;
  std::unique_ptr<RecordingClient> client_;
};

// Time-outs and waits, on the manual clock.
class CloseOnClockTest : public CloseTest {
 protected:
  CloseOnClockTest() { clock_ = std::make_unique<ScopedQuicManualClock>(); }
};

struct ServerCloseCase {
  const char* name;
  uint64_t code;
  bool application;
  int reason;
};

// Names the case in test output (and so in CTest names) instead of its bytes.
void PrintTo(const ServerCloseCase& c, std::ostream* os) { *os << c.name; }

class ServerCloseTest : public CloseTest, public ::testing::WithParamInterface<ServerCloseCase> {};

TEST_P(ServerCloseTest, ReachesTheClientWithTheMappedReason) {
  const ServerCloseCase& c = GetParam();
  // Streams closed by the time the connection's close is reported.
  std::vector<uint32_t> closed_first;
  std::atomic<bool> close_seen{false};
  server_ = StartServer();
  client_ = std::make_unique<RecordingClient>(RecordingClient::DefaultConfig());
  client_->on_event = [&](int32_t event, int32_t) {
    if (event != QUIC_CONN_CLOSED) return;
    closed_first = client_->closed_streams();
    close_seen.store(true);
  };
  ASSERT_EQ(client_->Connect(server_->port()), 0);
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
  uint32_t open_stream = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &open_stream), 0);
  server_->CloseAll(c.code, c.application, "bye");
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CLOSED));
  ASSERT_TRUE(Closed().has_value());
  EXPECT_EQ(Closed()->reason, c.reason) << quic_error_string(Closed()->reason);
  // The open stream goes down with the connection, reported before it.
  ASSERT_TRUE(QuicTestServer::WaitFor([&] { return close_seen.load(); }, 2000));
  EXPECT_EQ(closed_first, std::vector<uint32_t>{open_stream});
  EXPECT_FALSE(client_->callback_off_worker());
  EXPECT_GE(LogCapture::Get().Find("client -- connection closed, err: " + std::to_string(c.reason) +
                                   ", detail: bye"),
            0);
  // The closed connection takes no streams; the worker is still running.
  uint32_t id = 7;
  EXPECT_EQ(quic_stream_create(client_->ctx(), &id), 1);
  EXPECT_GE(LogCapture::Get().Find("client -- create stream failed: session not connect"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ServerCloseTest,
    ::testing::Values(
        // The service closes with the library's own numbering.
        ServerCloseCase{"application_code_in_range", quic::QUIC_CRYPTO_TOO_MANY_REJECTS, true,
                        quic::QUIC_CRYPTO_TOO_MANY_REJECTS},
        ServerCloseCase{"application_no_error", 0, true, quic::QUIC_NO_ERROR},
        ServerCloseCase{"application_code_out_of_range", 0x1234, true, quic::QUIC_PEER_GOING_AWAY},
        ServerCloseCase{"transport_protocol_violation", 0xa, false,
                        quic::IETF_QUIC_PROTOCOL_VIOLATION},
        ServerCloseCase{"transport_connection_refused", 0x2, false,
                        quic::QUIC_TOO_MANY_SESSIONS_ON_SERVER}),
    [](const auto& info) { return std::string(info.param.name); });

// The test server keeps real time, so a datagram can reach the client a step
// or two of the clock late, and a probe the client sends after the last
// datagram it heard starts the idle wait again: the bounds below allow for
// both and still tell the configured time-out from the transport's default.
TEST_F(CloseOnClockTest, IdleTimeoutClosesAtTheConfiguredTime) {
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.idle_timeout = 2;
  Connect(config);
  server_->SetSilent(true);
  const int64_t silent_at = clock_->NowMs();
  const auto closed = RunUntilClosed(4000);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->reason, quic::QUIC_NETWORK_IDLE_TIMEOUT);
  EXPECT_GE(closed->clock_ms - silent_at, 2000);
  EXPECT_LE(closed->clock_ms - silent_at, 2500);
}

TEST_F(CloseOnClockTest, HandshakeThatNeverCompletesFailsAtTheHandshakeTimeout) {
  server_ = StartServer();
  server_->SetStallHandshake(true);
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.hs_timeout = 1;
  config.idle_timeout = 30;
  client_ = std::make_unique<RecordingClient>(config);
  ASSERT_EQ(client_->Connect(server_->port()), 0);
  // The handshake's clock starts once the connection is built.
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CREATED));
  ASSERT_TRUE(SettleWorker(client_->ctx()));
  const int64_t start = clock_->NowMs();
  RunClock(*clock_, *client_, 990);
  EXPECT_FALSE(Closed().has_value());
  const auto closed = RunUntilClosed(1000);
  ASSERT_TRUE(closed.has_value());
  const auto events = client_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, QUIC_CONN_CREATED);
  EXPECT_EQ(events[1].reason, quic::QUIC_HANDSHAKE_TIMEOUT);
  EXPECT_EQ(events[1].clock_ms - start, 1000);
}

TEST_F(CloseOnClockTest, KeepAlivePingsHoldAnIdleConnectionOpen) {
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.idle_timeout = 2;
  Connect(config);
  ASSERT_EQ(quic_set_timeout(client_->ctx(), 1, 2), 0);
  const int received = server_->datagrams_received();
  RunClock(*clock_, *client_, 3500);
  EXPECT_FALSE(Closed().has_value());
  EXPECT_GE(server_->datagrams_received() - received, 3);  // a ping a second
  EXPECT_GE(LogCapture::Get().Find("client -- UpdateTimeouts, ping: 1, idle: 2"), 0);
  // Without them the same silence ends the connection.
  ASSERT_EQ(quic_set_timeout(client_->ctx(), 0, 2), 0);
  server_->SetSilent(true);
  const auto closed = RunUntilClosed(4000);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->reason, quic::QUIC_NETWORK_IDLE_TIMEOUT);
}

TEST_F(CloseOnClockTest, ShorterIdleSetLaterClosesTheConnection) {
  Connect();  // idle 30 s negotiated
  ASSERT_EQ(quic_set_timeout(client_->ctx(), 0, 1), 0);
  server_->SetSilent(true);
  const int64_t silent_at = clock_->NowMs();
  const auto closed = RunUntilClosed(3000);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->reason, quic::QUIC_NETWORK_IDLE_TIMEOUT);
  EXPECT_GE(closed->clock_ms - silent_at, 1000);
  EXPECT_LE(closed->clock_ms - silent_at, 1500);
}

TEST_F(CloseOnClockTest, CloseWhileTheWorkerIsStuckStopsItAndWaitsForTheCallback) {
  Connect();
  Gate gate;
  std::atomic<bool> close_returned{false};
  std::atomic<bool> ran_after_close_returned{false};
  client_->on_data = [&](uint32_t, const uint8_t*, int32_t length) {
    gate.Enter();
    ran_after_close_returned.store(close_returned.load());
    return length;
  };
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const uint8_t byte = 1;
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
  ASSERT_TRUE(RunClockUntil(
      *clock_, *client_, [&] { return gate.entered(); }, 5000));
  LogCapture::Get().Clear();
  const size_t waiters = clock_->clock().ObserverCount();
  auto close = std::async(std::launch::async, [&] {
    const int result = client_->Close();
    close_returned.store(true);
    return result;
  });
  // Each attempt waits 1000 ms on the clock for the stuck worker.
  ASSERT_TRUE(WaitForClockWaiters(*clock_, waiters));
  clock_->Advance(kCloseWaitMs - 1);
  EXPECT_LT(LogCapture::Get().Find("close timeout"), 0);
  clock_->Advance(1);
  ASSERT_TRUE(QuicTestServer::WaitFor(
      [] { return LogCapture::Get().Find("[ERROR] client -- close timeout, 0") >= 0; }, 5000));
  ASSERT_TRUE(WaitForClockWaiters(*clock_, waiters));
  clock_->Advance(kCloseWaitMs);
  ASSERT_TRUE(QuicTestServer::WaitFor(
      [] { return LogCapture::Get().Find("client --  force close") >= 0; }, 5000));
  const int first = LogCapture::Get().Find("[ERROR] client -- close timeout, 0");
  const int second = LogCapture::Get().Find("[ERROR] client -- close timeout, 1", first);
  const int forced = LogCapture::Get().Find("client --  force close", second);
  EXPECT_GT(second, first);
  EXPECT_GT(forced, second);
  // The loop is told to stop, but quic_close does not return while the
  // callback still runs.
  EXPECT_FALSE(close.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready)
      << "quic_close returned while a callback still ran";
  gate.Release();
  EXPECT_EQ(close.get(), 0);
  EXPECT_FALSE(ran_after_close_returned.load());
  client_->Destroy();
  EXPECT_FALSE(client_->callback_after_close());
}

// qsize and the capacity of the msg queue it gives.
struct QueueCase {
  int32_t qsize;
  int capacity;
};

void PrintTo(const QueueCase& c, std::ostream* os) {
  *os << "qsize " << c.qsize << ", capacity " << c.capacity;
}

class QueueSizeTest : public CloseTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueueSizeTest, SendBeyondCapacityIsRefusedWhileTheWorkerIsStalled) {
  const QueueCase& c = GetParam();
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.qsize = c.qsize;
  Connect(config);
  Gate gate;
  std::atomic<bool> stalled{false};
  client_->on_data = [&](uint32_t stream_id, const uint8_t* data, int32_t length) {
    if (!stalled.exchange(true)) gate.Enter();
    client_->Record(stream_id, data, length);
    return length;
  };
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const uint8_t first = 0;
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, &first, 1), 0);
  ASSERT_TRUE(QuicTestServer::WaitFor([&] { return gate.entered(); }, 20000));
  std::string expected(1, '\0');
  for (int i = 1; i <= c.capacity; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0) << i;
    expected.push_back(static_cast<char>(byte));
  }
  const uint8_t refused = 0xFF;
  EXPECT_EQ(quic_stream_send(client_->ctx(), id, &refused, 1), -2);
  const std::string overflow = "[WARNING] queue -- push overflow: " + std::to_string(c.capacity) +
                               ", " + std::to_string(c.capacity);
  EXPECT_GE(LogCapture::Get().Find(overflow), 0);
  gate.Release();
  // Every queued send goes out; the refused one does not.
  ASSERT_TRUE(client_->WaitForBytes(id, expected.size()));
  EXPECT_TRUE(client_->received(id) == expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueueSizeTest,
                         ::testing::Values(QueueCase{5, 5}, QueueCase{0, 1024},
                                           QueueCase{-3, 1024}),
                         [](const auto& info) {
                           const int32_t q = info.param.qsize;
                           return q < 0 ? "qsize_minus" + std::to_string(-q)
                                        : "qsize_" + std::to_string(q);
                         });

TEST_F(CloseOnClockTest, CloseFromInsideACallbackDoesNotWait) {
  Connect();
  std::atomic<int> close_result{-9};
  client_->on_data = [&](uint32_t, const uint8_t*, int32_t length) {
    // On the manual clock a wait here would never end.
    close_result.store(quic_close(client_->ctx()));
    return length;
  };
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const uint8_t byte = 1;
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
  ASSERT_TRUE(RunClockUntil(
      *clock_, *client_, [&] { return close_result.load() != -9; }, 5000));
  EXPECT_EQ(close_result.load(), 0);
  EXPECT_TRUE(QuicTestServer::WaitFor(
      [&] { return server_->last_peer_close_code() == quic::QUIC_PEER_GOING_AWAY; }, 2000));
  // Sends on the closed context are refused.
  EXPECT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), -1);
}

TEST_F(CloseOnClockTest, CloseReleasesACreateQueuedBehindIt) {
  Connect();
  Gate gate;
  client_->on_data = [&](uint32_t, const uint8_t*, int32_t length) {
    gate.Enter();
    return length;
  };
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const uint8_t byte = 1;
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
  ASSERT_TRUE(RunClockUntil(
      *clock_, *client_, [&] { return gate.entered(); }, 5000));
  const size_t waiters = clock_->clock().ObserverCount();
  auto create = std::async(std::launch::async, [&] {
    uint32_t sid = 99;
    const int result = quic_stream_create(client_->ctx(), &sid);
    return std::make_pair(result, sid);
  });
  ASSERT_TRUE(WaitForClockWaiters(*clock_, waiters));
  auto close = std::async(std::launch::async, [&] { return client_->Close(); });
  ASSERT_TRUE(WaitForClockWaiters(*clock_, waiters, 2));
  // The first close attempt times out; the second goes ahead of the create.
  clock_->Advance(kCloseWaitMs);
  ASSERT_TRUE(QuicTestServer::WaitFor(
      [] { return LogCapture::Get().Find("client -- send close cmd, 1") >= 0; }, 5000));
  gate.Release();
  EXPECT_EQ(close.get(), 0);
  const auto [result, sid] = create.get();
  EXPECT_EQ(result, QUIC_STREAM_CREATE_NOT_CONNECTED);
  EXPECT_EQ(sid, 0u);
}

TEST_F(CloseOnClockTest, CloseOfAContextThatNeverConnected) {
  RecordingClient client;
  LogCapture::Get().Clear();
  // The clock never moves: a wait would not end.
  auto close = std::async(std::launch::async, [&] { return client.Close(); });
  ASSERT_EQ(close.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(close.get(), 0);
  EXPECT_GE(LogCapture::Get().Find("client -- closed"), 0);
  EXPECT_EQ(client.Close(), 0);  // later calls return at once
  uint32_t id = 3;
  EXPECT_EQ(quic_stream_create(client.ctx(), &id), 1);
}

TEST_F(CloseTest, DestroyingAnOpenContextClosesItFirst) {
  Connect();
  client_->Destroy();
  EXPECT_TRUE(QuicTestServer::WaitFor(
      [&] { return server_->last_peer_close_code() == quic::QUIC_PEER_GOING_AWAY; }, 2000));
  EXPECT_FALSE(client_->callback_after_close());
}

}  // namespace
}  // namespace quic_test
