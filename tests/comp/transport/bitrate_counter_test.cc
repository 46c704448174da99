// The bit-rate counter, the filler pacer and filler packets, on chosen clock
// readings.
#include "comp/transport/bitrate_counter.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "comp/core/cs_channel.h"
#include "comp/core/core_test_util.h"
#include "comp/core/cs_test_util.h"

namespace {

using vexo::test::Bytes;

constexpr uint32_t kT0 = 100000;  // well past the first window of the clock

// Add takes bytes and stores bits, so 100 bytes become 800. Two adds 3 ms apart share one 8 ms
// bucket (1600), and elapsed is measured from the first sample. At +2600 the kT0 bucket has left
// the 2000 ms window but the +1000 one has not (400 + 80). At +9000 only the new 80 remains, and
// elapsed stays 2600 rather than following the clock.
TEST(BitrateCounterTest, SameSlotAddsIntoOneBucketAndOldSlotsFallOut) {
  AVE::CBitrateCounter counter;
  counter.Add(100, kT0);
  counter.Add(100, kT0 + 3);  // the same 8 ms slot
  EXPECT_EQ(counter.bucket(counter.bucket_count() - 1), 1600);
  EXPECT_EQ(counter.total(), 1600);
  EXPECT_EQ(counter.elapsed(), 3);

  counter.Add(50, kT0 + 1000);  // still inside the 2000 ms window
  EXPECT_EQ(counter.total(), 1600 + 400);
  EXPECT_EQ(counter.elapsed(), 1000);
  EXPECT_EQ(counter.bucket(counter.bucket_count() - 1), 400);

  counter.Add(10, kT0 + 2600);  // the first slot left the window, the second not
  EXPECT_EQ(counter.total(), 400 + 80);
  EXPECT_EQ(counter.elapsed(), 2600);

  counter.Add(10, kT0 + 9000);  // everything left; elapsed no longer grows
  EXPECT_EQ(counter.total(), 80);
  EXPECT_EQ(counter.elapsed(), 2600);
}

// A sample older than the previous one logs a reset and starts over with that sample alone: 200
// bytes give 1600 bits and elapsed 0, and +400 ms later elapsed is 400.
TEST(BitrateCounterTest, ClockSteppingBackRestartsTheCount) {
  vexo::test::EngineLogCapture log;
  log.Clear();
  AVE::CBitrateCounter counter;
  counter.Add(500, kT0);
  counter.Add(500, kT0 + 1500);
  EXPECT_EQ(counter.total(), 8000);
  EXPECT_EQ(log.Count("[Info] bitrate counter -- reset, reason: time go back"), 0);

  counter.Add(200, kT0 + 500);  // one second back
  EXPECT_EQ(log.Count("[Info] bitrate counter -- reset, reason: time go back"), 1);
  EXPECT_EQ(counter.total(), 1600);
  EXPECT_EQ(counter.elapsed(), 0);
  counter.Add(200, kT0 + 900);
  EXPECT_EQ(counter.total(), 3200);
  EXPECT_EQ(counter.elapsed(), 400);
  EXPECT_EQ(log.Count("time go back"), 1);
}

// After Reset the counter is empty and elapsed is -1 until the next sample, which sets it to 0.
TEST(BitrateCounterTest, ResetClearsTheWindow) {
  AVE::CBitrateCounter counter(2000, 250);
  counter.Add(100, kT0);
  counter.Reset(kT0 + 10);
  EXPECT_EQ(counter.total(), 0);
  EXPECT_EQ(counter.elapsed(), -1);
  counter.Add(1, kT0 + 20);
  EXPECT_EQ(counter.total(), 8);
  EXPECT_EQ(counter.elapsed(), 0);
}

// Checks that every filler is all zero bytes and records its length.
struct Sent {
  std::vector<int> sizes;
  static int Record(void* self, const uint8_t* bytes, int length) {
    for (int i = 0; i < length; ++i) EXPECT_EQ(bytes[i], 0);
    static_cast<Sent*>(self)->sizes.push_back(length);
    return 0;
  }
};

// The rate is bytes per ms, so 25 builds 500 bytes per 20 ms tick and a 1000-byte filler goes out
// every second tick. A gap of 600 ms (20 to 620) restarts the budget without adding to it. At 23
// over 100 ms, 2300 bytes give two fillers and leave 300. A tick 1 or 2 ms after the base adds
// nothing and keeps the base, so the tick at 10 still earns 100 × 10 = 1000. Rate 0 sends nothing.
// The counter holds the bits of every filler sent.
TEST(FillerPacerTest, BudgetTurnsIntoFillersOfAtMost1000Bytes) {
  struct Case {
    const char* name;
    int rate;
    std::vector<uint32_t> ticks;  // offsets from kT0; the first sets the time base
    std::vector<std::vector<int>> sent;  // per tick after the first
    int budget;
  };
  const Case cases[] = {
      {"200 kbit/s every 20 ms",
       25,
       {0, 20, 40, 60, 80},
       {{}, {1000}, {}, {1000}},
       0},
      {"a pause above 500 ms restarts the budget",
       25,
       {0, 20, 620, 640, 660},
       {{}, {}, {}, {1000}},
       0},
      {"2300 bytes", 23, {0, 100}, {{1000, 1000}}, 300},
      {"1500 bytes", 15, {0, 100}, {{1000}}, 500},
      {"a tick under 3 ms is ignored", 599, {0, 1}, {{}}, 0},
      {"a tick under 3 ms keeps the time base", 100, {0, 2, 10}, {{}, {1000}}, 0},
      {"switched off", 0, {0, 100, 200}, {{}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    AVE::CFillerPacer pacer;
    pacer.SetSend({&sent, &Sent::Record});
    pacer.SetRate(c.rate);
    pacer.Tick(kT0 + c.ticks[0]);
    EXPECT_TRUE(sent.sizes.empty());
    int bytes = 0;
    for (size_t i = 1; i < c.ticks.size(); ++i) {
      sent.sizes.clear();
      pacer.Tick(kT0 + c.ticks[i]);
      EXPECT_EQ(sent.sizes, c.sent[i - 1]) << "tick " << i;
      for (int s : sent.sizes) bytes += s;
    }
    EXPECT_EQ(pacer.budget(), c.budget);
    EXPECT_EQ(pacer.counter().total(), bytes * 8);
  }
}

// Without a sender the two 1000-byte fillers from 50 × 50 = 2500 are still counted and taken from
// the budget, leaving 500.
TEST(FillerPacerTest, BudgetFallsWithoutASender) {
  AVE::CFillerPacer pacer;
  pacer.SetRate(50);
  pacer.Tick(kT0);
  pacer.Tick(kT0 + 50);  // 2500
  EXPECT_EQ(pacer.budget(), 500);
  EXPECT_EQ(pacer.counter().total(), 2000 * 8);
}

// Reads four bytes high byte first.
uint32_t Be32(const Bytes& p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

// A rate request of 9 payload bytes gives 21 bytes: a 12-byte header with the sequence 7 at bytes
// 2 and 3, then 1, the rate 2000 at 13, and at 17 an XXH32 of the 9 payload bytes taken with the
// checksum field zeroed. Rate 0 with size 1000 gives 1012 bytes of zero payload. The two small
// buffers are refused with -1.
TEST(FillerPacketTest, RateRequestCarriesTheRateAndItsChecksum) {
  uint8_t buffer[AVE::kFillerBufferSize];
  ASSERT_EQ(AVE::EncodeFillerPacket(buffer, sizeof(buffer), 7, 2000, 9), 21);
  const Bytes p(buffer, buffer + 21);
  EXPECT_EQ(p[0], 0x00);  // kind 0, no flags
  EXPECT_EQ(p[1], 0x21);
  EXPECT_EQ(p[2] << 8 | p[3], 7);
  EXPECT_EQ(p[12], 1);
  EXPECT_EQ(Be32(p, 13), 2000u);
  Bytes zeroed(p.begin() + 12, p.begin() + 21);
  std::fill(zeroed.begin() + 5, zeroed.end(), 0);
  EXPECT_EQ(Be32(p, 17), XXH32(zeroed.data(), zeroed.size(), 0));

  ASSERT_EQ(AVE::EncodeFillerPacket(buffer, sizeof(buffer), 8, 0, 1000), 1012);
  for (int i = 12; i < 1012; ++i) ASSERT_EQ(buffer[i], 0) << i;

  EXPECT_EQ(AVE::EncodeFillerPacket(buffer, 20, 0, 0, 8), -1);
  EXPECT_EQ(AVE::EncodeFillerPacket(buffer, 100, 0, 0, 89), -1);
}

// Keeps a copy of each packet the channel writes and reports it fully sent.
struct Wire {
  std::vector<Bytes> packets;
  static int Send(void* self, const uint8_t* p, int n) {
    static_cast<Wire*>(self)->packets.emplace_back(p, p + n);
    return n;
  }
};

// An uplink probe's pacer at 200 kbit/s driven by a 40 ms tick for five
// seconds puts 25 bytes per ms on the wire in fillers of at most 1012 bytes.
TEST(FillerPacketTest, PacedUplinkThroughTheChannel) {
  // 200000 / 8000 = 25 bytes per ms. Over ticks from 0 to 5000 ms the payloads plus the leftover
  // budget add up to 25 × 5000 = 125000 bytes, and each packet used one filler sequence number.
  Wire wire;
  AVE::CCSChannel channel("sink-channel");
  channel.SetSend({&wire, &Wire::Send});
  AVE::CFillerSender sender;
  sender.channel = &channel;
  AVE::CFillerPacer pacer;
  pacer.SetSend({&sender, &AVE::SendFillerThunk});
  pacer.SetRate(200000 / 8000);
  for (uint32_t t = 0; t <= 5000; t += 40) pacer.Tick(kT0 + t);
  size_t payload = 0;
  for (const Bytes& p : wire.packets) {
    ASSERT_LE(p.size(), 1012u);
    EXPECT_EQ(p[0] >> 4, 0);
    payload += p.size() - 12;
  }
  EXPECT_EQ(payload + static_cast<size_t>(pacer.budget()), 25u * 5000);
  EXPECT_EQ(static_cast<size_t>(sender.filler_seq), wire.packets.size());
}

}  // namespace
