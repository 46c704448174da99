/*
 * Checks AVE::MediaFormat's defaults and its audio, video and data setters and getters. Audio
 * setting keeps at most 64 configuration bytes, data setting keeps the audio fields, and video
 * setting overwrites them because both share one storage. ReadAudio gathers every audio field and
 * copies the configuration bytes.
 */
#include "comp/core/media_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Audio {
  int codec, rate, channels, samples, count;
  std::vector<uint8_t> config;
};

Audio ReadAudio(const AVE::MediaFormat& f) {
  Audio a{};
  const uint8_t* config = nullptr;
  f.GetAudio(&a.codec, &a.rate, &a.channels, &a.samples, &config, &a.count);
  // Copies count bytes from the pointer GetAudio returned.
  a.config.assign(config, config + a.count);
  return a;
}

TEST(MediaFormatTest, DefaultIsSixteenKilohertzMonoTenMilliseconds) {
  AVE::MediaFormat f;
  EXPECT_EQ(f.kind(), AVE::kMediaNone);
  EXPECT_EQ(f.flags(), 1);
  const Audio a = ReadAudio(f);
  EXPECT_EQ(a.codec, 0);
  EXPECT_EQ(a.rate, 16000);
  EXPECT_EQ(a.channels, 1);
  // 160 samples at 16000 Hz is 10 ms.
  EXPECT_EQ(a.samples, 160);
  EXPECT_EQ(a.count, 0);
  int codec = -1, rate = -1;
  // Null outputs are allowed for unwanted fields and the call still returns 0.
  EXPECT_EQ(f.GetAudio(&codec, &rate, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rate, 16000);
}

TEST(MediaFormatTest, SetAudioKeepsAtMostSixtyFourConfigurationBytes) {
  std::vector<uint8_t> bytes(80);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const struct {
    const uint8_t* config;
    int count;
    int stored;
  } cases[] = {
      {bytes.data(), 2, 2}, {bytes.data(), 80, 64}, {nullptr, 5, 0}, {bytes.data(), -1, 0}};
  for (const auto& c : cases) {
    AVE::MediaFormat f;
    ASSERT_EQ(f.SetAudio(AVE::kCodecAac, 44100, 2, 441, c.config, c.count), 0);
    const Audio a = ReadAudio(f);
    EXPECT_EQ(f.kind(), AVE::kMediaAudio);
    EXPECT_EQ(a.codec, AVE::kCodecAac);
    EXPECT_EQ(a.rate, 44100);
    // 441 samples at 44100 Hz is again 10 ms.
    EXPECT_EQ(a.samples, 441);
    EXPECT_EQ(a.count, c.stored);
    EXPECT_EQ(a.config, std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.stored));
  }
}

TEST(MediaFormatTest, VideoAndDataShareTheAudioStorage) {
  AVE::MediaFormat f;
  const uint8_t config[] = {0x12, 0x10};
  f.SetAudio(AVE::kCodecOpus, 48000, 2, 480, config, 2);
  // Switches the kind to data while rate, channels and configuration stay readable.
  f.SetData(0x3001);
  EXPECT_EQ(f.kind(), AVE::kMediaData);
  EXPECT_EQ(f.codec(), 0x3001);
  Audio a = ReadAudio(f);
  EXPECT_EQ(a.rate, 48000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.config, std::vector<uint8_t>({0x12, 0x10}));

  f.SetVideo(0x200D, 640, 360, nullptr, 7);
  int codec, width, height, flag;
  // Filled with ones so the zeros below show that a null crop clears the rectangle.
  AVE::MediaRect crop{1, 1, 1, 1};
  f.GetVideo(&codec, &width, &height, &crop, &flag);
  EXPECT_EQ(codec, 0x200D);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 360);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(crop.left | crop.top | crop.right | crop.bottom, 0);
  const AVE::MediaRect given{2, 4, 6, 8};
  f.SetVideo(0x200E, 320, 240, &given, 1);
  f.GetVideo(&codec, &width, &height, &crop, nullptr);
  EXPECT_EQ(crop.bottom, 8);
  // The video fields occupy the same storage, so the audio rate no longer reads back.
  EXPECT_NE(ReadAudio(f).rate, 48000);  // overwritten by the video fields
  f.SetData(0x3000);
  // Reads 1 again after setting data, the same as a fresh format.
  EXPECT_EQ(f.flags(), 1);
}

}  // namespace
