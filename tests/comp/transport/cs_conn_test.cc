/*
 * Drives the client control connection over a fake transport on the manual clock, with the test
 * acting as both the transport's worker and the server. The handshake runs in a fixed order: Make
 * opens, on_connected sends the client hello, a server hello must echo its connect time and nonce,
 * and a session info for that nonce brings the session up. After that, timers run only through
 * RunFor, which calls the transport's timeout provider and advances the clock by the wait it
 * returns. Every connection callback appends to a fixture vector that the tests then compare.
 */
#include "comp/transport/cs_conn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/core/engine_clock.h"
#include "comp/transport/cs_conn_test_util.h"
#include "support/runtime_test_util.h"

namespace {

using avertp_server::Writer;
using vexo::test::Bytes;
using vexo::test::FakeTransport;
using vexo::test::ReceivedBuffer;
using vexo::test::ServerCmd;
using vexo::test::U16At;
using vexo::test::U32At;
using vexo::test::U64At;

// Session id stamped on the session info and heartbeat replies the tests build.
constexpr uint32_t kSessionId = 0x00ABCD;

// A control connection over a fake transport on the manual clock; the test
// plays the transport's worker.
class CsConnTest : public ::testing::Test {
 protected:
  CsConnTest() { log_.Clear(); }
  // Replaces any earlier connection. It registers every callback, opens towards a loopback
  // address, and notes start_ so that failures are timed from the Open.
  void Make(const char* name, bool udp, int interval_ms = 1000) {
    auto transport = std::make_unique<FakeTransport>(AVE::ClientConnKindFromName(name));
    transport_ = transport.get();
    conn_ = std::make_unique<AVE::CCSConn>(name, udp, std::move(transport));
    AVE::CSConnCallbacks cb;
    cb.on_handshake_failed = {this, [](void* t, int phase, int code) {
                                auto* self = static_cast<CsConnTest*>(t);
                                self->failures_.push_back({phase, code, self->Elapsed()});
                              }};
    cb.on_session_up = {this, [](void* t) { ++static_cast<CsConnTest*>(t)->sessions_up_; }};
    cb.on_closed = {this, [](void* t) { ++static_cast<CsConnTest*>(t)->closed_; }};
    cb.on_heartbeat_trouble = {this, [](void* t, int reason) {
                                 static_cast<CsConnTest*>(t)->troubles_.push_back(reason);
                               }};
    cb.heartbeat_result = {this, [](void* t, int, int rtt, int loss) {
                             static_cast<CsConnTest*>(t)->results_.push_back({rtt, loss});
                           }};
    cb.on_session_info = {this, [](void* t, const AVE::CSSessionInfo* info) {
                            static_cast<CsConnTest*>(t)->infos_.push_back(*info);
                          }};
    cb.on_session_id = {this, [](void* t, uint32_t id) {
                          static_cast<CsConnTest*>(t)->session_ids_.push_back(id);
                        }};
    ASSERT_EQ(conn_->Init(cb, interval_ms), 0);
    ASSERT_EQ(conn_->Open("127.0.0.1", 8123), 0);
    start_ = AVE::TickCountMs();
  }
  uint32_t Elapsed() const { return AVE::TickCountMs() - start_; }

  void Deliver(const Bytes& packet) {
    ReceivedBuffer buffer(packet);
    transport_->callbacks().on_data.Call(buffer.get(), 0, 0);
  }
  // Runs the timers as the transport's worker does until `ms` have passed.
  void RunFor(uint32_t ms) {
    const uint32_t until = AVE::TickCountMs() + ms;
    while (AVE::TickDiff(until, AVE::TickCountMs()) > 0) {
      int wait = transport_->callbacks().timeout_provider.Call();
      if (std::exchange(transport_->woken, false)) continue;
      const int32_t left = AVE::TickDiff(until, AVE::TickCountMs());
      if (wait > left) wait = left;
      clock_.Advance(static_cast<uint64_t>(wait));
    }
    transport_->callbacks().timeout_provider.Call();
  }

  // The hello's connect time and nonce.
  std::pair<uint32_t, uint64_t> HelloValues() {
    auto hellos = transport_->Sent(AVE::kCmdClientHello);
    EXPECT_FALSE(hellos.empty());
    if (hellos.empty()) return {0, 0};
    return {U32At(hellos.back(), 32), U64At(hellos.back(), 36)};
  }
  // The first U64 says whether the ip, port and version tail follows; the connect time and nonce
  // must match the client hello for the hello to be taken.
  Bytes ServerHello(uint32_t connect_time, uint64_t nonce, bool tail = false, uint8_t version = 0,
                    uint32_t ip = 0, uint16_t port = 0) {
    Writer w;
    w.U64(tail ? avertp_server::kHelloTailMagic : 1).U64(0x55).U32(0x66).U32(0x77);
    w.U64(nonce).U32(connect_time).Text("test server");
    if (tail) w.U32(ip).U16(port).U8(version);
    return ServerCmd(AVE::kCmdServerHello, w.bytes());
  }
  // Session info 42 without its tail (version 0x21).
  Bytes SessionInfo42(uint64_t nonce, uint32_t sid = kSessionId) {
    Writer w;
    w.U64(nonce).U32(0x0A000001).U16(4000);
    return ServerCmd(AVE::kCmdSessionInfoAddr, w.bytes(), sid, 9);
  }
  // The send time is what the client measures rtt from, and 123 is what heartbeat 3 must echo
  // back. `cut` leaves out the loss byte and the fields after it.
  Bytes HeartBeat2(uint32_t send_time, uint8_t loss, bool cut = false) {
    Writer w;
    w.U32(send_time).U32(123);
    if (!cut) w.U8(loss).U16(7).U8(0);
    return ServerCmd(AVE::kCmdHeartBeat2, w.bytes(), kSessionId, 9);
  }
  // Connects and completes the handshake.
  void Up() {
    transport_->callbacks().on_connected.Call();
    auto [ct, nonce] = HelloValues();
    Deliver(ServerHello(ct, nonce));
    Deliver(SessionInfo42(nonce));
    ASSERT_EQ(conn_->state(), AVE::CCSConn::kSessionUp);
  }

  struct Failure {
    int phase;
    int code;
    uint32_t at;
  };

  vexo::test::ScopedManualClock clock_;
  vexo::test::EngineLogCapture log_;
  FakeTransport* transport_ = nullptr;
  std::unique_ptr<AVE::CCSConn> conn_;
  uint32_t start_ = 0;
  std::vector<Failure> failures_;
  int sessions_up_ = 0;
  int closed_ = 0;
  std::vector<int> troubles_;
  std::vector<std::pair<int, int>> results_;
  std::vector<AVE::CSSessionInfo> infos_;
  std::vector<uint32_t> session_ids_;
};

// The hello phase gives up 2100 ms after connecting, with 21 hellos over UDP and one over TCP.
// Once the hello is answered, the create phase gives up at 5100 ms, with 51 creates over UDP and
// one over TCP. Each failure reports its phase with code -1 and closes the transport once.
TEST_F(CsConnTest, HandshakeGivesUpOnItsDeadlines) {
  struct Case {
    bool udp;
    bool answer_hello;
    size_t hellos;
    size_t creates;
    int phase;
    uint32_t fail_at;
  };
  const Case cases[] = {
      {true, false, 21, 0, 1, 2100},
      {false, false, 1, 0, 1, 2100},
      {true, true, 1, 51, 2, 5100},
      {false, true, 1, 1, 2, 5100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.udp ? "udp" : "tcp") + (c.answer_hello ? " create" : " hello"));
    failures_.clear();
    Make("sink", c.udp);
    transport_->callbacks().on_connected.Call();
    if (c.answer_hello) {
      auto [ct, nonce] = HelloValues();
      Deliver(ServerHello(ct, nonce));
    }
    // Stopping 50 ms short and then running 100 ms brackets the deadline from both sides.
    RunFor(c.fail_at - 50);
    EXPECT_TRUE(failures_.empty());
    RunFor(100);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].phase, c.phase);
    EXPECT_EQ(failures_[0].code, -1);
    EXPECT_EQ(failures_[0].at, c.fail_at);
    EXPECT_EQ(transport_->closing, 1);
    EXPECT_EQ(transport_->Sent(AVE::kCmdClientHello).size(), c.hellos);
    EXPECT_EQ(transport_->Sent(AVE::kCmdCreateSession).size(), c.creates);
    RunFor(1000);  // nothing more once given up
    EXPECT_EQ(failures_.size(), 1u);
  }
}

// A server hello differing in connect time or nonce is logged and ignored, so no create session is
// sent. A matching one after the session is up is logged again but starts no second create.
TEST_F(CsConnTest, ServerHelloMustEchoConnectTimeAndNonce) {
  Make("sink", true);
  transport_->callbacks().on_connected.Call();
  auto [ct, nonce] = HelloValues();
  const std::pair<uint32_t, uint64_t> wrong[] = {{ct + 1, nonce}, {ct, nonce + 1}};
  for (const auto& w : wrong) {
    Deliver(ServerHello(w.first, w.second));
    EXPECT_EQ(conn_->state(), AVE::CCSConn::kHelloSent);
  }
  EXPECT_EQ(log_.Count("[INFO] cs-conn: server hello not match, Channel_Index:-1 [sink-cs]"), 2);
  EXPECT_TRUE(transport_->Sent(AVE::kCmdCreateSession).empty());

  // A matching one moves on; a second one after the session is up changes
  // nothing.
  Deliver(ServerHello(ct, nonce));
  EXPECT_EQ(conn_->state(), AVE::CCSConn::kCreateSent);
  Deliver(SessionInfo42(nonce));
  Deliver(ServerHello(ct, nonce));
  EXPECT_EQ(conn_->state(), AVE::CCSConn::kSessionUp);
  EXPECT_EQ(log_.Count("[INFO] cs-conn: receive server hello [test server], Channel_Index:-1 "
                       "[sink-cs]"),
            2);
  EXPECT_EQ(transport_->Sent(AVE::kCmdCreateSession).size(), 1u);
}

// A 42 without a tail sets both the header version and the server version to 0x21. From then on,
// heartbeat 1 sequences at offset 2 rise by one, and the 24-bit session id sits at offset 5.
TEST_F(CsConnTest, SessionInfoWithoutTailSwitchesToOneRunningSequence) {
  Make("sink", true);
  Up();
  EXPECT_EQ(log_.Count("[INFO] cs-conn: session created, session id: 43981,  Channel_Index:-1 "
                       "[sink-cs]"),
            1);
  EXPECT_EQ(conn_->channel()->header_version(), 0x21);
  EXPECT_EQ(conn_->server_version(), 0x21);
  ASSERT_EQ(session_ids_, std::vector<uint32_t>{kSessionId});
  EXPECT_EQ(sessions_up_, 1);
  // Every later packet carries the running sequence and the session id.
  transport_->sent.clear();
  RunFor(2000);
  auto hb1 = transport_->Sent(AVE::kCmdHeartBeat1);
  ASSERT_GE(hb1.size(), 2u);
  EXPECT_EQ(U16At(hb1[1], 2), U16At(hb1[0], 2) + 1);
  EXPECT_EQ(vexo::test::U24At(hb1[0], 5), kSessionId);
}

// A hello tail announcing 67 reports the session info at once, with the U32 ip shown dotted, and
// sets the header version. A tail announcing 66 reports nothing.
TEST_F(CsConnTest, SessionInfoRecordFromTheHelloTail) {
  Make("src", true);
  transport_->callbacks().on_connected.Call();
  auto [ct, nonce] = HelloValues();
  Deliver(ServerHello(ct, nonce, true, 67, 0xC0A80102, 50000));
  ASSERT_EQ(infos_.size(), 1u);
  EXPECT_STREQ(infos_[0].external_ip, "192.168.1.2");
  EXPECT_EQ(infos_[0].external_port, 50000);
  EXPECT_EQ(infos_[0].server_version, 67);
  EXPECT_EQ(conn_->channel()->header_version(), 67);
  EXPECT_EQ(log_.Count("external ip:192.168.1.2, port:50000"), 1);
  // A hello announcing 66 or less leaves the version to the session info.
  Make("src", true);
  infos_.clear();
  transport_->callbacks().on_connected.Call();
  auto [ct2, nonce2] = HelloValues();
  Deliver(ServerHello(ct2, nonce2, true, 66, 0xC0A80102, 50000));
  EXPECT_TRUE(infos_.empty());
}

// A session info before the server hello is logged with state 1; one for another nonce is logged
// and ignored. The 43 claims 20 blob bytes but carries 3, so it is refused even with a valid
// checksum over bytes 28 onward.
TEST_F(CsConnTest, SessionInfoForAnotherNonceOrInTheWrongStateIsIgnored) {
  Make("sink", true);
  transport_->callbacks().on_connected.Call();
  auto [ct, nonce] = HelloValues();
  Deliver(SessionInfo42(nonce));
  EXPECT_EQ(log_.Count("[WARNING] cs-conn: receive session info in wrong state [1]"), 1);
  Deliver(ServerHello(ct, nonce));
  Deliver(SessionInfo42(nonce + 1));
  EXPECT_EQ(log_.Count("BUT doen't seem to requested by us"), 1);
  EXPECT_EQ(conn_->state(), AVE::CCSConn::kCreateSent);
  // A session info 43 whose blob is cut short is not a session.
  Writer w;
  w.U32(0).U64(nonce).U8(20).U8(0).Raw({1, 2, 3});
  Bytes cut = ServerCmd(AVE::kCmdSessionInfo, w.bytes(), kSessionId);
  const uint32_t sum = avertp_server::Checksum(cut.data() + 28, cut.size() - 28);
  for (int i = 0; i < 4; ++i) cut[24 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
  Deliver(cut);
  EXPECT_EQ(log_.Count("[WARNING] cs-conn: session info cmd error."), 1);
  EXPECT_EQ(conn_->state(), AVE::CCSConn::kCreateSent);
}

TEST_F(CsConnTest, EarlyRequestGoesOutAndSessionInfo43BringsItsReply) {
  Make("src", true);
  // The provider writes 3 bytes into the create session, or nothing when fewer than 3 fit.
  conn_->SetEarlyRequestProvider({nullptr, [](void*, uint8_t* buffer, int capacity) {
                                    if (capacity < 3) return 0;
                                    buffer[0] = 0;
                                    buffer[1] = 111;
                                    buffer[2] = 0xEE;
                                    return 3;
                                  }});
  std::vector<std::pair<uint32_t, Bytes>> replies;
  // Init again with the early reply callback (Init may be repeated before Open).
  AVE::CSConnCallbacks cb;
  cb.on_early_reply = {&replies, [](void* r, uint32_t id, const uint8_t* blob, int n) {
                         static_cast<std::vector<std::pair<uint32_t, Bytes>>*>(r)->push_back(
                             {id, Bytes(blob, blob + n)});
                       }};
  conn_->Init(cb, 1000);
  transport_->callbacks().on_connected.Call();
  auto [ct, nonce] = HelloValues();
  Deliver(ServerHello(ct, nonce));
  auto creates = transport_->Sent(AVE::kCmdCreateSession);
  ASSERT_EQ(creates.size(), 1u);
  // The create session ends with the early request blob (little-endian length).
  EXPECT_EQ(Bytes(creates[0].end() - 5, creates[0].end()), (Bytes{3, 0, 0, 111, 0xEE}));

  Writer w;
  w.U32(0).U64(nonce).Blob({0, 112, 5, 20, 0, 9, 0, 9, 0, 9});
  // The reply reaches on_early_reply with this request id, 44, and the blob unchanged.
  Bytes info = ServerCmd(AVE::kCmdSessionInfo, w.bytes(), kSessionId, 9, 44);
  const uint32_t sum = avertp_server::Checksum(info.data() + 28, info.size() - 28);
  for (int i = 0; i < 4; ++i) info[24 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
  Deliver(info);
  EXPECT_EQ(conn_->state(), AVE::CCSConn::kSessionUp);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].first, 44u);
  EXPECT_EQ(replies[0].second, (Bytes{0, 112, 5, 20, 0, 9, 0, 9, 0, 9}));
  // 43 announces no version: the channel keeps its own.
  EXPECT_EQ(conn_->channel()->header_version(), 67);
}

// Session failed code 404 drops the connection back to idle and asks the transport to close.
TEST_F(CsConnTest, SessionFailedClosesTheTransport) {
  Make("sink", true);
  transport_->callbacks().on_connected.Call();
  auto [ct, nonce] = HelloValues();
  Deliver(ServerHello(ct, nonce));
  Writer w;
  w.U32(404);
  Deliver(ServerCmd(AVE::kCmdSessionFailed, w.bytes()));
  EXPECT_EQ(log_.Count("[WARNING] cs-conn: session failed [404]"), 1);
  EXPECT_EQ(conn_->state(), AVE::CCSConn::kIdle);
  EXPECT_EQ(transport_->closing, 1);
}

// With a 1000 ms interval, ten unanswered ticks are tolerated and the 11th reports kHbTimeout.
// Each later tick reports again, giving three after two more seconds. One reply clears the missed
// count, and 16 seconds of ticks plus one more make 17 heartbeat 1s.
TEST_F(CsConnTest, UnansweredHeartbeatsTimeOutUntilOneReply) {
  Make("sink", true);
  Up();
  RunFor(10000);  // ten ticks
  EXPECT_EQ(log_.Count("[WARNING] cs_conn: timeout"), 0);
  RunFor(1000);  // the 11th
  EXPECT_EQ(log_.Count("[WARNING] cs_conn: timeout"), 1);
  EXPECT_EQ(troubles_, std::vector<int>{AVE::kHbTimeout});
  RunFor(2000);
  EXPECT_EQ(troubles_.size(), 3u);
  Deliver(HeartBeat2(AVE::TickCountMs() - 20, 0));
  EXPECT_EQ(conn_->missed_heartbeats(), 0);
  RunFor(3000);
  EXPECT_EQ(troubles_.size(), 3u);
  EXPECT_EQ(transport_->Sent(AVE::kCmdHeartBeat1).size(), 1u + 16u);
}

TEST_F(CsConnTest, FrozenTimerAndCongestionAreReported) {
  // A tick that comes more than 10 s after the previous one.
  Make("sink", true);
  Up();
  clock_.Advance(10000);
  // Runs one tick after a 10 s jump, which counts as a frozen timer.
  RunFor(0);
  EXPECT_EQ(log_.Count("[WARNING] cs_conn: hb is frozen, "), 1);
  EXPECT_EQ(troubles_, std::vector<int>{AVE::kHbFrozen});

  // Over TCP, sends that keep blocking 10 s after the last tick.
  troubles_.clear();
  Make("sink", false);
  Up();
  const AVE::Callback& blocked = transport_->callbacks().on_send_blocked;
  ASSERT_TRUE(blocked.IsSet());
  // The first blocked send after a tick only records the time. Trouble is reported only once 10000
  // ms have passed since then, not at 9999.
  blocked.Call();  // the first after a tick only marks it
  clock_.Advance(9999);
  blocked.Call();
  EXPECT_TRUE(troubles_.empty());
  clock_.Advance(1);
  blocked.Call();
  EXPECT_EQ(log_.Count("[WARNING] cs_conn: hb is frozen because of network congestion"), 1);
  EXPECT_EQ(troubles_, std::vector<int>{AVE::kHbCongested});
}

// The interval is clamped to 100..1000 ms: 50 becomes 100 and 5000 becomes 1000. The send times at
// offset 24 of consecutive heartbeat 1s differ by exactly the clamped interval.
TEST_F(CsConnTest, HeartbeatIntervalIsClamped) {
  const std::pair<int, uint32_t> cases[] = {{50, 100}, {5000, 1000}, {300, 300}, {100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Make("sink", true, c.first);
    EXPECT_EQ(conn_->heartbeat_interval_ms(), static_cast<int>(c.second));
    Up();
    transport_->sent.clear();
    RunFor(c.second * 5);
    auto hb1 = transport_->Sent(AVE::kCmdHeartBeat1);
    ASSERT_EQ(hb1.size(), 5u);
    EXPECT_EQ(U32At(hb1[4], 24) - U32At(hb1[3], 24), c.second);
  }
}

TEST_F(CsConnTest, HeartbeatReplyIsAnsweredAndCounted) {
  struct Case {
    int rtt;
    uint8_t loss;
    int rtt_bucket;
    int loss_bucket;
  };
  // Bucket edges as the cases pin them: rtt 0→0, 99→4, 100→5, 499→8, 500→9, 799→9, 800 and
  // above→10; loss 2→1, 3→2, 25→3, 26→4, 77→6, 128→7. The first reply sets the smoothed rtt and
  // the loss average to its own values.
  const Case cases[] = {{30, 13, 1, 3},  {0, 0, 0, 0},      {99, 2, 4, 1},
                        {100, 3, 5, 2},  {499, 25, 8, 3},   {500, 26, 9, 4},
                        {799, 77, 9, 6}, {800, 128, 10, 7}, {5000, 39, 10, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt);
    Make("sink", true);
    Up();
    results_.clear();
    RunFor(c.rtt);
    transport_->sent.clear();
    Deliver(HeartBeat2(AVE::TickCountMs() - static_cast<uint32_t>(c.rtt), c.loss));
    const AVE::CSConnStats& s = conn_->stats();
    EXPECT_EQ(s.rtt_ms, c.rtt);
    EXPECT_EQ(s.rtt_buckets[c.rtt_bucket], 1);
    EXPECT_EQ(s.loss_buckets[c.loss_bucket], 1);
    EXPECT_EQ(s.heartbeat_replies, 1);
    EXPECT_FLOAT_EQ(s.srtt, static_cast<float>(c.rtt));
    EXPECT_FLOAT_EQ(s.loss_avg, c.loss);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0], std::make_pair(c.rtt, static_cast<int>(c.loss)));
    // The heartbeat 3 echoes the reply's two values.
    auto hb3 = transport_->Sent(AVE::kCmdHeartBeat3);
    ASSERT_EQ(hb3.size(), 1u);
    EXPECT_EQ(U32At(hb3[0], 28), 123u);
  }
}

TEST_F(CsConnTest, LateJumpReplacesSmoothedRttEarlyOneBlends) {
  // Steady 50 ms replies, then one of 250 ms: 12 s in the variance (about
  // 4000) puts 250 outside three deviations; within the first 10 s the
  // variance is capped at 5000 and the average moves to 130.
  const std::pair<uint32_t, float> cases[] = {{12000, 250.0f}, {5000, 130.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Make("sink", true);
    Up();
    for (uint32_t t = 0; t < c.first; t += 1000) {
      Deliver(HeartBeat2(AVE::TickCountMs() - 50, 0));
      clock_.Advance(1000);
    }
    EXPECT_NEAR(conn_->stats().srtt, 50.0f, 0.01f);
    Deliver(HeartBeat2(AVE::TickCountMs() - 250, 0));
    EXPECT_NEAR(conn_->stats().srtt, c.second, 0.01f);
  }
}

// A heartbeat 2 cut short gets no answer and no count, so the missed count stays at the three
// ticks. An echo 40 ms ahead of the clock is answered and clears the count, but srtt stays -1 and
// no bucket is filled.
TEST_F(CsConnTest, ShortOrAheadRepliesAreNotMeasured) {
  Make("sink", true);
  Up();
  RunFor(3000);
  transport_->sent.clear();
  // Without its fixed fields: no answer, no count.
  Deliver(HeartBeat2(AVE::TickCountMs() - 30, 0, true));
  EXPECT_TRUE(transport_->Sent(AVE::kCmdHeartBeat3).empty());
  EXPECT_EQ(conn_->stats().heartbeat_replies, 0);
  EXPECT_EQ(conn_->missed_heartbeats(), 3);
  // An echo ahead of our clock is answered but leaves the statistics alone.
  Deliver(HeartBeat2(AVE::TickCountMs() + 40, 5));
  EXPECT_EQ(transport_->Sent(AVE::kCmdHeartBeat3).size(), 1u);
  EXPECT_EQ(conn_->missed_heartbeats(), 0);
  EXPECT_FLOAT_EQ(conn_->stats().srtt, -1.0f);
  int counted = 0;
  for (int b : conn_->stats().rtt_buckets) counted += b;
  EXPECT_EQ(counted, 0);
  EXPECT_TRUE(results_.empty());
}

// The window keeps the last ten values. The 4 pushed second leaves at the 12th push, so the
// minimum rises to 5, the lowest of the ten left.
TEST_F(CsConnTest, LossWindowKeepsTheLastTenAndTheirMinimum) {
  AVE::CLossWindow window;
  const uint8_t values[] = {9, 4, 7, 8, 6, 5, 9, 9, 9, 9, 9, 9};
  const uint8_t minima[] = {9, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5};
  for (size_t i = 0; i < sizeof(values); ++i) {
    window.Push(values[i]);
    EXPECT_EQ(window.minimum(), minima[i]) << i;
  }
  EXPECT_EQ(window.count(), 10);
}

// A transport close sends three 38-byte close session commands, each ending in length 4 (low byte
// first) and "bye" with a zero byte. It reports on_closed once, resets srtt and the session id,
// and stops the heartbeats.
TEST_F(CsConnTest, TransportCloseSaysByeThriceAndResets) {
  Make("sink", true);
  Up();
  Deliver(HeartBeat2(AVE::TickCountMs() - 20, 0));
  transport_->sent.clear();
  transport_->callbacks().on_closed.Call();
  auto byes = transport_->Sent(AVE::kCmdCloseSession);
  ASSERT_EQ(byes.size(), 3u);
  EXPECT_EQ(byes[0].size(), 38u);
  EXPECT_EQ(Bytes(byes[0].end() - 6, byes[0].end()), (Bytes{0, 4, 'b', 'y', 'e', 0}));
  EXPECT_EQ(closed_, 1);
  EXPECT_FLOAT_EQ(conn_->stats().srtt, -1.0f);
  EXPECT_EQ(conn_->channel()->session_id(), AVE::kNoSessionId);
  RunFor(3000);  // no heartbeat after the close
  EXPECT_TRUE(transport_->Sent(AVE::kCmdHeartBeat1).empty());
}

// The worker thread is named after the role, with "src" playing and both "sink" and "probe"
// publishing, and the connection name adds "-cs".
TEST_F(CsConnTest, OpenNamesTheThreadAfterTheRole) {
  const std::pair<const char*, const char*> cases[] = {
      {"src", "avertp-play"}, {"sink", "avertp-publish"}, {"probe", "avertp-publish"}};
  for (const auto& c : cases) {
    Make(c.first, true);
    EXPECT_EQ(transport_->started_as, c.second);
    EXPECT_EQ(conn_->name(), std::string(c.first) + "-cs");
  }
}

}  // namespace
