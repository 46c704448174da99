// The TCP and UDP transports against the fake name service, inside a network
// namespace of their own, with the deadline on the test clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_netns.h"
#include "kernel/modules/dns/vexons-request/transport_harness.h"
#include "servers/nameservice/fake_name_service.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using ns_fake::FakeNameService;
using ns_fake::NtpAnswer;
using ns_fake::Output;
using ns_fake::RedirectAnswer;
using ns_fake::Reply;
using ns_fake::Request;
using qns_test::NtpClient;
using vexo::test::IoTask;
using vexo::test::ScopedManualClock;

// Deadline given to every start; the silence tests advance the test clock up to it and one past
// it.
constexpr uint32_t kTimeoutMs = 3000;

// Runs `body` inside a new namespace with the test clock installed.
template <typename Body>
void InNetns(Body body) {
  // The clock is set up before entering the namespace and outlives the IoTask, so every timer of
  // the transport runs on the test clock.
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ScopedManualClock clock;
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;
    body(clock, io.get());
  }));
}

// An NTP answer that echoes the request id with code 0, wrapped as a single output.
Reply Answer(const Request& r, std::vector<std::string> addrs) {
  return ns_fake::Send(NtpAnswer(r.request_id, addrs));
}

TEST(QNSTcpTest, AnswerSplitOverTwoWritesDecodesOnce) {
  for (int split : {3, 9}) {  // inside the head, inside the body
    InNetns([&](ScopedManualClock&, CVEXOTaskBase* task) {
      FakeNameService fake;
      ASSERT_TRUE(fake.ok());
      // split is captured by value; the fake writes the answer in two pieces at that byte offset.
      fake.SetHandler([split](const Request& r) {
        Reply reply = Answer(r, {"ntp.one"});
        reply.outputs[0].split_at = split;
        return reply;
      });
      NtpClient client(task);
      ASSERT_TRUE(client.Start(true, "127.0.0.1", fake.tcp_port(), "id-1", kTimeoutMs));
      ASSERT_TRUE(client.WaitForResult());
      // Settling after the first result lets a duplicate delivery show up in count().
      client.Settle();
      EXPECT_EQ(client.count(), 1u) << split;
      EXPECT_EQ(client.result()->code, 0) << split;
      EXPECT_EQ(client.result()->ntpAddrs, std::vector<std::string>{"ntp.one"}) << split;
      ASSERT_EQ(fake.Requests().size(), 1u);
      // The NTP question goes out as command 12 and carries the caller's request id.
      EXPECT_EQ(fake.Requests()[0].command, 12);
      EXPECT_EQ(fake.Requests()[0].request_id, "id-1");
    });
  }
}

// Two frames in one read: the first has a foreign id and is logged and skipped, and the second
// still has to be decoded from the same buffer.
TEST(QNSTcpTest, EveryFrameOfOneReadIsHandled) {
  InNetns([&](ScopedManualClock&, CVEXOTaskBase* task) {
    vexo::test::QCCaptureLogger log;
    FakeNameService fake;
    fake.SetHandler([](const Request& r) {
      // A stale answer and the real one in one write.
      return ns_fake::Send(NtpAnswer("stale", {"old"}) + NtpAnswer(r.request_id, {"new"}));
    });
    NtpClient client(task);
    ASSERT_TRUE(client.Start(true, "127.0.0.1", fake.tcp_port(), "id-2", kTimeoutMs));
    ASSERT_TRUE(client.WaitForResult());
    EXPECT_EQ(client.result()->code, 0);
    EXPECT_EQ(client.result()->ntpAddrs, std::vector<std::string>{"new"});
    EXPECT_EQ(log.Count("requestId stale isn't match id-2"), 1);
  });
}

// handler is what the fake replies; code and message are what the callback must see, once.
struct FailureCase {
  const char* name;
  std::function<Reply(const Request&)> handler;
  int32_t code;
  const char* message;
};

TEST(QNSTcpTest, FailuresReachTheCallbackOnce) {
  const FailureCase cases[] = {
      {"closed without an answer",
       [](const Request&) {
         return Reply{{}, true};
       },
       6100006, "Unknown Error"},
      {"server code 5",
       [](const Request& r) { return ns_fake::Send(NtpAnswer(r.request_id, {}, 5, "five")); },
       6200005, "five"},
      {"error with a foreign id",
       [](const Request&) { return ns_fake::Send(NtpAnswer("other", {}, 9, "nine")); }, 6200009,
       "nine"},
      {"undecodable answer",
       [](const Request&) { return ns_fake::Send(ns_fake::Frame(13, "\x0A\x05x")); }, 6100001,
       "Decode Error"},
  };
  // Each case gets a fresh namespace, clock and fake, so that no connection carries over between
  // cases.
  for (const FailureCase& c : cases) {
    InNetns([&](ScopedManualClock&, CVEXOTaskBase* task) {
      FakeNameService fake;
      fake.SetHandler(c.handler);
      NtpClient client(task);
      ASSERT_TRUE(client.Start(true, "127.0.0.1", fake.tcp_port(), "id-3", kTimeoutMs));
      ASSERT_TRUE(client.WaitForResult()) << c.name;
      client.Settle();
      EXPECT_EQ(client.count(), 1u) << c.name;
      EXPECT_EQ(client.result()->code, c.code) << c.name;
      EXPECT_EQ(client.result()->message, c.message) << c.name;
    });
  }
}

TEST(QNSTcpTest, ConnectRefusedFailsWithConnectTimeout) {
  InNetns([&](ScopedManualClock&, CVEXOTaskBase* task) {
    // A fake is made and destroyed only to get a port that had a listener and now has none.
    uint16_t closed_port;
    {
      FakeNameService gone;
      closed_port = gone.tcp_port();
    }
    NtpClient client(task);
    ASSERT_TRUE(client.Start(true, "127.0.0.1", closed_port, "id-4", kTimeoutMs));
    ASSERT_TRUE(client.WaitForResult());
    // A refused connection comes back as 6100005 with the message connect timeout, not as a
    // separate code.
    EXPECT_EQ(client.result()->code, 6100005);
    EXPECT_EQ(client.result()->message, "connect timeout");
  });
}

// Silence ends at the deadline of the first start, also when a redirect
// moved the request to another server on the way.
TEST(QNSTcpTest, SilenceEndsAtTheFirstDeadline) {
  for (bool redirect : {false, true}) {
    InNetns([&](ScopedManualClock& clock, CVEXOTaskBase* task) {
      // With no handler set, a fake sends no answer; without a redirect, first is the silent one.
      FakeNameService first;
      FakeNameService silent;
      if (redirect) {
        first.SetHandler([&](const Request& r) {
          Reply reply =
              ns_fake::Send(RedirectAnswer(r.request_id, {{true, "127.0.0.1", silent.tcp_port()}}));
          // The redirect is held so that the clock can be moved 2500 ms before the request leaves
          // for the second server.
          reply.outputs[0].hold = true;
          return reply;
        });
      }
      NtpClient client(task);
      ASSERT_TRUE(client.Start(true, "127.0.0.1", first.tcp_port(), "id-5", kTimeoutMs));
      ASSERT_TRUE(first.WaitForRequests(1));
      uint64_t waited = 0;
      if (redirect) {
        clock.Advance(2500);
        waited = 2500;
        first.Release();
        ASSERT_TRUE(silent.WaitForRequests(1));
        EXPECT_EQ(silent.Requests()[0].request_id, "id-5");
      }
      // Worked numbers with a redirect: 2500 + (3000 − 1 − 2500) = 2999 ms and no result. One more
      // ms reaches 3000, the first start's deadline, and not 2500 + 3000.
      clock.Advance(kTimeoutMs - 1 - waited);
      client.Settle();
      EXPECT_EQ(client.count(), 0u) << redirect;
      clock.Advance(1);
      ASSERT_TRUE(client.WaitForResult()) << redirect;
      EXPECT_EQ(client.result()->code, 6100004);
      EXPECT_EQ(client.result()->message, "request timeout");
    });
  }
}

struct RedirectCase {
  const char* name;
  bool tcp;  // the transport under test
  // Entries: the target (index 0 or 1 of the spare servers) or a decoy.
  std::function<std::vector<ns_fake::Server>(uint16_t tcp0, uint16_t udp0, uint16_t tcp1,
                                             uint16_t udp1)>
      entries;
  // When there is no entry of the transport under test, the callback must get 6100003 and the
  // message Empty Redirect IP.
  int target;  // spare server that must answer; -1: 6100003
};

// The cases with two TCP entries expect index 1, the last one. Entries of the other transport are
// skipped.
TEST(QNSRedirectTest, FollowsTheLastEntryOfItsOwnTransport) {
  const RedirectCase cases[] = {
      {"tcp: one TCP and one UDP entry", true,
       [](uint16_t t0, uint16_t u0, uint16_t, uint16_t) {
         return std::vector<ns_fake::Server>{{true, "127.0.0.1", t0}, {false, "127.0.0.1", u0}};
       },
       0},
      {"tcp: two TCP entries", true,
       [](uint16_t t0, uint16_t, uint16_t t1, uint16_t) {
         return std::vector<ns_fake::Server>{{true, "127.0.0.1", t0}, {true, "127.0.0.1", t1}};
       },
       1},
      {"tcp: only UDP entries", true,
       [](uint16_t, uint16_t u0, uint16_t, uint16_t) {
         return std::vector<ns_fake::Server>{{false, "127.0.0.1", u0}};
       },
       -1},
      {"udp: one UDP and one TCP entry", false,
       [](uint16_t t0, uint16_t u0, uint16_t, uint16_t) {
         return std::vector<ns_fake::Server>{{false, "127.0.0.1", u0}, {true, "127.0.0.1", t0}};
       },
       0},
      {"udp: only TCP entries", false,
       [](uint16_t t0, uint16_t, uint16_t, uint16_t) {
         return std::vector<ns_fake::Server>{{true, "127.0.0.1", t0}};
       },
       -1},
  };
  for (const RedirectCase& c : cases) {
    InNetns([&](ScopedManualClock&, CVEXOTaskBase* task) {
      FakeNameService first;
      // Each spare server answers with its own index, so the result shows which one the redirect
      // reached.
      FakeNameService spare[2];
      for (int i = 0; i < 2; ++i) {
        spare[i].SetHandler(
            [i](const Request& r) { return Answer(r, {"spare" + std::to_string(i)}); });
      }
      // Ports are read only after the spare fakes exist; entries is captured by reference in
      // first's handler and stays alive for the whole body.
      const auto entries = c.entries(spare[0].tcp_port(), spare[0].udp_port(), spare[1].tcp_port(),
                                     spare[1].udp_port());
      first.SetHandler(
          [&](const Request& r) { return ns_fake::Send(RedirectAnswer(r.request_id, entries)); });
      NtpClient client(task);
      // The first server is asked on the port of the transport under test.
      ASSERT_TRUE(client.Start(c.tcp, "127.0.0.1", c.tcp ? first.tcp_port() : first.udp_port(),
                               "id-6", kTimeoutMs));
      ASSERT_TRUE(client.WaitForResult()) << c.name;
      if (c.target < 0) {
        EXPECT_EQ(client.result()->code, 6100003) << c.name;
        EXPECT_EQ(client.result()->message, "Empty Redirect IP") << c.name;
        return;
      }
      EXPECT_EQ(client.result()->code, 0) << c.name;
      EXPECT_EQ(client.result()->ntpAddrs,
                std::vector<std::string>{"spare" + std::to_string(c.target)})
          << c.name;
      // Exactly one request at the target proves the client followed one entry, over its own
      // transport, with the original request id.
      const std::vector<Request> asked = spare[c.target].Requests();
      ASSERT_EQ(asked.size(), 1u) << c.name;
      EXPECT_EQ(asked[0].tcp, c.tcp) << c.name;
      EXPECT_EQ(asked[0].request_id, "id-6") << c.name;
      if (!c.tcp) {
        // A new socket: the resend comes from another port.
        EXPECT_NE(asked[0].peer_port, first.Requests()[0].peer_port) << c.name;
      }
    });
  }
}

TEST(QNSUdpTest, OnlyTheServersOwnAnswerCounts) {
  InNetns([&](ScopedManualClock&, CVEXOTaskBase* task) {
    vexo::test::QCCaptureLogger log;
    FakeNameService fake;
    // Four datagrams in order: a foreign id, the right id from another port, a too-short packet,
    // and the real answer. Only the last one may end the request.
    fake.SetHandler([](const Request& r) {
      Reply reply;
      reply.outputs.push_back(Output{NtpAnswer("foreign", {"foreign"})});
      Output spoof{NtpAnswer(r.request_id, {"spoof"})};
      spoof.from_other_port = true;
      reply.outputs.push_back(spoof);
      reply.outputs.push_back(Output{std::string("\xAF\x00\x00\x0D\x00", 5)});  // too short
      reply.outputs.push_back(Output{NtpAnswer(r.request_id, {"real"})});
      return reply;
    });
    NtpClient client(task);
    ASSERT_TRUE(client.Start(false, "127.0.0.1", fake.udp_port(), "id-7", kTimeoutMs));
    ASSERT_TRUE(client.WaitForResult());
    client.Settle();
    EXPECT_EQ(client.count(), 1u);
    EXPECT_EQ(client.result()->code, 0);
    EXPECT_EQ(client.result()->ntpAddrs, std::vector<std::string>{"real"});
    EXPECT_EQ(log.Count("requestId foreign isn't match id-7"), 1);
    // The datagram from another port is logged with that port and dropped.
    EXPECT_EQ(log.Count("127.0.0.1:" + std::to_string(fake.other_port()) + " ignored"), 1);
  });
}

TEST(QNSUdpTest, SilenceEndsAtTheDeadline) {
  InNetns([&](ScopedManualClock& clock, CVEXOTaskBase* task) {
    FakeNameService fake;
    NtpClient client(task);
    ASSERT_TRUE(client.Start(false, "127.0.0.1", fake.udp_port(), "id-8", kTimeoutMs));
    // The request must be out before the clock moves, otherwise the deadline would be measured
    // from a later start.
    ASSERT_TRUE(fake.WaitForRequests(1));
    // 2999 ms gives no result; the next ms reaches the 3000 ms deadline and brings 6100004.
    clock.Advance(kTimeoutMs - 1);
    client.Settle();
    EXPECT_EQ(client.count(), 0u);
    clock.Advance(1);
    ASSERT_TRUE(client.WaitForResult());
    EXPECT_EQ(client.result()->code, 6100004);
  });
}

// No namespace and no fake: every call here is refused or accepted before any network use.
TEST(QNSTransportTest, RefusedStartsStartNothing) {
  vexo::test::QCCaptureLogger log;
  IoTask io;
  for (bool tcp : {true, false}) {
    vexo::test::RunOnTask(io.get(), [&] {
      std::unique_ptr<QCQNSImplBase> t;
      if (tcp) {
        t = std::make_unique<QCQNSTCPImpl>(kQNSReqNtpAddrs, qns_test::TestHead());
      } else {
        t = std::make_unique<QCQNSUDPImpl>(kQNSReqNtpAddrs, qns_test::TestHead());
      }
      // Empty address and port 0 are refused; a set address with port 9 is accepted, so the calls
      // below fail for their own reasons.
      EXPECT_FALSE(t->SetServerAddress(QCIPAddress{"", 2}, 53));
      EXPECT_FALSE(t->SetServerAddress(QCIPAddress{"127.0.0.1", 2}, 0));
      EXPECT_TRUE(t->SetServerAddress(QCIPAddress{"127.0.0.1", 2}, 9));
      auto never = [](const auto&) { ADD_FAILURE() << "no callback expected"; };
      // The transport was made for NTP, so the detect-config call is refused and logs the type
      // once per transport: two in all.
      EXPECT_FALSE(t->GetDetectConfigAddr("id", 100, never));  // another kind
      // An empty id and a null callback are each refused, twice per transport: four logs.
      EXPECT_FALSE(t->GetNtpAddrs("", 100, never));
      EXPECT_FALSE(t->GetNtpAddrs("id", 100, nullptr));
    });
  }
  EXPECT_EQ(log.Count("type 3 is wrong"), 2);
  EXPECT_EQ(log.Count("or delegate is null"), 4);
  // Every UDP operation of kinds 2 to 5 logs its server first, refused or not.
  EXPECT_EQ(log.Count("udp ip:127.0.0.1, port:9"), 3);
}

}  // namespace
