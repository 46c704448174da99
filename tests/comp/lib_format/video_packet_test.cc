/*
 * Writes video packets with the header, VP8 descriptor and layer descriptor writers, compares them
 * byte for byte with hand-built packets, and parses them back. A table of short, wrong-class,
 * wrong-kind and bad-code packets then pins down each parse result and the payload length left
 * after the descriptors.
 */
#include "comp/lib_format/video_packet.h"

#include <gtest/gtest.h>

#include "comp/lib_format/fmt_test_util.h"

namespace {

using vexo::test::Be;
using vexo::test::Bytes;
using vexo::test::Cat;
using vexo::test::Hex;

// Byte 0 carries class and flags and is given per packet.
const Bytes kHeadRest = {0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // bytes 1-11

// All four flags set and tag 5 make byte 13 0xF5, the flags in its top four bits and the tag in
// its low four. Sequence, timestamp and first sequence follow big-endian in bytes 14-21, 22 bytes
// in all.
AVE::VideoMediaHeader Video(uint8_t wire_code, uint8_t index) {
  AVE::VideoMediaHeader v;
  v.wire_code = wire_code;
  v.frame_index = index;
  v.nal_end = true;
  v.key_frame = true;
  v.frame_end = true;
  v.frame_start = true;
  v.tag = 5;
  v.packet_seq = 0x0100;
  v.timestamp_ms = 100;
  v.first_seq = 0x00FE;
  return v;
}

TEST(VideoPacketTest, GoldenPackets) {
  const Bytes payload = {0xDE, 0xAD};
  uint8_t out[64];

  // VP8: 4-byte descriptor with S, I and M set and picture id 0x1234.
  AVE::PacketHeader header;
  // Byte 12 0x0C is wire code 3 in bits 2-5 with frame index 0 in bits 0-1. The descriptor always
  // takes 4 bytes, since even id 1 with 3 bytes of room below is kFormatNoRoom.
  const Bytes vp8 = Cat({{0x30},
                         kHeadRest,
                         {0x0C, 0xF5},
                         Be(0x0100, 2),
                         Be(100, 4),
                         Be(0x00FE, 2),
                         {0x90, 0x80, 0x92, 0x34},
                         payload});
  ASSERT_EQ(AVE::WriteVideoHeader(out, sizeof(out), header, Video(3, 0)), 22);
  ASSERT_EQ(AVE::WriteVp8Descriptor(out + 22, 4, true, 0x1234), 4);
  std::copy(payload.begin(), payload.end(), out + 26);
  EXPECT_EQ(Bytes(out, out + 28), vp8) << Hex(Bytes(out, out + 28));

  AVE::VideoPacket p;
  ASSERT_EQ(AVE::ParseVideoPacket(vp8.data(), static_cast<int>(vp8.size()), &p), AVE::kFormatOk);
  EXPECT_EQ(p.video.wire_code, 3);
  EXPECT_TRUE(p.video.nal_end && p.video.key_frame && p.video.frame_end && p.video.frame_start);
  EXPECT_EQ(p.video.tag, 5);
  EXPECT_EQ(p.video.packet_seq, 0x0100);
  EXPECT_EQ(p.video.timestamp_ms, 100u);
  EXPECT_EQ(p.video.first_seq, 0x00FE);
  EXPECT_TRUE(p.vp8.start);
  EXPECT_TRUE(p.vp8.has_picture_id);
  EXPECT_EQ(p.vp8.picture_id, 0x1234);
  EXPECT_EQ(Bytes(p.payload, p.payload + p.payload_length), payload);

  // Layered payload: layer 1 of n = 2, mask 3, layers 1 and 2 begin at 5 and
  // 9; a side-information frame with index 2; a middle packet.
  header.flag2 = true;
  // flag2 sets 0x04 in byte 0, giving 0x34. Byte 12 0x06 is wire code 1 plus frame index 2. 0x53
  // holds layer 1 in the top two bits, layer_count 2 stored as 1 in the next two, and mask 3 in
  // the low four. Two 2-byte layer starts follow, 1 + 2 * 2 = 5 bytes.
  AVE::VideoMediaHeader v = Video(1, 2);
  v.nal_end = v.key_frame = v.frame_end = v.frame_start = false;
  v.tag = 0;
  const Bytes layered = Cat({{0x34},
                             kHeadRest,
                             {0x06, 0x00},
                             Be(0x0100, 2),
                             Be(100, 4),
                             Be(0x00FE, 2),
                             {0x53},
                             Be(5, 2),
                             Be(9, 2),
                             payload});
  ASSERT_EQ(AVE::WriteVideoHeader(out, sizeof(out), header, v), 22);
  AVE::LayerDescriptor d;
  d.layer = 1;
  d.layer_count = 2;
  d.mask = 3;
  d.layer_begin[0] = 5;
  d.layer_begin[1] = 9;
  ASSERT_EQ(AVE::WriteLayerDescriptor(out + 22, 5, d), 5);
  std::copy(payload.begin(), payload.end(), out + 27);
  EXPECT_EQ(Bytes(out, out + 29), layered) << Hex(Bytes(out, out + 29));

  ASSERT_EQ(AVE::ParseVideoPacket(layered.data(), static_cast<int>(layered.size()), &p),
            AVE::kFormatOk);
  EXPECT_TRUE(p.header.flag2);
  EXPECT_EQ(p.video.frame_index, 2);
  EXPECT_EQ(p.layers.layer, 1);
  EXPECT_EQ(p.layers.layer_count, 2);
  EXPECT_EQ(p.layers.mask, 3);
  EXPECT_EQ(p.layers.layer_begin[0], 5);
  EXPECT_EQ(p.layers.layer_begin[1], 9);
  EXPECT_EQ(Bytes(p.payload, p.payload + p.payload_length), payload);

  // Every writer checks room and range: the header needs 22 bytes, this descriptor 5, and the VP8
  // descriptor 4. A picture id needs to fit in 15 bits, a tag in 4 bits and a layer count in 1 to
  // 4.
  EXPECT_EQ(AVE::WriteVideoHeader(out, 21, header, v), AVE::kFormatNoRoom);
  EXPECT_EQ(AVE::WriteLayerDescriptor(out, 4, d), AVE::kFormatNoRoom);
  EXPECT_EQ(AVE::WriteVp8Descriptor(out, 3, false, 1), AVE::kFormatNoRoom);
  EXPECT_EQ(AVE::WriteVp8Descriptor(out, 4, false, 0x8000), AVE::kFormatBadValue);
  v.tag = 16;
  EXPECT_EQ(AVE::WriteVideoHeader(out, 22, header, v), AVE::kFormatBadValue);
  d.layer_count = 5;
  EXPECT_EQ(AVE::WriteLayerDescriptor(out, 64, d), AVE::kFormatBadValue);
}

TEST(VideoPacketTest, ParserTable) {
  // Builds a 22-byte header with the given class byte and type byte, flags 0xB0 and tag 0, then
  // appends rest as descriptor and payload.
  auto packet = [](uint8_t b0, uint8_t type, const Bytes& rest) {
    return Cat({{b0}, kHeadRest, {type, 0xB0}, Be(7, 2), Be(1, 4), Be(7, 2), rest});
  };
  const struct {
    const char* name;
    Bytes packet;
    int result;
    int payload_length;
  } cases[] = {
      {"codec 0 without payload", packet(0x30, 0x00, {}), AVE::kFormatOk, 0},
      {"kind 3 read like kind 0", packet(0x30, 0xC8, {1, 2, 3}), AVE::kFormatOk, 3},
      {"codec 1, one layer", packet(0x30, 0x04, {0x01, 0x00, 0x01, 0xEE}), AVE::kFormatOk, 1},
      {"codec 1, four layers", packet(0x30, 0x04, Cat({{0x3F}, Bytes(8, 0)})), AVE::kFormatOk, 0},
      {"codec 1, descriptor cut", packet(0x30, 0x04, {0x10, 0x00, 0x05}), AVE::kFormatShort, 0},
      {"codec 1, no descriptor", packet(0x30, 0x04, {}), AVE::kFormatShort, 0},
      {"VP8 without X", packet(0x30, 0x0C, {0x10, 0xAB}), AVE::kFormatOk, 1},
      {"VP8 with a 7-bit picture id", packet(0x30, 0x0C, {0x90, 0x80, 0x12, 0xAB}), AVE::kFormatOk,
       1},
      {"VP8 with I, L, T and K", packet(0x30, 0x0C, {0x80, 0xF0, 0x81, 0x02, 0x03, 0x04, 0xAB}),
       AVE::kFormatOk, 1},
      {"VP8 X without its byte", packet(0x30, 0x0C, {0x80}), AVE::kFormatShort, 0},
      {"VP8 long picture id cut", packet(0x30, 0x0C, {0x80, 0x80, 0x81}), AVE::kFormatShort, 0},
      {"VP8 L byte missing", packet(0x30, 0x0C, {0x80, 0x40}), AVE::kFormatShort, 0},
      {"21 bytes", Bytes(21, 0x30), AVE::kFormatShort, 0},
      {"audio class", packet(0x20, 0x00, {}), AVE::kFormatWrongClass, 0},
      {"FEC kind", packet(0x30, 0x40, {}), AVE::kFormatWrongType, 0},
      {"command kind", packet(0x30, 0x80, {}), AVE::kFormatWrongType, 0},
      {"codec 4", packet(0x30, 0x10, {}), AVE::kFormatBadCode, 0},
  };
  // Codecs 0 and 2 carry no descriptor, so all of rest is payload. Codec 1 reads a layer byte
  // whose bits 4-5 give count minus one, followed by that many 2-byte starts: 0x3F means four,
  // using all 8 bytes. Codec 3 reads a VP8 descriptor whose optional bytes must all be present.
  for (const auto& c : cases) {
    AVE::VideoPacket p;
    ASSERT_EQ(AVE::ParseVideoPacket(c.packet.data(), static_cast<int>(c.packet.size()), &p),
              c.result)
        << c.name;
    if (c.result == AVE::kFormatOk) {
      EXPECT_EQ(p.payload_length, c.payload_length) << c.name;
    }
  }
}

}  // namespace
