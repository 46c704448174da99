// The SNTP wire format: time stamps, their difference, the client request
// and the checks of a reply, with golden bytes written from the format.
#include "kernel/modules/net-detect/ntp_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// NTP counts from 1900, so 2208988800 s is added to Unix time. 500000 µs is half a second, which
// is 2^31 in the 32-bit fraction.
TEST(NtpPacketTest, TimestampFromUnixTime) {
  // 2024-01-01 00:00:00.5 UTC.
  NtpTimestamp t = NtpFromUnix(1704067200, 500000);
  EXPECT_EQ(t.seconds, 1704067200u + 2208988800u);
  EXPECT_EQ(t.fraction, 0x80000000u);
  // Seconds past 2036 wrap to 32 bits.
  EXPECT_EQ(NtpFromUnix(2085978496, 0).seconds, 0u);
}

// The result is b minus a. In the borrow case, 11.0625 - 10.9375 = 0.125. The last case is 0 -
// 0xFFFFFFFF = 1 modulo 2^32.
TEST(NtpPacketTest, DifferenceIsSignedFixedPoint) {
  struct Case {
    NtpTimestamp b, a;
    double seconds;
  };
  const Case cases[] = {
      {{10, 0x80000000u}, {10, 0}, 0.5},
      {{10, 0}, {10, 0x80000000u}, -0.5},
      // The seconds word changes between a and b: a fraction borrow.
      {{11, 0x10000000u}, {10, 0xF0000000u}, 0.125},
      {{5, 0}, {7, 0x40000000u}, -2.25},
      // Across the wrap of the seconds word.
      {{0, 0}, {0xFFFFFFFFu, 0}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(NtpDiffSeconds(c.b, c.a), c.seconds) << c.b.seconds << " " << c.a.seconds;
  }
}

// 0x23 is leap 0, version 4 and mode 3 (client). Root delay and root dispersion are each 1.0 s in
// 16.16 format. The given stamp fills the transmit field, bytes 40..47.
TEST(NtpPacketTest, RequestBytes) {
  uint8_t out[48];
  BuildNtpRequest({0x01020304u, 0xA0B0C0D0u}, out);
  const uint8_t expected[48] = {0x23, 0x00, 0x04, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0,    0, 0, 0, 0, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(std::memcmp(out, expected, 48), 0);
}

// A server reply: version 4, mode 4, stratum 2, dispersion `disp` (16.16),
// reference `ref_age` seconds before the transmit time.
std::vector<uint8_t> ReplyBytes(const NtpTimestamp& originate, uint8_t first = 0x24, uint8_t stratum = 2,
                           uint32_t disp = 0x00000100, uint32_t ref_age = 16) {
  // Writes a 48-byte reply with big-endian words. Root dispersion sits at 8, the reference time at
  // 16, the originate time at 24, the receive time at 32 and the transmit time at 40. The receive
  // fraction is .25 and the transmit fraction .5, so the two stamps differ by 0.25 s.
  std::vector<uint8_t> r(48, 0);
  auto put = [&](size_t at, uint32_t v) {
    r[at] = static_cast<uint8_t>(v >> 24);
    r[at + 1] = static_cast<uint8_t>(v >> 16);
    r[at + 2] = static_cast<uint8_t>(v >> 8);
    r[at + 3] = static_cast<uint8_t>(v);
  };
  const uint32_t t3 = 3900000000u;
  r[0] = first;
  r[1] = stratum;
  put(8, disp);
  put(16, t3 - ref_age);
  put(24, originate.seconds);
  put(28, originate.fraction);
  put(32, t3);
  put(36, 0x40000000u);
  put(40, t3);
  put(44, 0x80000000u);
  return r;
}

// The originate time must equal t1 exactly; the stale case flips its lowest fraction bit. The
// length must be exactly 48 bytes, the mode must be 4 and the stratum non-zero. Dispersion must
// stay under 100 ms and the reference time must be under 3600 s older than the transmit time. 0xDC
// (leap 3, version 3, mode 4) still passes.
TEST(NtpPacketTest, ReplyChecks) {
  const NtpTimestamp t1{3899999999u, 0x12345678u};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NtpReplyCheck check;
  };
  std::vector<uint8_t> short_reply = ReplyBytes(t1);
  short_reply.pop_back();
  std::vector<uint8_t> long_reply = ReplyBytes(t1);
  long_reply.push_back(0);
  std::vector<uint8_t> stale = ReplyBytes(t1);
  stale[31] ^= 1;
  const Case cases[] = {
      {"usable", ReplyBytes(t1), NtpReplyCheck::kUsable},
      {"47 bytes", short_reply, NtpReplyCheck::kWrongLength},
      {"49 bytes", long_reply, NtpReplyCheck::kWrongLength},
      {"stale originate", stale, NtpReplyCheck::kStaleOriginate},
      {"stratum 0", ReplyBytes(t1, 0x24, 0), NtpReplyCheck::kUnusable},
      {"mode 3", ReplyBytes(t1, 0x23), NtpReplyCheck::kUnusable},
      {"mode 5", ReplyBytes(t1, 0x25), NtpReplyCheck::kUnusable},
      {"leap and version do not matter", ReplyBytes(t1, 0xDC), NtpReplyCheck::kUsable},
      // 6553 / 65536 s is 99.99 ms, 6554 / 65536 s is 100.006 ms.
      {"dispersion 99.99 ms", ReplyBytes(t1, 0x24, 2, 6553), NtpReplyCheck::kUsable},
      {"dispersion 100.006 ms", ReplyBytes(t1, 0x24, 2, 6554), NtpReplyCheck::kUnusable},
      {"reference 3599 s old", ReplyBytes(t1, 0x24, 2, 0x100, 3599), NtpReplyCheck::kUsable},
      {"reference 3600 s old", ReplyBytes(t1, 0x24, 2, 0x100, 3600), NtpReplyCheck::kUnusable},
  };
  for (const Case& c : cases) {
    NtpReply reply;
    EXPECT_EQ(CheckNtpReply(c.bytes.data(), c.bytes.size(), t1, &reply), c.check) << c.name;
  }
  // A null buffer is reported as the wrong length.
  EXPECT_EQ(CheckNtpReply(nullptr, 48, t1, nullptr), NtpReplyCheck::kWrongLength);

  NtpReply reply;
  // 0x0CCD is 3277/65536 s, about 50.003 ms, which the near-check below accepts.
  std::vector<uint8_t> ok = ReplyBytes(t1, 0x24, 3, 0x00000CCD);
  ASSERT_EQ(CheckNtpReply(ok.data(), ok.size(), t1, &reply), NtpReplyCheck::kUsable);
  EXPECT_EQ(reply.mode, 4);
  EXPECT_EQ(reply.stratum, 3);
  EXPECT_NEAR(reply.dispersion_ms, 50.0, 0.01);
  EXPECT_EQ(reply.receive.fraction, 0x40000000u);
  EXPECT_EQ(reply.transmit.fraction, 0x80000000u);
  EXPECT_DOUBLE_EQ(NtpDiffSeconds(reply.transmit, reply.receive), 0.25);
}

}  // namespace
