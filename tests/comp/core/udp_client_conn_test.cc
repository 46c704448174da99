/*
 * Runs the UDP client connection against a loopback echo peer. The tests cover datagram order, the
 * receive size limit, errors that close the connection, the timer that follows a timeout provider,
 * failed host lookup, and the send queue when the socket's buffer is full. Callbacks routes every
 * event into one ConnEvents, so each test waits on its counters. Each test calls Init, then
 * SetServer, then Start, then waits for on-connected before it sends or calls Stop. The
 * blocked-send tests run as root inside a network namespace whose loopback is slowed by a token
 * bucket.
 */
#include "comp/core/udp_client_conn.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_netns.h"
#include "conn_test_util.h"
#include "core_test_util.h"

namespace {

using vexo::test::ConnEvents;
using vexo::test::UdpEcho;

// Adapts the data callback: only the first entry of the buffer, data[0] with length[0], reaches
// the events. The sender's address and port are dropped.
int OnPacket(void* self, AVE::CDataBufferImpl* buffer, uint32_t /*address*/, uint16_t /*port*/) {
  static_cast<ConnEvents*>(self)->Packet(buffer->data[0], buffer->length[0]);
  return 0;
}

AVE::ClientConnCallbacks Callbacks(ConnEvents* events) {
  AVE::ClientConnCallbacks c;
  c.on_data = {events, &OnPacket};
  c.on_connected = {events, &ConnEvents::OnConnected};
  c.on_closed = {events, &ConnEvents::OnClosed};
  c.on_timer = {events, &ConnEvents::OnTimer};
  return c;
}

// A name that begins with sink or src in any case gives 0 or 1, also with a -cs suffix. An unknown
// word, the shorter sin, an empty name or null gives -1.
TEST(ClientConnTest, KindFromName) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {{"sink", 0},   {"SINK-cs", 0}, {"src", 1},    {"Src-cs", 1},
               {"probe", -1}, {"", -1},       {nullptr, -1}, {"sin", -1}};
  for (const Case& c : cases) EXPECT_EQ(AVE::ClientConnKindFromName(c.name), c.kind) << c.name;
}

TEST(UdpClientConnTest, EchoesDatagramsInOrder) {
  UdpEcho echo;
  ConnEvents events;
  // The constructor argument is the kind that Blast passes in. The BlockedSendTest cases show that
  // kind 0 queues blocked sends and kind 1 does not.
  AVE::CUDPClientConn conn(0);
  conn.Init(Callbacks(&events));
  conn.SetServer("127.0.0.1", echo.port());
  ASSERT_EQ(conn.Start("sink-test"), 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    const std::string payload = "datagram " + std::to_string(i);
    // On success Send returns the number of bytes sent, which is the whole payload.
    ASSERT_EQ(conn.Send(reinterpret_cast<const uint8_t*>(payload.data()),
                        static_cast<int>(payload.size())),
              static_cast<int>(payload.size()));
    // Keep the loopback queues short, so nothing is dropped on the way.
    if (i % 50 == 49) {
      // Every 50 sends, the test waits until all echoes so far are back. For example, after i ==
      // 49 it waits for 50 packets.
      ASSERT_TRUE(events.WaitFor([&] { return events.packets().size() == size_t(i + 1); }));
    }
  }
  ASSERT_TRUE(events.WaitFor([&] { return events.packets().size() == size_t{kCount}; }));
  const auto packets = events.packets();
  // The echoes are compared by position, so they must arrive in the order sent.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(packets[i], "datagram " + std::to_string(i));
  EXPECT_EQ(events.closed(), 0);
  conn.Stop();
  // Stop gives exactly one close, and connected stays at its single report.
  EXPECT_EQ(events.closed(), 1);
  EXPECT_EQ(events.connected(), 1);
}

// A reply one byte over kRecvRoom closes the connection after logging the recv error with code 90,
// and no packet is delivered. The later Stop must not report a second close.
TEST(UdpClientConnTest, OversizedDatagramEndsTheConnectionOnce) {
  // The peer answers every datagram with one larger than the receive room.
  UdpEcho echo(
      [](const std::string&) { return std::string(AVE::CUDPClientConn::kRecvRoom + 1, 'x'); });
  vexo::test::EngineLogCapture log;
  log.Clear();
  ConnEvents events;
  AVE::CUDPClientConn conn(1);
  conn.Init(Callbacks(&events));
  conn.SetServer("127.0.0.1", echo.port());
  ASSERT_EQ(conn.Start("src"), 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
  const uint8_t ping[1] = {1};
  conn.Send(ping, 1);
  ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
  EXPECT_TRUE(events.packets().empty());
  EXPECT_EQ(log.Count("udp-client-conn: recv error [90]"), 1);
  conn.Stop();
  EXPECT_EQ(events.closed(), 1);
}

// kRecvRoom bytes is the largest reply that still arrives whole. This run also shows that kind -1
// and a null start name are accepted.
TEST(UdpClientConnTest, DatagramOfExactlyTheRoomArrives) {
  UdpEcho echo([](const std::string&) { return std::string(AVE::CUDPClientConn::kRecvRoom, 'y'); });
  ConnEvents events;
  AVE::CUDPClientConn conn(-1);
  conn.Init(Callbacks(&events));
  conn.SetServer("127.0.0.1", echo.port());
  ASSERT_EQ(conn.Start(nullptr), 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
  const uint8_t ping[1] = {1};
  conn.Send(ping, 1);
  ASSERT_TRUE(events.WaitFor([&] { return events.packets().size() == 1; }));
  EXPECT_EQ(events.packets()[0].size(), size_t{AVE::CUDPClientConn::kRecvRoom});
  EXPECT_EQ(events.closed(), 0);
}

TEST(UdpClientConnTest, PortUnreachableEndsTheConnection) {
  vexo::test::EngineLogCapture log;
  log.Clear();
  ConnEvents events;
  AVE::CUDPClientConn conn(0);
  conn.Init(Callbacks(&events));
  // UnusedPort(SOCK_DGRAM) gives a port with no listener. The kernel answers the ping as
  // unreachable, and the connected socket's next receive fails, which closes the connection.
  conn.SetServer("127.0.0.1", vexo::test::UnusedPort(SOCK_DGRAM));
  ASSERT_EQ(conn.Start("sink"), 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
  const uint8_t ping[1] = {1};
  conn.Send(ping, 1);
  ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
  EXPECT_EQ(log.Count("udp-client-conn: recv error [111]"), 1);  // ECONNREFUSED
}

// Time-outs of the provider drive on-timer; a wake makes the loop re-read
// the provider at once.
struct Provider {
  // One hour in milliseconds keeps on-timer from firing until the test lowers it.
  std::atomic<int> timeout{3600 * 1000};
  std::atomic<int> asked{0};
  // Called by the connection's loop each time it reads the time-out. Counting the calls lets the
  // test see a re-read.
  static int Get(void* self) {
    auto* p = static_cast<Provider*>(self);
    ++p->asked;
    return p->timeout.load();
  }
};

TEST(UdpClientConnTest, TimerAndWake) {
  ConnEvents events;
  Provider provider;
  AVE::CUDPClientConn conn(0);
  AVE::ClientConnCallbacks c = Callbacks(&events);
  c.timeout_provider = {&provider, &Provider::Get};
  conn.Init(c);
  // No server: the socket stays unconnected and on-connected still comes.
  ASSERT_EQ(conn.Start("sink"), 0);
  ASSERT_TRUE(
      events.WaitFor([&] { return events.connected() == 1 && provider.asked.load() >= 1; }));
  EXPECT_EQ(events.timers(), 0);
  // The time-out drops to 1 ms and Wake follows. Without the wake, the loop would keep waiting out
  // the hour read earlier.
  provider.timeout = 1;
  const int asked = provider.asked.load();
  conn.Wake();
  ASSERT_TRUE(
      events.WaitFor([&] { return provider.asked.load() > asked && events.timers() >= 1; }));
  conn.Stop();
  EXPECT_EQ(events.closed(), 1);
}

TEST(UdpClientConnTest, UnresolvableHostClosesWithoutConnecting) {
  vexo::test::EngineLogCapture log;
  log.Clear();
  ConnEvents events;
  AVE::CUDPClientConn conn(0);
  conn.Init(Callbacks(&events));
  // Names under .invalid never resolve, so the lookup fails, and the connection closes without any
  // connected report.
  conn.SetServer("no-such-host.invalid", 9);
  ASSERT_EQ(conn.Start("sink"), 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
  EXPECT_EQ(events.connected(), 0);
  EXPECT_EQ(log.Count("udp-client-conn: error lookup host [no-such-host.invalid]"), 1);
}

// A token bucket on loopback holds sent datagrams back, so the socket's send
// buffer fills and sends would block.
class BlockedSendTest : public ::testing::Test {
 protected:
  // The namespace needs root, so the test skips without it. The qdisc goes on the namespace's own
  // loopback and leaves the host's untouched.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(netns_.ok());
    // At 8 kbit/s, about 1000 bytes leave per second, so nearly all of the 600 datagrams back up
    // behind the bucket.
    ASSERT_TRUE(netns_.Exec("tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 30000000"));
  }

  // Sends 600 datagrams of 1000 bytes on a connection of `kind`; returns
  // the failed sends and the queue length at the end.
  void Blast(int kind, int* failed, int* queued) {
    // The lambda runs inside the namespace, so the socket and the peer both use the shaped
    // loopback.
    ASSERT_TRUE(netns_.RunInside([&] {
      UdpEcho sink_peer;
      ConnEvents events;
      AVE::CUDPClientConn conn(kind);
      conn.Init(Callbacks(&events));
      conn.SetServer("127.0.0.1", sink_peer.port());
      ASSERT_EQ(conn.Start("blast"), 0);
      ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
      const std::string payload(1000, 'p');
      for (int i = 0; i < 600; ++i) {
        *failed += conn.Send(reinterpret_cast<const uint8_t*>(payload.data()), 1000) < 0;
      }
      *queued = conn.QueuedCount();
      // Queued sends are dropped here, and the queue count must read zero before Stop.
      conn.ClearSendQueue();
      EXPECT_EQ(conn.QueuedCount(), 0);
      conn.Stop();
    }));
  }

  vexo::test::TestNetns netns_;
};

// Kind 0 queues sends that would block, up to kMaxQueued, and sends past the full queue fail. That
// is why more than 256 of the 600 fail.
TEST_F(BlockedSendTest, SinkQueuesUpTo256) {
  int failed = 0;
  int queued = 0;
  Blast(0, &failed, &queued);
  EXPECT_GT(failed, 256);
  EXPECT_EQ(queued, AVE::CUDPClientConn::kMaxQueued);
}

// Kind 1 keeps no queue, so every blocked send fails at once.
TEST_F(BlockedSendTest, SourceQueuesNothing) {
  int failed = 0;
  int queued = 0;
  Blast(1, &failed, &queued);
  EXPECT_GT(failed, 256);
  EXPECT_EQ(queued, 0);
}

}  // namespace
