/*
 * Checks the feedback packets: retransmission requests in counted and base forms, two forms of
 * acknowledgement, and the traffic status reports. Each starts with the 17-byte prefix that Prefix
 * builds: the class in the high nibble of byte 0, bytes 1-11, a type byte and a 4-byte big-endian
 * code. Decoders return kFormatOk or a kFormat error code. Encoders return the bytes written, or
 * kFormatNoRoom when the capacity is too small. Where both directions exist, the encoded packet is
 * compared byte for byte with the packet the decoder accepts.
 */
#include "comp/lib_format/feedback.h"

#include <gtest/gtest.h>

#include <vector>

#include "comp/lib_format/fmt_test_util.h"

namespace {

using vexo::test::Be;
using vexo::test::Bytes;
using vexo::test::Cat;
using vexo::test::Hex;

const Bytes kRest = {0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // bytes 1-11

Bytes Prefix(uint8_t klass, uint8_t type, uint32_t code) {
  // klass 2 gives 0x20 in byte 0; the code follows the type in bytes 13-16.
  return Cat({{static_cast<uint8_t>(klass << 4)}, kRest, {type}, Be(code, 4)});
}

// Two 5-byte entries, each a 2-byte big-endian sequence number, a one-byte request number and a
// 2-byte credit: {0x10, 1, 5} then {0x11, 2, 0}.
const Bytes kEntries = {0x00, 0x10, 0x01, 0x00, 0x05, 0x00, 0x11, 0x02, 0x00, 0x00};

// The counted form has a count byte at 17, exactly that many entries and an optional trailing loss
// byte; the base form has no count and reads whole entries up to the end.
TEST(FeedbackTest, RetransmissionRequests) {
  const Bytes kCut16 = Prefix(2, 0x80, 200);
  // In class 4 the accepted type is 0x02, not 0x80. Any bytes past the entries set has_loss,
  // whether one byte or the two of the user data case. A count that does not match the entries
  // gives kFormatBadLength, while the base form drops a trailing partial entry.
  const struct {
    const char* name;
    bool counted;
    Bytes packet;
    int result;
    int count;
    bool has_loss;
  } cases[] = {
      {"counted, two entries and the loss byte", true,
       Cat({Prefix(2, 0x80, 200), {2}, kEntries, {0x40}}), AVE::kFormatOk, 2, true},
      {"counted, without loss byte", true, Cat({Prefix(3, 0x80, 200), {2}, kEntries}),
       AVE::kFormatOk, 2, false},
      {"counted, N = 0", true, Cat({Prefix(2, 0x80, 200), {0}}), AVE::kFormatOk, 0, false},
      {"counted user data", true, Cat({Prefix(4, 0x02, 100), {2}, kEntries, {7, 7}}),
       AVE::kFormatOk, 2, true},
      {"counted, N = 3 with two entries: refused whole", true,
       Cat({Prefix(2, 0x80, 200), {3}, kEntries}), AVE::kFormatBadLength, 0, false},
      {"counted, last entry cut", true,
       Cat({Prefix(2, 0x80, 200), {2}, Bytes(kEntries.begin(), kEntries.end() - 1)}),
       AVE::kFormatBadLength, 0, false},
      {"counted, no count byte", true, Prefix(2, 0x80, 200), AVE::kFormatShort, 0, false},
      {"counted, data class with type 0x80", true, Cat({Prefix(4, 0x80, 100), {0}}),
       AVE::kFormatWrongType, 0, false},
      {"base, 17 bytes: accepted and empty", false, Prefix(2, 0x80, 200), AVE::kFormatOk, 0, false},
      {"base, two entries", false, Cat({Prefix(3, 0x80, 201), kEntries}), AVE::kFormatOk, 2, false},
      {"base, a part entry after one is left", false,
       Cat({Prefix(2, 0x80, 200), Bytes(kEntries.begin(), kEntries.end() - 1)}), AVE::kFormatOk, 1,
       false},
      {"base, 16 bytes", false, Bytes(kCut16.begin(), kCut16.begin() + 16), AVE::kFormatShort, 0,
       false},
  };
  for (const auto& c : cases) {
    AVE::RetransmitRequest r;
    // No successful decode here sets -1, so it shows whether a refused decode wrote anything.
    r.count = -1;
    const int n = static_cast<int>(c.packet.size());
    const int result = c.counted ? AVE::DecodeCountedRequest(c.packet.data(), n, &r)
                                 : AVE::DecodeBaseRequest(c.packet.data(), n, &r);
    ASSERT_EQ(result, c.result) << c.name;
    if (result != AVE::kFormatOk) {
      EXPECT_EQ(r.count, -1) << c.name << ": nothing of a refused request is filled";
      continue;
    }
    ASSERT_EQ(r.count, c.count) << c.name;
    EXPECT_EQ(r.has_loss, c.has_loss) << c.name;
    if (c.count >= 1) {
      const AVE::RetransmitEntry e = r.Entry(0);
      EXPECT_EQ(e.seq, 0x10) << c.name;
      EXPECT_EQ(e.request_number, 1) << c.name;
      EXPECT_EQ(e.credit, 5) << c.name;
    }
    if (c.count >= 2) {
      const AVE::RetransmitEntry e = r.Entry(1);
      EXPECT_EQ(e.seq, 0x11) << c.name;
      EXPECT_EQ(e.request_number, 2) << c.name;
      EXPECT_EQ(e.credit, 0) << c.name;
    }
  }
}

// Writes the same requests the decoders accepted and compares the bytes; kPacketAudio in the
// header gives class 2 and kPacketFeedback gives class 4.
TEST(FeedbackTest, RequestEncoders) {
  const AVE::RetransmitEntry entries[] = {{0x10, 1, 5}, {0x11, 2, 0}};
  AVE::CommandPrefix prefix;
  prefix.header.kind = AVE::kPacketAudio;
  prefix.type = 0x80;
  prefix.code = 200;
  uint8_t out[1400];
  int n = AVE::EncodeCountedRequest(out, sizeof(out), prefix, entries, 2, true, 0x40);
  EXPECT_EQ(Bytes(out, out + n), Cat({Prefix(2, 0x80, 200), {2}, kEntries, {0x40}}));
  // The full packet is 17 + 1 + 10 + 1 = 29 bytes, so 28 leaves no room.
  EXPECT_EQ(AVE::EncodeCountedRequest(out, 28, prefix, entries, 2, true, 0x40), AVE::kFormatNoRoom);
  n = AVE::EncodeBaseRequest(out, sizeof(out), prefix, entries, 2);
  EXPECT_EQ(Bytes(out, out + n), Cat({Prefix(2, 0x80, 200), kEntries}));
  prefix.header.kind = AVE::kPacketFeedback;
  prefix.type = 2;
  prefix.code = 100;
  // One entry and no loss byte make 17 + 1 + 5 = 23 bytes.
  n = AVE::EncodeCountedRequest(out, sizeof(out), prefix, entries, 1, false, 0);
  EXPECT_EQ(Bytes(out, out + n),
            Cat({Prefix(4, 0x02, 100), {1}, Bytes(kEntries.begin(), kEntries.begin() + 5)}));

  std::vector<AVE::RetransmitEntry> many(256);
  // The count is one byte, so 256 entries are refused while 255 fit: 17 + 1 + 1275 = 1293 bytes,
  // within the 1400-byte buffer.
  EXPECT_EQ(AVE::EncodeCountedRequest(out, sizeof(out), prefix, many.data(), 256, false, 0),
            AVE::kFormatBadValue);
  n = AVE::EncodeCountedRequest(out, sizeof(out), prefix, many.data(), 255, false, 0);
  ASSERT_EQ(n, 17 + 1 + 255 * 5);
  AVE::RetransmitRequest r;
  ASSERT_EQ(AVE::DecodeCountedRequest(out, n, &r), AVE::kFormatOk);
  EXPECT_EQ(r.count, 255);
}

// The first form (code 301) is 23 bytes: audio, video and their 16-bit sum. The second form (code
// 302) puts a checksum at bytes 17-18 before four 16-bit values in bytes 19-26.
TEST(FeedbackTest, Acknowledgements) {
  // First form: 0x1234 + 0xF000 = 0x0234 modulo 65536.
  const Bytes first = Cat({Prefix(2, 0x80, 301), Be(0x1234, 2), Be(0xF000, 2), Be(0x0234, 2)});
  AVE::AckFirstForm a1;
  ASSERT_EQ(AVE::DecodeAckFirstForm(first.data(), 23, &a1), AVE::kFormatOk);
  EXPECT_EQ(a1.audio, 0x1234);
  EXPECT_EQ(a1.video, 0xF000);
  uint8_t out[64];
  ASSERT_EQ(AVE::EncodeAckFirstForm(out, 23, AVE::PacketHeader(), 0x1234, 0xF000), 23);
  EXPECT_EQ(Bytes(out, out + 23), first);

  // Second form: the checksum 0x0201 + 0x0403 + 0x0605 + 0x0705 of bytes 19-26.
  const Bytes second = Cat({Prefix(2, 0x80, 302), Be(0x130E, 2), Be(0x0102, 2), Be(0x0304, 2),
                            Be(0x0506, 2), Be(0x0507, 2)});
  // The checksum adds the bytes from 19 on as 16-bit words, low byte first: 0x0201 + 0x0403 =
  // 0x0604, + 0x0605 = 0x0C09, + 0x0705 = 0x130E, stored big-endian.
  AVE::AckSecondForm a2;
  ASSERT_EQ(AVE::DecodeAckSecondForm(second.data(), 27, &a2), AVE::kFormatOk);
  EXPECT_EQ(a2.audio, 0x0102);
  EXPECT_EQ(a2.video, 0x0304);
  EXPECT_EQ(a2.user_data, 0x0506);
  EXPECT_EQ(a2.next_user_data, 0x0507);
  ASSERT_EQ(AVE::EncodeAckSecondForm(out, 27, a2), 27);
  EXPECT_EQ(Bytes(out, out + 27), second) << Hex(Bytes(out, out + 27));
  // A longer packet: the checksum covers its tail too (0x130E + 0x09).
  const Bytes longer =
      Cat({Prefix(2, 0x80, 302), Be(0x1317, 2), Bytes(second.begin() + 19, second.end()), {0x09}});
  // An odd last byte adds as a word of its own value, 0x09, giving 0x1317.
  EXPECT_EQ(AVE::DecodeAckSecondForm(longer.data(), 28, &a2), AVE::kFormatOk);

  Bytes last_changed = second;
  last_changed[26] ^= 0x01;
  Bytes sum_wrong = first;
  sum_wrong[22] ^= 0x01;
  // A changed value or sum gives kFormatBadChecksum and a missing byte kFormatShort. Code 301
  // passed to the second-form decoder gives kFormatWrongType, and class 3 gives kFormatWrongClass.
  const struct {
    const char* name;
    Bytes packet;
    bool second_form;
    int result;
  } refused[] = {
      {"second form with its last byte changed", last_changed, true, AVE::kFormatBadChecksum},
      {"second form of 26 bytes", Bytes(second.begin(), second.end() - 1), true, AVE::kFormatShort},
      {"first form with a wrong sum", sum_wrong, false, AVE::kFormatBadChecksum},
      {"first form of 22 bytes", Bytes(first.begin(), first.end() - 1), false, AVE::kFormatShort},
      {"first form read as second", first, true, AVE::kFormatWrongType},
      {"first form in the video class", Cat({Prefix(3, 0x80, 301), Bytes(6, 0)}), false,
       AVE::kFormatWrongClass},
  };
  for (const auto& c : refused) {
    const int n = static_cast<int>(c.packet.size());
    EXPECT_EQ(c.second_form ? AVE::DecodeAckSecondForm(c.packet.data(), n, &a2)
                            : AVE::DecodeAckFirstForm(c.packet.data(), n, &a1),
              c.result)
        << c.name;
  }
}

// The report is at least 29 bytes: status, bandwidth and a timestamp, 4 bytes each. A 4-byte
// SudStatus needs 33, and a level byte counts only together with its 4-byte value, at 38.
TEST(FeedbackTest, TrafficStatus) {
  const Bytes base = Cat({Prefix(3, 0x80, 100), Be(0xFFFFFFFF, 4), Be(500, 4), Be(0x0A0B0C0D, 4)});
  const struct {
    const char* name;
    Bytes packet;
    int result;
    uint32_t sud;
    uint8_t level;
    int32_t value;
  } cases[] = {
      {"29 bytes: no SudStatus, level 0, value -1", base, AVE::kFormatOk, 0, 0, -1},
      {"32 bytes", Cat({base, {1, 2, 3}}), AVE::kFormatOk, 0, 0, -1},
      {"33 bytes: SudStatus", Cat({base, Be(44, 4)}), AVE::kFormatOk, 44, 0, -1},
      {"37 bytes: level without its value", Cat({base, Be(55, 4), {217, 0, 0, 3}}), AVE::kFormatOk,
       55, 0, -1},
      {"38 bytes: level and value", Cat({base, Be(66, 4), {217}, Be(800, 4)}), AVE::kFormatOk, 66,
       217, 800},
      {"28 bytes", Bytes(base.begin(), base.end() - 1), AVE::kFormatShort, 0, 0, 0},
      {"code 101 of the same length", Cat({Prefix(3, 0x80, 101), Bytes(12, 0)}),
       AVE::kFormatWrongType, 0, 0, 0},
  };
  // Absent fields keep the defaults shown in the rows (SudStatus 0, level 0, value -1), and status
  // 0xFFFFFFFF reads as -1.
  for (const auto& c : cases) {
    AVE::TrafficStatus s;
    ASSERT_EQ(AVE::DecodeTrafficStatus(c.packet.data(), static_cast<int>(c.packet.size()), &s),
              c.result)
        << c.name;
    if (c.result != AVE::kFormatOk) continue;
    EXPECT_EQ(s.status, -1) << c.name;
    EXPECT_EQ(s.bandwidth, 500) << c.name;
    EXPECT_EQ(s.ts, 0x0A0B0C0Du) << c.name;
    EXPECT_EQ(s.sud_status, c.sud) << c.name;
    EXPECT_EQ(s.level, c.level) << c.name;
    EXPECT_EQ(s.value, c.value) << c.name;
  }

  // The 38-byte form the engine's play source sends.
  AVE::TrafficStatus s;
  // level and value are left at their defaults, which the expected bytes show as 0 and 0xFFFFFFFF.
  s.status = 1;
  s.bandwidth = -1;
  s.ts = 7;
  s.sud_status = 44;
  uint8_t out[64];
  ASSERT_EQ(AVE::EncodeTrafficStatus(out, 38, s), 38);
  EXPECT_EQ(Bytes(out, out + 38), Cat({Prefix(3, 0x80, 100),
                                       Be(1, 4),
                                       Be(0xFFFFFFFF, 4),
                                       Be(7, 4),
                                       Be(44, 4),
                                       {0},
                                       Be(0xFFFFFFFF, 4)}));
  // The full 38-byte form does not fit in 37 bytes.
  EXPECT_EQ(AVE::EncodeTrafficStatus(out, 37, s), AVE::kFormatNoRoom);
}

// After code 101 come 16 bytes, 33 in all: two 4-byte ids, a status byte (0xFF reads as -1), a
// 4-byte bandwidth, a 2-byte value and a loss byte. Decoding and then encoding gives back the same
// packet.
TEST(FeedbackTest, ViewerTrafficStatus) {
  const Bytes packet =
      Cat({Prefix(3, 0x80, 101), Be(1, 4), Be(2, 4), {0xFF}, Be(300, 4), Be(0x0102, 2), {9}});
  AVE::ViewerTrafficStatus v;
  ASSERT_EQ(AVE::DecodeViewerTrafficStatus(packet.data(), 33, &v), AVE::kFormatOk);
  EXPECT_EQ(v.broadcaster, 1u);
  EXPECT_EQ(v.view, 2u);
  EXPECT_EQ(v.status, -1);
  EXPECT_EQ(v.bandwidth, 300);
  EXPECT_EQ(v.value, 0x0102);
  EXPECT_EQ(v.lost, 9);
  // All 33 bytes are required.
  EXPECT_EQ(AVE::DecodeViewerTrafficStatus(packet.data(), 32, &v), AVE::kFormatShort);
  uint8_t out[33];
  ASSERT_EQ(AVE::EncodeViewerTrafficStatus(out, 33, v), 33);
  EXPECT_EQ(Bytes(out, out + 33), packet);
}

}  // namespace
