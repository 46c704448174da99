/*
 * Checks the audio packet writer and parser against hand-built byte strings, then feeds each
 * golden packet back through the parser. Each packet has a 22-byte prefix: a first byte, the
 * eleven bytes of kHeader, a type byte, a 4-byte millisecond timestamp, two 2-byte sequence
 * numbers and a media byte. The payload follows. The type byte keeps the kind in its top two bits
 * and the wire code in its low six. Kind 0 carries one frame as the bare payload, and kind 3
 * carries blocks, each with a two-byte tag-and-length prefix. Parsed frames are read back through
 * AudioBlockReader, and the stream-information command's writer and parser are tested the same
 * way.
 */
#include "comp/lib_format/audio_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "comp/lib_format/fmt_test_util.h"

namespace {

using vexo::test::Be;
using vexo::test::Bytes;
using vexo::test::Cat;
using vexo::test::Hex;

// These are the header bytes that Head's fields give: a fixed 0x21, seq 0x0102 big-endian, channel
// 3, the three-byte session and the four-byte timestamp.
const Bytes kHeader = {0x21, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

// The media byte puts the rate code in its top three bits, the stereo flag at 0x10 and the size
// code below. For example, rate 3, mono and size 3 give 0x63.
AVE::AudioPacketHead Head(uint8_t wire_code, uint8_t rate_code, bool stereo, uint8_t size_code) {
  AVE::AudioPacketHead head;
  head.header.seq = 0x0102;
  head.header.channel_id = 3;
  head.header.session_id = 0x040506;
  head.header.timestamp = 0x0708090A;
  head.wire_code = wire_code;
  head.media.timestamp_ms = 5000;
  head.media.packet_seq = 0x10;
  head.media.frame_seq = 0x20;
  head.media.rate_code = rate_code;
  head.media.stereo = stereo;
  head.media.frame_size_code = size_code;
  return head;
}

// Copies every frame the block reader yields. A configuration block is not yielded, so a packet
// with only a configuration gives an empty list.
std::vector<Bytes> Frames(const AVE::AudioPacket& packet) {
  std::vector<Bytes> out;
  AVE::AudioBlockReader reader(packet);
  const uint8_t* data = nullptr;
  int length = 0;
  while (reader.NextFrame(&data, &length)) out.emplace_back(data, data + length);
  return out;
}

// Packets written byte by byte: each is what the writer must produce and
// what the parser must read back.
TEST(AudioPacketTest, GoldenPackets) {
  const Bytes opus_frame = {0xAA, 0xBB, 0xCC};
  const Bytes config = {0x12, 0x10};
  const Bytes f1 = {0x01}, f2 = {0x02, 0x03}, f3 = {0x04, 0x05, 0x06};
  // Byte 0 is 0x24 only in the case where no frame is voice. A single voice frame among two leaves
  // it at 0x20.
  const struct {
    const char* name;
    AVE::AudioPacketHead head;
    Bytes config;
    std::vector<AVE::AudioFrameRef> frames;
    Bytes packet;
  } cases[] = {
      {"kind 0, Opus 48 kHz stereo 20 ms, voice",
       Head(2, 4, true, 0),
       {},
       {{opus_frame.data(), 3, true}},
       Cat({{0x20}, kHeader, {0x02}, Be(5000, 4), Be(0x10, 2), Be(0x20, 2), {0x90}, opus_frame})},
      {"kind 3, AAC 44.1 kHz mono 1024, configuration and three frames, no voice",
       Head(0, 3, false, 3),
       config,
       {{f1.data(), 1, false}, {f2.data(), 2, false}, {f3.data(), 3, false}},
       Cat({{0x24},
            kHeader,
            {0xC0},
            Be(5000, 4),
            Be(0x10, 2),
            Be(0x20, 2),
            {0x63},
            {0x40, 0x02},
            config,
            {0x00, 0x01},
            f1,
            {0x00, 0x02},
            f2,
            {0x00, 0x03},
            f3})},
      {"kind 3 for two frames without configuration; one voice frame clears the bit",
       Head(1, 1, false, 0),
       {},
       {{f1.data(), 1, false}, {f2.data(), 2, true}},
       Cat({{0x20},
            kHeader,
            {0xC1},
            Be(5000, 4),
            Be(0x10, 2),
            Be(0x20, 2),
            {0x20},
            {0x00, 0x01},
            f1,
            {0x00, 0x02},
            f2})},
  };
  for (const auto& c : cases) {
    uint8_t out[1152];
    // Case 1 is one frame with no configuration and comes out as kind 0. The others come out as
    // kind 3, with a 0x40-tagged configuration block and 0x00-tagged frame blocks, and each
    // block's length sits in the lower bits of its two-byte prefix.
    const int n = AVE::WriteAudioPacket(out, sizeof(out), c.head, c.config.data(),
                                        static_cast<int>(c.config.size()), c.frames.data(),
                                        static_cast<int>(c.frames.size()));
    ASSERT_EQ(n, static_cast<int>(c.packet.size())) << c.name;
    EXPECT_EQ(Bytes(out, out + n), c.packet) << c.name << "\n" << Hex(Bytes(out, out + n));

    AVE::AudioPacket p;
    // The expected bytes are parsed rather than the writer's output, so the parser is checked even
    // when the byte comparison above fails.
    ASSERT_EQ(AVE::ParseAudioPacket(c.packet.data(), n, &p), AVE::kFormatOk) << c.name;
    EXPECT_EQ(p.wire_code, c.head.wire_code) << c.name;
    EXPECT_EQ(p.header.seq, 0x0102) << c.name;
    EXPECT_EQ(p.header.session_id, 0x040506u) << c.name;
    EXPECT_EQ(p.media.timestamp_ms, 5000u) << c.name;
    EXPECT_EQ(p.media.packet_seq, 0x10) << c.name;
    EXPECT_EQ(p.media.frame_seq, 0x20) << c.name;
    EXPECT_EQ(p.media.rate_code, c.head.media.rate_code) << c.name;
    EXPECT_EQ(p.media.stereo, c.head.media.stereo) << c.name;
    EXPECT_EQ(p.media.frame_size_code, c.head.media.frame_size_code) << c.name;
    EXPECT_EQ(Bytes(p.config, p.config + p.config_length), c.config) << c.name;
    bool voice = false;
    std::vector<Bytes> frames;
    for (const auto& f : c.frames) {
      frames.emplace_back(f.data, f.data + f.length);
      voice = voice || f.voice;
    }
    // The parsed voice flag is the OR of the frames' flags, so case 3 reads back true from its
    // second frame alone.
    EXPECT_EQ(p.voice, voice) << c.name;
    EXPECT_EQ(p.frame_count, static_cast<int>(frames.size())) << c.name;
    EXPECT_EQ(Frames(p), frames) << c.name;
  }
}

// Each case fixes the parse result. For an accepted packet it also fixes the frames and the
// configuration the packet must expose.
TEST(AudioPacketTest, ParserRefusesWholeOrReadsEdgeCases) {
  const Bytes media = Cat({Be(5000, 4), Be(1, 2), Be(2, 2), {0x90}});
  // Puts a chosen first byte, type byte and payload around the fixed header and media bytes, so
  // each case changes only those parts.
  auto packet = [&](uint8_t b0, uint8_t type, const Bytes& payload) {
    return Cat({{b0}, kHeader, {type}, media, payload});
  };
  // This is the 22-byte prefix with no payload. The 21-byte case cuts one more byte from it.
  const Bytes bare = packet(0x20, 0x02, {});
  const struct {
    const char* name;
    Bytes packet;
    int result;
    std::vector<Bytes> frames;
    Bytes config;
  } cases[] = {
      {"kind 0 with one byte is one frame of one byte",
       packet(0x20, 0x02, {0x7F}),
       AVE::kFormatOk,
       {{0x7F}},
       {}},
      {"kind 3 with only a configuration block",
       packet(0x20, 0xC0, {0x40, 0x01, 0x55}),
       AVE::kFormatOk,
       {},
       {0x55}},
      {"kind 3 with an empty frame",
       packet(0x20, 0xC2, {0x00, 0x00, 0x00, 0x01, 0x09}),
       AVE::kFormatOk,
       {{}, {0x09}},
       {}},
      {"kind 3 without blocks", packet(0x20, 0xC2, {}), AVE::kFormatOk, {}, {}},
      {"21 bytes", Bytes(bare.begin(), bare.end() - 1), AVE::kFormatShort, {}, {}},
      {"kind 0 without payload", packet(0x20, 0x02, {}), AVE::kFormatShort, {}, {}},
      {"video class", packet(0x30, 0x02, {0x01}), AVE::kFormatWrongClass, {}, {}},
      {"FEC kind", packet(0x20, 0x42, {0x01}), AVE::kFormatWrongType, {}, {}},
      {"command kind", packet(0x20, 0x80, {0x01}), AVE::kFormatWrongType, {}, {}},
      {"wire code 8", packet(0x20, 0x08, {0x01}), AVE::kFormatBadCode, {}, {}},
      {"wire code 63", packet(0x20, 0xFF, {0x00, 0x00}), AVE::kFormatBadCode, {}, {}},
      {"block longer than the rest",
       packet(0x20, 0xC2, {0x00, 0x01, 0x09, 0x00, 0x03, 0x01, 0x02}),
       AVE::kFormatBadLength,
       {},
       {}},
      {"a stray byte after the blocks",
       packet(0x20, 0xC2, {0x00, 0x01, 0x09, 0x00}),
       AVE::kFormatBadLength,
       {},
       {}},
      {"block prefix 10", packet(0x20, 0xC2, {0x80, 0x01, 0x09}), AVE::kFormatBadLength, {}, {}},
      {"block prefix 11", packet(0x20, 0xC2, {0xC0, 0x00}), AVE::kFormatBadLength, {}, {}},
  };
  // Type 0x42 is kind 1 and 0x80 is kind 2, and both are refused as the wrong type. 0x08 and 0xFF
  // (kind 3, code 63) carry wire codes the parser refuses. Block prefixes 10 and 11 are not valid
  // tags, and one byte left after a block cannot hold a prefix.
  for (const auto& c : cases) {
    AVE::AudioPacket p;
    // Sentinel value: a refused packet must leave the output as it was, and the check below reads
    // this field to tell.
    p.frame_count = -7;
    ASSERT_EQ(AVE::ParseAudioPacket(c.packet.data(), static_cast<int>(c.packet.size()), &p),
              c.result)
        << c.name;
    if (c.result != AVE::kFormatOk) {
      EXPECT_EQ(p.frame_count, -7) << c.name << ": a refused packet fills nothing";
      continue;
    }
    EXPECT_EQ(Frames(p), c.frames) << c.name;
    EXPECT_EQ(p.frame_count, static_cast<int>(c.frames.size())) << c.name;
    EXPECT_EQ(Bytes(p.config, p.config + p.config_length), c.config) << c.name;
  }
}

TEST(AudioPacketTest, WriterLimits) {
  const Bytes big(1101, 0x11);
  const AVE::AudioPacketHead head = Head(2, 4, false, 0);
  uint8_t out[1152];
  // Writes `frames` copies of one voice frame of the given length with no configuration, so only
  // the payload size and the capacity decide the result.
  auto write = [&](int frame_length, int capacity, int frames = 1) {
    std::vector<AVE::AudioFrameRef> refs(static_cast<size_t>(frames),
                                         AVE::AudioFrameRef{big.data(), frame_length, true});
    return AVE::WriteAudioPacket(out, capacity, head, nullptr, 0, refs.data(), frames);
  };
  // The payload room is 1100 bytes whatever the capacity. 22 + 1100 = 1122 fits, and 1101 is
  // refused even though 1123 bytes would fit in the 1152-byte buffer.
  EXPECT_EQ(write(1100, 1152), 1122);  // the whole payload room
  EXPECT_EQ(write(1101, 1152), AVE::kFormatNoRoom);
  // Two frames force kind 3, so each frame costs a two-byte prefix. 2 × (2 + 548) = 1100 fits,
  // while 2 × (2 + 549) = 1102 does not.
  EXPECT_EQ(write(548, 1152, 2), 1122);  // two blocks of 2 + 548
  EXPECT_EQ(write(549, 1152, 2), AVE::kFormatNoRoom);
  // Here the capacity is the limit instead: 22 + 3 = 25 bytes need a buffer of at least 25.
  EXPECT_EQ(write(3, 24), AVE::kFormatNoRoom);
  EXPECT_EQ(write(3, 25), 25);
  EXPECT_EQ(write(3, 1152, 0), AVE::kFormatBadValue);
  EXPECT_EQ(write(-1, 1152), AVE::kFormatBadValue);
  EXPECT_EQ(write(0, 1152), AVE::kFormatBadValue);  // a kind-0 packet needs a byte
  EXPECT_EQ(write(0, 1152, 2), 26);                 // two empty blocks are fine

  AVE::AudioPacketHead wide = head;
  // 64 does not fit in the six wire-code bits of the type byte.
  wide.wire_code = 64;
  AVE::AudioFrameRef one{big.data(), 1, true};
  EXPECT_EQ(AVE::WriteAudioPacket(out, 1152, wide, nullptr, 0, &one, 1), AVE::kFormatBadValue);
  wide = head;
  // 8 does not fit in the three rate bits of the media byte.
  wide.media.rate_code = 8;
  EXPECT_EQ(AVE::WriteAudioPacket(out, 1152, wide, nullptr, 0, &one, 1), AVE::kFormatBadValue);
}

TEST(AudioPacketTest, StreamInformationCommand) {
  const Bytes config = {0x11, 0x90};
  AVE::AudioStreamInfo info;
  info.timestamp_ms = 0x01020304;
  info.config = config.data();
  info.config_length = 2;
  info.wire_code = 0;
  info.channels = 2;
  // 26 bytes in order: twelve header bytes, type 0x80 (kind 2, wire code 0), command code 300, the
  // timestamp, a one-byte configuration length, the configuration, the wire code and the channel
  // count.
  const Bytes golden = Cat({{0x20, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                            {0x80},
                            Be(300, 4),
                            Be(0x01020304, 4),
                            {0x02},
                            config,
                            {0x00, 0x02}});
  uint8_t out[64];
  ASSERT_EQ(AVE::WriteAudioStreamInfo(out, sizeof(out), info), 26);
  EXPECT_EQ(Bytes(out, out + 26), golden);
  EXPECT_EQ(AVE::WriteAudioStreamInfo(out, 25, info), AVE::kFormatNoRoom);

  AVE::AudioStreamInfo back;
  ASSERT_EQ(AVE::ParseAudioStreamInfo(golden.data(), 26, &back), AVE::kFormatOk);
  EXPECT_EQ(back.timestamp_ms, 0x01020304u);
  EXPECT_EQ(Bytes(back.config, back.config + back.config_length), config);
  EXPECT_EQ(back.wire_code, 0);
  EXPECT_EQ(back.channels, 2);

  Bytes other_code = golden;
  // Byte 16 is the low byte of the command code. 300 is 0x012C, so writing 0x2D gives 0x012D.
  other_code[16] = 0x2D;  // 301
  Bytes three = golden;
  // Byte 25 is the channel count, and byte 24 below is the wire code.
  three[25] = 3;
  Bytes bad_codec = golden;
  bad_codec[24] = 9;
  Bytes long_config = golden;
  // Byte 21 is the configuration length, and a length of 5 runs past the end of the 26-byte
  // packet.
  long_config[21] = 5;
  const struct {
    const char* name;
    Bytes packet;
    int result;
  } refused[] = {
      {"without its channel byte", Bytes(golden.begin(), golden.end() - 1), AVE::kFormatShort},
      {"without the length byte", Bytes(golden.begin(), golden.begin() + 21), AVE::kFormatShort},
      {"configuration longer than the packet", long_config, AVE::kFormatShort},
      {"command 301", other_code, AVE::kFormatWrongType},
      {"three channels", three, AVE::kFormatBadCode},
      {"wire code 9", bad_codec, AVE::kFormatBadCode},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(AVE::ParseAudioStreamInfo(c.packet.data(), static_cast<int>(c.packet.size()), &back),
              c.result)
        << c.name;
  }

  // With no configuration the length byte is 0 and two bytes drop out. The command is then 24
  // bytes and parses back with a null configuration.
  AVE::AudioStreamInfo bare;
  bare.wire_code = 2;
  bare.channels = 1;
  ASSERT_EQ(AVE::WriteAudioStreamInfo(out, sizeof(out), bare), 24);
  ASSERT_EQ(AVE::ParseAudioStreamInfo(out, 24, &back), AVE::kFormatOk);
  EXPECT_EQ(back.config, nullptr);
  EXPECT_EQ(back.config_length, 0);
  EXPECT_EQ(back.wire_code, 2);
}

}  // namespace
