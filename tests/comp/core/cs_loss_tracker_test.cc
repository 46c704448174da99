/*
 * Checks sequence-based loss counting. CSeqLossTracker keeps a 256-entry ring of received and
 * missing sequence numbers. It judges a gap lost only once the gap leaves a reorder window learned
 * from late arrivals, and reports lost and judged counts with their ratio scaled to 0–255.
 * CMediaLossTracker holds one such tracker per media kind and combines them. RunSteps feeds one
 * packet at a time and checks all three figures after each.
 */
#include "comp/core/cs_loss_tracker.h"

#include <gtest/gtest.h>

namespace {

// A packet's sequence, media timestamp and arrival time, plus the figures expected after it.
struct LossStep {
  uint16_t seq;
  uint32_t ts;
  uint32_t now;
  int judged;
  int lost;
  int loss;
  const char* what;
};

void RunSteps(AVE::CSeqLossTracker& t, const std::vector<LossStep>& steps) {
  for (const LossStep& s : steps) {
    t.OnPacket(s.seq, s.ts, s.now);
    EXPECT_EQ(t.judged(), s.judged) << s.what;
    EXPECT_EQ(t.lost(), s.lost) << s.what;
    EXPECT_EQ(t.loss(), s.loss) << s.what;
  }
}

// After 1 and then 3 the window is 0, so 2 is judged at once: 1 lost of 3 gives 256 / 3 = 85.
// Later, 8 at ts 1600 moves 5 and 6 out of the window, giving 2 * 256 / 7 = 73.
TEST(CsLossTrackerTest, GapsAreLostOnceOutOfTheWindowAndLateArrivalsClearThem) {
  // The arguments are the window's floor and ceiling in ms, as the clamping test shows.
  AVE::CSeqLossTracker t(0, 2000);
  RunSteps(t, {
                  {1, 1000, 1000, 0, 0, 0, "first packet starts the window"},
                  {3, 1200, 1200, 3, 1, 85, "2 lost, the window is still 0"},
                  {2, 1100, 1210, 2, 0, 0, "late 2 clears its mark; the window grows to 100"},
                  {4, 1300, 1300, 3, 0, 0, "in order; 4 is inside the window"},
                  {7, 1400, 1400, 4, 0, 0, "5 and 6 lost, inside the window: not judged yet"},
                  {8, 1600, 1600, 7, 2, 2 * 256 / 7, "they left the window: judged lost"},
                  {5, 1340, 1610, 5, 0, 0, "late 5 clears its mark and widens the window"},
              });
  // Late 5 arrived 260 ms behind the newest timestamp 1600.
  EXPECT_GT(t.reorder_window(), 259.0f);
  EXPECT_EQ(t.entry_count(), 8);
}

TEST(CsLossTrackerTest, WindowIsClampedAndDecays) {
  AVE::CSeqLossTracker t(0, 500);
  // Both arrival times are 0, so no decay happens between these two packets.
  t.OnPacket(1, 10000, 0);
  t.OnPacket(2, 8000, 0);  // 2000 ms late: clamped to 500
  EXPECT_FLOAT_EQ(t.reorder_window(), 500.0f);
  t.OnPacket(3, 10010, 1000);  // 1000 ms later: 500 * (1 - 0.2)
  // A decay of 20 percent per 1000 ms of arrival time gives exactly 400.
  EXPECT_FLOAT_EQ(t.reorder_window(), 400.0f);
  AVE::CSeqLossTracker floor(40, 500);
  floor.OnPacket(1, 0, 0);
  floor.OnPacket(2, 10, 10);
  // Timestamps and arrival times advance together here, so there is no lateness, and the window
  // sits at its floor of 40.
  EXPECT_FLOAT_EQ(floor.reorder_window(), 40.0f);
}

TEST(CsLossTrackerTest, AJumpPastTheRingRestarts) {
  AVE::CSeqLossTracker t(0, 2000);
  for (uint16_t s = 1; s <= 10; ++s) {
    if (s == 4) continue;  // one loss, so that the restart visibly clears it
    t.OnPacket(s, 1000 + s, 1000 + s);
  }
  ASSERT_EQ(t.entry_count(), 10);
  ASSERT_GT(t.loss(), 0);
  // 300 past the oldest entry: trimming gives up half-way (5 entries),
  // leaving it 295 away, beyond the 256-entry ring.
  t.OnPacket(301, 1020, 1020);
  // The restart drops the lost mark for 4 together with the judged count.
  EXPECT_EQ(t.loss(), 0);
  EXPECT_EQ(t.entry_count(), 5);
  EXPECT_EQ(t.judged(), 0) << "the old figure no longer counts anywhere";
  t.OnPacket(302, 1030, 1030);
  EXPECT_EQ(t.entry_count(), 1) << "the next packet starts a new window";
  EXPECT_EQ(t.judged(), 0);

  // 255 past the oldest fits, filling the ring exactly.
  AVE::CSeqLossTracker full(0, 2000);
  full.OnPacket(0, 0, 0);
  // Sequences 0 and 255 need exactly 256 slots, with 1 to 254 missing and, in a 0 ms window, all
  // judged lost.
  full.OnPacket(255, 0, 0);
  EXPECT_EQ(full.entry_count(), 256);
  EXPECT_EQ(full.lost(), 254);
  // Older than the window: ignored.
  full.OnPacket(65535, 0, 0);
  EXPECT_EQ(full.lost(), 254);
}

// lost * 256 / judged would reach 256 when everything is lost, so the figure caps at 255.
TEST(CsLossTrackerTest, EveryJudgedEntryLostReads255) {
  AVE::CSeqLossTracker t(0, 2000);
  RunSteps(t, {
                  {1, 1000, 1000, 0, 0, 0, "start"},
                  {3, 5000, 5000, 2, 1, 128, "1 is dropped a second past the window; 2 lost"},
                  {1, 4500, 5010, 2, 1, 128, "older than the window, but widens it to 500 ms"},
                  {3, 6000, 5020, 1, 1, 255, "3 again, newer: only lost 2 is judged"},
              });
}

TEST(CsLossTrackerTest, MediaTrackerCombinesAndAges) {
  AVE::CMediaLossTracker m;
  m.OnPacket(1, 1000, AVE::CMediaLossTracker::kAudio, 1000);
  m.OnPacket(4, 1100, AVE::CMediaLossTracker::kAudio, 1100);  // 2 of 4 lost
  m.OnPacket(1, 1100, AVE::CMediaLossTracker::kVideo, 1100);
  m.OnPacket(2, 1150, AVE::CMediaLossTracker::kVideo, 1150);  // 0 of 2 lost
  EXPECT_EQ(m.tracker(AVE::CMediaLossTracker::kAudio).lost(), 2);
  // The combined figure uses the sums: 2 lost of 4 + 2 judged gives 2 * 256 / 6 = 85.
  EXPECT_EQ(m.combined_loss(), 2 * 256 / 6);
  // Audio goes quiet: video's time moves its window on, and its entries are
  // dropped a second after they left it, at most half of them per packet.
  m.OnPacket(3, 2500, AVE::CMediaLossTracker::kVideo, 2500);
  // Audio's four entries drop to two, which is half of them on this packet.
  EXPECT_EQ(m.tracker(AVE::CMediaLossTracker::kAudio).entry_count(), 2);
  EXPECT_EQ(m.combined_loss(), 1 * 256 / 4);
  m.OnPacket(4, 2600, AVE::CMediaLossTracker::kVideo, 2600);
  m.OnPacket(5, 2700, AVE::CMediaLossTracker::kVideo, 2700);
  EXPECT_EQ(m.tracker(AVE::CMediaLossTracker::kAudio).entry_count(), 0);
  EXPECT_EQ(m.combined_loss(), 0);
  // Category 7 is outside the tracked kinds and changes nothing.
  m.OnPacket(9, 2600, 7, 2600);  // no such category
  // RequestReset zeroes the combined figure at once, and the trackers are cleared by the next
  // packet, which then becomes the filler tracker's only entry.
  m.RequestReset();
  EXPECT_EQ(m.combined_loss(), 0);
  m.OnPacket(50, 3000, AVE::CMediaLossTracker::kFiller, 3000);
  EXPECT_EQ(m.tracker(AVE::CMediaLossTracker::kVideo).judged(), 0);
  EXPECT_EQ(m.tracker(AVE::CMediaLossTracker::kFiller).entry_count(), 1);
}

TEST(CsLossTrackerTest, LossFraction) {
  // With nothing judged the fraction is 0, not a division by zero. One of two gives 128, 254 of
  // 255 floors to 254, and all lost caps at 255.
  EXPECT_EQ(AVE::LossFraction(0, 0), 0);
  EXPECT_EQ(AVE::LossFraction(1, 2), 128);
  EXPECT_EQ(AVE::LossFraction(254, 255), 254);
  EXPECT_EQ(AVE::LossFraction(3, 3), 255);
}

}  // namespace
