/*
 * Tests CRetransmitObserver on the manual clock: each packet is fed with its number, media time,
 * send time and arrival time, and the observer reports missing numbers through a callback that
 * Requests collects batch by batch. Scan repeats requests at intervals taken from the round-trip
 * statistics, entries are given up after four seconds, and large jumps clear the list. The last
 * tests cover the start-sequence setting, batch size, disabling, the optional timer that scans by
 * itself, and the OnPacketV21 form.
 */
#include "comp/transport/retransmit_observer.h"

#include <gtest/gtest.h>

#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/engine_clock.h"
#include "support/runtime_test_util.h"

namespace {

using AVE::CRetransmitObserver;
using AVE::RetransmitEntry;
using vexo::test::EngineLogCapture;

// Collects what the observer asks for; Take is the callback, and its void pointer is the Requests
// object passed to the observer's constructor.
struct Requests {
  struct Batch {
    std::vector<RetransmitEntry> records;
    uint8_t loss;
    bool received;
  };
  // Keeps a copy of the n records with the batch's loss and received flag, so a test can check
  // batch sizes or look at the flattened list.
  static void Take(void* self, const RetransmitEntry* r, int n, uint8_t loss, bool received) {
    static_cast<Requests*>(self)->batches.push_back(
        {std::vector<RetransmitEntry>(r, r + n), loss, received});
  }
  // Every requested number in order.
  std::vector<uint16_t> Seqs() const {
    std::vector<uint16_t> out;
    for (const Batch& b : batches) {
      for (const RetransmitEntry& e : b.records) out.push_back(e.seq);
    }
    return out;
  }
  std::vector<RetransmitEntry> All() const {
    std::vector<RetransmitEntry> out;
    for (const Batch& b : batches) out.insert(out.end(), b.records.begin(), b.records.end());
    return out;
  }
  std::vector<Batch> batches;
};

class RetransmitObserverTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.Clear(); }
  // The engine tick count, which ScopedManualClock controls; it moves only through Advance.
  uint32_t Now() { return AVE::TickCountMs(); }
  void Advance(int ms) { clock_.Advance(static_cast<uint64_t>(ms)); }
  // A packet sent now (or `late_ms` earlier) that arrives now; media time
  // 20 ms per number.
  int Feed(CRetransmitObserver& o, uint16_t seq, int late_ms = 0) {
    // Media time rises 20 per number, in step with the numbers, so the sanity check (see
    // JumpsAndVeryOldPacketsClear) stays out. In these tests 0 means taken, 1 a duplicate and -1
    // refused.
    return o.OnPacket(seq, 100000u + 20u * seq, Now() - static_cast<uint32_t>(late_ms), Now(),
                      false);
  }
  // Numbers 0 .. 3 * blocks - 1, one sent every 20 ms, where every third
  // arrives two places late (40 ms after it was sent); gives the next
  // number.
  uint16_t Train(CRetransmitObserver& o, int blocks) {
    const uint32_t t0 = Now();
    for (int b = 0; b < blocks; ++b) {
      const uint16_t base = static_cast<uint16_t>(3 * b);
      // Packet base + 1 arrives at t0 + 20 * (base + 1). For example, with b = 1 and base = 3,
      // packet 4 comes at t0 + 80 and packet 5 at t0 + 100, and then 3, sent at t0 + 60, arrives
      // 40 ms late. This teaches the observer a reorder delay of at least 40 ms.
      Advance(static_cast<int>(t0 + 20u * (base + 1u) - Now()));
      o.OnPacket(static_cast<uint16_t>(base + 1), 100000u + 20u * (base + 1u), Now(), Now(), false);
      Advance(20);
      o.OnPacket(static_cast<uint16_t>(base + 2), 100000u + 20u * (base + 2u), Now(), Now(), false);
      o.OnPacket(base, 100000u + 20u * base, Now() - 40, Now(), false);
    }
    Advance(20);
    return static_cast<uint16_t>(3 * blocks);
  }

  EngineLogCapture log_;
  vexo::test::ScopedManualClock clock_;
  Requests requests_;
};

TEST_F(RetransmitObserverTest, GapsAreListedAndLatePacketsWithinTheReorderDelayAreNotAskedFor) {
  CRetransmitObserver o(256, &Requests::Take, &requests_);
  const uint16_t n = Train(o, 40);
  const int delay = o.reorder_delay_ms();
  ASSERT_GE(delay, 40);
  Feed(o, n);  // the newest
  requests_.batches.clear();
  // Going from n to n + 4 leaves n + 1 to n + 3 missing. Nothing is asked for yet because the
  // reorder delay has not run out.
  EXPECT_EQ(Feed(o, static_cast<uint16_t>(n + 4)), 0);
  EXPECT_EQ(o.entry_count(), 4);  // three missing, one received
  EXPECT_TRUE(requests_.batches.empty());
  Advance(delay / 2);
  // n + 2 arrives within the delay, so only n + 1 and n + 3 are requested once the full delay has
  // passed.
  EXPECT_EQ(Feed(o, static_cast<uint16_t>(n + 2), delay / 2), 0);
  EXPECT_TRUE(requests_.batches.empty());
  Advance(delay - delay / 2);
  o.Scan(Now());
  EXPECT_EQ(requests_.Seqs(),
            (std::vector<uint16_t>{static_cast<uint16_t>(n + 1), static_cast<uint16_t>(n + 3)}));
  // The default batch size is 1, so each request comes as its own callback.
  EXPECT_EQ(requests_.batches.size(), 2u);  // batch size 1
  // Duplicates.
  EXPECT_EQ(Feed(o, static_cast<uint16_t>(n + 4)), 1);
  EXPECT_EQ(Feed(o, static_cast<uint16_t>(n + 2)), 1);
  // Once the gaps fill, everything up to the newest is acknowledged.
  EXPECT_EQ(Feed(o, static_cast<uint16_t>(n + 1)), 0);
  // last_resolved is the highest number with everything up to it received; n + 3 is still missing,
  // so it stops at n + 2.
  EXPECT_EQ(o.last_resolved(), static_cast<uint16_t>(n + 2));
  EXPECT_EQ(Feed(o, static_cast<uint16_t>(n + 3)), 0);
  EXPECT_EQ(o.last_resolved(), static_cast<uint16_t>(n + 4));
  EXPECT_EQ(o.entry_count(), 0);
  // With the list empty, a number at or before last_resolved counts as a duplicate.
  EXPECT_EQ(Feed(o, static_cast<uint16_t>(n + 3)), 1);  // before the list, none left
}

// Each case gives the re-request interval u. The gap 11 is requested at once, requested again at
// exactly u ms and not at u - 1. A low rtt gives the floor of 50, rtt 100 with dev 10 gives 120,
// and an own mean of 400 gives 420 only when it is clearly above the rtt.
TEST_F(RetransmitObserverTest, ReRequestsFollowTheRoundTripTime) {
  const struct {
    float rtt, dev, own_mean, own_dev;
    int u;
  } cases[] =
      {
          {0, 0, 0, 0, 50},        {30, 5, 0, 0, 50},    {100, 10, 0, 0, 120},
          {60, 30, 0, 0, 110},     {300, 40, 0, 0, 350}, {100, 10, 400, 10, 420},
          {100, 10, 160, 10, 120},  // the own estimate is not clearly above
      };
  for (const auto& c : cases) {
    Requests req;
    CRetransmitObserver o(256, &Requests::Take, &req);
    AVE::RetransmitNetStats stats;
    stats.rtt_ms = c.rtt;
    stats.rtt_dev_ms = c.dev;
    stats.own_mean_ms = c.own_mean;
    stats.own_dev_ms = c.own_dev;
    o.SetNetStats(stats);
    Feed(o, 10);
    Feed(o, 12);
    ASSERT_EQ(req.Seqs(), std::vector<uint16_t>{11}) << c.rtt;
    Advance(c.u - 1);
    o.Scan(Now());
    EXPECT_EQ(req.Seqs().size(), 1u) << c.rtt << " " << c.own_mean;
    Advance(1);
    o.Scan(Now());
    const auto all = req.All();
    ASSERT_EQ(all.size(), 2u) << c.rtt << " " << c.own_mean;
    EXPECT_EQ(all[1].request_number, 2);
    Advance(c.u);
  }
}

// Each row lists, per scan time, the request number and credit of the one record for 2. Without
// overuse a credit repeat comes 50 ms after each request. With overuse there are no repeats, and
// the second request carries credit 0.
TEST_F(RetransmitObserverTest, CreditRepeatsRequestsOnLongLossyLinks) {
  // rtt 300 and loss 20/256: u = 300, extra interval 50.
  const struct {
    bool overuse;
    std::vector<std::vector<int>> records;  // {request number, credit} per scan time
  } cases[] = {
      {false, {{1, 1}, {}, {1, 0}, {}, {2, 1}, {2, 0}}},
      {true, {{1, 1}, {}, {}, {}, {2, 0}, {}}},
  };
  const int times[] = {0, 49, 50, 299, 300, 350};
  for (const auto& c : cases) {
    Requests req;
    CRetransmitObserver o(256, &Requests::Take, &req);
    AVE::RetransmitNetStats stats;
    stats.rtt_ms = 300;
    stats.loss = 20;
    stats.overuse = c.overuse;
    o.SetNetStats(stats);
    Feed(o, 1);
    const uint32_t t0 = Now();
    Feed(o, 3);  // 2 is asked for at once
    for (size_t i = 0; i < std::size(times); ++i) {
      // Times are offsets from t0. The batches are cleared before each scan so that scan's output
      // is checked alone; at i = 0 the check is the request made by feeding 3.
      Advance(static_cast<int>(t0 + times[i] - Now()));
      if (i > 0) {
        req.batches.clear();
        o.Scan(Now());
      }
      const auto all = req.All();
      if (c.records[i].empty()) {
        EXPECT_TRUE(all.empty()) << "overuse " << c.overuse << " at " << times[i];
        continue;
      }
      ASSERT_EQ(all.size(), 1u) << "overuse " << c.overuse << " at " << times[i];
      EXPECT_EQ(all[0].seq, 2);
      EXPECT_EQ(all[0].request_number, c.records[i][0]) << times[i];
      EXPECT_EQ(all[0].credit, c.records[i][1]) << times[i];
      EXPECT_EQ(req.batches[0].loss, 20);
      EXPECT_TRUE(req.batches[0].received);
    }
    Advance(5000);
  }
}

// After 5, numbers 3 and 4 are missing, which makes 3 entries. At 3999 ms they are still kept. At
// 4000 ms they are dropped without another request, and last_resolved moves to 5.
TEST_F(RetransmitObserverTest, EntriesAreGivenUpAfterFourSeconds) {
  CRetransmitObserver o(256, &Requests::Take, &requests_);
  Feed(o, 1);
  Feed(o, 2);
  Feed(o, 5);
  EXPECT_EQ(o.last_resolved(), 2);
  Advance(3999);
  o.Scan(Now());
  EXPECT_EQ(o.entry_count(), 3);
  requests_.batches.clear();
  Advance(1);
  o.Scan(Now());
  EXPECT_TRUE(requests_.batches.empty());
  EXPECT_EQ(o.entry_count(), 0);
  EXPECT_EQ(o.last_resolved(), 5);
}

TEST_F(RetransmitObserverTest, JumpsAndVeryOldPacketsClear) {
  // Media time that moves little, so that the sanity check stays out.
  auto feed = [&](CRetransmitObserver& o, int seq) {
    return o.OnPacket(static_cast<uint16_t>(seq), 100000, Now(), Now(), false);
  };
  {  // a gap beyond the capacity
    CRetransmitObserver o(256, &Requests::Take, &requests_);
    feed(o, 10);
    // From 10 to 268 leaves 257 numbers missing, more than the capacity of 256, so the list is
    // cleared, -1 is returned and a Clear is logged. 269 is then taken as a fresh start.
    EXPECT_EQ(feed(o, 10 + 258), -1);
    EXPECT_EQ(o.entry_count(), 0);
    EXPECT_EQ(log_.Count("[Info] CRetransmitObserver Clear."), 1);
    EXPECT_EQ(feed(o, 10 + 259), 0);
  }
  {  // a gap of exactly the capacity is kept, the oldest dropped
    CRetransmitObserver o(256, &Requests::Take, &requests_);
    feed(o, 10);
    // Here 256 are missing, and with the received packet that would need 257 entries, so the count
    // stays at the capacity of 256.
    EXPECT_EQ(feed(o, 10 + 257), 0);
    EXPECT_EQ(o.entry_count(), 256);
  }
  {  // the sanity check: media time and numbers jump together
    log_.Clear();
    CRetransmitObserver o(256, &Requests::Take, &requests_);
    Feed(o, 1);
    // Seq 1 has media time 100020 and seq 30 has 102000: a media jump of 1980 together with a
    // number jump of 29, as the logged values show.
    EXPECT_EQ(o.OnPacket(30, 100000u + 2000u, Now(), Now(), false), 0);
    EXPECT_EQ(log_.Count("[Warning] CRetransmitObserver -- sanity check reset [1980|29|0]"), 1);
    EXPECT_EQ(o.entry_count(), 0);
  }
  {  // very old packets: 20 refused, the 21st clears
    log_.Clear();
    CRetransmitObserver o(256, &Requests::Take, &requests_);
    // 600 is far behind 1000. It is refused 20 times in a row, and the 21st refusal also clears;
    // after that 601 starts a new list.
    Feed(o, 1000);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(o.OnPacket(600, 1000, Now(), Now(), false), -1) << i;
    }
    EXPECT_EQ(log_.Count("Clear."), 0);
    EXPECT_EQ(o.OnPacket(600, 1000, Now(), Now(), false), -1);
    EXPECT_EQ(log_.Count("Clear."), 1);
    EXPECT_EQ(Feed(o, 601), 0);
    // A packet in between zeroes the run.
    for (int i = 0; i < 20; ++i) o.OnPacket(100, 1, Now(), Now(), false);
    EXPECT_EQ(Feed(o, 602), 0);
    EXPECT_EQ(o.OnPacket(100, 1, Now(), Now(), false), -1);
    EXPECT_EQ(log_.Count("Clear."), 1);
  }
}

TEST_F(RetransmitObserverTest, StartSequenceAndBatches) {
  CRetransmitObserver o(512, &Requests::Take, &requests_);
  // With batch size 2, the five missing numbers 100 to 104 come in batches of 2, 2 and 1.
  o.SetBatchSize(2);
  o.SetStartSeq(100, true);
  Feed(o, 105);  // 100-104 missing
  EXPECT_EQ(requests_.Seqs(), (std::vector<uint16_t>{100, 101, 102, 103, 104}));
  ASSERT_EQ(requests_.batches.size(), 3u);
  EXPECT_EQ(requests_.batches[2].records.size(), 1u);
  // The setting is used up; a start more than 9 before lists nothing.
  const struct {
    uint16_t start, first;
    bool earlier;
    int listed;
  } cases[] = {{200, 209, true, 9}, {200, 210, true, 0}, {200, 205, false, 0}, {200, 200, true, 0}};
  for (const auto& c : cases) {
    o.Reset();
    o.SetStartSeq(c.start, c.earlier);
    Feed(o, c.first);
    EXPECT_EQ(o.entry_count(), c.listed == 0 ? 0 : c.listed + 1) << c.first;
    o.Clear();
    Feed(o, c.first);
    EXPECT_EQ(o.entry_count(), 0);
  }
  // A disabled observer takes nothing.
  o.Reset();
  o.SetEnabled(false);
  requests_.batches.clear();
  Feed(o, 1);
  Feed(o, 5);
  o.Scan(Now());
  EXPECT_EQ(o.entry_count(), 0);
  EXPECT_TRUE(requests_.batches.empty());
}

TEST_F(RetransmitObserverTest, DataChannelTimerScansAgain) {
  // When given timers, the observer arms one while a request is owed. RunDue at 40 ms sends
  // nothing and at 50 ms repeats the request. Receiving 2 disarms the timer, and destroying the
  // observer leaves no timer armed.
  AVE::CCSTimers timers;
  {
    CRetransmitObserver o(512, &Requests::Take, &requests_, &timers);
    Feed(o, 1);
    EXPECT_FALSE(o.timer_armed());
    Feed(o, 3);  // 2 asked for; due again after u = 50 ms
    EXPECT_EQ(requests_.Seqs(), std::vector<uint16_t>{2});
    EXPECT_TRUE(o.timer_armed());
    Advance(40);
    timers.RunDue();
    EXPECT_EQ(requests_.Seqs().size(), 1u);
    Advance(10);
    timers.RunDue();
    ASSERT_EQ(requests_.All().size(), 2u);
    EXPECT_EQ(requests_.All()[1].request_number, 2);
    EXPECT_TRUE(o.timer_armed());
    Feed(o, 2);
    EXPECT_FALSE(o.timer_armed());
  }
  EXPECT_EQ(timers.ArmedCount(), 0);
}

TEST_F(RetransmitObserverTest, BaseVersionForm) {
  CRetransmitObserver o(2048, &Requests::Take, &requests_);
  const uint32_t t = Now();
  // A re-sent first packet is dropped; the next one lists its frame's start.
  EXPECT_EQ(o.OnPacketV21(8, 1000, 5, t, t, true, 1), 0);
  EXPECT_FALSE(o.received_anything());
  EXPECT_EQ(o.OnPacketV21(8, 1000, 5, t, t, false, 1), 0);
  EXPECT_EQ(o.entry_count(), 4);
  EXPECT_EQ(requests_.Seqs(), (std::vector<uint16_t>{5, 6, 7}));
  // A gap beyond the capacity clears, with 0.
  EXPECT_EQ(o.OnPacketV21(8 + 2050, 1020, 8 + 2050, t, t, false, 0), 0);
  EXPECT_EQ(o.entry_count(), 0);
}

}  // namespace
