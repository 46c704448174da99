// Resampler sizes and signal, channel and sample-type conversions, and the
// volume curve, as tables of hand-computed values.
#include "comp/audio/sample_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "comp/audio/resampler.h"

namespace AVE {
namespace {

// A sine of amplitude 10000 at hz, with the same value in every channel; start offsets the sample
// index so that successive blocks continue the phase.
std::vector<int16_t> Tone(int rate, int channels, int frames, double hz, int start = 0) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const double s = 10000.0 * std::sin(2 * std::numbers::pi * hz * (start + i) / rate);
    for (int c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(s);
  }
  return out;
}

TEST(ResamplerTest, OutputSizeFollowsTheRatesAndAShortBufferIsRefused) {
  struct Case {
    int in_rate, in_channels, frames, out_rate, out_channels, capacity;
    int result, bytes;
  };
  // Sizes follow the rate and channel changes. 441 frames at 44.1 kHz are 10 ms, which is 480 mono
  // frames or 960 bytes at 48 kHz, so a 959-byte buffer gives -1 and a size of 0. 480 mono frames
  // going from 48 kHz to 32 kHz stereo are 320 × 2 × 2 = 1280 bytes, and equal rates and channels
  // keep 640 bytes.
  const Case cases[] = {
      {44100, 2, 441, 48000, 1, 960, 0, 960},
      {44100, 2, 441, 48000, 1, 959, -1, 0},
      {48000, 1, 480, 32000, 2, 4000, 0, 1280},
      {16000, 2, 160, 16000, 2, 640, 0, 640},
      {48000, 2, 3841, 48000, 1, 20000, -1, 0},  // beyond the scratch blocks
      // Refused before any work: the size is left alone.
      {48000, 1, 480, 192001, 1, 100000, -1, 100000},  // output rate too high
      {48000, 3, 480, 48000, 1, 100000, -1, 100000},   // three channels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_rate << "/" << c.in_channels << " -> " << c.out_rate
                                      << "/" << c.out_channels << " cap " << c.capacity);
    CResampler resampler;
    std::vector<int16_t> in(static_cast<size_t>(c.frames) * c.in_channels, 100);
    // capacity/2 + 1 samples make the vector hold at least capacity bytes; bytes carries the
    // capacity in and the written size out.
    std::vector<int16_t> out(static_cast<size_t>(c.capacity) / 2 + 1);
    int bytes = c.capacity;
    // The input length is passed in bytes, two per int16 sample.
    EXPECT_EQ(resampler.Process(in.data(), static_cast<int>(in.size() * 2), c.in_rate,
                                c.in_channels, out.data(), &bytes, c.out_rate, c.out_channels),
              c.result);
    EXPECT_EQ(bytes, c.bytes);
  }
}

// A tone keeps its frequency and level through a change of rate: its
// correlation with the ideal tone at the new rate is high once the filter
// has settled.
TEST(ResamplerTest, ToneSurvivesAChangeOfRate) {
  struct Case {
    int in_rate, out_rate;
  };
  for (const Case& c : {Case{48000, 32000}, Case{44100, 48000}, Case{16000, 32000}}) {
    SCOPED_TRACE(c.in_rate);
    CResampler resampler;
    // Each block is 10 ms: 480, 441 or 160 frames in and 320, 480 or 320 frames out, and every
    // call must fill exactly out_frames.
    const int in_frames = c.in_rate / 100;
    const int out_frames = c.out_rate / 100;
    std::vector<int16_t> out_all;
    for (int block = 0; block < 20; ++block) {
      // block * in_frames keeps the tone continuous across the 20 blocks, 200 ms in all.
      std::vector<int16_t> in = Tone(c.in_rate, 1, in_frames, 500, block * in_frames);
      std::vector<int16_t> out(out_frames);
      int bytes = out_frames * 2;
      ASSERT_EQ(resampler.Process(in.data(), in_frames * 2, c.in_rate, 1, out.data(), &bytes,
                                  c.out_rate, 1),
                0);
      ASSERT_EQ(bytes, out_frames * 2);
      out_all.insert(out_all.end(), out.begin(), out.end());
    }
    // Best correlation over small delays (the filter's latency).
    double best = 0;
    // Trying delays 0..199 finds the alignment that the filter's latency needs; samples before
    // index 1000 are skipped while the filter settles.
    for (int delay = 0; delay < 200; ++delay) {
      double dot = 0, a2 = 0, b2 = 0;
      for (size_t i = 1000; i + delay < out_all.size(); ++i) {
        const double ideal =
            std::sin(2 * std::numbers::pi * 500 * static_cast<double>(i) / c.out_rate);
        dot += ideal * out_all[i + delay];
        a2 += ideal * ideal;
        b2 += static_cast<double>(out_all[i + delay]) * out_all[i + delay];
      }
      // The dot product divided by the product of the norms is at most 1, so above 0.99 the output
      // must follow the ideal sine's shape and frequency closely.
      best = std::max(best, dot / std::sqrt(a2 * b2));
    }
    EXPECT_GT(best, 0.99);
  }
}

TEST(ConvertTest, ToDeviceLayoutsAndTypes) {
  struct Case {
    int channels, type;
    std::vector<uint8_t> frame;  // the device frame of a mono sample 0x1234
  };
  // 0x1234 in little-endian order is {0x34, 0x12}.
  const auto s16 = std::vector<uint8_t>{0x34, 0x12};
  auto concat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<uint8_t> z16 = {0, 0};
  // Mono is copied to every channel, except that 3 channels zero the middle one and 6 or 8
  // channels zero channels 2 and 3; S8 keeps the high byte 0x12, and S32 puts the sample in the
  // upper two bytes.
  const Case cases[] = {
      {1, kDeviceS16, s16},
      {2, kDeviceS16, concat({s16, s16})},
      {3, kDeviceS16, concat({s16, z16, s16})},
      {6, kDeviceS16, concat({s16, s16, z16, z16, s16, s16})},
      {8, kDeviceS16, concat({s16, s16, z16, z16, s16, s16, s16, s16})},
      {1, kDeviceS8, {0x12}},
      {1, kDeviceS32, {0, 0, 0x34, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " ch type " << c.type);
    const int16_t sample = 0x1234;
    // The 0xEE prefill shows any byte that was left unwritten.
    std::vector<uint8_t> out(c.frame.size(), 0xEE);
    ASSERT_EQ(ConvertMonoToDevice(&sample, 1, c.channels, c.type, out.data(),
                                  static_cast<int>(out.size())),
              0);
    EXPECT_EQ(out, c.frame);
    // A buffer one byte short of the frame is refused with -1.
    EXPECT_EQ(ConvertMonoToDevice(&sample, 1, c.channels, c.type, out.data(),
                                  static_cast<int>(out.size()) - 1),
              -1);
  }
  // Float: s x 2^-15; a stereo source keeps left and right apart.
  const int16_t stereo[2] = {16384, -32768};
  float f[2];
  // The 8 bytes hold exactly two floats: 16384 gives 0.5 and -32768 gives -1.0.
  ASSERT_EQ(ConvertStereoToDevice(stereo, 1, 2, kDeviceF32, reinterpret_cast<uint8_t*>(f), 8), 0);
  EXPECT_EQ(f[0], 0.5f);
  EXPECT_EQ(f[1], -1.0f);
  // Seven channels: nothing written.
  std::vector<uint8_t> seven(14, 0xEE);
  // The result is 0 all the same; only the untouched 0xEE bytes show the skip.
  EXPECT_EQ(ConvertMonoToDevice(stereo, 1, 7, kDeviceS16, seven.data(), 14), 0);
  EXPECT_EQ(seven, std::vector<uint8_t>(14, 0xEE));
}

TEST(ConvertTest, ToS16ByTypeAndChannelIndex) {
  struct Case {
    const char* what;
    int type;
    std::vector<uint8_t> frame;  // one device frame of two channels
    int index;
    int16_t expected;
  };
  auto f32 = [](float a, float b) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &a, 4);
    std::memcpy(out.data() + 4, &b, 4);
    return out;
  };
  // Index 0 or 1 picks a channel and -1 averages them: (0x10 + 0x30) / 2 = 0x20. S8 shifts up 8
  // bits, so 0x80 (-128) gives -32768 and the average is (16 + 32) / 2 × 256 = 6144. F32 gives
  // 16383 for 0.5 and clamps -2.0 to -32767. S32 keeps the upper 16 bits, so 0x12340000 gives
  // 0x1234, and two 0x40000000 values average to 0x4000.
  const Case cases[] = {
      {"s16 left", kDeviceS16, {0x10, 0x00, 0x30, 0x00}, 0, 0x10},
      {"s16 right", kDeviceS16, {0x10, 0x00, 0x30, 0x00}, 1, 0x30},
      {"s16 average", kDeviceS16, {0x10, 0x00, 0x30, 0x00}, -1, 0x20},
      {"s8 up 8 bits", kDeviceS8, {0x12, 0x80}, 1, -32768},
      {"s8 average", kDeviceS8, {0x10, 0x20}, -1, (0x10 + 0x20) * 128},
      {"f32 scaled", kDeviceF32, f32(0.5f, 0.0f), 0, 16383},
      {"f32 clamped", kDeviceF32, f32(2.0f, -2.0f), 1, -32767},
      {"f32 average", kDeviceF32, f32(1.0f, 1.0f), -1, 32766},
      {"s32 high half", kDeviceS32, {0, 0, 0x34, 0x12, 0, 0, 0, 0x80}, 0, 0x1234},
      {"s32 average", kDeviceS32, {0, 0, 0, 0x40, 0, 0, 0, 0x40}, -1, 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int16_t out = 0;
    // A capacity of 2 is the two bytes of one output sample.
    ASSERT_EQ(ConvertToS16(c.frame.data(), 1, 2, c.type, &out, 2, c.index), 0);
    EXPECT_EQ(out, c.expected);
  }
  int16_t out[2];
  const uint8_t mono[2] = {0x22, 0x11};
  // A capacity of 1 byte cannot hold the one sample, so the call gives -1.
  EXPECT_EQ(ConvertToS16(mono, 1, 2, kDeviceS16, out, 1, 0), -1);
  // The mono sample {0x22, 0x11} is 0x1122 and is copied to both sides; one stereo frame needs 4
  // bytes, so a capacity of 3 gives -1.
  ASSERT_EQ(ConvertToStereoS16(mono, 1, 1, kDeviceS16, out, 4), 0);
  EXPECT_EQ(out[0], 0x1122);
  EXPECT_EQ(out[1], 0x1122);
  EXPECT_EQ(ConvertToStereoS16(mono, 1, 1, kDeviceS16, out, 3), -1);
  out[0] = 7;
  EXPECT_EQ(ConvertToS16(mono, 1, 1, 9, out, 2, 0), 0);  // unknown type: nothing
  EXPECT_EQ(out[0], 7);
}

TEST(ConvertTest, ChannelHelpers) {
  int16_t stereo[4] = {10, 20, -10, -31};
  int16_t mono[2];
  int bytes = 4;
  // Each mono sample is the floored mean: (10 + 20) / 2 = 15, and (-10 - 31) / 2 = -20.5 gives
  // -21. bytes goes in as the room and comes out as the bytes written, and 3 bytes of room for two
  // samples gives -1.
  ASSERT_EQ(DownmixStereoToMono(stereo, 8, mono, &bytes), 0);
  EXPECT_EQ(bytes, 4);
  EXPECT_EQ(mono[0], 15);
  EXPECT_EQ(mono[1], -21);
  bytes = 3;
  EXPECT_EQ(DownmixStereoToMono(stereo, 8, mono, &bytes), -1);
  int16_t up[4] = {1, 2};
  bytes = 8;
  // The input and output are the same buffer: the four-sample result overwrites the two inputs, so
  // up must hold 8 bytes.
  ASSERT_EQ(UpmixMonoToStereo(up, 4, up, &bytes), 0);  // in place
  EXPECT_EQ(std::vector<int16_t>(up, up + 4), (std::vector<int16_t>{1, 1, 2, 2}));
  int16_t planes[4];
  // The left plane {10, -10} comes first and then the right plane {20, -31}, and the call returns
  // planes; a capacity of 3 samples is too small and gives nullptr.
  ASSERT_EQ(DeinterleaveStereo(stereo, 2, 2, planes, 4), planes);
  EXPECT_EQ(std::vector<int16_t>(planes, planes + 4), (std::vector<int16_t>{10, -10, 20, -31}));
  EXPECT_EQ(DeinterleaveStereo(stereo, 2, 2, planes, 3), nullptr);
  // One channel needs no reordering, so the input pointer comes back, even with a capacity of 0.
  EXPECT_EQ(DeinterleaveStereo(stereo, 2, 1, planes, 0), stereo);
  // Interleaving the planes in place restores the original order.
  ASSERT_EQ(InterleaveStereoInPlace(planes, 2, 2), 0);
  EXPECT_EQ(std::vector<int16_t>(planes, planes + 4), (std::vector<int16_t>{10, 20, -10, -31}));
  std::vector<int16_t> big(1922);
  // 961 frames (1922 samples) are refused with -1.
  EXPECT_EQ(InterleaveStereoInPlace(big.data(), 961, 2), -1);
  int16_t planar[4] = {10, -10, 20, -31};
  // The planar form gives the same mean, (10 + 20) / 2 = 15.
  ASSERT_EQ(DownmixPlanarStereoToMono(planar, 2, mono, 2), 0);
  EXPECT_EQ(mono[0], 15);
}

TEST(VolumeToGainTest, Curve) {
  struct Case {
    int volume, clamped, gain;
  };
  // Volume is clamped to 0..200 and written back through the pointer, so 300 gives 200 and the
  // gain of 200.
  const Case cases[] = {{-5, 0, 0},        {0, 0, 0},         {1, 1, 88},
                        {20, 20, 365},     {50, 50, 1456},    {100, 100, 8191},
                        {150, 150, 16343}, {200, 200, 32608}, {300, 200, 32608}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    int volume = c.volume;
    EXPECT_EQ(VolumeToGainQ13(&volume), c.gain);
    EXPECT_EQ(volume, c.clamped);
  }
}

}  // namespace
}  // namespace AVE
