// The TCP link socket against loopback peers.
#include "kernel/modules/net-agent/qc_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/fevent.h"
#include "base/test_netns.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::IoTask;
using vexo::test::WaitUntil;

// ASSERT inside this void helper only leaves the helper, so the caller goes on after a failed run.
void RunOn(CVEXOTaskBase* task, std::function<void()> fn) {
  ASSERT_TRUE(vexo::test::RunOnTask(task, std::move(fn)));
}

// A blocking loopback listener for the peer side.
class Peer {
 public:
  // Binding to port 0 lets the system pick a free loopback port, read back with getsockname; a
  // receive buffer set before listen is carried over to accepted connections.
  explicit Peer(int recv_buffer = 0) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (recv_buffer > 0) {
      setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof(recv_buffer));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_fd_, 4);
  }
  // conn_fd_ is -1 after CloseConnection, so the destructor never closes the connection twice.
  ~Peer() {
    if (conn_fd_ >= 0) close(conn_fd_);
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  // accept blocks until the socket under test has connected; its connect completes into the
  // backlog even before this call.
  bool Accept() {
    conn_fd_ = accept(listen_fd_, nullptr, nullptr);
    return conn_fd_ >= 0;
  }
  // Reads until `size` bytes came or the connection ended.
  std::string ReadExactly(size_t size) {
    std::string out;
    char buf[65536];
    while (out.size() < size) {
      ssize_t n = read(conn_fd_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void Write(const std::string& bytes) {
    // The whole buffer must go in one write call, which holds for the small strings written here.
    ASSERT_EQ(write(conn_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseConnection() {
    close(conn_fd_);
    conn_fd_ = -1;
  }
  void StopListening() {
    close(listen_fd_);
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  }

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
};

// Data from several reads is concatenated, since TCP may split or merge what the peer wrote;
// events and data are guarded because the IO thread writes and the test thread reads.
class EventRecorder : public QCSocketEventSink {
 public:
  void OnConnected(bool ok) override {
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back(ok ? "connected" : "connect failed");
  }
  void OnConnectClose() override {
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back("closed");
  }
  void OnRecv(const std::string& data) override {
    std::lock_guard<std::mutex> g(mutex_);
    data_ += data;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  std::string data() {
    std::lock_guard<std::mutex> g(mutex_);
    return data_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string data_;
};

// Two more full passes of the task's loop: late events would have come.
void Settle(CVEXOTaskBase* task) {
  RunOn(task, [] {});
  RunOn(task, [] {});
}

TEST(QCSocketTest, ClosedPortAndListener) {
  IoTask io;
  EventRecorder sink;
  std::shared_ptr<QCSocket> socket;
  uint16_t closed_port;
  {
    // The listener is gone once this scope ends, so connecting to its port fails.
    Peer gone;
    closed_port = gone.port();
  }
  RunOn(io.get(), [&] {
    socket = QCSocket::Create();
    socket->SetSink(&sink);
    // Connect returns true even for a port with no listener; the failure comes later as one
    // "connect failed" event.
    ASSERT_TRUE(socket->Connect("127.0.0.1", closed_port, 5000));
  });
  ASSERT_TRUE(WaitUntil([&] { return !sink.events().empty(); }));
  Settle(io.get());
  EXPECT_EQ(sink.events(), std::vector<std::string>{"connect failed"});

  Peer peer;
  RunOn(io.get(), [&] {
    // The same socket object, after its failed connect, refuses to send and then connects again.
    EXPECT_FALSE(socket->Send("x", 1));  // no connection yet
    ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 5000));
  });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return sink.events().size() == 2; }));
  Settle(io.get());
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"connect failed", "connected"}));

  peer.Write("from peer");
  ASSERT_TRUE(WaitUntil([&] { return sink.data() == "from peer"; }));
  RunOn(io.get(), [&] {
    // An empty send counts as success.
    EXPECT_TRUE(socket->Send("", 0));
    EXPECT_TRUE(socket->Send("to peer", 7));
  });
  EXPECT_EQ(peer.ReadExactly(7), "to peer");

  // Close is silent, and what the peer then sees is an orderly end.
  RunOn(io.get(), [&] { EXPECT_TRUE(socket->Close()); });
  // The peer reads end of stream with no data, while the Settle and the count of 2 show no
  // "closed" event reached the sink.
  EXPECT_EQ(peer.ReadExactly(1), "");
  Settle(io.get());
  EXPECT_EQ(sink.events().size(), 2u);
  RunOn(io.get(), [&] { socket.reset(); });
}

TEST(QCSocketTest, ReconnectDropsTheOldConnectionSilently) {
  IoTask io;
  EventRecorder sink;
  std::shared_ptr<QCSocket> socket;
  Peer first;
  Peer second;
  RunOn(io.get(), [&] {
    socket = QCSocket::Create();
    socket->SetSink(&sink);
    ASSERT_TRUE(socket->Connect("127.0.0.1", first.port(), 5000));
  });
  ASSERT_TRUE(first.Accept());
  ASSERT_TRUE(WaitUntil([&] { return sink.events().size() == 1; }));
  // The second Connect is made while the first connection is still up.
  RunOn(io.get(), [&] { ASSERT_TRUE(socket->Connect("127.0.0.1", second.port(), 5000)); });
  ASSERT_TRUE(second.Accept());
  ASSERT_TRUE(WaitUntil([&] { return sink.events().size() == 2; }));
  // The first peer reads end of stream, yet the events show two connects and no "closed".
  EXPECT_EQ(first.ReadExactly(1), "");  // the first connection was closed
  Settle(io.get());
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"connected", "connected"}));
  RunOn(io.get(), [&] { socket.reset(); });
}

// The peer's close is reported once; the socket then leaves the task's event
// set, so the IO thread has nothing left to wake it.
TEST(QCSocketTest, PeerCloseIsReportedOnce) {
  vexo::test::QCCaptureLogger log;
  IoTask io;
  EventRecorder sink;
  std::shared_ptr<QCSocket> socket;
  Peer peer;
  int registered_before = -1;
  RunOn(io.get(), [&] {
    // Counted before the socket exists, so the count after the peer's close shows the socket has
    // left the event set.
    registered_before = fevent_count(io.get()->GetEventSet());
    socket = QCSocket::Create();
    socket->SetSink(&sink);
    ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 5000));
  });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitUntil([&] { return sink.events().size() == 1; }));
  peer.CloseConnection();
  ASSERT_TRUE(WaitUntil([&] { return sink.events().size() == 2; }));
  Settle(io.get());
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"connected", "closed"}));
  RunOn(io.get(), [&] {
    EXPECT_EQ(fevent_count(io.get()->GetEventSet()), registered_before);
    EXPECT_FALSE(socket->Send("x", 1));
  });
  // Each message is logged exactly once for the single peer close.
  EXPECT_EQ(log.Count("OnClose"), 1);
  EXPECT_EQ(log.Count("no socket client"), 1);
  RunOn(io.get(), [&] { socket.reset(); });
}

// With small socket buffers and a peer that does not read, most of 3 MB
// waits in the socket's own queue; once the peer reads, every byte arrives
// in order.
TEST(QCSocketNetnsTest, BackPressureKeepsEveryByteInOrder) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  // The namespace keeps these small TCP buffer limits from touching the host.
  ASSERT_TRUE(
      ns.Exec("sysctl -qw net.ipv4.tcp_wmem=\"4096 8192 16384\" "
              "net.ipv4.tcp_rmem=\"4096 8192 16384\""));
  ASSERT_TRUE(ns.RunInside([&] {
    // 3 << 20 is 3145728 bytes.
    constexpr size_t kTotal = 3u << 20;
    std::string expected(kTotal, '\0');
    // Mixing the byte index with its 4096-byte block number makes blocks differ: byte 0 is 0 and
    // byte 4096 is 1, so a block delivered twice or out of order shows up.
    for (size_t i = 0; i < kTotal; ++i)
      expected[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);

    IoTask io;
    EventRecorder sink;
    std::shared_ptr<QCSocket> socket;
    Peer peer(4096);
    RunOn(io.get(), [&] {
      socket = QCSocket::Create();
      socket->SetSink(&sink);
      ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 5000));
    });
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(WaitUntil([&] { return sink.events().size() == 1; }));

    uint32_t pending = 0;
    RunOn(io.get(), [&] {
      // 1048 chunks of 3000 bytes plus a final 1728; each Send must accept its chunk even though
      // the peer reads nothing yet.
      for (size_t off = 0; off < kTotal; off += 3000) {
        size_t n = std::min<size_t>(3000, kTotal - off);
        ASSERT_TRUE(socket->Send(expected.data() + off, static_cast<unsigned>(n)));
      }
      // Read in the same task run as the sends, before the peer starts reading.
      pending = socket->pending_bytes();
    });
    EXPECT_GT(pending, kTotal / 2);  // the system took only a little
    std::string got = peer.ReadExactly(kTotal);
    ASSERT_EQ(got.size(), kTotal);
    // A plain comparison, so a mismatch does not print 3 MB of diff.
    EXPECT_TRUE(got == expected);
    // Once the peer has read everything, the socket's own queue has drained to zero.
    RunOn(io.get(), [&] { EXPECT_EQ(socket->pending_bytes(), 0u); });
    EXPECT_EQ(sink.events(), std::vector<std::string>{"connected"});
    RunOn(io.get(), [&] { socket.reset(); });
  }));
}

// A connect whose SYN is dropped ends once, at its time-out on the test
// clock.
TEST(QCSocketNetnsTest, TimedOutConnectIsOneFailure) {
  vexo::test::TestNetns ns;
  ASSERT_TRUE(ns.ok());
  // SYNs to port 9 are dropped without a reply, so only the socket's own time-out can end the
  // connect.
  ASSERT_TRUE(ns.Exec("iptables -A INPUT -p tcp --dport 9 -j DROP"));
  vexo::test::ScopedManualClock clock;
  EventRecorder sink;
  ASSERT_TRUE(ns.RunInside([&] {
    IoTask io;
    std::shared_ptr<QCSocket> socket;
    RunOn(io.get(), [&] {
      socket = QCSocket::Create();
      socket->SetSink(&sink);
      ASSERT_TRUE(socket->Connect("127.0.0.1", 9, 5000));
    });
    // One millisecond short of the 5000 ms time-out passed to Connect, nothing is reported yet.
    clock.Advance(4999);
    Settle(io.get());
    EXPECT_TRUE(sink.events().empty());
    clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return !sink.events().empty(); }));
    Settle(io.get());
    EXPECT_EQ(sink.events(), std::vector<std::string>{"connect failed"});
    RunOn(io.get(), [&] {
      // After the failure nothing is left registered in the IO task's event set.
      EXPECT_EQ(fevent_count(io.get()->GetEventSet()), 0);
      socket.reset();
    });
  }));
}

}  // namespace
