// The TCP and UDP detectors against the detect echo server on loopback.
// Reply time-outs run on the manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/net-detect/net_detect_tcp.h"
#include "kernel/modules/net-detect/net_detect_udp.h"
#include "kernel/modules/net-detect/net_detect_test_util.h"
#include "servers/detect/detect_echo_server.h"
#include "support/runtime_test_util.h"

namespace {

using detect_test::DetectEchoServer;
using VEXO::CONNECTION::VexoDetectPayload;
using vexo::test::RunOnTask;
using vexo::test::WaitUntil;

// The completion's record, handed over across threads.
class Outcome {
 public:
  // Each call counts itself and keeps the latest data under the lock, because the detector calls
  // back on its IO thread. The lambda holds `this`, so the Outcome has to outlive every call the
  // detector can still make.
  QCNetDetectCompletion Completion() {
    return [this](std::shared_ptr<QCNetDetectData> data) {
      std::lock_guard<std::mutex> g(mutex_);
      ++calls_;
      data_ = std::move(data);
    };
  }
  // Polls in real time until the first completion arrives. It returns false if none comes within
  // `timeout_ms`.
  bool Wait(int timeout_ms = 10000) { return WaitUntil([&] { return calls() > 0; }, timeout_ms); }
  int calls() {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
  }
  std::shared_ptr<QCNetDetectData> data() {
    std::lock_guard<std::mutex> g(mutex_);
    return data_;
  }
  // Gives the code of each kept sample, in sample order. It dereferences data(), so call it only
  // after a completion has arrived.
  std::vector<int32_t> codes() {
    std::vector<int32_t> out;
    for (const auto& s : data()->samples) out.push_back(s.code);
    return out;
  }

 private:
  std::mutex mutex_;
  // Tests compare this with 1 to show that a detection completes exactly once, even when it fails.
  int calls_ = 0;
  std::shared_ptr<QCNetDetectData> data_;
};

// A detector of type D living on its own IO task.
template <typename D>
class Harness {
 public:
  // The detector is destroyed on its own IO task, the thread it ran on, before that task is torn
  // down with the other members.
  ~Harness() {
    RunOnTask(io_.get(), [&] { detector_.reset(); });
  }
  // Builds a fresh detector on the IO task and starts it with seq 7, which the tests read back as
  // data->seq. Starting again replaces the previous detector, and that replacement also happens on
  // the task. `started` is read after RunOnTask, so it depends on the lambda having run by then.
  bool Start(const std::string& target, uint32_t port, std::vector<VexoDetectPayload> payloads,
             bool resolve = false) {
    bool started = false;
    RunOnTask(io_.get(), [&] {
      detector_ = std::make_unique<D>();
      started = detector_->Start(7, target, port, resolve, 3000, payloads, outcome.Completion());
    });
    return started;
  }
  CVEXOTaskBase* task() { return io_.get(); }
  Outcome outcome;

 private:
  vexo::test::IoTask io_{"detect_io"};
  std::unique_ptr<D> detector_;
};

// Each reply is delayed 50 ms, so a second request sent too early would reach the server while the
// first was still unanswered.
TEST(TcpDetectTest, TwoPayloadsOneAfterTheOther) {
  DetectEchoServer server(true);
  ASSERT_TRUE(server.ok());
  server.DelayReply(50);
  server.Start();
  Harness<QCNetDetectTCP> h;
  ASSERT_TRUE(h.Start("127.0.0.1", server.port(), {{"first", 0}, {"second", 9}}));
  ASSERT_TRUE(h.outcome.Wait());
  auto data = h.outcome.data();
  EXPECT_EQ(data->code, 0);
  EXPECT_EQ(data->seq, 7u);
  EXPECT_EQ(data->ip, "127.0.0.1");
  EXPECT_EQ(data->port, server.port());
  ASSERT_EQ(data->samples.size(), 2u);
  EXPECT_EQ(data->samples[0].echo, "first");
  EXPECT_EQ(data->samples[1].echo, "second");
  for (const auto& s : data->samples) {
    EXPECT_EQ(s.code, 0);
    EXPECT_GE(s.recv_time, s.send_time);
    EXPECT_GT(s.send_time, 0);
  }
  // Sending is strictly one at a time: the second payload leaves no earlier than the first answer
  // is received.
  EXPECT_GE(data->samples[1].send_time, data->samples[0].recv_time);
  // Name resolution, even when skipped for a literal IP, lies inside the detection's begin..end
  // span.
  EXPECT_LE(data->begin, data->dns_begin);
  EXPECT_LE(data->dns_end, data->end);
  std::vector<detect_test::SeenRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The second request was not on its way before the first was answered.
  EXPECT_FALSE(seen[0].pending_before_reply);
  EXPECT_FALSE(seen[1].pending_before_reply);
  EXPECT_EQ(seen[0].env, "online");
  EXPECT_EQ(seen[0].appid, 0u);
  // Each payload's argument travels in its own request. Here the second payload's 9 reaches the
  // server.
  EXPECT_EQ(seen[1].payload_arg, 9u);
  EXPECT_NE(seen[0].request_id, seen[1].request_id);
}

// Server behaviours against the final code and the samples kept.
TEST(TcpDetectTest, ServerBehaviourTable) {
  // One row gives the server behaviour, the payloads, the expected final code, the samples kept
  // and the requests the server saw. `also` is a second code that the timing of that row may
  // produce instead.
  struct Case {
    const char* name;
    void (*configure)(DetectEchoServer&);
    std::vector<VexoDetectPayload> payloads;
    int32_t code;
    size_t samples;
    int requests_seen;
    int32_t also = -1;  // another code the race of the case allows
  };
  const Case cases[] = {
      {"connect only", [](DetectEchoServer&) {}, {}, 0, 0, 0},
      {"response in two segments", [](DetectEchoServer& s) { s.SplitReply(100); }, {{"x", 0}}, 0, 1,
       1},
      {"type 1 reply", [](DetectEchoServer& s) { s.ReplyWithTypeOne(); }, {{"x", 0}},
       kDetectNotResponse, 0, 1},
      {"foreign id", [](DetectEchoServer& s) { s.ForeignId(); }, {{"x", 0}}, kDetectWrongRequest, 0,
       1},
      {"2040-byte payload is not sent", [](DetectEchoServer&) {}, {{std::string(2040, 'x'), 0}}, 0,
       0, 0},
      {"answered, then a 2040-byte payload", [](DetectEchoServer&) {},
       {{"x", 0}, {std::string(2040, 'x'), 0}}, 0, 1, 1},
      // The close reaches the client either with the connect outcome (a
      // failed connect) or after it (a closed connection).
      {"closed after accept", [](DetectEchoServer& s) { s.CloseAfterAccept(); }, {{"x", 0}},
       kDetectClosed, 0, 0, kDetectConnectFailed},
  };
  // Every row gets a new server and harness, so no state carries over. SCOPED_TRACE names the row
  // in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectEchoServer server(true);
    ASSERT_TRUE(server.ok());
    c.configure(server);
    server.Start();
    Harness<QCNetDetectTCP> h;
    ASSERT_TRUE(h.Start("127.0.0.1", server.port(), c.payloads));
    ASSERT_TRUE(h.outcome.Wait());
    const int32_t code = h.outcome.data()->code;
    // The default `also` of -1 stands for no second accepted code.
    EXPECT_TRUE(code == c.code || code == c.also) << code;
    EXPECT_EQ(h.outcome.data()->samples.size(), c.samples);
    EXPECT_EQ(static_cast<int>(server.seen().size()), c.requests_seen);
    EXPECT_EQ(h.outcome.calls(), 1);
  }
}

// The port comes from a server that is created and destroyed at once. Nothing listens there
// afterwards, so the connect is refused.
TEST(TcpDetectTest, ClosedPortFailsToConnect) {
  uint16_t port = 0;
  {
    DetectEchoServer gone(true);
    ASSERT_TRUE(gone.ok());
    port = gone.port();
  }
  Harness<QCNetDetectTCP> h;
  ASSERT_TRUE(h.Start("127.0.0.1", port, {{"x", 0}}));
  ASSERT_TRUE(h.outcome.Wait());
  auto data = h.outcome.data();
  EXPECT_EQ(data->code, kDetectConnectFailed);
  EXPECT_TRUE(data->samples.empty());
  // The time spent connecting cannot exceed the detection's total duration.
  EXPECT_LE(static_cast<int64_t>(data->connect_time), data->end - data->begin);
}

// The server reads the request but never answers. The manual clock shows the reply time-out fires
// at exactly 2000 ms and not 1 ms earlier.
TEST(TcpDetectTest, ServerThatNeverRepliesTimesOut) {
  vexo::test::ScopedManualClock clock;
  DetectEchoServer server(true);
  ASSERT_TRUE(server.ok());
  server.SkipAll();
  server.Start();
  Harness<QCNetDetectTCP> h;
  ASSERT_TRUE(h.Start("127.0.0.1", server.port(), {{"x", 0}}));
  ASSERT_TRUE(WaitUntil([&] { return server.seen().size() == 1; }));
  // Moving the clock before the timer is armed would let the time-out count from a later point.
  ASSERT_TRUE(vexo::test::SettleTask(h.task()));  // the reply timer is armed
  clock.Advance(1999);
  ASSERT_TRUE(vexo::test::DrainDue(h.task()));
  EXPECT_EQ(h.outcome.calls(), 0);
  clock.Advance(1);
  // The one extra ms reaches the 2000 ms time-out. The completion keeps a single sample carrying
  // kDetectNoAnswer.
  ASSERT_TRUE(h.outcome.Wait());
  EXPECT_EQ(h.outcome.data()->code, kDetectNoAnswer);
  EXPECT_EQ(h.outcome.codes(), std::vector<int32_t>{kDetectNoAnswer});
}

// The resolver knows no names. An empty target or port 0 makes Start return false, and the final
// calls() of 1 shows that such refusals never invoke the completion. An unknown name still starts
// and then completes with kDetectNoAddress.
TEST(TcpDetectTest, RefusedAndUnresolvedRequests) {
  net_detect_test::ScopedNames names({});
  Harness<QCNetDetectTCP> h;
  EXPECT_FALSE(h.Start("", 80, {}));
  EXPECT_FALSE(h.Start("127.0.0.1", 0, {}));
  ASSERT_TRUE(h.Start("nowhere.vexo.invalid", 80, {}, true));
  ASSERT_TRUE(h.outcome.Wait());
  EXPECT_EQ(h.outcome.data()->code, kDetectNoAddress);
  EXPECT_EQ(h.outcome.calls(), 1);
}

// The UDP detector on the manual clock: the server answers at once, the
// test moves time over the reply time-outs.
class UdpDetectTest : public ::testing::Test {
 protected:
  std::vector<VexoDetectPayload> Three() { return {{"a", 500}, {"b", 1000}, {"c", 1350}}; }
  // Waits until the server has received at least `n` requests.
  bool Seen(DetectEchoServer& s, size_t n) {
    return WaitUntil([&] { return s.seen().size() >= n; });
  }
  // Moves the manual clock and runs every timer that is now due on the detector's task.
  void Advance(Harness<QCNetDetectUDP>& h, uint64_t ms) {
    clock_.Advance(ms);
    ASSERT_TRUE(vexo::test::DrainDue(h.task()));
  }
  vexo::test::ScopedManualClock clock_;
};

// Skip({3}) leaves only the third request unanswered. Its time-out ends the detection 2000 ms
// after that last send. The unanswered sample keeps recv_time 0, and the final code is
// kDetectNoAnswer.
TEST_F(UdpDetectTest, LastPacketUnanswered) {
  DetectEchoServer server(false);
  ASSERT_TRUE(server.ok());
  server.Skip({3});
  server.Start();
  Harness<QCNetDetectUDP> h;
  ASSERT_TRUE(h.Start("127.0.0.1", server.port(), Three()));
  ASSERT_TRUE(Seen(server, 3));
  ASSERT_TRUE(vexo::test::SettleTask(h.task()));
  Advance(h, 1999);
  EXPECT_EQ(h.outcome.calls(), 0);
  Advance(h, 1);
  ASSERT_TRUE(h.outcome.Wait());
  auto data = h.outcome.data();
  EXPECT_EQ(data->code, kDetectNoAnswer);
  EXPECT_EQ(h.outcome.codes(), (std::vector<int32_t>{0, 0, kDetectNoAnswer}));
  EXPECT_EQ(data->end - data->samples[2].send_time, 2000);
  EXPECT_EQ(data->samples[2].recv_time, 0);
  EXPECT_EQ(data->samples[0].echo, "a");
  EXPECT_EQ(data->samples[1].echo, "b");
  std::vector<detect_test::SeenRequest> seen = server.seen();
  EXPECT_EQ(seen[2].payload_arg, 1350u);
}

// The first two requests are skipped. Each time-out of 2000 ms lets the next payload go, and the
// third is answered. The final code is 0 here, unlike in LastPacketUnanswered. The answered "c"
// comes first among the samples, ahead of the two time-outs.
TEST_F(UdpDetectTest, OnlyTheLastAnswered) {
  DetectEchoServer server(false);
  ASSERT_TRUE(server.ok());
  server.Skip({1, 2});
  server.Start();
  Harness<QCNetDetectUDP> h;
  ASSERT_TRUE(h.Start("127.0.0.1", server.port(), Three()));
  ASSERT_TRUE(Seen(server, 1));
  ASSERT_TRUE(vexo::test::SettleTask(h.task()));
  Advance(h, 2000);
  ASSERT_TRUE(Seen(server, 2));
  ASSERT_TRUE(vexo::test::SettleTask(h.task()));
  Advance(h, 2000);
  ASSERT_TRUE(h.outcome.Wait());
  EXPECT_EQ(h.outcome.data()->code, 0);
  EXPECT_EQ(h.outcome.codes(), (std::vector<int32_t>{0, kDetectNoAnswer, kDetectNoAnswer}));
  EXPECT_EQ(h.outcome.data()->samples[0].echo, "c");
}

// A reply carrying another request's id ends the detection at once with kDetectWrongRequest. It
// keeps no sample, and the remaining two payloads are never sent.
TEST_F(UdpDetectTest, ForeignIdEndsTheDetection) {
  DetectEchoServer server(false);
  ASSERT_TRUE(server.ok());
  server.ForeignId();
  server.Start();
  Harness<QCNetDetectUDP> h;
  ASSERT_TRUE(h.Start("127.0.0.1", server.port(), Three()));
  ASSERT_TRUE(h.outcome.Wait());
  EXPECT_EQ(h.outcome.data()->code, kDetectWrongRequest);
  EXPECT_TRUE(h.outcome.data()->samples.empty());
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(UdpDetectTest, AnswerFromAnotherAddressIsIgnored) {
  DetectEchoServer server(false);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.ReplyFrom("127.0.0.2"));
  server.Start();
  Harness<QCNetDetectUDP> h;
  ASSERT_TRUE(h.Start("127.0.0.1", server.port(), {{"a", 0}}));
  // Waiting until the server has answered, then settling the task, makes sure the stray datagram
  // had its chance to be handled before calls() is checked.
  ASSERT_TRUE(WaitUntil([&] { return server.answered() == 1; }));
  ASSERT_TRUE(vexo::test::SettleTask(h.task()));
  EXPECT_EQ(h.outcome.calls(), 0);
  Advance(h, 2000);
  ASSERT_TRUE(h.outcome.Wait());
  EXPECT_EQ(h.outcome.data()->code, kDetectNoAnswer);
}

// Skipped where ::1 cannot be bound.
TEST_F(UdpDetectTest, IPv6TargetAndNoPayloads) {
  DetectEchoServer server(false, "::1");
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
  server.Start();
  Harness<QCNetDetectUDP> h;
  ASSERT_TRUE(h.Start("::1", server.port(), {{"six", 0}}));
  ASSERT_TRUE(h.outcome.Wait());
  EXPECT_EQ(h.outcome.data()->code, 0);
  ASSERT_EQ(h.outcome.data()->samples.size(), 1u);
  EXPECT_EQ(h.outcome.data()->samples[0].echo, "six");

  // With no payloads the detection completes with code 0 and no samples.
  Harness<QCNetDetectUDP> none;
  ASSERT_TRUE(none.Start("127.0.0.1", server.port(), {}));
  ASSERT_TRUE(none.outcome.Wait());
  EXPECT_EQ(none.outcome.data()->code, 0);
  EXPECT_TRUE(none.outcome.data()->samples.empty());
}

// These are the UDP counterparts of the TCP refusals. An empty target or port 0 is refused, and an
// unknown name ends with kDetectNoAddress.
TEST_F(UdpDetectTest, RefusedAndUnresolvedRequests) {
  net_detect_test::ScopedNames names({});
  Harness<QCNetDetectUDP> h;
  EXPECT_FALSE(h.Start("", 53, {}));
  EXPECT_FALSE(h.Start("127.0.0.1", 0, {}));
  ASSERT_TRUE(h.Start("nowhere.vexo.invalid", 53, {{"a", 0}}, true));
  ASSERT_TRUE(h.outcome.Wait());
  EXPECT_EQ(h.outcome.data()->code, kDetectNoAddress);
}

}  // namespace
