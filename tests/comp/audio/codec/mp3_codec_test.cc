// The MP3 encoder (LAME) and decoder (LAME's decoder) wrappers: rates and
// frame sizes per profile, timestamps, voice flags, bit-rate changes, the
// bounded input buffer, quality through our decoder and ffmpeg's, streams
// made by ffmpeg and concealment.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "comp/audio/codec/codec_test_util.h"
#include "comp/audio/codec/mp3_decoder.h"
#include "comp/audio/codec/mp3_encoder.h"
#include "comp/core/engine_config.h"

namespace vexo::test::codec {
namespace {

using AVE::CAudioDecoder;
using AVE::CAudioEncoder;

// The output is attached before Init because Init emits the format. The profile test requires
// exactly one format to be present as soon as this returns.
std::unique_ptr<CAudioEncoder> Mp3EncoderFor(EncoderOutput* out, int rate, int channels,
                                             int bitrate) {
  std::unique_ptr<CAudioEncoder> enc(AVE::CreateAudioEncoder(AVE::kEncoderMp3));
  out->Attach(enc.get());
  EXPECT_EQ(enc->Init(rate, channels, bitrate), 0);
  return enc;
}

// Concatenates the payloads into one byte stream, which is the form written to a .mp3 file for
// ffmpeg.
std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> all;
  for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class Mp3CodecTest : public testing::Test {
 protected:
  // The profile lives in the engine config singleton, so each test resets it to high. Without
  // this, a later test would inherit whatever profile the previous test left.
  void TearDown() override { AVE::CEngineConfig::Instance()->SetConfig("audio_profile=high"); }
  LogCapture log_;
};

TEST_F(Mp3CodecTest, TheProfilePicksRateAndFrameSizeAndOutputsAreStampedPerFrame) {
  struct Case {
    const char* profile;
    int asked_rate, asked_channels, rate, channels, samples;
  };
  // In these cases, high, medium and low force their own rate and frame size whatever was asked.
  // Custom keeps the asked rate: 32000 gives 1152-sample frames and 24000 gives 576.
  const Case cases[] = {
      {"high", 48000, 1, 44100, 1, 1152},  {"medium", 48000, 2, 16000, 2, 576},
      {"low", 44100, 1, 8000, 1, 576},     {"custom", 32000, 2, 32000, 2, 1152},
      {"custom", 24000, 3, 24000, 1, 576},  // anything but 2 channels is mono
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.profile << " " << c.asked_rate << "/" << c.asked_channels);
    AVE::CEngineConfig::Instance()->SetConfig((std::string("audio_profile=") + c.profile).c_str());
    EncoderOutput out;
    auto enc = Mp3EncoderFor(&out, c.asked_rate, c.asked_channels, 64000);
    ASSERT_EQ(out.formats.size(), 1u);
    EXPECT_EQ(out.formats[0].codec, AVE::kCodecMp3);
    EXPECT_EQ(out.formats[0].rate, c.rate);
    EXPECT_EQ(out.formats[0].channels, c.channels);
    EXPECT_EQ(out.formats[0].samples, c.samples);
    EXPECT_TRUE(out.formats[0].config.empty());

    const int64_t start = 77770000;
    Feed(enc.get(), Interleave(Tone1k(c.rate, 1000), c.channels), 10, false, start);
    // The count is whole frames in one second of tone, e.g. 44100 / 1152 = 38 and 16000 / 576 =
    // 27.
    const int frames = c.rate / c.samples;
    // LAME holds a frame or two back; those emit nothing.
    ASSERT_GE(static_cast<int>(out.packets.size()), frames - 3);
    ASSERT_LE(static_cast<int>(out.packets.size()), frames);
    // Frame duration is in 100 ns units (10000 per ms), e.g. 1152 × 10000000 / 44100 ≈ 261224.5.
    const double duration = static_cast<double>(c.samples) * 10000000 / c.rate;
    int64_t previous = -1;
    for (const auto& p : out.packets) {
      EXPECT_FALSE(p.bytes.empty());
      // The stamp is rounded to the nearest frame index and must sit within one unit of start +
      // index × duration. This means each packet carries its frame's first-sample time rather than
      // its arrival time.
      const double frame = std::round((p.time - start) / duration);
      EXPECT_NEAR(static_cast<double>(p.time), start + frame * duration, 1.0) << "a frame's start";
      EXPECT_GT(p.time, previous);
      previous = p.time;
    }
    // Even when fewer packets come out, the last one must carry the stamp of frame frames−1, e.g.
    // start + 37 × 261224.5 at 44100 Hz.
    EXPECT_NEAR(static_cast<double>(out.packets.back().time), start + (frames - 1) * duration, 1.0);
  }
}

TEST_F(Mp3CodecTest, PacketsCarryTheInputsVoiceFlagAndDtxEmptiesSilence) {
  // 10 ms buffers at 44100 Hz (441 samples); 1152-sample frames.
  std::vector<int> voice(60, 1);
  // Buffers 20 to 44 (200 to 450 ms) are marked unvoiced; the rest are voiced.
  for (int i = 20; i < 45; ++i) voice[i] = 0;
  for (bool dtx : {false, true}) {
    SCOPED_TRACE(dtx ? "DTX on" : "DTX off");
    EncoderOutput out;
    auto enc = Mp3EncoderFor(&out, 44100, 1, 64000);
    Feed(enc.get(), Tone1k(44100, 600), 10, dtx, 0, [&](int i) { return voice[i]; });
    const double duration = 1152.0 * 10000000 / 44100;
    int empty = 0;
    for (const auto& p : out.packets) {
      // The frame index is recovered from the stamp, since packets start at time 0 here.
      const int frame = static_cast<int>(std::lround(p.time / duration));
      // The buffer that completed the frame.
      const int last = ((frame + 1) * 1152 - 1) / 441;
      const int first = frame * 1152 / 441;
      int voiced = 0;
      for (int b = first; b <= last; ++b) voiced |= voice[b];
      SCOPED_TRACE(frame);
      // With DTX, a frame whose buffers are all unvoiced comes out empty with voice 0. Any other
      // frame carries bytes and the flag of the buffer that completed it.
      if (dtx && !voiced) {
        EXPECT_TRUE(p.bytes.empty());
        EXPECT_EQ(p.voice, 0);
        ++empty;
      } else {
        EXPECT_FALSE(p.bytes.empty());
        EXPECT_EQ(p.voice, voice[last]);
      }
    }
    // DTX on must empty at least one frame, and DTX off must empty none.
    EXPECT_EQ(empty > 0, dtx);
  }
}

TEST_F(Mp3CodecTest, TheSameBitRateIsANoOpAndAnotherRecreatesTheEncoder) {
  EncoderOutput out;
  // 10000 is below the supported range, so it is raised to 32000 and one warning is logged.
  auto enc = Mp3EncoderFor(&out, 44100, 2, 10000);
  EXPECT_EQ(enc->bitrate(), 32000);
  EXPECT_EQ(log_.Count("[Warning] enc -- CMP3Encoder support bitrate[32k---192k]"), 1);
  struct Case {
    int asked, applied;
    size_t formats;  // formats seen after the change
  };
  const auto noise = Interleave(audio::ToPcm16(audio::WhiteNoise(44100, 3000, 5)), 2);
  // Asking for the current rate, or for 1000 (which clamps to the current 32000), changes nothing.
  // A different rate rebuilds the encoder and emits a new format; repeating it emits none. 500000
  // clamps to 192000 and emits a third format.
  const Case cases[] = {{32000, 32000, 1},
                        {1000, 32000, 1},
                        {128000, 128000, 2},
                        {128000, 128000, 2},
                        {500000, 192000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // Clearing the packets means the rate is measured only from this feed.
    out.packets.clear();
    enc->SetBitrate(c.asked);
    EXPECT_EQ(enc->bitrate(), c.applied);
    EXPECT_EQ(out.formats.size(), c.formats);
    Feed(enc.get(), noise, 10, false);
    size_t bytes = 0;
    for (const auto& p : out.packets) bytes += p.bytes.size();
    // Bits per second are the bytes over packets × 1152 samples at 44100 Hz. At 128000 bps this is
    // about 418 bytes per frame.
    const double bps = bytes * 8.0 * 44100 / (out.packets.size() * 1152.0);
    EXPECT_NEAR(bps, c.applied, c.applied * 0.05);
  }
}

TEST_F(Mp3CodecTest, InputThatWouldOverflowTheBufferIsDroppedWithALogLine) {
  EncoderOutput out;
  auto enc = Mp3EncoderFor(&out, 44100, 2, 64000);
  // 4000 bytes buffered (less than a 4608-byte frame), then 10000 more.
  std::vector<int16_t> pcm(7000, 1000);
  AVE::CDataBufferImpl b;
  b.data[0] = reinterpret_cast<uint8_t*>(pcm.data());
  b.length[0] = 4000;
  enc->Encode(&b, false);
  b.length[0] = 10000;
  enc->Encode(&b, false);
  EXPECT_EQ(log_.Count("[Warning] enc -- CMP3Encoder input dropped, buffered:4000, input:10000"),
            1);
  // Dropping pending input returns the 4000 bytes still held, since that is under one stereo frame
  // (1152 × 2 channels × 2 bytes).
  EXPECT_EQ(enc->DropPendingInput(), 4000);
  // Exactly the room left is taken.
  b.length[0] = AVE::CMp3Encoder::kGatherBytes;
  enc->Encode(&b, false);
  EXPECT_EQ(log_.Count("input dropped"), 1);
  b.data[0] = nullptr;
  b.length[0] = 0;
  EXPECT_EQ(enc->DropPendingInput(), AVE::CMp3Encoder::kGatherBytes % 4608);
}

TEST_F(Mp3CodecTest, ToneAndSpeechSurviveOurDecoderAndFfmpegsAlike) {
  TempFolder dir;
  struct Case {
    int channels;
    double min_tone_snr;
  };
  for (const Case c : {Case{1, 25}, Case{2, 25}}) {
    SCOPED_TRACE(c.channels);
    EncoderOutput out;
    // 48 kbps per channel.
    auto enc = Mp3EncoderFor(&out, 44100, c.channels, 48000 * c.channels);
    Feed(enc.get(), Interleave(Tone1k(44100, 1000), c.channels), 10, false);
    // The decoder is created for one channel, but the channel count is taken from the stream. The
    // concealment test sees 2 from a decoder created this way.
    std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderMp3, 44100, 1));
    const auto ours = Channel(DecodeAll(dec.get(), out.Payloads()), c.channels, 0);
    // ExpectTheTwoDecodesAgree reads from sample 4410 through 34409, so both decodes must be
    // longer than that.
    ASSERT_GT(ours.size(), 40000u);
    const std::string file = dir.File("ours.mp3");
    WriteBytes(file, Joined(out.Payloads()));
    const auto theirs = Channel(FfmpegDecode(dir, file, 44100, c.channels), c.channels, 0);
    ASSERT_GT(theirs.size(), 40000u);
    ExpectTheTwoDecodesAgree(ours, theirs, c.channels, c.min_tone_snr, 0.99);
  }

  EncoderOutput out;
  auto enc = Mp3EncoderFor(&out, 44100, 1, 48000);
  const auto& speech = Speech(44100);
  Feed(enc.get(), speech, 10, false);
  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderMp3, 44100, 1));
  const auto ours = DecodeAll(dec.get(), out.Payloads());
  // Searching up to 3000 samples of lag absorbs the encoder and decoder delay before correlating.
  const auto peak = Align(speech, ours, 3000);
  RecordProperty("speech_peak", std::to_string(peak.peak));
  EXPECT_GT(peak.peak, 0.9);
  const std::string file = dir.File("speech.mp3");
  WriteBytes(file, Joined(out.Payloads()));
  EXPECT_GT(Align(speech, FfmpegDecode(dir, file, 44100, 1), 3000).peak, 0.9);
}

TEST_F(Mp3CodecTest, StreamsMadeByFfmpegDecode) {
  TempFolder dir;
  const auto tone = Tone1k(48000, 1000);
  const std::string file = dir.File("theirs.mp3");
  FfmpegEncode(dir, tone, 48000, "-c:a libmp3lame -b:a 96k -f mp3", file);
  const auto frames = SplitMp3(ReadBytes(file));
  ASSERT_GE(frames.size(), 40u);
  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderMp3, 48000, 1));
  const auto pcm = DecodeAll(dec.get(), frames);
  // The first 100 ms (4800 samples) are skipped, and then 0.8 s (38400 samples) is measured.
  ASSERT_GT(pcm.size(), 38400u + 4800u);
  AVE::AudioDecoderFormat info;
  dec->GetFormat(&info);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 1);
  // The output length is 2304 bytes: one 1152-sample mono frame at 2 bytes a sample.
  EXPECT_EQ(info.length, 2304);
  const double snr = audio::ToneSnrDb(std::span(pcm).subspan(4800, 38400), 48000, 1000);
  RecordProperty("ffmpeg_made_tone_snr", std::to_string(snr));
  EXPECT_GT(snr, 30);
}

TEST_F(Mp3CodecTest, ConcealmentRepeatsTheLastFrameAndBadInputFails) {
  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderMp3, 44100, 1));
  std::vector<int16_t> pcm(4608, 0x5555);
  int length = 9216;
  AVE::AudioDecoderFormat info;
  // Concealment needs a decoded frame to repeat, so before any packet it fails and reports zero
  // length.
  EXPECT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), -1) << "no packet yet";
  EXPECT_EQ(length, 0);

  const uint8_t garbage[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  length = 9216;
  EXPECT_EQ(dec->Decode(nullptr, 4, pcm.data(), &length, &info), -1);
  EXPECT_EQ(log_.Count("[Warning] CMp3Decoder -- null packet:"), 1);
  EXPECT_EQ(length, 0);
  length = 9216;
  EXPECT_EQ(dec->Decode(garbage, sizeof(garbage), pcm.data(), &length, &info), -1);
  EXPECT_EQ(length, 0);

  EncoderOutput out;
  auto enc = Mp3EncoderFor(&out, 44100, 2, 128000);
  Feed(enc.get(), Interleave(Tone1k(44100, 300), 2), 10, false);
  const auto payloads = out.Payloads();
  ASSERT_GE(payloads.size(), 5u);
  std::vector<int16_t> last;
  for (const auto& p : payloads) {
    length = 9216;
    if (dec->Decode(p.data(), static_cast<int>(p.size()), pcm.data(), &length, &info) == 0) {
      last.assign(pcm.begin(), pcm.begin() + length / 2);
    }
  }
  // 2304 samples is one 1152-sample stereo frame, interleaved.
  ASSERT_EQ(last.size(), 2304u);
  EXPECT_EQ(info.channels, 2);
  length = 9216;
  ASSERT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), 0);
  EXPECT_EQ(length, 4608);
  // The concealed frame must have the RMS level of the last decoded frame, within 1 dB.
  EXPECT_NEAR(audio::LevelDbfs(std::span(pcm).first(2304)).rms_dbfs,
              audio::LevelDbfs(last).rms_dbfs, 1.0);
  // Too little room: nothing written past it.
  std::fill(pcm.begin(), pcm.end(), 0x5555);
  // 4000 bytes is less than the 4608 a frame needs, so concealment fails. Samples from index 2000
  // (byte 4000) onward must keep the fill value.
  length = 4000;
  EXPECT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), -1);
  EXPECT_EQ(length, 0);
  for (size_t i = 2000; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0x5555) << i;
  length = 9216;
  // Recovery from a packet, SetConfig and Reset are checked last. The first two return -1 and
  // Reset returns 0.
  EXPECT_EQ(dec->RecoverLostPacket(payloads[1].data(), static_cast<int>(payloads[1].size()), 0,
                                   pcm.data(), &length, &info),
            -1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(dec->SetConfig(payloads[1].data(), 2), -1);
  EXPECT_EQ(dec->Reset(), 0);
}

}  // namespace
}  // namespace vexo::test::codec
