#include "base/net/fe_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread/task_io.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::WaitUntil;

using vexo::test::RunOn;

using vexo::test::IoTask;

using vexo::test::Settle;

// Records the sink calls in order ("r", "w", "c", "t"); may destroy the
// socket from OnRead.
class Sink : public CVEXOFESocketSink {
 public:
  void OnRead() override {
    Add("r");
    if (destroy_on_read) {
      delete socket;
      socket = nullptr;
    }
  }
  void OnWrite() override { Add("w"); }
  void OnClose() override { Add("c"); }
  void OnTimeout() override { Add("t"); }

  std::string Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

  CVEXOFESocket* socket = nullptr;
  bool destroy_on_read = false;

 private:
  void Add(const char* c) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_ += c;
  }
  std::mutex lock_;
  std::string calls_;
};

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  int ours = -1;
  int peer = -1;
};

TEST(FESocketTest, WithoutAnIoTaskThreadNoRegistrationIsMade) {
  Pair p;
  CVEXOFESocket s;  // the test thread has no task
  EXPECT_EQ(s.GetSet(), nullptr);
  s.Attach(p.ours);
  EXPECT_FALSE(s.SetEvent(kFEventRead, false));
  EXPECT_FALSE(s.SetEventOnce(kFEventRead, 100));
}

// A readable socket whose peer has closed (0 bytes pending).
TEST(FESocketTest, PeerCloseWithAndWithoutThePendingBytesTest) {
  struct Case {
    const char* name;
    bool check_available;
    int bits;  // 16: readable in listen style
    const char* calls;
    bool still_attached;
  };
  const Case cases[] = {
      {"checked", true, kFEventRead, "c", false},
      {"listen style", true, 16, "r", true},
      {"unchecked", false, kFEventRead, "r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoTask io;
    Pair p;
    Sink sink;
    RunOn(io.get(), [&] {
      sink.socket = new CVEXOFESocket();
      sink.socket->SetSink(&sink);
      sink.socket->SetCheckAvailable(c.check_available);
      sink.socket->Attach(p.ours);
      ASSERT_TRUE(sink.socket->SetEvent(c.bits, false));
    });
    close(p.peer);
    p.peer = -1;
    ASSERT_TRUE(WaitUntil([&] { return !sink.Calls().empty(); }, 2000));
    RunOn(io.get(), [&] {
      sink.socket->SetEvent(kFEventRead, true);  // stop a persistent readable
      EXPECT_EQ(sink.Calls().substr(0, 1), c.calls);
      EXPECT_EQ(vexosocket_is_valid(sink.socket->GetSocket()), c.still_attached);
      delete sink.socket;
    });
  }
}

TEST(FESocketTest, SetEventOnceReplacesAnExistingRegistration) {
  IoTask io;
  Pair p;
  Sink sink;
  RunOn(io.get(), [&] {
    sink.socket = new CVEXOFESocket();
    sink.socket->SetSink(&sink);
    sink.socket->Attach(p.ours);
    ASSERT_TRUE(sink.socket->SetEvent(kFEventRead, false));
    // Replaces the persistent readable registration with one writable.
    ASSERT_TRUE(sink.socket->SetEventOnce(kFEventWrite, 0));
  });
  ASSERT_TRUE(WaitUntil([&] { return !sink.Calls().empty(); }, 2000));
  ASSERT_EQ(write(p.peer, "x", 1), 1);  // readable is no longer wanted
  Settle(io.get());
  RunOn(io.get(), [&] {
    EXPECT_EQ(sink.Calls(), "w");
    EXPECT_FALSE(fevent_exists(sink.socket->GetSet(), p.ours));
    delete sink.socket;
  });
}

TEST(FESocketTest, SocketDestroyedInOnReadGetsNothingMoreOfThatDelivery) {
  vexo::test::ScopedManualClock clock;
  IoTask io;
  Pair p;
  Sink sink;
  sink.destroy_on_read = true;
  ASSERT_EQ(write(p.peer, "x", 1), 1);  // readable and writable in one pass
  RunOn(io.get(), [&] {
    sink.socket = new CVEXOFESocket();
    sink.socket->SetSink(&sink);
    sink.socket->Attach(p.ours);
    ASSERT_TRUE(sink.socket->SetEventOnce(kFEventRead | kFEventWrite, 50));
  });
  ASSERT_TRUE(WaitUntil([&] { return !sink.Calls().empty(); }, 2000));
  clock.Advance(100);  // past the time-out
  Settle(io.get());
  EXPECT_EQ(sink.Calls(), "r");
  RunOn(io.get(), [&] { EXPECT_EQ(sink.socket, nullptr); });
}

}  // namespace
