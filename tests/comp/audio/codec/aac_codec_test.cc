// The AAC encoder and decoder wrappers on the media library's native coder:
// framing and timestamps, the LC configuration of both codec ids, DTX, rates,
// quality through our decoder and ffmpeg's, streams made by ffmpeg, the
// channel fold and concealment.
#include <gtest/gtest.h>

#include <memory>

#include "comp/audio/codec/aac_decoder.h"
#include "comp/audio/codec/aac_encoder.h"
#include "comp/audio/codec/codec_test_util.h"

namespace vexo::test::codec {
namespace {

using AVE::CAudioDecoder;
using AVE::CAudioEncoder;

// Attaches the output collector before Init so the format Init announces is captured (the tests
// find exactly one format right after); Init must return 0, and the caller owns the encoder.
std::unique_ptr<CAudioEncoder> AacEncoderFor(EncoderOutput* out, int id, int rate, int channels,
                                             int bitrate) {
  std::unique_ptr<CAudioEncoder> enc(AVE::CreateAudioEncoder(id));
  out->Attach(enc.get());
  EXPECT_EQ(enc->Init(rate, channels, bitrate), 0);
  return enc;
}

// The decoder is created with 44100 Hz mono, but the configuration passed to SetConfig decides
// rate and channels: a 48 kHz stream reads back 48000 and a changed channel field changes the
// output layout.
std::unique_ptr<CAudioDecoder> AacDecoderFor(std::span<const uint8_t> config) {
  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderAac, 44100, 1));
  EXPECT_EQ(dec->SetConfig(config.data(), static_cast<int>(config.size())), 0);
  return dec;
}

// Our access units in an ADTS file that ffmpeg reads.
std::string WriteAdtsFile(const TempFolder& dir, const EncoderOutput& out) {
  // Every access unit gets an ADTS header built from the newest announced configuration, and the
  // units are concatenated in order into ours.aac inside the given folder.
  std::vector<uint8_t> file;
  for (const auto& unit : out.Payloads()) {
    const auto frame = Adts(out.formats.back().config, unit);
    file.insert(file.end(), frame.begin(), frame.end());
  }
  const std::string path = dir.File("ours.aac");
  WriteBytes(path, file);
  return path;
}

class AacCodecTest : public testing::Test {
 protected:
  // Captures the engine log for each test; cases call Clear so every count covers one case only.
  LogCapture log_;
};

TEST_F(AacCodecTest, BothIdsProduceLcFramesOf1024SamplesStampedFromTheFirstBufferedSample) {
  struct Case {
    int id, asked_rate, rate, channels, rate_index;
  };
  // rate_index is the sampling-frequency index of the AAC configuration: 4 for 44100, 3 for 48000,
  // 8 for 16000; 8000 Hz is run at 44100 and so also reads 4.
  const Case cases[] = {
      {AVE::kEncoderHeAac, 44100, 44100, 1, 4},
      {AVE::kEncoderAacLc, 48000, 48000, 2, 3},
      {AVE::kEncoderAacLc, 8000, 44100, 2, 4},  // 8000 Hz runs at 44100
      {AVE::kEncoderHeAac, 16000, 16000, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "id " << c.id << ", " << c.asked_rate << " Hz, " << c.channels << " ch");
    EncoderOutput out;
    auto enc = AacEncoderFor(&out, c.id, c.asked_rate, c.channels, 64000);
    EXPECT_EQ(enc->GetCodecId(), c.id);
    EXPECT_EQ(enc->sample_rate(), c.rate);
    ASSERT_EQ(out.formats.size(), 1u);
    const auto& f = out.formats[0];
    EXPECT_EQ(f.codec, AVE::kCodecAac);
    EXPECT_EQ(f.rate, c.rate);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.samples, 1024);
    ASSERT_GE(f.config.size(), 2u);
    // The two config bytes hold 5 bits of object type, 4 of frequency index across the byte
    // boundary, then 4 of channels; 44100 Hz mono LC is 0x12 0x08: 0x12 >> 3 = 2, ((0x12 & 7) <<
    // 1) | (0x08 >> 7) = 4, (0x08 >> 3) & 15 = 1.
    EXPECT_EQ(f.config[0] >> 3, 2) << "object type LC";
    EXPECT_EQ(((f.config[0] & 7) << 1) | (f.config[1] >> 7), c.rate_index);
    EXPECT_EQ((f.config[1] >> 3) & 15, c.channels);

    const int64_t start = 1000000000;
    const int ms = 500;
    Feed(enc.get(), Interleave(Tone1k(c.rate, ms), c.channels), 10, false, start);
    // Whole frames only: 500 ms at 48000 is 24000 samples, 23 frames; at 16000 it is 8000 samples,
    // 7 frames; at 44100, 21 frames.
    const size_t frames = static_cast<size_t>(c.rate * ms / 1000 / 1024);
    ASSERT_EQ(out.packets.size(), frames);
    // Times are in units of 10^-7 s, so a frame lasts 1024 × 10^7 / rate, about 232199.5 units at
    // 44100 Hz; each stamp may be off by one unit.
    const double duration = 1024.0 * 10000000 / c.rate;
    for (size_t i = 0; i < frames; ++i) {
      SCOPED_TRACE(i);
      // Each frame's time comes from the buffer that completed it.
      EXPECT_NEAR(static_cast<double>(out.packets[i].time), start + i * duration, 1.0);
      EXPECT_EQ(out.packets[i].voice, 1);
      // The codec holds the first frame back: its output carries no bytes.
      EXPECT_EQ(out.packets[i].bytes.empty(), i == 0);
    }
    // The PCM left over is still buffered, and can be dropped.
    const int left = (c.rate * ms / 1000 - static_cast<int>(frames) * 1024) * c.channels * 2;
    EXPECT_EQ(enc->DropPendingInput(), left);
    EXPECT_EQ(enc->DropPendingInput(), 0);
  }
}

TEST_F(AacCodecTest, TimesBeforeTheStreamStartAreSentAsZero) {
  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 1, 48000);
  // Three 10 ms buffers all stamped 0: the frame begins 20 ms "before" the
  // last one's time.
  const auto pcm = Tone1k(44100, 30);
  // Three 441-sample buffers (10 ms at 44100, 882 bytes each) make 1323 samples, enough to
  // complete one 1024-sample frame.
  for (int i = 0; i < 3; ++i) {
    AVE::CDataBufferImpl b;
    b.data[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + i * 441));
    b.length[0] = 882;
    enc->Encode(&b, false);
    b.data[0] = nullptr;
  }
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0].time, 0);
}

TEST_F(AacCodecTest, DtxEmptiesSilentFramesAndAVoicedPartMakesAFrameVoiced) {
  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 1, 48000);
  // 10 ms buffers: 10 voiced, 20 silent, then one voiced among silence.
  std::vector<int> voice(40, 0);
  for (int i = 0; i < 10; ++i) voice[i] = 1;
  voice[33] = 1;
  Feed(enc.get(), Tone1k(44100, 400), 10, true, 0, [&](int i) { return voice[i]; });
  // 400 ms at 44100 Hz is 17640 samples; 17640 / 1024 leaves 17 whole frames.
  ASSERT_EQ(out.packets.size(), 17u);  // 17640 samples / 1024
  const double duration = 1024.0 * 10000000 / 44100;
  for (size_t i = 0; i < out.packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = out.packets[i];
    EXPECT_NEAR(static_cast<double>(p.time), i * duration, 1.0);
    // Frame i spans buffers [first, last]; voiced when any of them is.
    const int first = static_cast<int>(i * 1024 / 441);
    const int last = static_cast<int>(((i + 1) * 1024 - 1) / 441);
    int voiced = 0;
    for (int b = first; b <= last; ++b) voiced |= voice[b];
    EXPECT_EQ(p.voice, voiced);
    if (!voiced) {
      EXPECT_TRUE(p.bytes.empty());
    } else if (i > 0) {
      EXPECT_FALSE(p.bytes.empty());
    }
  }
}

TEST_F(AacCodecTest, BitRatesAreClampedAndAChangeReopensTheCodec) {
  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 1, 300000);
  // The 300000 asked at Init is clamped to the 192000 ceiling with one warning.
  EXPECT_EQ(enc->bitrate(), 192000);
  EXPECT_EQ(log_.Count("[Warning] enc -- CAACEncoder support bitrate[10k---192k]"), 1);
  const auto noise = audio::ToPcm16(audio::WhiteNoise(44100, 3000, 11));
  struct Case {
    int asked, applied;
  };
  // The bitrate in force before each change, which the info line reports as its "from" value.
  int previous = 192000;
  for (const Case c :
       {Case{32000, 32000}, Case{128000, 128000}, Case{5000, 10000}, Case{250000, 192000}}) {
    SCOPED_TRACE(c.asked);
    log_.Clear();
    out.packets.clear();
    enc->SetBitrate(c.asked);
    EXPECT_EQ(enc->bitrate(), c.applied);
    EXPECT_EQ(log_.Count("[Info] enc -- CAACEncoder set bitrate:" + std::to_string(previous) +
                         "---" + std::to_string(c.applied)),
              1);
    // A warning appears only when the asked rate is clamped: 5000 rises to the 10000 floor and
    // 250000 falls to 192000.
    EXPECT_EQ(log_.Count("support bitrate"), c.asked == c.applied ? 0 : 1);
    previous = c.applied;
    Feed(enc.get(), noise, 10, false);
    ASSERT_GT(out.packets.size(), 20u);
    EXPECT_TRUE(out.packets[0].bytes.empty()) << "a re-opened codec holds its first frame";
    size_t bytes = 0;
    for (size_t i = 5; i < out.packets.size(); ++i) bytes += out.packets[i].bytes.size();
    // Bytes of packets 5 onward divided by their duration: (packets − 5) × 1024 samples at 44100
    // Hz; skipping the first five keeps the reopened codec's start-up out of the rate.
    const double bps = bytes * 8.0 * 44100 / ((out.packets.size() - 5) * 1024.0);
    EXPECT_GT(bps, c.applied * 0.5);
    EXPECT_LT(bps, c.applied * 1.4);
  }
  // Reopening the codec for a new bitrate announces no new format.
  EXPECT_EQ(out.formats.size(), 1u) << "the configuration does not change";
}

TEST_F(AacCodecTest, EncodersThatCannotOpenStaySilent) {
  struct Case {
    int rate, channels;
    const char* log;
  };
  // Seven or zero channels, or a rate the codec rejects, make Init fail; afterwards neither
  // feeding PCM nor ResendConfig(0) produces any output.
  for (const Case c :
       {Case{44100, 7, "Unsupported WAV channels 7"}, Case{44100, 0, "Unsupported WAV channels 0"},
        Case{12345, 1, "Unable to initialize the encoder"}}) {
    SCOPED_TRACE(c.log);
    log_.Clear();
    EncoderOutput out;
    std::unique_ptr<CAudioEncoder> enc(AVE::CreateAudioEncoder(AVE::kEncoderAacLc));
    out.Attach(enc.get());
    EXPECT_EQ(enc->Init(c.rate, c.channels, 48000), -1);
    EXPECT_EQ(log_.Count(c.log), 1);
    Feed(enc.get(), Tone1k(44100, 100), 10, false);
    enc->ResendConfig(0);
    EXPECT_TRUE(out.formats.empty());
    EXPECT_TRUE(out.packets.empty());
  }
}

TEST_F(AacCodecTest, ResendConfigForgetsTheBufferedInput) {
  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 1, 48000);
  Feed(enc.get(), Tone1k(44100, 20), 10, false);
  // ResendConfig(5) emits nothing here while ResendConfig(0) repeats the same configuration; the
  // 882 samples fed, less than one frame, are gone afterwards, so nothing is left to drop.
  enc->ResendConfig(5);
  EXPECT_EQ(out.formats.size(), 1u);
  enc->ResendConfig(0);
  EXPECT_EQ(out.formats.size(), 2u);
  EXPECT_EQ(out.formats[1].config, out.formats[0].config);
  EXPECT_EQ(enc->DropPendingInput(), 0);
}

TEST_F(AacCodecTest, ToneAndSpeechSurviveOurDecoderAndFfmpegsAlike) {
  TempFolder dir;
  struct Case {
    int channels, bitrate;
    double min_tone_snr;
  };
  // HE-AAC id in mono at 48 kb/s and in stereo at 96 kb/s; the decodes compared are channel 0 of
  // each.
  for (const Case c : {Case{1, 48000, 30}, Case{2, 96000, 30}}) {
    SCOPED_TRACE(c.channels);
    EncoderOutput out;
    auto enc = AacEncoderFor(&out, AVE::kEncoderHeAac, 44100, c.channels, c.bitrate);
    const auto tone = Tone1k(44100, 1000);
    Feed(enc.get(), Interleave(tone, c.channels), 10, false);
    auto dec = AacDecoderFor(out.formats[0].config);
    const auto ours = Channel(DecodeAll(dec.get(), out.Payloads()), c.channels, 0);
    ASSERT_GT(ours.size(), 40000u);
    const auto theirs =
        Channel(FfmpegDecode(dir, WriteAdtsFile(dir, out), 44100, c.channels), c.channels, 0);
    ASSERT_GT(theirs.size(), 40000u);
    ExpectTheTwoDecodesAgree(ours, theirs, c.channels, c.min_tone_snr, 0.999);
  }

  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 1, 48000);
  const auto& speech = Speech(44100);
  Feed(enc.get(), speech, 10, false);
  auto dec = AacDecoderFor(out.formats[0].config);
  const auto ours = DecodeAll(dec.get(), out.Payloads());
  // Align searches ±3000 samples; the held-back frame plus the codec's priming puts the decoded
  // speech 1024 to 3071 samples behind the input.
  const auto peak = Align(speech, ours, 3000);
  RecordProperty("speech_peak", std::to_string(peak.peak));
  EXPECT_GT(peak.peak, 0.95);
  // The held-back frame and the codec's priming: about two frames late.
  EXPECT_GE(peak.delay, 1024);
  EXPECT_LT(peak.delay, 3 * 1024);
  const auto theirs = FfmpegDecode(dir, WriteAdtsFile(dir, out), 44100, 1);
  EXPECT_GT(Align(speech, theirs, 3000).peak, 0.95);
}

TEST_F(AacCodecTest, StreamsMadeByFfmpegDecode) {
  TempFolder dir;
  const auto tone = Tone1k(48000, 1000);
  const std::string file = dir.File("theirs.aac");
  FfmpegEncode(dir, tone, 48000, "-c:a aac -b:a 64k -f adts", file);
  std::vector<uint8_t> config;
  const auto units = SplitAdts(ReadBytes(file), &config);
  // One second at 48 kHz is 48000 samples, just under 47 frames of 1024, so ffmpeg's file must
  // carry at least 45 units.
  ASSERT_GE(units.size(), 45u);
  ASSERT_EQ(config.size(), 2u);
  auto dec = AacDecoderFor(config);
  const auto pcm = DecodeAll(dec.get(), units);
  // Each ADTS unit decodes to exactly one frame of 1024 mono samples.
  EXPECT_EQ(pcm.size(), units.size() * 1024);
  AVE::AudioDecoderFormat info;
  dec->GetFormat(&info);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.delay, 0);
  // The SNR is read over 0.8 s (38400 samples) starting 0.1 s in, away from the start-up and the
  // end of the stream.
  const double snr = audio::ToneSnrDb(std::span(pcm).subspan(4800, 38400), 48000, 1000);
  RecordProperty("ffmpeg_made_tone_snr", std::to_string(snr));
  EXPECT_GT(snr, 30);
}

TEST_F(AacCodecTest, TheConfiguredChannelCountFoldsAStereoStreamToMono) {
  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 2, 96000);
  // Left a tone, right silent: the fold halves the tone.
  const auto tone = Tone1k(44100, 300);
  std::vector<int16_t> pcm;
  for (int16_t s : tone) {
    pcm.push_back(s);
    pcm.push_back(0);
  }
  Feed(enc.get(), pcm, 10, false);
  const auto payloads = out.Payloads();
  std::vector<uint8_t> config = out.formats[0].config;
  // Mask 0x78 selects the channel field in the second config byte (the same bits read as
  // (config[1] >> 3) & 15): 0x10 means 2 channels, 0x08 means 1.
  ASSERT_EQ(config[1] & 0x78, 0x10);
  struct Case {
    uint8_t channel_bits;
    int channels;
  };
  for (const Case c : {Case{0x10, 2}, Case{0x08, 1}}) {
    SCOPED_TRACE(c.channels);
    config[1] = static_cast<uint8_t>((config[1] & ~0x78) | c.channel_bits);
    auto dec = AacDecoderFor(config);
    std::vector<int16_t> decoded(4096);
    int length = 0;
    AVE::AudioDecoderFormat info;
    for (const auto& p : payloads) {
      // length is in bytes both ways: the room given in, the bytes written out.
      length = static_cast<int>(decoded.size() * 2);
      ASSERT_EQ(dec->Decode(p.data(), static_cast<int>(p.size()), decoded.data(), &length, &info),
                0);
    }
    // The last frame fills 1024 samples × channels × 2 bytes: 4096 in stereo, 2048 in mono.
    EXPECT_EQ(length, 1024 * 2 * c.channels);
    EXPECT_EQ(info.channels, c.channels);
    const auto first = Channel(std::span(decoded).first(length / 2), c.channels, 0);
    const double level = audio::LevelDbfs(first).rms_dbfs;
    // Halving the amplitude lowers the level by 20·log10(2) ≈ 6 dB, so the folded mono reads about
    // -12 dBFS where the stereo left channel reads about -6.
    EXPECT_NEAR(level, c.channels == 2 ? -6.0 : -12.0, 1.0);
  }
}

TEST_F(AacCodecTest, ConcealmentFadesTheLastFrameThenGivesSilence) {
  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 1, 64000);
  Feed(enc.get(), Tone1k(44100, 200), 10, false);
  const auto payloads = out.Payloads();
  auto dec = AacDecoderFor(out.formats[0].config);
  std::vector<int16_t> pcm(2048);
  int length = 4096;
  // Before any frame is decoded there is nothing to conceal: the call fails and sets length to 0.
  EXPECT_EQ(dec->ConcealLostFrame(pcm.data(), &length, nullptr), -1) << "nothing decoded yet";
  EXPECT_EQ(length, 0);
  std::vector<int16_t> last;
  for (const auto& p : payloads) {
    length = 4096;
    ASSERT_EQ(dec->Decode(p.data(), static_cast<int>(p.size()), pcm.data(), &length, nullptr), 0);
    // Keeps the samples of the final decoded frame (length / 2 of them) as the reference for the
    // concealed one.
    last.assign(pcm.begin(), pcm.begin() + length / 2);
  }
  ASSERT_EQ(last.size(), 1024u);
  length = 4096;
  AVE::AudioDecoderFormat info;
  // The first concealed frame fills 2048 bytes: its first 128 samples match the start of the last
  // frame within 1.5 dB, and samples 896–1023 are at least 20 dB lower, the fade.
  ASSERT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), 0);
  EXPECT_EQ(length, 2048);
  EXPECT_EQ(info.sample_rate, 44100);
  const auto head = audio::LevelDbfs(std::span(pcm).first(128));
  const auto tail = audio::LevelDbfs(std::span(pcm).subspan(896, 128));
  const auto before = audio::LevelDbfs(std::span(last).first(128));
  EXPECT_NEAR(head.rms_dbfs, before.rms_dbfs, 1.5);
  EXPECT_LT(tail.rms_dbfs, before.rms_dbfs - 20);
  // The next two concealed frames are silent: their peak equals that of an all-zero frame,
  // negative infinity.
  for (int round = 0; round < 2; ++round) {
    length = 4096;
    ASSERT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), 0);
    EXPECT_EQ(length, 2048);
    EXPECT_EQ(audio::LevelDbfs(std::span(pcm).first(1024)).peak_dbfs,
              audio::LevelDbfs(std::vector<int16_t>(1024, 0)).peak_dbfs);
  }
  // A room too small for the frame: nothing.
  length = 2000;
  // 2000 bytes cannot hold a 2048-byte mono frame, so the call fails and reports 0 bytes.
  EXPECT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), -1);
  EXPECT_EQ(length, 0);
  // After a reset decoding goes on.
  EXPECT_EQ(dec->Reset(), 0);
  length = 4096;
  EXPECT_EQ(dec->Decode(payloads[3].data(), static_cast<int>(payloads[3].size()), pcm.data(),
                        &length, nullptr),
            0);
  EXPECT_EQ(length, 2048);
  EXPECT_EQ(dec->RecoverLostPacket(payloads[3].data(), static_cast<int>(payloads[3].size()), 0,
                                   pcm.data(), &length, nullptr),
            1);
}

TEST_F(AacCodecTest, DecoderRefusesBadInput) {
  EncoderOutput out;
  auto enc = AacEncoderFor(&out, AVE::kEncoderAacLc, 44100, 2, 64000);
  Feed(enc.get(), Interleave(Tone1k(44100, 100), 2), 10, false);
  const auto payloads = out.Payloads();
  auto dec = AacDecoderFor(out.formats[0].config);
  const uint8_t garbage[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05};
  const uint8_t one = 0x12;
  EXPECT_EQ(dec->SetConfig(nullptr, 2), -1);
  EXPECT_EQ(dec->SetConfig(&one, 1), -1);
  std::vector<int16_t> pcm(4096, 0x5555);
  struct Case {
    const char* what;
    const uint8_t* bytes;
    int length, room;
  };
  // A null pointer, an empty payload, bytes no AAC frame starts with, and room of 2048 bytes for a
  // stereo frame that needs 4096.
  const Case cases[] = {
      {"no bytes", nullptr, 5, 8192},
      {"zero length", payloads[1].data(), 0, 8192},
      {"garbage", garbage, sizeof(garbage), 8192},
      {"room for half a frame", payloads[1].data(), static_cast<int>(payloads[1].size()), 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int length = c.room;
    EXPECT_EQ(dec->Decode(c.bytes, c.length, pcm.data(), &length, nullptr), -1);
    EXPECT_EQ(length, 0);
    // Nothing may be written beyond the room given: the samples from room / 2 on must keep their
    // 0x5555 fill.
    for (size_t i = c.room / 2; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0x5555) << i;
  }
  // Only the null and the empty inputs log this error line, each once with its length.
  EXPECT_EQ(log_.Count("[Error] AacDecoder --  data invalid, len: 5"), 1);
  EXPECT_EQ(log_.Count("[Error] AacDecoder --  data invalid, len: 0"), 1);
  // A configuration the decoder rejects leaves it unable to decode.
  const uint8_t bad_config[] = {0xF8, 0x00};
  // After SetConfig refuses a configuration, even a payload that decoded before is refused.
  EXPECT_EQ(dec->SetConfig(bad_config, 2), -1);
  int length = 8192;
  EXPECT_EQ(dec->Decode(payloads[2].data(), static_cast<int>(payloads[2].size()), pcm.data(),
                        &length, nullptr),
            -1);
}

}  // namespace
}  // namespace vexo::test::codec
