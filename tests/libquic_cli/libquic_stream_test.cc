// Streams against the local echo server: bytes come back whole and in order
// (also over a lossy, slow path), partial consumption, streams the server
// opens, stream limits, stream closes, and stream creation before and after
// the handshake.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "libquic_cli/libquic.h"
#include "libquic_cli/quic_error_codes.h"
#include "libquic_cli/quic_vexo_client.h"
#include "quic_test_util.h"

namespace quic_test {
namespace {

// Returns the raw 32-byte SHA-256 digest as a binary string, so a mismatch on the ten-megabyte
// echo prints two short digests instead of both buffers.
std::string Sha256(const std::string& data) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// Sends `data` in chunks of `chunk` bytes; stops at the first refusal.
int SendAll(quic_context* ctx, uint32_t stream_id, const std::string& data, size_t chunk) {
  // Offsets step by `chunk` and the last piece is whatever remains: 10 MiB in 64 KiB chunks is 160
  // sends, 200 KiB in 4096-byte chunks is 50.
  for (size_t off = 0; off < data.size(); off += chunk) {
    const size_t n = std::min(chunk, data.size() - off);
    const int result =
        quic_stream_send(ctx, stream_id, reinterpret_cast<const uint8_t*>(data.data()) + off,
                         static_cast<int32_t>(n));
    // Pieces sent before the refusal stay queued; the caller only learns the first nonzero result.
    if (result != 0) return result;
  }
  return 0;
}

// Each test either calls Connect or builds server_ and client_ itself. server_ is declared before
// client_, so the client is destroyed first and never outlives the server it talks to.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install(); }

  // A connected client on a started server.
  void Connect(QuicTestServer::Options options = ServerOptions()) {
    server_ = StartServer(std::move(options));
    client_ = std::make_unique<RecordingClient>();
    ASSERT_EQ(client_->Connect(server_->port()), 0);
    ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
  }

  // EXPECT rather than ASSERT because a value must be returned; a failed creation is recorded and
  // the test continues with whatever id the call left.
  uint32_t NewStream() {
    uint32_t id = 0;
    EXPECT_EQ(quic_stream_create(client_->ctx(), &id), 0);
    return id;
  }

  std::unique_ptr<QuicTestServer> server_;
  std::unique_ptr<RecordingClient> client_;
};

// Under both retransmission policies (0 fast, 1 normal).
class EchoTest : public StreamTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EchoTest, TenMegabytesComeBackIdentical) {
  server_ = StartServer();
  quic_ctx_config config = RecordingClient::DefaultConfig();
  // The test parameter picks the retransmission policy before the client is built, so the whole
  // connection runs under it.
  config.rto_policy = GetParam();
  client_ = std::make_unique<RecordingClient>(config);
  ASSERT_EQ(client_->Connect(server_->port()), 0);
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
  const uint32_t id = NewStream();
  // Stream 0 means "no stream" to callers: the first stream is the next
  // client-initiated bidirectional id.
  EXPECT_EQ(id, 4u);
  // Pattern's default seed; at 64 KiB per send this is 160 calls to quic_stream_send.
  const std::string payload = Pattern(10 * 1024 * 1024);
  ASSERT_EQ(SendAll(client_->ctx(), id, payload, 64 * 1024), 0);
  ASSERT_TRUE(client_->WaitForBytes(id, payload.size(), 30000))
      << client_->received_size(id) << " of " << payload.size();
  EXPECT_EQ(Sha256(client_->received(id)), Sha256(payload));
}

TEST_P(EchoTest, NothingIsLostOnALossySlowPath) {
  server_ = StartServer();
  quic_ctx_config config = RecordingClient::DefaultConfig();
  config.rto_policy = GetParam();
  client_ = std::make_unique<RecordingClient>(config);
  ASSERT_EQ(client_->Connect(server_->port()), 0);
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
  // Loss and delay are switched on only after the handshake, so only stream data crosses the
  // impaired path.
  server_->SetLoss(0.05, 0.05);
  server_->SetDelay(20);
  const uint32_t id = NewStream();
  const std::string payload = Pattern(512 * 1024, 3);
  // 512 KiB in 8 KiB pieces is 64 sends, each of which may be lost and must be retransmitted.
  ASSERT_EQ(SendAll(client_->ctx(), id, payload, 8 * 1024), 0);
  ASSERT_TRUE(client_->WaitForBytes(id, payload.size(), 40000))
      << client_->received_size(id) << " of " << payload.size();
  // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing half a megabyte twice.
  EXPECT_TRUE(client_->received(id) == payload);
}

// Names the two instances by their policy value, giving suffixes "fast" and "normal".
INSTANTIATE_TEST_SUITE_P(Policies, EchoTest, ::testing::Values(0u, 1u), [](const auto& info) {
  return std::string(info.param == 0 ? "fast" : "normal");
});

TEST_F(StreamTest, SeveralStreamsTakeTurns) {
  Connect();
  std::vector<uint32_t> ids;
  std::vector<std::string> payloads;
  for (uint32_t i = 0; i < 3; ++i) {
    ids.push_back(NewStream());
    // Seeds 7, 8 and 9 give each stream different bytes, so a mix-up between streams fails the
    // comparison.
    payloads.push_back(Pattern(1024 * 1024, i + 7));
  }
  // Interleave the sends so that all three streams have bytes queued at once.
  for (size_t off = 0; off < payloads[0].size(); off += 16 * 1024) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(
          quic_stream_send(client_->ctx(), ids[i],
                           reinterpret_cast<const uint8_t*>(payloads[i].data()) + off, 16 * 1024),
          0);
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(client_->WaitForBytes(ids[i], payloads[i].size(), 20000)) << ids[i];
    EXPECT_TRUE(client_->received(ids[i]) == payloads[i]) << ids[i];
  }
}

TEST_F(StreamTest, HalfConsumingCallbackStillReceivesEveryByteInOrder) {
  Connect();
  std::atomic<int> offers{0};
  client_->on_data = [&](uint32_t stream_id, const uint8_t* data, int32_t length) {
    offers.fetch_add(1);
    // Rounds up so that a one-byte offer is taken whole: 5 offered gives 3 taken, 1 offered gives
    // 1 taken. The return value tells the library how many bytes were consumed.
    const int32_t take = (length + 1) / 2;
    client_->Record(stream_id, data, take);
    return take;
  };
  const uint32_t id = NewStream();
  const std::string payload = Pattern(200 * 1024, 5);
  ASSERT_EQ(SendAll(client_->ctx(), id, payload, 4096), 0);
  // Unconsumed bytes are offered again when new bytes arrive: keep a trickle
  // of one-byte messages going until the payload is through.
  const uint8_t tick = 0xEE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client_->received(id).size() < payload.size() &&
         std::chrono::steady_clock::now() < deadline) {
    // The 0xEE ticks land after the payload on the same stream, which is why the check below
    // compares only the payload-length prefix.
    ASSERT_EQ(quic_stream_send(client_->ctx(), id, &tick, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string received = client_->received(id);
  ASSERT_GE(received.size(), payload.size());
  EXPECT_TRUE(received.compare(0, payload.size(), payload) == 0);
  // More than one offer shows that left-over bytes were offered again rather than dropped.
  EXPECT_GT(offers.load(), 1);
}

TEST_F(StreamTest, ServerStreamsDeliverWithTheirIds) {
  Connect();
  server_->OpenServerStream(false, "unidirectional", true);
  server_->OpenServerStream(true, "bidirectional", false);
  // Server-initiated ids follow QUIC numbering: unidirectional 3, bidirectional 1. The counts 14
  // and 13 are the string lengths.
  ASSERT_TRUE(client_->WaitForBytes(3, 14));
  ASSERT_TRUE(client_->WaitForBytes(1, 13));
  EXPECT_EQ(client_->received(3), "unidirectional");
  EXPECT_EQ(client_->received(1), "bidirectional");
  // The finished unidirectional stream closes.
  EXPECT_TRUE(client_->WaitUntil(
      [&] {
        const auto closed = client_->closed_streams();
        return std::find(closed.begin(), closed.end(), 3u) != closed.end();
      },
      5000));
  // Server streams are receive-only for the caller.
  const uint8_t byte = 1;
  // The call itself reports success; the refusal shows only later, as the worker's log line naming
  // stream 1.
  EXPECT_EQ(quic_stream_send(client_->ctx(), 1, &byte, 1), 0);
  EXPECT_TRUE(QuicTestServer::WaitFor(
      [] { return LogCapture::Get().Find("SendStreamData, stream not found: 1,") >= 0; }, 2000));
}

TEST_F(StreamTest, LowStreamLimitRefusesWithCode3) {
  QuicTestServer::Options options = ServerOptions();
  options.max_streams_bidi = 3;
  options.extend_streams_on_close = false;
  Connect(options);
  // The first creation also opens and resets the reserved stream 0; the
  // server's transport hands that credit back by itself. Once an echo on
  // the first stream is back, so is the credit.
  const uint32_t first = NewStream();
  // Ids advance by 4, so with three credits the streams are 4, 8 and 12, and the fourth creation
  // returns 3 with its id zeroed.
  EXPECT_EQ(first, 4u);
  const uint8_t byte = 1;
  // Waiting for this echo is what guarantees stream 0's credit has come back before the next
  // creations.
  ASSERT_EQ(quic_stream_send(client_->ctx(), first, &byte, 1), 0);
  ASSERT_TRUE(client_->WaitForBytes(first, 1));
  uint32_t second = 0, third = 0, fourth = 0;
  EXPECT_EQ(quic_stream_create(client_->ctx(), &second), 0);
  EXPECT_EQ(quic_stream_create(client_->ctx(), &third), 0);
  EXPECT_EQ(quic_stream_create(client_->ctx(), &fourth), 3);
  EXPECT_EQ(second, 8u);
  EXPECT_EQ(third, 12u);
  EXPECT_EQ(fourth, 0u);
  EXPECT_GE(LogCapture::Get().Find("Failed to create a new outgoing stream, Already 3 open"), 0);
}

TEST_F(StreamTest, StreamCloseResetsTheStreamAndReportsIt) {
  Connect();
  const uint32_t id = NewStream();
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, hello, 2), 0);
  ASSERT_TRUE(client_->WaitForBytes(id, 2));
  ASSERT_EQ(quic_stream_close(client_->ctx(), id), 0);
  EXPECT_TRUE(client_->WaitUntil(
      [&] {
        const auto closed = client_->closed_streams();
        return std::find(closed.begin(), closed.end(), id) != closed.end();
      },
      5000));
  // The server saw the reserved stream 0 and this one reset as cancelled.
  EXPECT_TRUE(QuicTestServer::WaitFor(
      [&] {
        // At least two codes (stream 0 and this stream), and every one of them must be the
        // cancelled code.
        const auto codes = server_->stream_reset_codes();
        return codes.size() >= 2 && std::all_of(codes.begin(), codes.end(), [](uint64_t c) {
                 return c == quic::kQuicStreamCancelled;
               });
      },
      2000));
  // A closed stream takes no more data.
  EXPECT_EQ(quic_stream_send(client_->ctx(), id, hello, 2), 0);
  EXPECT_TRUE(QuicTestServer::WaitFor(
      [] { return LogCapture::Get().Find("SendStreamData, stream not found: 4,") >= 0; }, 2000));
}

TEST_F(StreamTest, EmptyDatagramIsIgnored) {
  Connect();
  server_->SendEmptyDatagram();
  // Real-time pause so the worker handles the empty datagram before the stream traffic; the
  // connection must then carry data and report no close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint32_t id = NewStream();
  const uint8_t byte = 7;
  ASSERT_EQ(quic_stream_send(client_->ctx(), id, &byte, 1), 0);
  EXPECT_TRUE(client_->WaitForBytes(id, 1));
  for (const ConnEvent& e : client_->events()) EXPECT_NE(e.event, QUIC_CONN_CLOSED);
}

TEST_F(StreamTest, StreamBeforeTheHandshakeIsRefusedWithCode2) {
  server_ = StartServer();
  // Stalling the handshake leaves the client at "created", where encryption is not yet active.
  server_->SetStallHandshake(true);
  client_ = std::make_unique<RecordingClient>();
  ASSERT_EQ(client_->Connect(server_->port()), 0);
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CREATED));
  // Preset to 5 so the check below proves the refused call writes 0 rather than leaving the id
  // alone.
  uint32_t id = 5;
  EXPECT_EQ(quic_stream_create(client_->ctx(), &id), 2);
  EXPECT_EQ(id, 0u);
  EXPECT_GE(LogCapture::Get().Find("Encryption not active so no outgoing stream created"), 0);
}

TEST_F(StreamTest, StreamCreatedInsideTheConnectedCallback) {
  server_ = StartServer();
  client_ = std::make_unique<RecordingClient>();
  // -9 is a sentinel: if the callback never runs, it can be told apart from a success.
  std::atomic<int> result{-9};
  std::atomic<uint32_t> id{0};
  client_->on_event = [&](int32_t event, int32_t) {
    if (event != QUIC_CONN_CONNECTED) return;
    uint32_t sid = 0;
    // result is stored before id, so once the wait below sees a nonzero id, result already holds
    // the call's answer. A stream id is never 0, so nonzero means the callback ran.
    result.store(quic_stream_create(client_->ctx(), &sid));
    id.store(sid);
    const uint8_t byte = 42;
    // The send's result is ignored here; the echo awaited at the end confirms it went out.
    quic_stream_send(client_->ctx(), sid, &byte, 1);
  };
  ASSERT_EQ(client_->Connect(server_->port()), 0);
  ASSERT_TRUE(client_->WaitForEvent(QUIC_CONN_CONNECTED));
  ASSERT_TRUE(client_->WaitUntil([&] { return id.load() != 0; }, 5000));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(client_->WaitForBytes(id.load(), 1));
}

// A caller on another thread waits for the worker at most 2 s of the clock;
// the request it gives up is withdrawn, so no stream is opened for it later.
TEST(StreamOnClockTest, CreateGivesUpAtItsBoundWhileTheWorkerIsStuck) {
  LogCapture::Install();
  ScopedQuicManualClock clock;
  auto server = StartServer();
  RecordingClient client;
  ASSERT_TRUE(ConnectOnClock(clock, client, server->port()));
  Gate gate;
  client.on_data = [&](uint32_t stream_id, const uint8_t* data, int32_t length) {
    // Blocking here holds the worker inside data delivery, so nothing queued for it is handled
    // until the gate opens.
    gate.Enter();
    client.Record(stream_id, data, length);
    return length;
  };
  uint32_t first = 0;
  ASSERT_EQ(quic_stream_create(client.ctx(), &first), 0);
  const uint8_t byte = 1;
  ASSERT_EQ(quic_stream_send(client.ctx(), first, &byte, 1), 0);
  ASSERT_TRUE(QuicTestServer::WaitFor([&] { return gate.entered(); }, 20000));

  // Baseline count of clock waiters. The clock is advanced only after the async create has added
  // itself as a waiter, so the advance cannot race ahead of the wait.
  const size_t waiters = clock.clock().ObserverCount();
  auto create = std::async(std::launch::async, [&] {
    uint32_t sid = 99;
    const int result = quic_stream_create(client.ctx(), &sid);
    return std::make_pair(result, sid);
  });
  ASSERT_TRUE(WaitForClockWaiters(clock, waiters));
  // One millisecond short of the bound the call must still be blocked; the final millisecond is
  // what ends it.
  clock.Advance(quic::QuicVexoClient::kCreateStreamWaitMs - 1);
  EXPECT_FALSE(create.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready);
  clock.Advance(1);
  const bool answered = create.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the ASSERT, so a failed check cannot leave the worker blocked for the rest of
  // the test.
  gate.Release();
  ASSERT_TRUE(answered) << "quic_stream_create waited past its bound";
  const auto [result, sid] = create.get();
  EXPECT_EQ(result, QUIC_STREAM_CREATE_TIMED_OUT);
  // The preset 99 is overwritten with 0 on timeout.
  EXPECT_EQ(sid, 0u);
  EXPECT_GE(LogCapture::Get().Find("[WARNING] client -- create stream timeout"), 0);

  // The worker, free again, opened nothing for the withdrawn request.
  ASSERT_TRUE(client.WaitForBytes(first, 1));
  uint32_t next = 0;
  ASSERT_EQ(quic_stream_create(client.ctx(), &next), 0);
  // first + 4 is the id right after the first stream, so the withdrawn request consumed no stream
  // id.
  EXPECT_EQ(next, first + 4);
}

}  // namespace
}  // namespace quic_test
