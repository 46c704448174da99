// Closing: closes from the server with their reasons, idle and handshake
// time-outs, keep-alive and idle settings, quic_close from every situation
// (stuck worker, callback, queued commands, never connected) and the bounded
// message queue.
#include <gtest/gtest.h>

#include <future>

#include "libquic_cli/libquic.h"
#include "libquic_cli/quic_error_codes.h"
#include "quic_test_util.h"

namespace quic_test {
namespace {

using Clock = std::chrono::steady_clock;

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install(); }

  void Connect(quic_ctx_config config = RecordingClient::DefaultConfig()) {
    server_ = StartServer();
    client_ = std::make_unique<RecordingClient>(config);
    ASSERT_EQ(client_->Connect(server_->port()), 0);
    ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
  }

  const ConnEvent* Closed() {
    events_ = client_->events();
    for (const ConnEvent& e : events_) {
      if (e.event == QUIC_CONN_CLOSED) return &e;
    }
    return nullptr;
  }

  std::unique_ptr<QuicTestServer> server_;
  std::unique_ptr<RecordingClient> client_;
  std::vector<ConnEvent> events_;
};

// A callback that blocks the worker until the test lets it go.
class Gate {
 public:
  void Enter() {
    entered_.set_value();
    release_.get_future().wait();
  }
  void WaitEntered() { entered_future_.wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::shared_future<void> entered_future_ = entered_.get_future().share();
  std::promise<void> release_;
};

struct ServerCloseCase {
  const char* name;
  uint64_t code;
  bool application;
  int reason;
};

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
  ASSERT_NE(Closed(), nullptr);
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

TEST_F(CloseTest, IdleTimeoutClosesAfterAboutTwoSeconds) {
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.idle_timeout = 2;
  Connect(config);
  server_->SetSilent(true);
  const auto start = Clock::now();
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CLOSED, 6000));
  const double elapsed = SecondsBetween(start, Closed()->at);
  EXPECT_EQ(Closed()->reason, quic::QUIC_NETWORK_IDLE_TIMEOUT);
  EXPECT_GT(elapsed, 1.7);
  EXPECT_LT(elapsed, 3.5);
}

TEST_F(CloseTest, HandshakeThatNeverCompletesFailsAtTheHandshakeTimeout) {
  server_ = StartServer();
  server_->SetStallHandshake(true);
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.hs_timeout = 1;
  config.idle_timeout = 30;
  client_ = std::make_unique<RecordingClient>(config);
  ASSERT_EQ(client_->Connect(server_->port()), 0);
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CLOSED, 5000));
  const auto events = client_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, QUIC_CONN_CREATED);
  EXPECT_EQ(events[1].reason, quic::QUIC_HANDSHAKE_TIMEOUT);
  const double elapsed = SecondsBetween(events[0].at, events[1].at);
  EXPECT_GT(elapsed, 0.8);
  EXPECT_LT(elapsed, 2.5);
}

TEST_F(CloseTest, KeepAlivePingsHoldAnIdleConnectionOpen) {
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.idle_timeout = 2;
  Connect(config);
  ASSERT_EQ(quic_set_timeout(client_->ctx(), 1, 2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(Closed(), nullptr);
  EXPECT_GE(LogCapture::Get().Find("client -- UpdateTimeouts, ping: 1, idle: 2"), 0);
}

TEST_F(CloseTest, ShorterIdleSetLaterClosesTheConnection) {
  Connect();  // idle 30 s negotiated
  ASSERT_EQ(quic_set_timeout(client_->ctx(), 0, 1), 0);
  server_->SetSilent(true);
  const auto start = Clock::now();
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CLOSED, 5000));
  EXPECT_EQ(Closed()->reason, quic::QUIC_NETWORK_IDLE_TIMEOUT);
  EXPECT_LT(SecondsBetween(start, Closed()->at), 2.5);
}

TEST_F(CloseTest, CloseWhileTheWorkerIsStuckForcesTheLoopToStop) {
  Connect();
  Gate gate;
  client_->on_data = [&](uint32_t, const uint8_t*, int32_t length) {
    gate.Enter();
    return length;
  };
  const uint32_t id = [&] {
    uint32_t sid = 0;
    EXPECT_EQ(quic_stream_create(client_->ctx(), &sid), 0);
    return sid;
  }();
  const uint8_t byte = 1;
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
  gate.WaitEntered();
  LogCapture::Get().Clear();
  const auto start = Clock::now();
  EXPECT_EQ(client_->Close(), 0);
  const double elapsed = SecondsBetween(start, Clock::now());
  EXPECT_GT(elapsed, 1.8);
  EXPECT_LT(elapsed, 3.0);
  const int first = LogCapture::Get().Find("[ERROR] client -- close timeout, 0");
  const int second = LogCapture::Get().Find("[ERROR] client -- close timeout, 1", first);
  const int forced = LogCapture::Get().Find("client --  force close", second);
  EXPECT_GE(first, 0);
  EXPECT_GT(second, first);
  EXPECT_GT(forced, second);
  gate.Release();
  client_->Destroy();
  EXPECT_FALSE(client_->callback_after_close());
}

// qsize and the capacity of the msg queue it gives.
struct QueueCase {
  int32_t qsize;
  int capacity;
};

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
  gate.WaitEntered();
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
                                           QueueCase{-3, 1024}));

TEST_F(CloseTest, CloseFromInsideACallbackDoesNotWait) {
  Connect();
  std::atomic<int> close_result{-9};
  std::atomic<double> close_seconds{-1};
  client_->on_data = [&](uint32_t, const uint8_t*, int32_t length) {
    const auto start = Clock::now();
    close_result.store(quic_close(client_->ctx()));
    close_seconds.store(SecondsBetween(start, Clock::now()));
    return length;
  };
  uint32_t id = 0;
  ASSERT_EQ(quic_stream_create(client_->ctx(), &id), 0);
  const uint8_t byte = 1;
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
  ASSERT_TRUE(QuicTestServer::WaitFor([&] { return close_result.load() != -9; }, 5000));
  EXPECT_EQ(close_result.load(), 0);
  EXPECT_LT(close_seconds.load(), 0.5);
  EXPECT_TRUE(QuicTestServer::WaitFor(
      [&] { return server_->last_peer_close_code() == quic::QUIC_PEER_GOING_AWAY; }, 2000));
  // Sends on the closed context are refused.
  EXPECT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), -1);
}

TEST_F(CloseTest, CloseReleasesACreateQueuedBehindIt) {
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
  gate.WaitEntered();
  auto create = std::async(std::launch::async, [&] {
    uint32_t sid = 99;
    const int result = quic_stream_create(client_->ctx(), &sid);
    return std::make_pair(result, sid);
  });
  auto close = std::async(std::launch::async, [&] { return client_->Close(); });
  // Let the worker go once the second close attempt is queued ahead of the
  // stream creation.
  ASSERT_TRUE(QuicTestServer::WaitFor(
      [] { return LogCapture::Get().Find("client -- send close cmd, 1") >= 0; }, 3000));
  gate.Release();
  EXPECT_EQ(close.get(), 0);
  const auto [result, sid] = create.get();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(sid, 0u);
}

TEST_F(CloseTest, CloseOfAContextThatNeverConnected) {
  RecordingClient client;
  LogCapture::Get().Clear();
  const auto start = Clock::now();
  EXPECT_EQ(client.Close(), 0);
  EXPECT_LT(SecondsBetween(start, Clock::now()), 0.5);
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
