// The request race through a small request class of the test's own, against
// fake name services inside a network namespace.
#include "kernel/modules/dns/vexons-request/qns_req.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_netns.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/vexons-request/transport_harness.h"
#include "servers/nameservice/fake_name_service.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using ns_fake::FakeNameService;
using ns_fake::NtpAnswer;
using ns_fake::Reply;
using ns_fake::Request;
using vexo::test::IoTask;
using vexo::test::RunOnTask;
using vexo::test::WaitUntil;

// Marks the report that Start makes itself when no attempt could begin.
constexpr int32_t kNothingStarted = -1;

// An NTP question asked of every address, reporting once: the winner, the
// last failure, or kNothingStarted at once.
class TestNtpReq : public QCQNSReq {
 public:
  // No owner is passed; Race builds and deletes each request on its IO task.
  TestNtpReq() : QCQNSReq(nullptr, qns_test::TestHead()) {}

  void Start(const std::vector<QCQNSAddress>& addresses, uint32_t timeout_ms) {
    // Fresh stats are made for each Start, before any attempt can record into them.
    stats_ = NewStats();
    const size_t started = StartAttempts(
        kQNSReqNtpAddrs, addresses,
        [&](QCQNSImplBase& transport, const std::string& id, const QCQNSAddress&) {
          return transport.GetNtpAddrs(id, timeout_ms,
                                       [this, id](const std::shared_ptr<QNSNtpAddrsResult>& r) {
                                         callbacks_++;
                                         UpdateStat(r->code, r->message, id);
                                         // OnAttemptDone returns true only for the attempt that
                                         // decides the question, a success or the last outstanding
                                         // failure, as the race tests show; any other result is
                                         // only recorded in the stats.
                                         if (!OnAttemptDone(r->code, id)) return;
                                         stats_->endTime = GetSystemTimeMs();
                                         Report(r);
                                       });
        });
    // With no attempt started, no callback will ever come, so the failure is reported inside
    // Start.
    if (started == 0) {
      auto r = std::make_shared<QNSNtpAddrsResult>();
      r->code = kNothingStarted;
      Report(r);
    }
  }

  // Result and reports are read from the test thread while the task writes them, hence the lock;
  // callbacks_ is touched only on the task.
  std::shared_ptr<QNSNtpAddrsResult> result() {
    std::lock_guard<std::mutex> g(mutex_);
    return result_;
  }
  int reports() {
    std::lock_guard<std::mutex> g(mutex_);
    return reports_;
  }
  int callbacks() const { return callbacks_; }  // on the task
  size_t attempts() const { return attempt_count(); }
  const QCQNSReqStats& stats() const { return *stats_; }
  void CallAbort(const std::string& id) { Abort(id); }
  void CallUpdateStat(const std::string& id) { UpdateStat(1, "x", id); }

 private:
  void Report(const std::shared_ptr<QNSNtpAddrsResult>& r) {
    std::lock_guard<std::mutex> g(mutex_);
    result_ = r;
    ++reports_;
  }

  std::mutex mutex_;
  std::shared_ptr<QNSNtpAddrsResult> result_;
  int reports_ = 0;
  int callbacks_ = 0;
};

QCQNSAddress Tcp(const FakeNameService& f) {
  return {kQNSTransportTcp, "127.0.0.1", 2, f.tcp_port()};
}
QCQNSAddress Udp(const FakeNameService& f) {
  return {kQNSTransportUdp, "127.0.0.1", 2, f.udp_port()};
}

// Marks the first output held, so the fake service delays it until Release.
Reply Held(std::string bytes) {
  Reply reply = ns_fake::Send(std::move(bytes));
  reply.outputs[0].hold = true;
  return reply;
}

// Runs `body` with a request made on an IO task inside a new namespace; the
// request is deleted on the task afterwards.
template <typename Body>
void Race(Body body) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;
    std::unique_ptr<TestNtpReq> req;
    RunOnTask(io.get(), [&] { req = std::make_unique<TestNtpReq>(); });
    body(io.get(), *req);
    RunOnTask(io.get(), [&] { req.reset(); });
  }));
}

TEST(QNSRaceTest, FirstGoodAnswerWinsAndTheOtherAttemptGoesSilently) {
  Race([](CVEXOTaskBase* task, TestNtpReq& req) {
    FakeNameService tcp_server;  // never answers
    FakeNameService udp_server;
    udp_server.SetHandler(
        [](const Request& r) { return ns_fake::Send(NtpAnswer(r.request_id, {"from udp"})); });
    // The TCP address comes first, so stats index 0 is TCP and index 1 is UDP below.
    RunOnTask(task, [&] { req.Start({Tcp(tcp_server), Udp(udp_server)}, 5000); });
    ASSERT_TRUE(WaitUntil([&] { return req.reports() > 0; }));
    EXPECT_EQ(req.result()->code, 0);
    EXPECT_EQ(req.result()->ntpAddrs, std::vector<std::string>{"from udp"});
    // The TCP attempt was deleted: its connection closed, and no callback.
    ASSERT_TRUE(tcp_server.WaitForPeerCloses(1));
    RunOnTask(task, [&] {
      EXPECT_EQ(req.callbacks(), 1);
      // No attempt remains once the winner has reported.
      EXPECT_EQ(req.attempts(), 0u);
      const QCQNSReqStats& stats = req.stats();
      ASSERT_EQ(stats.stats.size(), 2u);
      EXPECT_EQ(stats.stats[0].protocol, "tcp");
      // An endTime of 0 shows that the TCP attempt never finished.
      EXPECT_EQ(stats.stats[0].endTime, 0u);
      EXPECT_EQ(stats.stats[1].protocol, "udp");
      EXPECT_NE(stats.stats[1].endTime, 0u);
      EXPECT_EQ(stats.stats[1].port, udp_server.udp_port());
      EXPECT_NE(stats.endTime, 0u);
    });
    EXPECT_EQ(req.reports(), 1);
  });
}

struct LateCase {
  const char* name;
  int32_t late_code;  // server code of the held answer
  int32_t want;       // what the question reports
};

// The first attempt fails at once; the question waits for the second, whose
// result is the question's, success or failure.
TEST(QNSRaceTest, AFailureWaitsForTheOtherAttempt) {
  // Server code 6 becomes 6200006 by the same offset that turns the failing service's 5 into
  // 6200005.
  const LateCase cases[] = {{"second answers", 0, 0}, {"second fails too", 6, 6200006}};
  for (const LateCase& c : cases) {
    Race([&](CVEXOTaskBase* task, TestNtpReq& req) {
      vexo::test::QCCaptureLogger log;
      FakeNameService failing;
      FakeNameService late;
      failing.SetHandler(
          [](const Request& r) { return ns_fake::Send(NtpAnswer(r.request_id, {}, 5, "five")); });
      late.SetHandler(
          [&](const Request& r) { return Held(NtpAnswer(r.request_id, {"late"}, c.late_code)); });
      RunOnTask(task, [&] { req.Start({Udp(failing), Tcp(late)}, 5000); });
      ASSERT_TRUE(late.WaitForRequests(1));
      // Waiting on the log shows the first failure was held back instead of reported, before the
      // late answer is released.
      ASSERT_TRUE(WaitUntil([&] { return log.Count("waiting other request finish") == 1; }));
      EXPECT_EQ(req.reports(), 0) << c.name;
      EXPECT_EQ(log.Count("error:6200005, other request:2"), 1) << c.name;
      late.Release();
      ASSERT_TRUE(WaitUntil([&] { return req.reports() > 0; }));
      EXPECT_EQ(req.result()->code, c.want) << c.name;
      EXPECT_EQ(log.Count(", other request:1"), 1) << c.name;
      EXPECT_EQ(log.Count("waiting other request finish"), 1) << c.name;
      RunOnTask(task, [&] {
        // Two callbacks: the early failure and the released answer.
        EXPECT_EQ(req.callbacks(), 2);
        EXPECT_EQ(req.stats().stats[0].error, 6200005);
        EXPECT_EQ(req.stats().stats[0].message, "five");
      });
    });
  }
}

TEST(QNSRaceTest, NoStartableAttemptFailsAtOnce) {
  Race([](CVEXOTaskBase* task, TestNtpReq& req) {
    RunOnTask(task, [&] {
      // None of these can start: TCP and UDP with port 0, an empty ip, and transport kind 7.
      req.Start({{kQNSTransportTcp, "127.0.0.1", 2, 0},
                 {kQNSTransportUdp, "127.0.0.1", 2, 0},
                 {kQNSTransportUdp, "", 2, 53},
                 {7, "127.0.0.1", 2, 53}},
                5000);
      // Reported inside Start, with nothing listed.
      EXPECT_EQ(req.reports(), 1);
      EXPECT_EQ(req.result()->code, kNothingStarted);
      EXPECT_EQ(req.attempts(), 0u);
      EXPECT_TRUE(req.stats().stats.empty());
      // Abort and UpdateStat with an id that no attempt has must leave the stats empty.
      req.CallAbort("nobody");
      req.CallUpdateStat("nobody");
      EXPECT_TRUE(req.stats().stats.empty());
    });
  });
}

// Deleting the request while attempts run ends them without callbacks.
TEST(QNSRaceTest, DeletingTheRequestAbortsItsAttempts) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;
    FakeNameService a;
    FakeNameService b;
    std::unique_ptr<TestNtpReq> req;
    RunOnTask(io.get(), [&] {
      req = std::make_unique<TestNtpReq>();
      req->Start({Tcp(a), Udp(b)}, 5000);
    });
    ASSERT_TRUE(a.WaitForRequests(1));
    ASSERT_TRUE(b.WaitForRequests(1));
    RunOnTask(io.get(), [&] {
      // Both attempts are running, and neither has called back before the reset.
      EXPECT_EQ(req->attempts(), 2u);
      EXPECT_EQ(req->callbacks(), 0);
      req.reset();
    });
    // The TCP connection closing is the visible sign that its attempt was aborted.
    EXPECT_TRUE(a.WaitForPeerCloses(1));
  }));
}

}  // namespace
