/*
 * Checks the media code tables, frame size and format codes, the 16-bit packet checksum and the
 * command prefix reader and writer against literal values and hand-written bytes. Each test runs a
 * table of cases through one function and, where the function also writes into an output struct,
 * compares those fields only when the result is kFormatOk.
 */
#include "comp/lib_format/media_codes.h"

#include <gtest/gtest.h>

#include "comp/lib_format/fmt_test_util.h"

namespace {

using vexo::test::Be;
using vexo::test::Bytes;
using vexo::test::Cat;

// Audio codes round-trip, but video codes do not: 0x2010 and 0x2012 write as 1 and 2, yet wire
// codes 1 and 2 read back as 0x200F and 0x2011. An unknown video codec (0) writes as 0 instead of
// -1.
TEST(MediaCodesTest, CodecAndRateCodesBothWays) {
  const struct {
    int codec;
    int wire;
  } audio[] = {{0x1003, 0}, {0x1002, 1}, {0x100A, 2}, {0x1005, 3},
               {0x1007, 4}, {0x1008, 5}, {0x1009, 6}, {0x100B, 7}};
  for (const auto& c : audio) {
    EXPECT_EQ(AVE::AudioWireCode(c.codec), c.wire) << std::hex << c.codec;
    EXPECT_EQ(AVE::AudioCodecOfWireCode(c.wire), c.codec) << c.wire;
  }
  EXPECT_EQ(AVE::AudioWireCode(0x1001), -1);  // PCM does not travel
  EXPECT_EQ(AVE::AudioWireCode(0x1006), -1);
  EXPECT_EQ(AVE::AudioCodecOfWireCode(8), -1);
  EXPECT_EQ(AVE::AudioCodecOfWireCode(-1), -1);

  // The rate code is the index into this table, so 8000 is 0 and 48000 is 4; rates outside it,
  // zero, and code 5 past its end give -1.
  const int rates[] = {8000, 16000, 32000, 44100, 48000};
  for (int code = 0; code < 5; ++code) {
    EXPECT_EQ(AVE::AudioRateCode(rates[code]), code);
    EXPECT_EQ(AVE::AudioRateOfCode(code), rates[code]);
  }
  EXPECT_EQ(AVE::AudioRateCode(22050), -1);
  EXPECT_EQ(AVE::AudioRateCode(0), -1);
  EXPECT_EQ(AVE::AudioRateOfCode(5), -1);

  const struct {
    int codec;
    int wire;
  } video[] = {{0x2010, 1}, {0x2012, 2}, {0x2013, 3}, {0x200D, 0}, {0x2011, 0}, {0, 0}};
  for (const auto& c : video) EXPECT_EQ(AVE::VideoWireCode(c.codec), c.wire) << std::hex << c.codec;
  const int announced[] = {0x200D, 0x200F, 0x2011, 0x2013};
  for (int w = 0; w < 4; ++w) EXPECT_EQ(AVE::VideoCodecOfWireCode(w), announced[w]);
  EXPECT_EQ(AVE::VideoCodecOfWireCode(4), -1);
  EXPECT_EQ(AVE::VideoCodecOfWireCode(15), -1);
}

// Durations are whole milliseconds of samples * 1000 / rate, so 1000 @ 48000 truncates to 20; 20
// ms gives 0 and 40 ms gives 1. 480 @ 48000 (10 ms) and 576 @ 16000 (36 ms) fit no code. A rate or
// sample count of zero or below gives -1.
TEST(MediaCodesTest, FrameSizeCodes) {
  const struct {
    int samples;
    int rate;
    int code;
  } cases[] = {
      {1152, 48000, 4},  // 24 ms: the fixed size wins over the duration tests
      {960, 48000, 0},   {1920, 48000, 1}, {480, 48000, -1}, {2048, 44100, 2},
      {1024, 44100, 3},  {882, 44100, 0},  {320, 16000, 0},  {640, 16000, 1},
      {160, 8000, 0},    {576, 16000, -1}, {576, 8000, -1},  {960, 0, -1},
      {960, -48000, -1}, {0, 48000, -1},   {1000, 48000, 0},  // 20.8 ms reads as 20
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AVE::AudioFrameSizeCode(c.samples, c.rate), c.code) << c.samples << " @ " << c.rate;
  }
}

// Each expected struct lists wire_code, rate_code, stereo and frame_size_code. For "opus 48k
// stereo 20 ms", 0x100A gives 2, 48000 gives 4, two channels give stereo, and 960 samples at 48000
// is 20 ms, giving 0. Any part that has no code, or a channel count other than 1 or 2, fails the
// whole format with kFormatBadCode.
TEST(MediaCodesTest, AudioFormatCodes) {
  const struct {
    const char* name;
    int codec, rate, channels, samples;
    int result;
    AVE::AudioFormatCodes codes;
  } cases[] = {
      {"opus 48k stereo 20 ms", 0x100A, 48000, 2, 960, AVE::kFormatOk, {2, 4, true, 0}},
      {"aac 44.1k mono 1024", 0x1003, 44100, 1, 1024, AVE::kFormatOk, {0, 3, false, 3}},
      {"mp3 44.1k 1152", 0x100B, 44100, 2, 1152, AVE::kFormatOk, {7, 3, true, 4}},
      {"silk 16k 40 ms", 0x1002, 16000, 1, 640, AVE::kFormatOk, {1, 1, false, 1}},
      {"mp3 16k 576", 0x100B, 16000, 1, 576, AVE::kFormatBadCode, {}},
      {"mp3 8k 576", 0x100B, 8000, 1, 576, AVE::kFormatBadCode, {}},
      {"pcm", 0x1001, 48000, 1, 960, AVE::kFormatBadCode, {}},
      {"rate 0", 0x100A, 0, 1, 960, AVE::kFormatBadCode, {}},
      {"rate 22050", 0x100A, 22050, 1, 441, AVE::kFormatBadCode, {}},
      {"three channels", 0x100A, 48000, 3, 960, AVE::kFormatBadCode, {}},
      {"no channel", 0x100A, 48000, 0, 960, AVE::kFormatBadCode, {}},
      {"10 ms", 0x100A, 48000, 1, 480, AVE::kFormatBadCode, {}},
  };
  for (const auto& c : cases) {
    AVE::MediaFormat format;
    format.SetAudio(c.codec, c.rate, c.channels, c.samples, nullptr, 0);
    AVE::AudioFormatCodes codes;
    ASSERT_EQ(AVE::AudioFormatToCodes(format, &codes), c.result) << c.name;
    // On failure the output struct is not compared, since the cases leave those expected codes
    // empty.
    if (c.result != AVE::kFormatOk) continue;
    EXPECT_EQ(codes.wire_code, c.codes.wire_code) << c.name;
    EXPECT_EQ(codes.rate_code, c.codes.rate_code) << c.name;
    EXPECT_EQ(codes.stereo, c.codes.stereo) << c.name;
    EXPECT_EQ(codes.frame_size_code, c.codes.frame_size_code) << c.name;
  }
  // A video format is refused by the audio conversion instead of being read as audio.
  AVE::MediaFormat video;
  video.SetVideo(0x2013, 640, 480, nullptr, 0);
  AVE::AudioFormatCodes codes;
  EXPECT_EQ(AVE::AudioFormatToCodes(video, &codes), AVE::kFormatBadCode);
}

// Bytes are summed as little-endian 16-bit pairs, with an odd last byte added as a low byte,
// keeping only the low 16 bits. Last case: 0x0201 + 0x0403 + 0x0605 + 0x0705 = 0x130E.
TEST(MediaCodesTest, PacketChecksum) {
  const struct {
    Bytes bytes;
    uint16_t sum;
  } cases[] = {
      {{}, 0},
      {{0x01}, 0x0001},
      {{0x01, 0x02}, 0x0201},  // little-endian pairs
      {{0x01, 0x02, 0x03}, 0x0204},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 0x0000},  // 0x1FFFE + 2 wraps to 0
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x05, 0x07}, 0x130E},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AVE::PacketChecksum16(c.bytes.data(), static_cast<int>(c.bytes.size())), c.sum)
        << vexo::test::Hex(c.bytes);
  }
}

// The prefix is the 12-byte head, a type byte at 12 and a big-endian 4-byte code at 13-16, 17
// bytes in all. Audio and video need the top two type bits to be 10. The data class takes 0x02 but
// refuses 0x82 and 0x01, so it follows a different rule. Under 13 bytes is short before anything
// else is read.
TEST(MediaCodesTest, CommandPrefixChecksInOrder) {
  auto head = [](uint8_t b0, uint8_t type) {
    return Cat({{b0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {type}});
  };
  const struct {
    const char* name;
    Bytes packet;
    int result;
  } cases[] = {
      {"12 bytes", Bytes(12, 0x20), AVE::kFormatShort},
      {"audio command", Cat({head(0x20, 0x80), Be(200, 4)}), AVE::kFormatOk},
      {"audio, low bits of the type not read", Cat({head(0x20, 0xBF), Be(200, 4)}), AVE::kFormatOk},
      {"video command", Cat({head(0x30, 0x80), Be(100, 4)}), AVE::kFormatOk},
      {"data command", Cat({head(0x40, 0x02), Be(100, 4)}), AVE::kFormatOk},
      {"control class", Cat({head(0x10, 0x80), Be(200, 4)}), AVE::kFormatWrongClass},
      {"class 5", Cat({head(0x50, 0x80), Be(200, 4)}), AVE::kFormatWrongClass},
      {"audio media kind", Cat({head(0x20, 0x02), Be(200, 4)}), AVE::kFormatWrongType},
      {"audio FEC kind", Cat({head(0x20, 0x42), Be(200, 4)}), AVE::kFormatWrongType},
      {"video blocks kind", Cat({head(0x30, 0xC0), Be(100, 4)}), AVE::kFormatWrongType},
      {"data type 0x82", Cat({head(0x40, 0x82), Be(100, 4)}), AVE::kFormatWrongType},
      {"data user data", Cat({head(0x40, 0x01), Be(100, 4)}), AVE::kFormatWrongType},
      // The type is checked before the length.
      {"13 bytes of a wrong type", head(0x20, 0x00), AVE::kFormatWrongType},
      {"16 bytes", Cat({head(0x20, 0x80), Be(200, 3)}), AVE::kFormatShort},
  };
  for (const auto& c : cases) {
    AVE::CommandPrefix prefix;
    EXPECT_EQ(AVE::ParseCommandPrefix(c.packet.data(), static_cast<int>(c.packet.size()), &prefix),
              c.result)
        << c.name;
    if (c.result == AVE::kFormatOk) {
      EXPECT_EQ(prefix.type, c.packet[12]) << c.name;
      // Only byte 16 is compared, because each code here is below 256 and so the three bytes
      // before it are zero.
      EXPECT_EQ(prefix.code, static_cast<uint32_t>(c.packet[16])) << c.name;
    }
  }

  // The writer puts the video kind as 0x30 and 0x21 at byte 1, then sequence 0x0102 big-endian at
  // bytes 2-3, with the rest of the head left zero.
  AVE::CommandPrefix prefix;
  prefix.header.kind = AVE::kPacketVideo;
  prefix.header.seq = 0x0102;
  prefix.type = 0x80;
  prefix.code = 101;
  uint8_t out[17];
  ASSERT_EQ(AVE::WriteCommandPrefix(out, 17, prefix), 17);
  EXPECT_EQ(Bytes(out, out + 17),
            Cat({{0x30, 0x21, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, Be(101, 4)}));
  // One byte short of the 17 the prefix needs is kFormatNoRoom, and the control class cannot carry
  // a command prefix.
  EXPECT_EQ(AVE::WriteCommandPrefix(out, 16, prefix), AVE::kFormatNoRoom);
  prefix.header.kind = AVE::kPacketControl;
  EXPECT_EQ(AVE::WriteCommandPrefix(out, 17, prefix), AVE::kFormatWrongClass);
}

}  // namespace
