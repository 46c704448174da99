// The jitter buffer's packet ring and level estimator fed arbitrary packet
// sequences: any times (near the expected time, far off, at the ends of the
// 64-bit range), sizes, sequence numbers, shared or copied packets, mixed
// with playout, ticks, resets and format changes. Nothing overflows (the
// build runs UBSan) and after every step the ring is consistent: counts and
// span agree with the occupied slots, the newest slot is occupied, the
// buffered duration and the lost list stay in range, every packet handed out
// still carries its own bytes, and the estimator's histogram sums to its
// total.
#include <cstring>
#include <string>

#include "comp/core/data_buffer.h"
#include "comp/core/engine_log.h"
#include "comp/dsp/jitter_buffer.h"
#include "fuzz/fuzz_support.h"

namespace {

void Quiet(int, const char*) {}

// The payload of a packet names its own time, so that a slot holding
// another packet's bytes is seen.
void FillPayload(AVE::CDataBufferImpl* b, uint8_t* bytes, int size) {
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(b->dts >> (8 * (i % 8)));
}

bool PayloadMatches(const AVE::CJitterSlot& slot) {
  for (int i = 0; i < slot.length[0]; ++i) {
    if (slot.data[0][i] != static_cast<uint8_t>(slot.dts >> (8 * (i % 8)))) return false;
  }
  return true;
}

// `recomputed`: the step stored or took a packet, so the buffered duration
// was recomputed in the current format.
void CheckRing(const AVE::CJitterBuffer& jb, bool recomputed) {
  constexpr int kSlots = AVE::CJitterBuffer::kSlots;
  FUZZ_CHECK(jb.span() >= 0 && jb.span() <= kSlots, "span within the ring");
  FUZZ_CHECK(jb.packet_count() >= -1 && jb.packet_count() <= jb.span(),
             "packet count within the span");
  int occupied = 0;
  for (int i = 0; i < kSlots; ++i) {
    if ((jb.slot(i).slotFlags & AVE::kJitterSlotOccupied) == 0) continue;
    ++occupied;
    const int ahead = (i - jb.read_index() + kSlots) % kSlots;
    FUZZ_CHECK(ahead < jb.span(), "occupied slots lie within the span");
  }
  FUZZ_CHECK(occupied == (jb.packet_count() < 0 ? 0 : jb.packet_count()),
             "packet count = occupied slots");
  if (jb.span() > 0) {
    const int last = (jb.read_index() + jb.span() - 1) % kSlots;
    FUZZ_CHECK((jb.slot(last).slotFlags & AVE::kJitterSlotOccupied) != 0,
               "the span ends on an occupied slot");
  }
  const int64_t most = int64_t{kSlots} * jb.packet_ms();
  FUZZ_CHECK(jb.GetBufferedMs() >= 0, "buffered not negative");
  if (recomputed) FUZZ_CHECK(jb.GetBufferedMs() <= most, "buffered within the ring");
  FUZZ_CHECK(jb.lost_count() >= 0 && jb.lost_count() <= AVE::CJitterBuffer::kMaxLost,
             "lost list within its cap");
  const AVE::CJitterLevelEstimator& est = jb.estimator();
  uint64_t sum = 0;
  for (int k = 0; k < AVE::kJitterBins; ++k) sum += est.histogram()[k];
  FUZZ_CHECK(sum == est.total(), "histogram sums to its total");
  FUZZ_CHECK(est.total() <= 536870911u, "total below 2^29");
  FUZZ_CHECK(est.target_bins() >= 0 && est.target_bins() < AVE::kJitterBins, "target in bins");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  AVE::CJitterBuffer jb;
  jb.SetLevelLimits(0, 4000);
  uint8_t bytes[1500];
  int steps = 0;
  while (!in.empty() && ++steps < 4000) {
    const uint8_t op = in.Byte();
    bool recomputed = false;
    switch (op % 8) {
      case 0:
      case 1: {  // a packet: offset from the expected time, or any time
        const bool absolute = (op & 0x10) != 0;
        const uint64_t near = jb.expected_time() + static_cast<uint64_t>(
                                                       int64_t{static_cast<int16_t>(in.U16())} * 1000);
        const int64_t time = static_cast<int64_t>(absolute ? in.U64() : near);
        const uint16_t seq = in.U16();
        const int length = in.U16() % sizeof(bytes);
        const int before = jb.packet_count();
        const int lost_before = jb.lost_count();
        int result;
        if ((op & 0x20) != 0) {  // block-backed: shared into the slot
          AVE::CPooledDataBuffer packet;
          packet.dts = time;
          packet.seq = seq;
          packet.flags = 0x481;
          if (packet.Allocate(length) == 0) {
            FillPayload(&packet, packet.data[0], length);
            packet.length[0] = length;
          }
          result = jb.Insert(&packet);
        } else {
          AVE::CDataBufferImpl packet;
          packet.dts = time;
          packet.seq = seq;
          packet.flags = 0x481;
          FillPayload(&packet, bytes, length);
          packet.data[0] = bytes;
          packet.length[0] = length;
          result = jb.Insert(&packet);
        }
        FUZZ_CHECK(result >= 0 && result <= 4, "insert result 0-4");
        recomputed = result == 0;
        if (result == 0) {
          FUZZ_CHECK(jb.packet_count() == (before < 0 ? 1 : before + 1), "stored: one more");
        } else {
          FUZZ_CHECK(jb.packet_count() == before, "not stored: count unchanged");
        }
        if (result == 1) FUZZ_CHECK(jb.lost_count() == lost_before - 1, "late lost: listed once");
        if (result == 0 || result == 1) jb.UpdateArrival(time / 10000);
        if (result == 4) {
          jb.Reset((op & 0x40) != 0);
          jb.ResetEstimator();
        }
        break;
      }
      case 2: {
        AVE::CJitterSlot* slot = jb.GetPacket((op & 0x10) != 0);
        recomputed = slot != nullptr;
        if (slot != nullptr) {
          if ((slot->slotFlags & AVE::kJitterSlotLost) != 0) {
            FUZZ_CHECK(slot->length[0] == 0, "a lost slot is empty");
          } else {
            FUZZ_CHECK(PayloadMatches(*slot), "a slot keeps its own packet's bytes");
          }
          if ((op & 0x20) == 0) jb.ReleasePacket(slot);
        }
        break;
      }
      case 3: {
        AVE::CJitterSlot* slot = jb.PeekPacket(in.Byte() % 210);
        if (slot != nullptr) FUZZ_CHECK(PayloadMatches(*slot), "peeked bytes");
        break;
      }
      case 4:
        for (int i = in.Byte() % 16; i >= 0; --i) jb.Tick();
        break;
      case 5:
        jb.Reset((op & 0x10) != 0);
        break;
      case 6: {
        const int rates[] = {8000, 16000, 32000, 44100, 48000, 0, -1, 1};
        jb.SetFormat(rates[in.Byte() % 8], in.Byte() % 3, static_cast<int16_t>(in.U16()));
        break;
      }
      case 7:
        if ((op & 0x10) != 0) jb.ResetEstimator();
        jb.SetDelayMode(op >> 7);
        jb.SetLevelLimits(in.U16() % 4001, in.U16() % 4001);
        break;
    }
    CheckRing(jb, recomputed);
  }
  AVE::SetLogCallback(nullptr);
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // A steady stream with playout, one with a gap and a late packet, one far
  // ahead and far behind.
  fuzz::Writer steady;
  for (int i = 0; i < 40; ++i) {
    steady.Byte(0x10).U64(static_cast<uint64_t>(1000 + 20 * i) * 10000);
    steady.U16(static_cast<uint16_t>(i)).U16(60);
    steady.Byte(4).Byte(1);
    if (i > 3) steady.Byte(0x12);
  }
  seeds.Add(steady);
  fuzz::Writer gap;
  gap.Byte(0x10).U64(10000000).U16(1).U16(40);
  gap.Byte(0x00).U16(60).U16(4).U16(40);  // 3 packets ahead
  gap.Byte(0x12).Byte(0x12).Byte(0x12);   // play, conceal two
  gap.Byte(0x00).U16(static_cast<uint16_t>(-40)).U16(2).U16(40);
  seeds.Add(gap);
  fuzz::Writer far;
  far.Byte(0x30).U64(10000000).U16(1).U16(40);
  for (int i = 0; i < 12; ++i) far.Byte(0x10).U64(0x7FFFFFFFFFFFFFFFull).U16(2).U16(10);
  for (int i = 0; i < 12; ++i) far.Byte(0x10).U64(0x8000000000000000ull).U16(3).U16(10);
  seeds.Add(far);
}
