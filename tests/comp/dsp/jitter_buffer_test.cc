// The jitter buffer's packet ring: where a packet lands (a table of offsets
// from the expected time, runs of packets too far ahead or too late, far-off
// times that must neither overflow nor wrap), duplicates, late packets of
// slots played as lost, the lost list's limits, buffered duration, and how
// slots hold packet bytes (shared or copied from the ring's pool).
#include "comp/dsp/jitter_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "comp/core/core_test_util.h"

namespace AVE {
namespace {

constexpr int64_t kMs = 10000;          // 100 ns units per ms
constexpr int64_t kT0 = 1000 * kMs;     // the first packet's time
constexpr int64_t kPacket = 20 * kMs;   // 20 ms packets

// A plain (not block-backed) packet over its own bytes: the ring copies it.
struct RingPacket {
  explicit RingPacket(int64_t time, uint16_t seq = 0, const char* text = "pcm") {
    std::strncpy(bytes, text, sizeof(bytes) - 1);
    buffer.dts = time;
    buffer.pts = time;
    buffer.seq = seq;
    buffer.flags = 0x481;
    buffer.data[0] = reinterpret_cast<uint8_t*>(bytes);
    buffer.length[0] = static_cast<int>(std::strlen(bytes));
  }
  CDataBufferImpl buffer;
  char bytes[32] = {};
};

std::string SlotText(const CJitterSlot& slot) {
  return std::string(reinterpret_cast<const char*>(slot.data[0]),
                     static_cast<size_t>(slot.length[0]));
}

class JitterRingTest : public testing::Test {
 protected:
  int Put(int64_t time, uint16_t seq = 0, const char* text = "pcm") {
    RingPacket packet(time, seq, text);
    return jb_.Insert(&packet.buffer);
  }
  // The ring after its first packet at kT0 was played: read index 1,
  // expected time kT0 + 20 ms, nothing buffered.
  void StartPlayed() {
    ASSERT_EQ(Put(kT0, 50), 0);
    CJitterSlot* first = jb_.GetPacket(false);
    ASSERT_NE(first, nullptr);
    jb_.ReleasePacket(first);
    ASSERT_EQ(jb_.read_index(), 1);
    ASSERT_EQ(static_cast<int64_t>(jb_.expected_time()), kT0 + kPacket);
  }
  bool Occupied(int offset) const {
    const int at = (jb_.read_index() + offset) % CJitterBuffer::kSlots;
    return (jb_.slot(at).slotFlags & kJitterSlotOccupied) != 0;
  }

  vexo::test::EngineLogCapture log_;
  CJitterBuffer jb_;
};

TEST_F(JitterRingTest, FirstPacketFixesTheExpectedTimeAndSequence) {
  EXPECT_EQ(jb_.packet_count(), -1);
  EXPECT_EQ(Put(kT0, 77), 0);
  EXPECT_EQ(jb_.packet_count(), 1);
  EXPECT_EQ(jb_.span(), 1);
  EXPECT_EQ(static_cast<int64_t>(jb_.expected_time()), kT0);
  EXPECT_EQ(jb_.expected_sequence(), 77);
  EXPECT_EQ(jb_.slot(0).slotFlags, 0x481u | kJitterSlotOccupied);
  EXPECT_EQ(jb_.GetBufferedMs(), 20);
}

struct InsertCase {
  const char* name;
  int64_t offset;    // from the expected time, 100 ns
  int repeat;        // the same packet this many times in a row
  int want;          // result of the last insert
  int want_slot;     // slot after the read index that holds it, -1 none
  const char* log;   // a line logged once, or null
};

TEST_F(JitterRingTest, InsertTable) {
  constexpr int64_t k2p31Ms = (int64_t{1} << 31) * kMs;
  const InsertCase cases[] = {
      {"25 ms after: the nearest packet", 25 * kMs, 1, 0, 1, nullptr},
      {"30 ms after: halves away from zero", 30 * kMs, 1, 0, 2, nullptr},
      {"10 ms after: half a packet rounds up", 10 * kMs, 1, 0, 1, nullptr},
      {"9 ms before: the read slot", -9 * kMs, 1, 0, 0, nullptr},
      {"10 ms before: a late half packet", -10 * kMs, 1, 3, -1, nullptr},
      {"3960 ms after: the last slot (e = 198)", 3960 * kMs, 1, 0, 198, nullptr},
      {"3980 ms after: beyond the ring (e = 199)", 3980 * kMs, 1, 2, -1, nullptr},
      {"3980 ms after, twice", 3980 * kMs, 2, 2, -1, nullptr},
      {"3980 ms after, three times: reset", 3980 * kMs, 3, 4, -1, "continuous full"},
      {"2000 ms late is never counted", -2000 * kMs, 30, 3, -1, nullptr},
      {"2500 ms late, nine times", -2500 * kMs, 9, 3, -1, nullptr},
      {"2500 ms late, ten times: reset", -2500 * kMs, 10, 4, -1, "continuous late"},
      {"2^31 ms ahead, twice", k2p31Ms, 2, 2, -1, nullptr},
      {"2^31 ms ahead, three times: reset", k2p31Ms, 3, 4, -1, "continuous full"},
      {"2^31 ms behind, nine times", -k2p31Ms, 9, 3, -1, nullptr},
      {"2^31 ms behind, ten times: reset", -k2p31Ms, 10, 4, -1, "continuous late"},
      {"2^62 x 100 ns ahead: reset", int64_t{1} << 62, 3, 4, -1, "continuous full"},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.name);
    jb_.Reset(false);
    log_.Clear();
    StartPlayed();
    const int64_t time = kT0 + kPacket + c.offset;
    int result = -1;
    for (int i = 0; i < c.repeat; ++i) result = Put(time, 51);
    EXPECT_EQ(result, c.want);
    if (c.want_slot >= 0) {
      EXPECT_TRUE(Occupied(c.want_slot));
      EXPECT_EQ(jb_.span(), c.want_slot + 1);
      EXPECT_EQ(jb_.packet_count(), 1);
    } else {
      EXPECT_EQ(jb_.packet_count(), 0);
      EXPECT_EQ(jb_.span(), 0);
    }
    if (c.log != nullptr) {
      EXPECT_EQ(log_.Count(c.log), 1);
      // The run starts again after a reset report.
      EXPECT_NE(Put(time, 51), 4);
    }
  }
}

TEST_F(JitterRingTest, PacketInTheReadSlotTakesItsTimeAsTheExpectedTime) {
  StartPlayed();
  ASSERT_EQ(Put(kT0 + kPacket + 7 * kMs, 51), 0);
  EXPECT_EQ(static_cast<int64_t>(jb_.expected_time()), kT0 + kPacket + 7 * kMs);
}

TEST_F(JitterRingTest, DuplicateIsDroppedAndLeavesTheRingAsItWas) {
  StartPlayed();
  ASSERT_EQ(Put(kT0 + 2 * kPacket, 52, "first"), 0);
  const int count = jb_.packet_count();
  const int span = jb_.span();
  const int buffered = jb_.GetBufferedMs();
  EXPECT_EQ(Put(kT0 + 2 * kPacket + 3 * kMs, 52, "second"), 3);
  EXPECT_EQ(jb_.packet_count(), count);
  EXPECT_EQ(jb_.span(), span);
  EXPECT_EQ(jb_.GetBufferedMs(), buffered);
  CJitterSlot* slot = jb_.PeekPacket(1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(SlotText(*slot), "first");
}

TEST_F(JitterRingTest, GetPacketPlaysInOrderConcealsGapsAndFollowsTheStoredTimes) {
  ASSERT_EQ(Put(kT0, 10, "a"), 0);
  ASSERT_EQ(Put(kT0 + 2 * kPacket + 3 * kMs, 12, "c"), 0);  // slot 2, 3 ms off
  EXPECT_EQ(jb_.GetBufferedMs(), 20 + 43);
  EXPECT_EQ(jb_.PeekPacket(1), nullptr);  // slot 1 is empty
  ASSERT_NE(jb_.PeekPacket(2), nullptr);
  EXPECT_EQ(jb_.PeekPacket(3), nullptr);  // beyond the span

  CJitterSlot* a = jb_.GetPacket(true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SlotText(*a), "a");
  EXPECT_EQ(a->slotFlags & kJitterSlotOccupied, 0u);
  jb_.ReleasePacket(a);
  // Slot 1 is empty: nothing without conceal, a lost slot with it.
  EXPECT_EQ(jb_.GetPacket(false), nullptr);
  CJitterSlot* lost = jb_.GetPacket(true);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->slotFlags, 0x11u);
  EXPECT_EQ(lost->dts, kT0 + kPacket);
  EXPECT_EQ(lost->seq, 11);
  EXPECT_EQ(lost->length[0], 0);
  EXPECT_EQ(jb_.lost_count(), 1);
  // The advance takes the stored packet's own time and sequence.
  EXPECT_EQ(static_cast<int64_t>(jb_.expected_time()), kT0 + 2 * kPacket + 3 * kMs);
  EXPECT_EQ(jb_.expected_sequence(), 12);
  CJitterSlot* c = jb_.GetPacket(true);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(SlotText(*c), "c");
  EXPECT_EQ(jb_.span(), 0);
  EXPECT_EQ(jb_.GetBufferedMs(), 0);
  EXPECT_EQ(jb_.GetPacket(true), nullptr);  // nothing buffered: no concealment
}

TEST_F(JitterRingTest, LatePacketOfALostSlotIsRecognisedOnce) {
  ASSERT_EQ(Put(kT0, 10), 0);
  ASSERT_EQ(Put(kT0 + 2 * kPacket, 12), 0);
  jb_.ReleasePacket(jb_.GetPacket(true));
  ASSERT_EQ(jb_.GetPacket(true)->slotFlags, 0x11u);
  ASSERT_EQ(jb_.lost_count(), 1);
  // Within 5 ms of the lost slot's time.
  EXPECT_EQ(Put(kT0 + kPacket + 4 * kMs, 11), 1);
  EXPECT_EQ(jb_.lost_count(), 0);
  EXPECT_EQ(jb_.packet_count(), 1);  // not stored
  EXPECT_EQ(Put(kT0 + kPacket, 11), 3);  // off the list: merely late
}

TEST_F(JitterRingTest, LostListKeepsTheNewestHundredWithinFourSeconds) {
  // 20 ms packets: 197 slots played as lost, the oldest 97 dropped by the cap.
  ASSERT_EQ(Put(kT0, 0), 0);
  ASSERT_EQ(Put(kT0 + 198 * kPacket, 198), 0);
  for (int i = 0; i < 199; ++i) jb_.ReleasePacket(jb_.GetPacket(true));
  EXPECT_EQ(jb_.lost_count(), 100);
  EXPECT_EQ(Put(kT0 + 97 * kPacket, 97), 3);
  EXPECT_EQ(Put(kT0 + 98 * kPacket, 98), 1);
  EXPECT_EQ(Put(kT0 + 197 * kPacket, 197), 1);

  // 60 ms packets: 100 entries would span 6 s, so age decides: only entries
  // at most 4 s older than the newest stay (slots 131..197).
  jb_.Reset(false);
  ASSERT_EQ(jb_.SetFormat(16000, 1, 960), 0);
  const int64_t packet = 60 * kMs;
  ASSERT_EQ(Put(kT0, 0), 0);
  ASSERT_EQ(Put(kT0 + 198 * packet, 198), 0);
  for (int i = 0; i < 199; ++i) jb_.ReleasePacket(jb_.GetPacket(true));
  EXPECT_EQ(jb_.lost_count(), 67);
  EXPECT_EQ(Put(kT0 + 130 * packet, 130), 3);
  EXPECT_EQ(Put(kT0 + 131 * packet, 131), 1);
}

TEST_F(JitterRingTest, BufferedDurationFallsBackToTheSpanForImplausibleTimes) {
  ASSERT_EQ(Put(kT0, 0), 0);
  ASSERT_EQ(Put(kT0 + 150 * kPacket, 150), 0);
  EXPECT_EQ(jb_.GetBufferedMs(), 20 + 3000);
  // 10 ms packets from now on: the stored times say 3010 ms, more than 200
  // slots of 10 ms can hold, so the span decides.
  ASSERT_EQ(jb_.SetFormat(16000, 1, 160), 0);
  ASSERT_EQ(Put(kT0 + 10 * kMs, 1), 0);
  EXPECT_EQ(jb_.span(), 151);
  EXPECT_EQ(jb_.GetBufferedMs(), 151 * 10);
}

TEST_F(JitterRingTest, SetFormatRefusesFormatsWithoutAWholeMillisecond) {
  EXPECT_EQ(jb_.SetFormat(48000, 2, 960), 0);
  EXPECT_EQ(jb_.packet_ms(), 20);
  EXPECT_EQ(jb_.packet_duration(), 200000u);
  EXPECT_EQ(jb_.SetFormat(44100, 1, 441), 0);
  EXPECT_EQ(jb_.packet_duration(), 100000u);
  for (const auto& [rate, channels, samples] :
       {std::tuple{0, 1, 320}, {16000, 0, 320}, {16000, 1, 0}, {16000, 1, 15}}) {
    EXPECT_EQ(jb_.SetFormat(rate, channels, samples), -1);
  }
  EXPECT_EQ(jb_.packet_ms(), 10);
  EXPECT_EQ(jb_.estimator().peaks().threshold(), ((10 >> 1) + 80) / 10);
}

TEST_F(JitterRingTest, ResetEmptiesTheRingAndCanFreeThePool) {
  ASSERT_EQ(Put(kT0, 0), 0);
  ASSERT_EQ(Put(kT0 + kPacket, 1), 0);
  jb_.ReleasePacket(jb_.GetPacket(true));
  EXPECT_GT(jb_.pool_free_blocks(), 0);
  jb_.Reset(false);
  EXPECT_EQ(jb_.packet_count(), -1);
  EXPECT_EQ(jb_.span(), 0);
  EXPECT_EQ(jb_.GetBufferedMs(), 0);
  EXPECT_EQ(jb_.expected_time(), 0u);
  EXPECT_GT(jb_.pool_free_blocks(), 0);
  jb_.Reset(true);
  EXPECT_EQ(jb_.pool_free_blocks(), 0);
  // The next packet starts over, whatever its time.
  EXPECT_EQ(Put(kT0 - 5000 * kMs, 9), 0);
  EXPECT_EQ(jb_.read_index(), 0);
  EXPECT_EQ(jb_.expected_sequence(), 9);
}

TEST_F(JitterRingTest, BlockBackedPacketsAreSharedOthersCopied) {
  CPooledDataBuffer shared;
  ASSERT_EQ(shared.Allocate(64), 0);
  std::memcpy(shared.data[0], "shared", 6);
  shared.length[0] = 6;
  shared.dts = kT0;
  ASSERT_EQ(jb_.Insert(&shared), 0);
  EXPECT_EQ(jb_.slot(0).block[0].Get(), shared.block[0].Get());
  EXPECT_EQ(shared.shared, 1);

  RingPacket plain(kT0 + kPacket, 1, "plain");
  ASSERT_EQ(jb_.Insert(&plain.buffer), 0);
  const CJitterSlot& copy = jb_.slot(1);
  EXPECT_NE(copy.data[0], plain.buffer.data[0]);
  EXPECT_GE(copy.block[0]->Capacity(), CJitterBuffer::kSlotBlockBytes);
  EXPECT_EQ(SlotText(copy), "plain");
}

// A slot that shared a packet's block and was never released must not write
// that block when it later receives a copied packet.
TEST_F(JitterRingTest, CopyIntoASlotNeverWritesABlockItOnceShared) {
  CPooledDataBuffer shared;
  ASSERT_EQ(shared.Allocate(64), 0);
  std::memcpy(shared.data[0], "keep", 4);
  shared.length[0] = 4;
  shared.dts = kT0;
  ASSERT_EQ(jb_.Insert(&shared), 0);
  ASSERT_NE(jb_.GetPacket(false), nullptr);  // taken, not released
  for (int i = 1; i < CJitterBuffer::kSlots; ++i) {
    ASSERT_EQ(Put(kT0 + i * kPacket, static_cast<uint16_t>(i)), 0);
    jb_.ReleasePacket(jb_.GetPacket(false));
  }
  ASSERT_EQ(jb_.read_index(), 0);
  ASSERT_EQ(Put(kT0 + CJitterBuffer::kSlots * kPacket, 200, "XXXXXXXX"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(shared.data[0]), 4), "keep");
  EXPECT_EQ(SlotText(jb_.slot(0)), "XXXXXXXX");
}

TEST_F(JitterRingTest, SteadyStreamAllocatesNothingOnceThePoolHasGrown) {
  if (!vexo::test::AllocationCounter::Works()) GTEST_SKIP() << "no allocation hook here";
  int64_t time = kT0;
  auto cycle = [&] {
    for (int i = 0; i < 10; ++i, time += kPacket) ASSERT_EQ(Put(time), 0);
    for (int i = 0; i < 10; ++i) jb_.ReleasePacket(jb_.GetPacket(true));
  };
  cycle();
  vexo::test::AllocationCounter counter;
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_EQ(counter.Allocations(), 0);
}

}  // namespace
}  // namespace AVE
