/*
 * Checks the user data packet format: splitting a message into fragments, parsing and writing a
 * single user data packet, and the 15-byte quality record. Each user data packet has a 22-byte
 * head: byte 0 is 0x40, bytes 1-11 are as in kZeroRest, then come a record type byte, a last flag,
 * the big-endian fragment and first fragment numbers, and four more bytes. At most 1100 payload
 * bytes follow the head. The splitter carries the next fragment number across calls of Next, which
 * returns the packet length, 0 when done, or kFormatNoRoom.
 */
#include "comp/lib_format/data_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "comp/lib_format/fmt_test_util.h"

namespace {

using vexo::test::Be;
using vexo::test::Bytes;
using vexo::test::Cat;

// Bytes 1-11 as the default PacketHeader writes them in these packets.
const Bytes kZeroRest = {0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Drains the splitter into a list of packets, stopping at the first result of 0 or less, and
// reports the fragment number the next message would start at.
std::vector<Bytes> Split(const Bytes& message, uint16_t first, uint16_t* next) {
  AVE::CUserDataSplitter splitter(message.data(), static_cast<int>(message.size()), first);
  std::vector<Bytes> packets;
  uint8_t out[1152];
  for (int n; (n = splitter.Next(out, sizeof(out), AVE::PacketHeader())) > 0;) {
    packets.emplace_back(out, out + n);
  }
  *next = splitter.next_fragment();
  return packets;
}

TEST(DataPacketTest, UserDataMessagesAreCut) {
  Bytes message(1101, 0);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
  uint16_t next = 0;

  // 1100 bytes fill one packet of 1122 bytes with the last flag 1 and both fragment numbers 7.
  const Bytes exact(message.begin(), message.begin() + 1100);
  std::vector<Bytes> packets = Split(exact, 7, &next);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 22),
            Cat({{0x40}, kZeroRest, {1, 1}, Be(7, 2), Be(7, 2), Be(0, 4)}));
  EXPECT_EQ(Bytes(packets[0].begin() + 22, packets[0].end()), exact);
  EXPECT_EQ(next, 8);

  // 1101 bytes need two packets. The first is fragment 0xFFFF and the second is fragment 0; both
  // name 0xFFFF as the first fragment, and only the second is flagged last.
  packets = Split(message, 0xFFFF, &next);  // fragment numbers wrap
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].size(), 1122u);
  EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 22),
            Cat({{0x40}, kZeroRest, {1, 0}, Be(0xFFFF, 2), Be(0xFFFF, 2), Be(0, 4)}));
  EXPECT_EQ(packets[1],
            Cat({{0x40}, kZeroRest, {1, 1}, Be(0, 2), Be(0xFFFF, 2), Be(0, 4), {message.back()}}));
  EXPECT_EQ(next, 1);

  // An empty message still yields one head-only packet flagged last.
  packets = Split({}, 3, &next);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Cat({{0x40}, kZeroRest, {1, 1}, Be(3, 2), Be(3, 2), Be(0, 4)}));

  // Too small a buffer consumes nothing.
  AVE::CUserDataSplitter splitter(message.data(), 100, 1);
  uint8_t out[1152];
  // A 100-byte message needs 22 + 100 = 122 bytes; with 121 nothing is consumed, so the call with
  // 122 then succeeds and the next call returns 0.
  EXPECT_EQ(splitter.Next(out, 121, AVE::PacketHeader()), AVE::kFormatNoRoom);
  EXPECT_EQ(splitter.Next(out, 122, AVE::PacketHeader()), 122);
  EXPECT_EQ(splitter.Next(out, 122, AVE::PacketHeader()), 0);
  EXPECT_EQ(splitter.next_fragment(), 2);
}

// Byte 12 holds the record type (1 for user data) and byte 13 the last flag, which must be 0 or 1.
TEST(DataPacketTest, UserDataParser) {
  const Bytes good = Cat({{0x40}, kZeroRest, {1, 0}, Be(9, 2), Be(8, 2), {1, 2, 3, 4}, {0xAB}});
  AVE::UserDataPacket p;
  ASSERT_EQ(AVE::ParseUserDataPacket(good.data(), static_cast<int>(good.size()), &p),
            AVE::kFormatOk);
  EXPECT_FALSE(p.head.last);
  EXPECT_EQ(p.head.fragment, 9);
  EXPECT_EQ(p.head.first_fragment, 8);
  // The four bytes after the fragment numbers are not payload; only the 0xAB after byte 21 is.
  EXPECT_EQ(Bytes(p.bytes, p.bytes + p.length), Bytes{0xAB});

  Bytes quality = good;
  quality[12] = 0;
  Bytes last2 = good;
  last2[13] = 2;
  Bytes audio = good;
  audio[0] = 0x20;
  const struct {
    const char* name;
    Bytes packet;
    int result;
  } refused[] = {
      {"21 bytes", Bytes(good.begin(), good.begin() + 21), AVE::kFormatShort},
      {"a quality record", quality, AVE::kFormatWrongType},
      {"last byte 2", last2, AVE::kFormatBadValue},
      {"audio class", audio, AVE::kFormatWrongClass},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(AVE::ParseUserDataPacket(c.packet.data(), static_cast<int>(c.packet.size()), &p),
              c.result)
        << c.name;
  }
  uint8_t out[1200];
  // 1101 payload bytes are one more than a packet may carry.
  EXPECT_EQ(AVE::WriteUserDataPacket(out, sizeof(out), {}, {}, out, 1101), AVE::kFormatBadValue);
  // A head with no payload, given a null pointer and length 0, is 22 bytes.
  EXPECT_EQ(AVE::WriteUserDataPacket(out, 22, {}, {}, nullptr, 0), 22);
}

// The record is 15 bytes: 0x40, 0x21, the sequence number big-endian in bytes 2-3, zeros, then
// type 0 in byte 12 and the two one-byte values.
TEST(DataPacketTest, QualityRecord) {
  AVE::QualityRecord r;
  r.header.seq = 0x0203;
  r.value_1 = 0x11;
  r.value_2 = 0x22;
  const Bytes golden = {0x40, 0x21, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22};
  uint8_t out[15];
  ASSERT_EQ(AVE::WriteQualityRecord(out, 15, r), 15);
  EXPECT_EQ(Bytes(out, out + 15), golden);
  // One byte short is refused rather than truncated.
  EXPECT_EQ(AVE::WriteQualityRecord(out, 14, r), AVE::kFormatNoRoom);

  AVE::QualityRecord back;
  ASSERT_EQ(AVE::ParseQualityRecord(golden.data(), 15, &back), AVE::kFormatOk);
  EXPECT_EQ(back.header.seq, 0x0203);
  EXPECT_EQ(back.type, 0);
  EXPECT_EQ(back.value_1, 0x11);
  EXPECT_EQ(back.value_2, 0x22);
  // The values must be there: 13 or 14 bytes are refused, not read past.
  EXPECT_EQ(AVE::ParseQualityRecord(golden.data(), 13, &back), AVE::kFormatShort);
  EXPECT_EQ(AVE::ParseQualityRecord(golden.data(), 14, &back), AVE::kFormatShort);
  Bytes video = golden;
  video[0] = 0x30;
  EXPECT_EQ(AVE::ParseQualityRecord(video.data(), 15, &back), AVE::kFormatWrongClass);
}

}  // namespace
