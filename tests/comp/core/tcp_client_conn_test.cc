/*
 * Tests the TCP client connection and its framed wrapper. A connection must be started before
 * Connect, reports failures only through the closed callback, and reports connected and closed at
 * most once each. Bytes the data callback leaves untaken come back with the next bytes that
 * arrive, and a failing callback drops the bytes it was given. Drop-rule tests run inside a
 * network namespace where connects get no answer, to reach the connect timeout and abort paths.
 * The wrapper puts a 4-byte header in front of each payload it sends; ScanFrames splits received
 * bytes into frames, and the wrapper calls the data callback with each payload.
 */
#include "comp/core/tcp_client_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/test_netns.h"
#include "comp/core/tcp_client_conn_wrapper.h"
#include "conn_test_util.h"
#include "core_test_util.h"

namespace {

using vexo::test::ConnEvents;
using vexo::test::TcpListener;

void Wire(AVE::CTCPClientConn* conn, ConnEvents* events) {
  conn->SetOnConnected({events, &ConnEvents::OnConnected});
  conn->SetOnClosed({events, &ConnEvents::OnClosed});
  conn->SetOnData({events, &ConnEvents::OnBytes});
}

TEST(TcpClientConnTest, ExchangesBytesAndReportsThePeersClose) {
  TcpListener listener;
  ConnEvents events;
  AVE::CTCPClientConn conn;
  Wire(&conn, &events);
  // Connect before Start fails at once and reports no event.
  EXPECT_EQ(conn.Connect("127.0.0.1", listener.port()), -1);  // not started
  ASSERT_EQ(conn.Start("test"), 0);
  ASSERT_EQ(conn.Connect("127.0.0.1", listener.port()), 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
  const std::string hello = "hello";
  ASSERT_EQ(conn.Send(reinterpret_cast<const uint8_t*>(hello.data()), 5), 0);
  EXPECT_EQ(vexo::test::ReadExactly(peer, 5), hello);
  vexo::test::WriteAll(peer, "world");
  ASSERT_TRUE(events.WaitFor([&] { return !events.packets().empty(); }));
  EXPECT_EQ(events.packets()[0], "world");
  close(peer);
  ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
  // Send fails once the peer has closed.
  EXPECT_EQ(conn.Send(reinterpret_cast<const uint8_t*>(hello.data()), 5), -1);
  conn.Stop();
  EXPECT_EQ(events.connected(), 1);
  EXPECT_EQ(events.closed(), 1);
}

TEST(TcpClientConnTest, ClosedPortGivesClosedOnly) {
  vexo::test::EngineLogCapture log;
  log.Clear();
  ConnEvents events;
  AVE::CTCPClientConn conn;
  Wire(&conn, &events);
  // A null name is accepted by Start.
  ASSERT_EQ(conn.Start(nullptr), 0);
  // Connect still returns 0; the refusal shows up only through the closed callback.
  ASSERT_EQ(conn.Connect("127.0.0.1", vexo::test::UnusedPort()), 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
  conn.Stop();
  EXPECT_EQ(events.connected(), 0);
  EXPECT_EQ(events.closed(), 1);
  // The log line carries the connect error number.
  EXPECT_EQ(log.Count("tcp-conn: connect error: 111."), 1);
}

// A consumer that keeps bytes until it has `want`, then takes them all; a
// consumer that fails drops the run.
struct Collector {
  size_t want = 0;
  std::string got;
  int calls = 0;
  bool fail = false;
  static int Take(void* self, const uint8_t* data, int length) {
    auto* c = static_cast<Collector*>(self);
    ++c->calls;
    if (c->fail) return -1;
    // Returning 0 takes nothing, so the connection keeps these bytes and offers them again with
    // the next ones.
    if (static_cast<size_t>(length) < c->want) return 0;
    // The bytes are assigned rather than appended, so got ends up exactly equal to the last run
    // taken.
    c->got.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return length;
  }
};

TEST(TcpClientConnTest, HeldBytesComeBackWithTheNextOnesAndAFailureDropsThem) {
  TcpListener listener;
  ConnEvents events;
  Collector collector;
  collector.fail = true;
  AVE::CTCPClientConn conn;
  Wire(&conn, &events);
  conn.SetOnData({&collector, &Collector::Take});
  ASSERT_EQ(conn.Start("test"), 0);
  ASSERT_EQ(conn.Connect("127.0.0.1", listener.port()), 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
  vexo::test::WriteAll(peer, "dropped");
  // The failure dropped the first bytes; if they were kept, got would start with them and the size
  // check below would never pass.
  ASSERT_TRUE(events.WaitFor([&] { return collector.calls >= 1; }));
  // The rest must grow the buffer past its first allocation.
  const std::string big(50000, 'b');
  collector.want = big.size();
  collector.fail = false;
  vexo::test::WriteAll(peer, big);
  ASSERT_TRUE(events.WaitFor([&] { return collector.got.size() == big.size(); }));
  EXPECT_EQ(collector.got, big);
  close(peer);
  conn.Stop();
}

class DropRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding a firewall rule in a namespace needs root, so the tests are skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(netns_.ok());
    // Incoming packets to port 9 are dropped, so a connect gets no answer and has to wait.
    ASSERT_TRUE(netns_.Exec("iptables -A INPUT -p tcp --dport 9 -j DROP"));
  }
  vexo::test::TestNetns netns_;
};

TEST_F(DropRuleTest, ConnectWaitTimesOut) {
  ASSERT_TRUE(netns_.RunInside([&] {
    vexo::test::EngineLogCapture log;
    log.Clear();
    ConnEvents events;
    AVE::CTCPClientConn conn;
    Wire(&conn, &events);
    ASSERT_EQ(conn.Start("drop"), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(conn.Connect("127.0.0.1", 9), 0);
    ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // The elapsed time is at least the connect wait, less 50 ms of slack, and under it plus 3
    // seconds.
    EXPECT_GE(ms, AVE::CTCPClientConn::kConnectWaitMs - 50);
    EXPECT_LT(ms, AVE::CTCPClientConn::kConnectWaitMs + 3000);
    EXPECT_EQ(log.Count("tcp-conn: connect wait event timeout."), 1);
    EXPECT_EQ(events.connected(), 0);
    conn.Stop();
  }));
}

TEST_F(DropRuleTest, DisconnectAbortsTheConnectWait) {
  ASSERT_TRUE(netns_.RunInside([&] {
    vexo::test::EngineLogCapture log;
    log.Clear();
    ConnEvents events;
    AVE::CTCPClientConn conn;
    Wire(&conn, &events);
    ASSERT_EQ(conn.Start("drop"), 0);
    ASSERT_EQ(conn.Connect("127.0.0.1", 9), 0);
    // Waits until the connect is actually in progress before aborting it.
    ASSERT_TRUE(events.WaitFor([&] { return log.Count("tcp-client: connecting to server") == 1; }));
    conn.Disconnect(true);
    // Disconnect(true) reports the close before it returns and aborts the wait; connected never
    // fires.
    EXPECT_EQ(events.closed(), 1);
    EXPECT_EQ(events.connected(), 0);
    EXPECT_EQ(log.Count("tcp-conn: connect wait event abort."), 1);
    conn.Stop();
  }));
}

// ---- the framed wrapper ----

struct FrameCase {
  const char* name;
  std::string bytes;
  int result;
  std::vector<std::string> payloads;
};

// Builds a frame: a 0xA6 byte, the header length, the payload length high byte first, zero padding
// up to the header length, then the payload.
std::string Frame(const std::string& payload, uint8_t header = 4, int length = -1) {
  if (length < 0) length = static_cast<int>(payload.size());
  std::string f = {static_cast<char>(0xA6), static_cast<char>(header),
                   static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  // A header length of 4 or less gets no padding.
  f.append(header > 4 ? std::string(header - 4, '\0') : "");
  return f + payload;
}

int Collect(void* self, const uint8_t* payload, int length) {
  static_cast<std::vector<std::string>*>(self)->emplace_back(reinterpret_cast<const char*>(payload),
                                                             static_cast<size_t>(length));
  // Returning 0 lets the scan continue to the next frame.
  return 0;
}

TEST(TcpWrapperTest, ScansFrames) {
  const std::string two = Frame("ab") + Frame("cde");
  // Each case gives the bytes, the expected result (bytes taken by complete frames, 0 when none is
  // complete, -1 on error) and the payloads reported before the result.
  const FrameCase cases[] = {
      {"too short", std::string("\xA6\x04\x00", 3), 0, {}},
      {"two in one run", two, static_cast<int>(two.size()), {"ab", "cde"}},
      {"second incomplete", Frame("ab") + Frame("cde").substr(0, 6), 6, {"ab"}},
      {"header only", Frame("").append("\xA6\x04\x00\x05", 4), 4, {""}},
      {"longer header", Frame("xy", 8), 10, {"xy"}},
      {"payload 2048 accepted", Frame(std::string(2048, 'z')), 2052, {std::string(2048, 'z')}},
      {"bad magic", std::string("\xA5\x04\x00\x01x", 5), -1, {}},
      {"header length above 64", Frame("x", 65), -1, {}},
      {"header length 64", Frame("x", 64), 65, {"x"}},
      {"payload above 2048", Frame(std::string(2049, 'z')), -1, {}},
      {"good then bad", Frame("ok") + std::string("\x00\x04\x00\x01x", 5), -1, {"ok"}},
      {"empty frame", std::string("\xA6\x00\x00\x00\xA6", 5), -1, {}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // Payloads go to the callback while the scan runs, so a later error still leaves earlier ones
    // delivered.
    EXPECT_EQ(AVE::ScanFrames(p, static_cast<int>(c.bytes.size()), {&got, &Collect}), c.result);
    EXPECT_EQ(got, c.payloads);
  }
}

// A frame whose header length is below 4 starts its payload at that offset.
TEST(TcpWrapperTest, ShortHeaderLength) {
  const std::string bytes("\xA6\x02\x00\x03", 4);
  std::vector<std::string> got;
  // The header says the payload starts at offset 2 and is 3 bytes long, so 5 bytes are needed and
  // 4 give 0.
  EXPECT_EQ(AVE::ScanFrames(reinterpret_cast<const uint8_t*>(bytes.data()), 4, {&got, &Collect}),
            0);
  const std::string more = bytes + "Z";
  EXPECT_EQ(AVE::ScanFrames(reinterpret_cast<const uint8_t*>(more.data()), 5, {&got, &Collect}), 5);
  ASSERT_EQ(got.size(), 1u);
  // The payload starts right after the two header bytes, so it begins with the length bytes.
  EXPECT_EQ(got[0], std::string("\x00\x03Z", 3));
}

int OnFrame(void* self, AVE::CDataBufferImpl* buffer, uint32_t address, uint16_t /*port*/) {
  // Frames from the TCP wrapper arrive with address 0.
  EXPECT_EQ(address, 0u);
  static_cast<ConnEvents*>(self)->Packet(buffer->data[0], buffer->length[0]);
  return 0;
}

TEST(TcpWrapperTest, FramesOverARealConnection) {
  TcpListener listener;
  vexo::test::EngineLogCapture log;
  log.Clear();
  ConnEvents events;
  AVE::CTCPClientConnWrapper conn(0);
  AVE::ClientConnCallbacks callbacks;
  callbacks.on_data = {&events, &OnFrame};
  callbacks.on_connected = {&events, &ConnEvents::OnConnected};
  callbacks.on_closed = {&events, &ConnEvents::OnClosed};
  conn.Init(callbacks);
  conn.SetServer("127.0.0.1", listener.port());
  // Start also connects, to the server set before it; there is no separate Connect call.
  ASSERT_EQ(conn.Start("sink"), 0);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));

  const std::string most(2044, 'm');
  // A 2044-byte payload with its 4-byte header makes a 2048-byte frame, and Send returns that
  // size.
  EXPECT_EQ(conn.Send(reinterpret_cast<const uint8_t*>(most.data()), 2044), 2048);
  // One more payload byte would make the frame longer than 2048, so the send is refused.
  EXPECT_EQ(conn.Send(reinterpret_cast<const uint8_t*>(most.data()), 2045), -1);
  EXPECT_EQ(vexo::test::ReadExactly(peer, 2048), Frame(most));

  // Two frames in one write arrive apart; a bad header drops what is held
  // and the connection stays up for the next frame.
  vexo::test::WriteAll(peer, Frame("first") + Frame("second"));
  ASSERT_TRUE(events.WaitFor([&] { return events.packets().size() == 2; }));
  // The header length byte 0x41 is 65, above the limit of 64, so the scan fails on this frame.
  vexo::test::WriteAll(peer, std::string("\xA6\x41\x00\x01x", 5));
  ASSERT_TRUE(events.WaitFor([&] { return log.Count("tcp recv error abort, len: 5") == 1; }));
  vexo::test::WriteAll(peer, Frame("third"));
  ASSERT_TRUE(events.WaitFor([&] { return events.packets().size() == 3; }));
  EXPECT_EQ(events.packets(), (std::vector<std::string>{"first", "second", "third"}));
  // The bad frame only dropped the held bytes; the connection never closed.
  EXPECT_EQ(events.closed(), 0);
  close(peer);
  ASSERT_TRUE(events.WaitFor([&] { return events.closed() == 1; }));
  conn.Stop();
}

}  // namespace
