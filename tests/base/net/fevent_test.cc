#include "base/net/fevent.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/net/socket_api.h"
#include "base/thread/vexo_clock.h"
#include "platform/manual_clock.h"
#include "platform/net_socket.h"
#include "platform/thread_check.h"

namespace {

namespace net = vexo::platform::net;

struct Delivery {
  vexosocket_t socket;
  int events;
};

struct Recorder {
  std::vector<Delivery> deliveries;
  std::vector<vexosocket_t> finalised;
  // Optional action run inside the procedure.
  std::function<void(FEventSet*, vexosocket_t, int)> action;

  static void Proc(FEventSet* set, vexosocket_t s, int events, void* data) {
    auto* r = static_cast<Recorder*>(data);
    r->deliveries.push_back({s, events});
    if (r->action) r->action(set, s, events);
  }
  static void Final(FEventSet*, vexosocket_t s, void* data) {
    static_cast<Recorder*>(data)->finalised.push_back(s);
  }
};

// A bound loopback datagram socket and a sender aimed at it. The receiver is
// connected to the sender, so that datagrams of other tests running at the
// same time (to a port they believe closed) never reach it.
struct UdpPair {
  UdpPair() {
    rx = vexosocket_create(false, kVexoFamilyIPv4);
    tx = vexosocket_create(false, kVexoFamilyIPv4);
    vexosocket_bind(rx, "127.0.0.1", 0);
    vexosocket_get_local_port(rx, &port);
    uint16_t tx_port = 0;
    vexosocket_bind(tx, "127.0.0.1", 0);
    vexosocket_get_local_port(tx, &tx_port);
    vexosocket_connect(rx, "127.0.0.1", tx_port);
  }
  ~UdpPair() {
    vexosocket_close(rx);
    vexosocket_close(tx);
  }
  void Send() { vexosocket_sendto(tx, 2, "x", 1, "127.0.0.1", port); }
  vexosocket_t rx, tx;
  uint16_t port = 0;
};

class FEventTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ = fevent_create(); }
  void TearDown() override { fevent_destroy(set_); }

  // Dispatches until something fires or ~10 s passed.
  int DispatchUntilFired() {
    for (int i = 0; i < 1000; ++i) {
      int n = fevent_dispatch_wait(set_, 10);
      if (n > 0) return n;
    }
    return 0;
  }

  FEventSet* set_ = nullptr;
  Recorder rec_;
};

TEST_F(FEventTest, ArgumentAndStateErrors) {
  UdpPair p;
  EXPECT_EQ(fevent_add(set_, p.rx, 0, 0, Recorder::Proc, &rec_, nullptr), 22);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(fevent_addonce(set_, p.rx, 0, Recorder::Proc, &rec_, 10, nullptr), 22);
  EXPECT_EQ(fevent_add(set_, p.rx, 2, 2, Recorder::Proc, &rec_, nullptr), 0);
  EXPECT_EQ(fevent_add(set_, p.rx, 2, 2, Recorder::Proc, &rec_, nullptr), 17);
  EXPECT_EQ(fevent_addmask(set_, p.tx, 2), 9);
  EXPECT_EQ(fevent_del(set_, p.tx, 255), 9);
  EXPECT_EQ(errno, 9);
  EXPECT_TRUE(fevent_exists(set_, p.rx));
  EXPECT_FALSE(fevent_exists(set_, p.tx));
}

TEST_F(FEventTest, SixtyFifthRegistrationFailsUntilOneIsRemoved) {
  std::vector<vexosocket_t> sockets;
  for (int i = 0; i < 65; ++i) sockets.push_back(vexosocket_create(false, kVexoFamilyIPv4));
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(fevent_add(set_, sockets[i], 2, 2, Recorder::Proc, &rec_, Recorder::Final), 0);
  }
  EXPECT_EQ(fevent_add(set_, sockets[64], 2, 2, Recorder::Proc, &rec_, nullptr), 12);
  EXPECT_EQ(errno, 12);
  EXPECT_EQ(fevent_del(set_, sockets[10], 255), 0);
  EXPECT_EQ(rec_.finalised, std::vector<vexosocket_t>{sockets[10]});
  EXPECT_EQ(fevent_add(set_, sockets[64], 2, 2, Recorder::Proc, &rec_, nullptr), 0);
  EXPECT_EQ(fevent_count(set_), 64);
  for (vexosocket_t s : sockets) vexosocket_close(s);
}

TEST_F(FEventTest, DescriptorAbove1024WithManyOthersOpen) {
  ASSERT_GE(net::RaiseDescriptorLimit(4096), 1200);
  std::vector<vexosocket_t> others;
  for (int i = 0; i < 1100; ++i) {
    vexosocket_t s = vexosocket_create(false, kVexoFamilyIPv4);
    ASSERT_TRUE(vexosocket_is_valid(s));
    others.push_back(s);
  }
  UdpPair p;
  ASSERT_GT(p.rx, 1024);
  ASSERT_EQ(fevent_add(set_, p.rx, 2, 2, Recorder::Proc, &rec_, nullptr), 0);
  p.Send();
  ASSERT_EQ(DispatchUntilFired(), 1);
  ASSERT_EQ(rec_.deliveries.size(), 1u);
  EXPECT_EQ(rec_.deliveries[0].socket, p.rx);
  EXPECT_EQ(rec_.deliveries[0].events, 2);
  for (vexosocket_t s : others) vexosocket_close(s);
}

TEST_F(FEventTest, WritableFiresOnceReadableStaysArmed) {
  UdpPair p;
  ASSERT_EQ(fevent_add(set_, p.rx, 6, 2, Recorder::Proc, &rec_, Recorder::Final), 0);
  ASSERT_EQ(fevent_dispatch(set_), 1);
  ASSERT_EQ(rec_.deliveries.size(), 1u);
  EXPECT_EQ(rec_.deliveries[0].events, 4);
  EXPECT_EQ(fevent_dispatch(set_), 0);  // 4 is consumed, 2 waits for data
  p.Send();
  ASSERT_EQ(DispatchUntilFired(), 1);
  EXPECT_EQ(rec_.deliveries[1].events, 2);
  EXPECT_TRUE(rec_.finalised.empty());
  ASSERT_EQ(fevent_addmask(set_, p.rx, 4), 0);  // re-armed: fires again
  char buf[4];
  vexosocket_recv(p.rx, buf, sizeof(buf));
  ASSERT_EQ(fevent_dispatch(set_), 1);
  EXPECT_EQ(rec_.deliveries[2].events, 4);
}

TEST_F(FEventTest, TimeoutOnTheManualClockFiresNoEarlierAndFinalisesOnce) {
  vexo::platform::ManualClock clock;
  SetBaseClock(&clock);
  UdpPair p;
  ASSERT_EQ(fevent_addonce(set_, p.rx, 2, Recorder::Proc, &rec_, 500, Recorder::Final), 0);
  clock.Advance(499);
  EXPECT_EQ(fevent_dispatch(set_), 0);
  clock.Advance(1);
  EXPECT_EQ(fevent_dispatch(set_), 1);
  ASSERT_EQ(rec_.deliveries.size(), 1u);
  EXPECT_EQ(rec_.deliveries[0].events, 1);
  EXPECT_FALSE(fevent_exists(set_, p.rx));
  EXPECT_EQ(rec_.finalised.size(), 1u);
  clock.Advance(5000);
  EXPECT_EQ(fevent_dispatch(set_), 0);
  EXPECT_EQ(rec_.finalised.size(), 1u);
  SetBaseClock(nullptr);
}

TEST_F(FEventTest, WaitEndsAtTheDeadlineOfAnEntry) {
  UdpPair p;
  // Read before the entry's deadline is set: a thread descheduled between
  // the two on a loaded machine must not make the wait look short.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(fevent_addonce(set_, p.rx, 2, Recorder::Proc, &rec_, 100, Recorder::Final), 0);
  int n = 0;
  while (n == 0) n = fevent_dispatch_wait(set_, -1);
  auto waited = std::chrono::steady_clock::now() - start;
  // Deadlines are whole milliseconds of the base clock: registered 0.9 ms
  // into a millisecond, the entry may expire up to 1 ms early in real time.
  EXPECT_GE(waited, std::chrono::milliseconds(99));
  EXPECT_EQ(rec_.deliveries[0].events, 1);
}

TEST_F(FEventTest, WakeupFromAnotherThreadEndsTheWait) {
  std::thread t([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fevent_wakeup(set_);
  });
  EXPECT_EQ(fevent_dispatch_wait(set_, -1), 0);  // returns instead of waiting forever
  t.join();
}

TEST_F(FEventTest, ProcedureRemovingItsOwnEntrySeesTheFinaliserOnce) {
  UdpPair p;
  rec_.action = [this](FEventSet* set, vexosocket_t s, int) {
    EXPECT_EQ(fevent_del(set, s, 255), 0);
    EXPECT_EQ(rec_.finalised.size(), 1u);  // ran inside the removal
  };
  ASSERT_EQ(fevent_add(set_, p.rx, 2, 2, Recorder::Proc, &rec_, Recorder::Final), 0);
  p.Send();
  ASSERT_EQ(DispatchUntilFired(), 1);
  EXPECT_EQ(rec_.finalised.size(), 1u);
}

TEST_F(FEventTest, EntryReplacedDuringThePassIsNotDeliveredItsStaleEvent) {
  UdpPair a, b;
  // The lower descriptor is delivered first; it replaces the other's entry.
  UdpPair& first = a.rx < b.rx ? a : b;
  UdpPair& second = a.rx < b.rx ? b : a;
  Recorder other;
  rec_.action = [&](FEventSet* set, vexosocket_t s, int) {
    char buf[4];
    vexosocket_recv(s, buf, sizeof(buf));
    ASSERT_EQ(fevent_del(set, second.rx, 255), 0);
    ASSERT_EQ(fevent_add(set, second.rx, 2, 2, Recorder::Proc, &other, Recorder::Final), 0);
  };
  ASSERT_EQ(fevent_add(set_, first.rx, 2, 2, Recorder::Proc, &rec_, nullptr), 0);
  ASSERT_EQ(fevent_add(set_, second.rx, 2, 2, Recorder::Proc, &other, Recorder::Final), 0);
  second.Send();
  first.Send();
  // Both readable in one pass.
  net::PollEntry polls[2] = {{first.rx, net::kPollIn, 0}, {second.rx, net::kPollIn, 0}};
  for (int i = 0; i < 200 && net::Poll(polls, 2, 10) < 2; ++i) {
  }
  EXPECT_EQ(fevent_dispatch(set_), 2);
  EXPECT_EQ(rec_.deliveries.size(), 1u);
  EXPECT_TRUE(other.deliveries.empty());  // the stale copy was skipped
  EXPECT_EQ(other.finalised.size(), 1u);  // the old entry's removal
  EXPECT_EQ(fevent_dispatch(set_), 1);    // the new entry sees the datagram
  EXPECT_EQ(other.deliveries.size(), 1u);
}

TEST_F(FEventTest, FailedConnectIsOneErrorBeforeItsTimeout) {
  // A port nobody listens on: bind, note the port, close.
  vexosocket_t probe = vexosocket_create(true, kVexoFamilyIPv4);
  ASSERT_TRUE(vexosocket_bind(probe, "127.0.0.1", 0));
  uint16_t port = 0;
  ASSERT_TRUE(vexosocket_get_local_port(probe, &port));
  vexosocket_close(probe);

  // The refusal must be seen as it happens, not at the time-out: on the
  // manual clock the time-out never comes, however slow the machine.
  vexo::platform::ManualClock clock;
  SetBaseClock(&clock);
  vexosocket_t s = vexosocket_create(true, kVexoFamilyIPv4);
  ASSERT_TRUE(vexosocket_connect(s, "127.0.0.1", port));
  ASSERT_EQ(fevent_addonce(set_, s, 6, Recorder::Proc, &rec_, 5000, Recorder::Final), 0);
  ASSERT_EQ(DispatchUntilFired(), 1);
  ASSERT_EQ(rec_.deliveries.size(), 1u);
  EXPECT_EQ(rec_.deliveries[0].events, 8);
  EXPECT_EQ(rec_.finalised.size(), 1u);
  EXPECT_EQ(fevent_dispatch(set_), 0);
  vexosocket_close(s);
  SetBaseClock(nullptr);
}

TEST_F(FEventTest, ClosedDescriptorIsAnError) {
  vexosocket_t s = vexosocket_create(false, kVexoFamilyIPv4);
  ASSERT_EQ(fevent_add(set_, s, 2, 2, Recorder::Proc, &rec_, Recorder::Final), 0);
  vexosocket_close(s);
  EXPECT_EQ(fevent_dispatch(set_), 1);
  ASSERT_EQ(rec_.deliveries.size(), 1u);
  EXPECT_EQ(rec_.deliveries[0].events, 8);
  EXPECT_EQ(rec_.finalised.size(), 1u);
}

TEST(FEventDeathTest, SetUsedOffItsThreadStopsTheProcess) {
  if (!VEXO_DCHECK_IS_ON()) GTEST_SKIP() << "thread checks are compiled out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FEventSet* set = fevent_create();
  Recorder rec;
  UdpPair p;
  ASSERT_EQ(fevent_add(set, p.rx, 2, 2, Recorder::Proc, &rec, nullptr), 0);  // binds the set
  EXPECT_DEATH(std::thread([&] { fevent_dispatch(set); }).join(), "thread check failed");
  // A worker that takes the set over may use it; fevent_wakeup is free.
  std::thread([&] {
    fevent_bind_thread(set);
    fevent_wakeup(set);
    EXPECT_EQ(fevent_dispatch(set), 0);
  }).join();
  fevent_destroy(set);
}

}  // namespace
