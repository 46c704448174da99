/*
 * Drives the socket classes through an IoTask worker: TCP connects that are refused, accepted and
 * then closed, or silently dropped; a one-megabyte echo stream; UDP receive with the sender's
 * address; the ICMP checksum; and ICMP echo replies. The worker invokes the sinks while the test
 * thread waits in WaitUntil, so each sink keeps its records under a mutex or in atomics. Settle is
 * run before exact counts are checked. Tests that need firewall rules, ping permission or isolated
 * addresses run inside a TestNetns, and some use ScopedManualClock so that a time-out fires only
 * when the test advances the clock.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket_interfaces.h"
#include "base/test_netns.h"
#include "base/thread/task_io.h"
#include "platform/net_socket.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::WaitUntil;
namespace net = vexo::platform::net;

using vexo::test::RunOn;

using vexo::test::IoTask;

using vexo::test::Settle;

// Binding to port 0 lets the system choose a free port; after the close nothing listens there, so
// a connect to it is refused.
uint16_t ClosedPort() {
  vexosocket_t s = vexosocket_create(true, kVexoFamilyIPv4);
  vexosocket_bind(s, "127.0.0.1", 0);
  uint16_t port = 0;
  vexosocket_get_local_port(s, &port);
  vexosocket_close(s);
  return port;
}

// A blocking loopback listener for the peer side of TCP tests.
class Listener {
 public:
  // Port 0 again lets the system pick a port, which getsockname reads back. The backlog of 8 lets
  // a connection complete before Accept is called, and the stream test relies on that.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
  }
  ~Listener() { close(fd_); }
  int Accept() { return accept(fd_, nullptr, nullptr); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// OnConnect runs on the worker while the test thread polls, so both sides take the mutex, and
// Outcomes returns a copy.
struct ConnectSink : CVEXOITCPCnnSocketSink {
  void OnConnect(bool ok, CVEXOITCPCnnSocket*, int reason) override {
    std::lock_guard<std::mutex> g(m);
    outcomes.push_back({ok, reason});
  }
  std::vector<std::pair<bool, int>> Outcomes() {
    std::lock_guard<std::mutex> g(m);
    return outcomes;
  }
  std::mutex m;
  std::vector<std::pair<bool, int>> outcomes;
};

TEST(TcpConnectorTest, RefusedIsOneFailureBeforeItsTimeout) {
  // On the test clock the time-out never comes: the refusal must be seen
  // when it happens (reason 1; a time-out would give reason 0).
  vexo::test::ScopedManualClock clock;
  IoTask io;
  ConnectSink sink;
  CVEXOITCPCnnSocket* c = nullptr;
  uint16_t port = ClosedPort();
  RunOn(io.get(), [&] {
    c = CreateTCPCnnSocket();
    c->SetSink(&sink);
    ASSERT_TRUE(c->Connect("127.0.0.1", port, 5000));
  });
  ASSERT_TRUE(WaitUntil([&] { return !sink.Outcomes().empty(); }));
  // Running Settle after the first outcome lets a second, wrong report show up before the list is
  // compared.
  Settle(io.get());
  EXPECT_EQ(sink.Outcomes(), (std::vector<std::pair<bool, int>>{{false, 1}}));
  RunOn(io.get(), [&] { delete c; });
}

// Echo peer: reads everything and writes it back until the client closes.
void EchoPeer(int fd) {
  // read returns 0 once the client closes or the socket is shut down, which ends the loop; the
  // inner loop resends the rest of a short write.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(fd, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
}

// Streams `data` out on every OnSend and collects what comes back.
struct StreamSink : CVEXOITCPSocketSink {
  // done is set only when the byte count matches; the content is compared separately.
  void OnRecv(CVEXOITCPSocket* s) override {
    char buf[65536];
    int n = s->Recv(buf, sizeof(buf));
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    if (received.size() == data.size()) done = true;
  }
  // Each writable notification sends at most 64 KiB, starting where the last send stopped. sent
  // advances only by what Send accepted, so a partial send is resumed on the next notification.
  void OnSend(CVEXOITCPSocket* s) override {
    ++sends;
    if (sent >= data.size()) return;
    int n =
        s->Send(data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 65536)));
    if (n > 0) sent += static_cast<size_t>(n);
  }
  void OnClose(CVEXOITCPSocket* s) override {
    ++closes;
    // Recording the handle during OnClose shows whether it was already released when the callback
    // ran.
    socket_after_close = s->GetSocket();
  }
  std::string data, received;
  size_t sent = 0;
  std::atomic<int> sends{0}, closes{0};
  std::atomic<bool> done{false};
  std::atomic<vexosocket_t> socket_after_close{0};
};

TEST(TcpStreamTest, OneMegabyteEchoedIntactThenPeerCloseGivesOneOnClose) {
  IoTask io;
  Listener listener;
  ConnectSink csink;
  StreamSink ssink;
  ssink.data.resize(1 << 20);
  // A byte pattern that depends on position, so a dropped, repeated or reordered chunk fails the
  // comparison.
  for (size_t i = 0; i < ssink.data.size(); ++i) ssink.data[i] = static_cast<char>(i * 7 + i / 251);
  CVEXOITCPCnnSocket* c = nullptr;
  CVEXOITCPSocket* s = nullptr;
  RunOn(io.get(), [&] {
    c = CreateTCPCnnSocket();
    c->SetSink(&csink);
    ASSERT_TRUE(c->Connect("127.0.0.1", listener.port(), 5000));
  });
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  std::thread echo([peer] { EchoPeer(peer); });
  ASSERT_TRUE(WaitUntil([&] { return !csink.Outcomes().empty(); }));
  EXPECT_EQ(csink.Outcomes(), (std::vector<std::pair<bool, int>>{{true, 0}}));
  RunOn(io.get(), [&] {
    s = CreateTCPSocket();
    s->SetSink(&ssink);
    // Detach hands the connected handle to the stream object, so the connection stays open after
    // the connector is deleted.
    ASSERT_TRUE(s->Attach(c->Detach()));  // the first OnSend starts the stream
    delete c;
  });
  ASSERT_TRUE(WaitUntil([&] { return ssink.done.load(); }, 20000));
  // received is a plain string written by OnRecv on the worker, so the comparison runs there.
  RunOn(io.get(), [&] { EXPECT_TRUE(ssink.received == ssink.data); });
  EXPECT_EQ(ssink.closes.load(), 0);
  // Shutting down the peer ends the echo thread's read loop and makes the client see end of
  // stream, which must raise exactly one OnClose.
  shutdown(peer, SHUT_RDWR);
  echo.join();
  ASSERT_TRUE(WaitUntil([&] { return ssink.closes.load() == 1; }));
  Settle(io.get());
  EXPECT_EQ(ssink.closes.load(), 1);
  EXPECT_EQ(ssink.socket_after_close.load(), kVexoInvalidSocket);
  close(peer);
  RunOn(io.get(), [&] { delete s; });
}

TEST(TcpConnectorTest, PeerThatAcceptsAndClosesGivesOneOutcome) {
  IoTask io;
  Listener listener;
  ConnectSink sink;
  CVEXOITCPCnnSocket* c = nullptr;
  // Accepted and closed by the peer before the connector's first pass.
  RunOn(io.get(), [&] {
    c = CreateTCPCnnSocket();
    c->SetSink(&sink);
    ASSERT_TRUE(c->Connect("127.0.0.1", listener.port(), 5000));
    // Accepting and closing inside the worker's task, then sleeping, lets the peer's close arrive
    // before the connector's first pass. The connector then sees a connection that has already
    // ended and reports it like a refusal, reason 1.
    int peer = listener.Accept();
    close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(WaitUntil([&] { return !sink.Outcomes().empty(); }));
  Settle(io.get());
  EXPECT_EQ(sink.Outcomes(), (std::vector<std::pair<bool, int>>{{false, 1}}));
  RunOn(io.get(), [&] { delete c; });
}

// Inside a namespace whose firewall drops the SYN: the attempt ends at its
// time-out on the test clock, not before.
TEST(TcpConnectorNetnsTest, DroppedConnectFailsAtItsTimeout) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  // Dropping packets to port 9 means the SYN gets neither a reply nor a refusal, so only the
  // time-out can end the attempt.
  ASSERT_TRUE(ns.Exec("iptables -A INPUT -p tcp --dport 9 -j DROP"));
  vexo::test::ScopedManualClock clock;
  ConnectSink sink;
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;  // its worker, and so its sockets, live in the namespace
    CVEXOITCPCnnSocket* c = nullptr;
    RunOn(io.get(), [&] {
      c = CreateTCPCnnSocket();
      c->SetSink(&sink);
      ASSERT_TRUE(c->Connect("127.0.0.1", 9, 3000));
    });
    // At 2999 of the 3000 the attempt must still be pending; one more unit reaches the deadline
    // and gives reason 0.
    clock.Advance(2999);
    RunOn(io.get(), [] {});  // two full passes after the move
    RunOn(io.get(), [] {});
    EXPECT_TRUE(sink.Outcomes().empty());
    clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Outcomes().empty(); }));
    EXPECT_EQ(sink.Outcomes(), (std::vector<std::pair<bool, int>>{{false, 0}}));
    RunOn(io.get(), [&] {
      vexosocket_t s = c->Detach();  // the timed-out socket was left open
      EXPECT_TRUE(vexosocket_is_valid(s));
      vexosocket_close(s);
      delete c;
    });
  }));
}

struct UdpSink : CVEXOIUDPSocketSink {
  void OnCreate(bool ok, uint16_t, CVEXOIUDPSocket*) override { created = ok; }
  void OnRecv(const uint8_t* data, int length, const char* ip, uint16_t port,
              CVEXOIUDPSocket*) override {
    std::lock_guard<std::mutex> g(m);
    got.push_back({std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)),
                   std::string(ip), port});
  }
  struct Got {
    std::string data, ip;
    uint16_t port;
  };
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  std::mutex m;
  std::vector<Got> got;
  bool created = false;
};

TEST(UdpSocketNetnsTest, DatagramFromIPv4PeerReportedWithItsAddressAndPort) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;
    UdpSink sink;
    CVEXOIUDPSocket* u = nullptr;
    uint16_t port = 0;
    RunOn(io.get(), [&] {
      u = CreateUDPSocket();
      u->SetSink(&sink);
      ASSERT_TRUE(u->Create(0, "", 0));
      EXPECT_TRUE(sink.created);
      // The first send gives the socket its port (the NAT64 copy has no route).
      EXPECT_EQ(u->SendTo("127.0.0.1", 9, "x", 1), 1);
      ASSERT_TRUE(u->GetLocalPort(&port));
    });
    vexosocket_t tx = vexosocket_create(false, kVexoFamilyIPv4);
    ASSERT_TRUE(vexosocket_bind(tx, "127.0.0.1", 5000));
    // The sender is bound to port 5000 so that the reported port can be checked exactly.
    ASSERT_EQ(vexosocket_sendto(tx, 2, "ping", 4, "127.0.0.1", port), 4);
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() == 1; }));
    EXPECT_EQ(sink.got[0].data, "ping");
    EXPECT_EQ(sink.got[0].ip, "127.0.0.1");
    EXPECT_EQ(sink.got[0].port, 5000);
    vexosocket_close(tx);
    RunOn(io.get(), [&] {
      int sndbuf = 0;
      EXPECT_TRUE(vexosocket_get_sendbuf(u->GetSocket(), &sndbuf));
      // The send buffer is expected to hold at least 10240 bytes.
      EXPECT_GE(sndbuf, 10240);
      delete u;
      // A socket attached as IPv4 cannot send to IPv6 texts.
      CVEXOIUDPSocket* v4 = CreateUDPSocket();
      ASSERT_TRUE(v4->Attach(vexosocket_create(false, kVexoFamilyIPv4), kVexoFamilyIPv4));
      EXPECT_EQ(v4->SendTo6("::1", 23, 9, "x", 1), -1);
      delete v4;
    });
  }));
}

TEST(IcmpTest, ChecksumOfAnElevenByteEchoRequest) {
  uint8_t msg[11] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'x', 'x', 'x'};
  // 0xF551 is the one's-complement of the sum of the 16-bit words, with the odd last byte padded
  // with zero: 0800+1234+0001+7878+7800 = 10AAD, folded to 0AAE. Writing it into bytes 2 and 3,
  // the checksum field, makes the checksum over the whole message 0, which is how a receiver
  // checks it.
  EXPECT_EQ(VexoInternetChecksum(msg, 11), 0xF551);
  msg[2] = 0xF5;
  msg[3] = 0x51;
  EXPECT_EQ(VexoInternetChecksum(msg, 11), 0);
}

struct IcmpSink : CVEXOIUDPSocketICMPSink {
  void OnRecv(const char* ip, uint16_t port, int ttl, CVEXOIUDPSocketICMP*) override {
    std::lock_guard<std::mutex> g(m);
    got.push_back({ip, port, ttl});
  }
  // The sequence is recorded before the base class's own handling runs.
  void OnRecvAnswer(const char* ip, uint16_t port, int ttl, uint16_t sequence,
                    CVEXOIUDPSocketICMP* socket) override {
    {
      std::lock_guard<std::mutex> g(m);
      sequences.push_back(sequence);
    }
    CVEXOIUDPSocketICMPSink::OnRecvAnswer(ip, port, ttl, sequence, socket);
  }
  struct Got {
    std::string ip;
    uint16_t port;
    int ttl;
  };
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  std::mutex m;
  std::vector<Got> got;
  std::vector<uint16_t> sequences;
};

// Echo to 127.0.0.1 inside a namespace: one report per reply, none for the
// request the socket itself sees on loopback, none for another program's
// ping. Runs with raw sockets and with ping sockets.
class IcmpNetnsTest : public ::testing::TestWithParam<bool> {};

TEST_P(IcmpNetnsTest, EchoReplyReportedOnce) {
  const bool ping_socket = GetParam();
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  if (ping_socket) {
    // A ping_group_range that covers every group id lets unprivileged processes in the namespace
    // open ICMP datagram (ping) sockets.
    ASSERT_TRUE(ns.Exec("sysctl -q -w net.ipv4.ping_group_range=\"0 2147483647\""));
  }
  // Set before the worker creates its socket, and set back to false at the end so that later tests
  // use raw sockets.
  net::SetIcmpPreferDatagram(ping_socket);
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;
    IcmpSink sink;
    CVEXOIUDPSocketICMP* icmp = nullptr;
    RunOn(io.get(), [&] {
      icmp = CreateUDPSocketICMP();
      icmp->SetSink(&sink);
      ASSERT_TRUE(icmp->Create(kVexoFamilyIPv4));
      ASSERT_TRUE(icmp->SetTTL(33));
    });
    // Another program's ping is no answer of ours.
    ASSERT_TRUE(ns.Exec("ping -c 1 -W 1 127.0.0.1"));
    // -2 differs from the -1 that LastSequence gives before any send, so a lambda that never ran
    // is visible.
    int sent_sequence = -2;
    RunOn(io.get(), [&] {
      EXPECT_EQ(icmp->LastSequence(), -1);
      EXPECT_EQ(icmp->Send("127.0.0.1", 0, 3), 11);
      sent_sequence = icmp->LastSequence();
    });
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() >= 1; }));
    // Settle lets a duplicate report, or one for the request seen on loopback, arrive before
    // exactly one report is asserted.
    Settle(io.get());
    ASSERT_EQ(sink.Count(), 1u);
    EXPECT_EQ(sink.got[0].ip, "127.0.0.1");
    EXPECT_EQ(sink.got[0].ttl, 33);
    // The answer names the request it answers.
    ASSERT_EQ(sink.sequences.size(), 1u);
    EXPECT_EQ(sink.sequences[0], sent_sequence);
    RunOn(io.get(), [&] { delete icmp; });
  }));
  net::SetIcmpPreferDatagram(false);
}

// Names the two instances Raw and Ping after the parameter.
INSTANTIATE_TEST_SUITE_P(RawAndPing, IcmpNetnsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ping" : "Raw"; });

}  // namespace
