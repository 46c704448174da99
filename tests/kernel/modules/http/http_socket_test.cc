// The request socket on a real IO task's event set, with socket pairs: which
// interests stay armed, removal, a socket destroyed by its own sink, error
// events, and a full event set.
#include "kernel/modules/http/http_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/thread/task_io.h"
#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::RunOnTask;
using vexo::test::SettleTask;

// Owns a nonblocking Unix stream socket pair: fds[0] goes to the socket under test, and fds[1] is
// the peer the test writes to so that fds[0] becomes readable.
struct Pair {
  // This uses EXPECT, not ASSERT, because a constructor cannot return early; on failure both fds
  // stay -1 and the destructor skips them.
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

// Counts each callback and records the last error, so a test can check how many events arrived
// after each task pass.
class CountingSink : public QCHttpSocketSink {
 public:
  void OnRead(vexosocket_t, vexosocket_t, int) override {
    ++reads;
    char buf[64];
    // Drains all pending bytes so a persistent read fires again only on new data; the loop ends
    // when the nonblocking read returns 0 or -1.
    while (read(drain_fd, buf, sizeof(buf)) > 0) {
    }
    // Lets a test destroy the socket from inside its own callback.
    if (destroy_on_read) destroy_on_read();
  }
  void OnWrite(vexosocket_t, vexosocket_t, int) override { ++writes; }
  void OnTimeout(vexosocket_t, vexosocket_t, int) override {}
  void OnError(vexosocket_t s, vexosocket_t, int event) override {
    ++errors;
    error_socket = s;
    error_event = event;
  }
  int drain_fd = -1;
  int reads = 0, writes = 0, errors = 0;
  vexosocket_t error_socket = -1;
  int error_event = 0;
  std::function<void()> destroy_on_read;
};

class HttpSocketTest : public ::testing::Test {
 protected:
  // Runs on the task and lets it make its passes.
  void On(std::function<void()> fn) {
    // A failing ASSERT here returns only from On, not from the calling test.
    ASSERT_TRUE(RunOnTask(task_.get(), std::move(fn)));
    ASSERT_TRUE(SettleTask(task_.get()));
  }
  vexo::test::IoTask task_{"hc_socket_test"};
};

TEST_F(HttpSocketTest, ReadStaysArmedWriteFiresOnceUnlessBothAreAskedTogether) {
  Pair pair;
  CountingSink sink;
  sink.drain_fd = pair.fds[0];
  std::unique_ptr<QCHttpSocket> socket;
  On([&] {
    socket = std::make_unique<QCHttpSocket>();
    socket->SetSink(&sink);
    socket->SetSocket(pair.fds[0]);
    // The two masks are set in separate calls, which the test name ties to the write firing only
    // once.
    EXPECT_TRUE(socket->SetEvent(2, false));
    EXPECT_TRUE(socket->SetEvent(4, false));
  });
  // An empty task just lets the task handle events that are already pending.
  On([] {});
  EXPECT_EQ(sink.writes, 1);  // one-shot: the socket stays writable, no second event
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  On([] {});
  EXPECT_EQ(sink.reads, 1);
  ASSERT_EQ(write(pair.fds[1], "y", 1), 1);
  On([] {});
  EXPECT_EQ(sink.reads, 2);  // read is persistent
  EXPECT_EQ(sink.writes, 1);

  // Mask 6: both persistent; removing 6 takes every bit away.
  On([&] {
    EXPECT_TRUE(socket->SetEvent(6, true));
    EXPECT_FALSE(fevent_exists(socket->event_set(), pair.fds[0]));
    // Setting mask 6 in a single call arms both bits persistently, so the socket, which stays
    // writable, fires on later passes too.
    EXPECT_TRUE(socket->SetEvent(6, false));
  });
  On([] {});
  // Uses GE because a persistent write interest fires on each pass, and the number of passes is
  // not pinned down.
  EXPECT_GE(sink.writes, 3);
  On([&] {
    EXPECT_TRUE(socket->SetEvent(6, true));
    EXPECT_FALSE(fevent_exists(socket->event_set(), pair.fds[0]));
    // After Close, socket() reads -1 and SetEvent refuses to register.
    socket->Close();
    EXPECT_EQ(socket->socket(), -1);
    socket->Close();  // no handle: nothing happens
    EXPECT_FALSE(socket->SetEvent(2, false));
    socket.reset();
  });
}

TEST_F(HttpSocketTest, ASocketDestroyedByItsSinkReceivesNothingFurther) {
  Pair pair;
  CountingSink sink;
  sink.drain_fd = pair.fds[0];
  std::unique_ptr<QCHttpSocket> socket;
  // Closes and frees the socket while the task is still dispatching that socket's events.
  sink.destroy_on_read = [&] {
    socket->Close();
    socket.reset();
  };
  // The data is written before registration, so the first pass sees read and write readiness
  // together.
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);  // readable and writable in one pass
  On([&] {
    socket = std::make_unique<QCHttpSocket>();
    socket->SetSink(&sink);
    socket->SetSocket(pair.fds[0]);
    EXPECT_TRUE(socket->SetEvent(6, false));
  });
  On([] {});
  EXPECT_EQ(sink.reads, 1);
  // The write from that same pass must not reach the socket the sink has already destroyed.
  EXPECT_EQ(sink.writes, 0);
  EXPECT_FALSE(socket);
}

TEST_F(HttpSocketTest, AnErrorEventIsLoggedAndHandedToTheSink) {
  vexo::test::QCCaptureLogger log;
  CountingSink sink;
  // Uses raw fds rather than Pair, because the test closes fds[0] itself inside the task.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::unique_ptr<QCHttpSocket> socket;
  On([&] {
    socket = std::make_unique<QCHttpSocket>();
    socket->SetSink(&sink);
    socket->SetSocket(fds[0]);
    EXPECT_TRUE(socket->SetEvent(2, false));
    // The registration outlives its descriptor, so the next pass reports event 8 to OnError.
    close(fds[0]);  // the descriptor goes under the registration
  });
  On([] {});
  EXPECT_EQ(sink.errors, 1);
  EXPECT_EQ(sink.error_socket, fds[0]);
  EXPECT_EQ(sink.error_event, 8);
  EXPECT_EQ(log.Count("event except:8"), 1);
  On([&] { socket.reset(); });
  close(fds[1]);
}

TEST_F(HttpSocketTest, AFullEventSetRefusesTheRegistration) {
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<QCHttpSocket>> sockets;
  CountingSink sink;
  int refused = -1;
  On([&] {
    // Tries at most kFEventCapacity + 1 registrations and stops at the first refusal, whose index
    // ends up in refused.
    for (int i = 0; i < kFEventCapacity + 1 && refused < 0; ++i) {
      pairs.push_back(std::make_unique<Pair>());
      sockets.push_back(std::make_unique<QCHttpSocket>());
      sockets.back()->SetSink(&sink);
      sockets.back()->SetSocket(pairs.back()->fds[0]);
      if (!sockets.back()->SetEvent(2, false)) refused = i;
    }
    // The sockets are closed on the task; the pairs close their descriptors when the vector is
    // destroyed.
    for (auto& s : sockets) s->Close();
    sockets.clear();
  });
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, kFEventCapacity);
}

// Here the socket lives on the test thread, so event_set() is null and SetEvent logs the missing
// task once.
TEST(HttpSocketNoTaskTest, WithoutATaskTheSocketNeverRegisters) {
  vexo::test::QCCaptureLogger log;
  Pair pair;
  QCHttpSocket socket;
  socket.SetSocket(pair.fds[0]);
  EXPECT_EQ(socket.event_set(), nullptr);
  EXPECT_FALSE(socket.SetEvent(2, false));
  EXPECT_EQ(log.Count("No task when fevent callback"), 1);
}

}  // namespace
