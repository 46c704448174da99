// The Opus encoder and decoder wrappers on the real libopus: framing and
// timestamps, DTX, rates and profiles, quality through our decoder, streams
// made by ffmpeg, concealment and rebuilding lost packets from in-band
// redundancy.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <memory>
#include <random>

#include "comp/audio/codec/codec_test_util.h"
#include "comp/audio/codec/opus_decoder.h"
#include "comp/audio/codec/opus_encoder.h"
#include "comp/core/engine_config.h"

namespace vexo::test::codec {
namespace {

using AVE::CAudioDecoder;
using AVE::CAudioEncoder;
using AVE::COpusDecoder;
using AVE::COpusEncoder;

// Builds an Opus encoder from the factory with out attached before Init, so the format Init emits
// is captured; 44100 is always passed as the rate, and the tests expect the profile's rate in its
// place.
std::unique_ptr<CAudioEncoder> OpusEncoderFor(EncoderOutput* out, int channels, int bitrate) {
  std::unique_ptr<CAudioEncoder> enc(AVE::CreateAudioEncoder(AVE::kEncoderOpus));
  out->Attach(enc.get());
  EXPECT_EQ(enc->Init(44100, channels, bitrate), 0);
  return enc;
}

// Speech encoded by libopus itself as another publisher would: 20 ms
// wideband SILK frames with in-band redundancy for 10 % loss.
std::vector<std::vector<uint8_t>> OpusRedundantSpeech(std::span<const int16_t> speech) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
  // In-band redundancy is switched on together with an expected loss of 10 %, the setting that
  // makes libopus actually spend bits on it.
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  std::vector<std::vector<uint8_t>> packets;
  uint8_t buf[1500];
  // At 48 kHz mono each 960-sample step is one 20 ms frame; a trailing piece shorter than 960
  // samples fails the loop condition and is dropped.
  for (size_t at = 0; at + 960 <= speech.size(); at += 960) {
    const int n = opus_encode(enc, speech.data() + at, 960, buf, sizeof(buf));
    EXPECT_GT(n, 0);
    // std::max keeps a failed encode from forming a negative range; such a frame is stored as an
    // empty packet after the failed expectation.
    packets.emplace_back(buf, buf + std::max(n, 0));
  }
  opus_encoder_destroy(enc);
  return packets;
}

class OpusCodecTest : public testing::Test {
 protected:
  // The audio profile lives in the engine config singleton and outlives each test, so it is put
  // back to high after every test, including the profile test that changes it.
  void TearDown() override { AVE::CEngineConfig::Instance()->SetConfig("audio_profile=high"); }
  LogCapture log_;
};

TEST_F(OpusCodecTest, TenMsInputsMakeTwentyMsFramesStampedWithTheFirstInputsTime) {
  struct Case {
    int channels, input_ms;
  };
  // Each case feeds 200 ms of tone, so inputs of 10 ms and of 20 ms must both give ten 20 ms
  // packets of 960 samples at 48 kHz.
  for (const Case c : {Case{1, 10}, Case{2, 10}, Case{1, 20}, Case{2, 20}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, inputs of " << c.input_ms << " ms");
    EncoderOutput out;
    auto enc = OpusEncoderFor(&out, c.channels, 48000);
    ASSERT_EQ(out.formats.size(), 1u);
    EXPECT_EQ(out.formats[0].codec, AVE::kCodecOpus);
    EXPECT_EQ(out.formats[0].rate, 48000);  // the asked 44100 is ignored
    EXPECT_EQ(out.formats[0].channels, c.channels);
    EXPECT_EQ(out.formats[0].samples, 960);
    EXPECT_TRUE(out.formats[0].config.empty());

    // A large start time checks that packet i is stamped start + i × 20 ms in time units, the time
    // of the first input that went into it.
    const int64_t start = 987654321;
    const auto pcm = Interleave(Tone1k(48000, 200), c.channels);
    Feed(enc.get(), pcm, c.input_ms, false, start);
    ASSERT_EQ(out.packets.size(), 10u);
    for (size_t i = 0; i < out.packets.size(); ++i) {
      EXPECT_EQ(out.packets[i].time, start + static_cast<int64_t>(i) * 20 * kTimeUnitsPerMs);
      EXPECT_EQ(out.packets[i].voice, 1);
      ASSERT_FALSE(out.packets[i].bytes.empty());
      // libopus reads each packet's own header to confirm the channel count and the 20 ms frame,
      // independent of what the wrapper reports.
      EXPECT_EQ(opus_packet_get_nb_channels(out.packets[i].bytes.data()), c.channels);
      EXPECT_EQ(opus_packet_get_samples_per_frame(out.packets[i].bytes.data(), 48000), 960);
    }
  }
}

TEST_F(OpusCodecTest, DtxSendsSilentFramesEmptyAndAVoicedHalfMakesTheFrameVoiced) {
  // Voice flags of the 10 ms inputs, two per frame.
  const std::vector<int> voice = {1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0};
  struct Case {
    bool dtx;
    std::vector<bool> sent;  // frame carries a packet
    std::vector<int> voiced;
  };
  // Inputs pair into frames as (1,1)→1, (0,0)→0, (0,0)→0, (0,1)→1, (1,0)→1, (0,0)→0, so a frame is
  // voiced when either half is; with DTX the unvoiced frames come out empty, without it every
  // frame carries bytes, and the flags match in both.
  const Case cases[] = {
      {true, {true, false, false, true, true, false}, {1, 0, 0, 1, 1, 0}},
      {false, {true, true, true, true, true, true}, {1, 0, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtx ? "DTX on" : "DTX off");
    EncoderOutput out;
    auto enc = OpusEncoderFor(&out, 1, 48000);
    const auto pcm = Tone1k(48000, 120);
    // 120 ms at 10 ms per input makes the twelve inputs the voice table indexes; the callback
    // returns the flag of input i.
    Feed(enc.get(), pcm, 10, c.dtx, 5000, [&](int i) { return voice[i]; });
    ASSERT_EQ(out.packets.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(!out.packets[i].bytes.empty(), c.sent[i]);
      EXPECT_EQ(out.packets[i].voice, c.voiced[i]);
      // Empty DTX packets are still emitted and stamped, so the 20 ms spacing holds for all six
      // frames.
      EXPECT_EQ(out.packets[i].time, 5000 + static_cast<int64_t>(i) * 20 * kTimeUnitsPerMs);
    }
  }
}

TEST_F(OpusCodecTest, BitRatesAreClampedWithTheWarningAndShapeThePacketSizes) {
  EncoderOutput out;
  // 300000 lies above the range, so Init clamps it to 192000 and logs the warning exactly once.
  auto enc = OpusEncoderFor(&out, 1, 300000);
  EXPECT_EQ(enc->bitrate(), 192000);
  EXPECT_EQ(log_.Count("[Warning] enc -- COpusEncoder support bitrate[6k---192k]"), 1);
  struct Case {
    int asked, applied;
  };
  const auto noise = audio::ToPcm16(audio::WhiteNoise(48000, 3000, 7));
  // Asks above 192000 or below 6000 are clamped and logged; asks inside the range are applied
  // unchanged with no log line.
  for (const Case c :
       {Case{200000, 192000}, Case{16000, 16000}, Case{64000, 64000}, Case{1000, 6000}}) {
    SCOPED_TRACE(c.asked);
    log_.Clear();
    out.packets.clear();
    enc->SetBitrate(c.asked);
    EXPECT_EQ(enc->bitrate(), c.applied);
    EXPECT_EQ(log_.Count("COpusEncoder support bitrate"), c.asked == c.applied ? 0 : 1);
    // 3000 ms of noise in 10 ms inputs gives 150 frames of 20 ms.
    Feed(enc.get(), noise, 10, false);
    // Skip the frames that still settle to the new rate.
    size_t bytes = 0;
    for (size_t i = 10; i < out.packets.size(); ++i) bytes += out.packets[i].bytes.size();
    // Average rate from frame 10 on is bytes × 8 over frames × 0.02 s; for example 140 frames
    // totalling 28000 bytes give 224000 / 2.8 = 80000 bps.
    const double bps = bytes * 8.0 / ((out.packets.size() - 10) * 0.02);
    // The measured rate must fall between 60 % and 125 % of the applied rate.
    EXPECT_GT(bps, c.applied * 0.6);
    EXPECT_LT(bps, c.applied * 1.25);
  }
}

TEST_F(OpusCodecTest, TheAudioProfilePicksTheRateAndChannelsFollowTheAsk) {
  struct Case {
    const char* profile;
    int rate;
  };
  // An unknown profile name falls back to the high profile's 48 kHz.
  for (const Case c :
       {Case{"high", 48000}, Case{"medium", 16000}, Case{"low", 8000}, Case{"other", 48000}}) {
    SCOPED_TRACE(c.profile);
    // The profile is set before Init, which is where the encoder picks its rate.
    AVE::CEngineConfig::Instance()->SetConfig((std::string("audio_profile=") + c.profile).c_str());
    EncoderOutput out;
    auto enc = OpusEncoderFor(&out, 2, 32000);
    EXPECT_EQ(enc->sample_rate(), c.rate);
    // Frames stay 20 ms at every rate: rate / 50 samples, e.g. 16000 / 50 = 320.
    EXPECT_EQ(enc->samples_per_frame(), c.rate / 50);
    ASSERT_EQ(out.formats.size(), 1u);
    EXPECT_EQ(out.formats[0].rate, c.rate);
    EXPECT_EQ(out.formats[0].channels, 2);
    const auto pcm = Interleave(Tone1k(c.rate, 100), 2);
    Feed(enc.get(), pcm, 10, false);
    // 100 ms in 10 ms inputs gives five 20 ms frames whatever the rate.
    EXPECT_EQ(out.packets.size(), 5u);
  }
}

TEST_F(OpusCodecTest, AnEncoderLibopusRefusesStaysSilentAndResendsNothing) {
  EncoderOutput out;
  std::unique_ptr<CAudioEncoder> enc(AVE::CreateAudioEncoder(AVE::kEncoderOpus));
  out.Attach(enc.get());
  // libopus does not accept three channels, so Init returns -1 and logs the creation error.
  EXPECT_EQ(enc->Init(48000, 3, 48000), -1);
  EXPECT_EQ(log_.Count("[Error] COpusEncoder -- create encoder error:"), 1);
  // After the failed Init neither feeding input nor asking for the config may emit a format or a
  // packet.
  Feed(enc.get(), Interleave(Tone1k(48000, 40), 3), 10, false);
  enc->ResendConfig(0);
  EXPECT_TRUE(out.formats.empty());
  EXPECT_TRUE(out.packets.empty());
}

TEST_F(OpusCodecTest, ResendConfigEmitsTheFormatOnlyForZero) {
  EncoderOutput out;
  auto enc = OpusEncoderFor(&out, 1, 48000);
  // A nonzero argument emits nothing; only 0 re-emits the format, on top of the one from Init.
  enc->ResendConfig(1);
  EXPECT_EQ(out.formats.size(), 1u);
  enc->ResendConfig(0);
  EXPECT_EQ(out.formats.size(), 2u);
  EXPECT_EQ(enc->DropPendingInput(), 0);
  EXPECT_EQ(enc->GetCodecId(), AVE::kEncoderOpus);
}

TEST_F(OpusCodecTest, ToneAndSpeechSurviveTheRoundTrip) {
  struct Case {
    int channels;
    double min_tone_snr, min_speech_peak;
  };
  for (const Case c : {Case{1, 12, 0.9}, Case{2, 12, 0.9}}) {
    SCOPED_TRACE(c.channels);
    EncoderOutput out;
    auto enc = OpusEncoderFor(&out, c.channels, 48000);
    // One second of tone; the first 4800 samples, 100 ms, are left out of the SNR so the decoder's
    // start-up does not count.
    const auto tone = Tone1k(48000, 1000);
    Feed(enc.get(), Interleave(tone, c.channels), 10, false);
    // The same decoder then decodes the speech, continuing from its state after the tone.
    std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderOpus, 48000, c.channels));
    auto decoded = DecodeAll(dec.get(), out.Payloads());
    // Every packet decodes to its full 960 samples per channel, so output and input lengths match.
    ASSERT_EQ(decoded.size(), tone.size() * c.channels);
    const auto left = Channel(decoded, c.channels, 0);
    const double snr = audio::ToneSnrDb(std::span(left).subspan(4800), 48000, 1000);
    RecordProperty("tone_snr_db_" + std::to_string(c.channels), std::to_string(snr));
    EXPECT_GT(snr, c.min_tone_snr);

    out.packets.clear();
    const auto& speech = Speech(48000);
    Feed(enc.get(), Interleave(speech, c.channels), 10, false);
    decoded = DecodeAll(dec.get(), out.Payloads());
    const auto speech_left = Channel(decoded, c.channels, 0);
    // Align gives the lag and correlation peak between the original speech and the decoded left
    // channel; the lag must stay within one 20 ms frame.
    const auto peak = Align(speech, speech_left, 700);
    RecordProperty("speech_peak_" + std::to_string(c.channels), std::to_string(peak.peak));
    EXPECT_GT(peak.peak, c.min_speech_peak);
    EXPECT_GE(peak.delay, 0);
    EXPECT_LT(peak.delay, 960);
  }
}

TEST_F(OpusCodecTest, DecoderFactoryKnowsOpusAndRefusesIdsWithoutADecoder) {
  // None of these ids has a decoder; each must give nullptr and exactly one failure line naming
  // the id.
  for (int id : {2, 3, 4, 5, 6, 7, 0, 10}) {
    SCOPED_TRACE(id);
    log_.Clear();
    EXPECT_EQ(CAudioDecoder::Create(id, 48000, 1), nullptr);
    EXPECT_EQ(log_.Count("[ERROR] AudioDecoder Create audio decoder failed:" + std::to_string(id)),
              1);
  }
  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderOpus, 48000, 1));
  EXPECT_NE(dec, nullptr);
  EXPECT_EQ(log_.Count("[INFO] AudioDecoder Create audio decoder :8 samplerate:48000 channel:1."),
            1);
  // Opus takes no side config, so SetConfig is refused.
  EXPECT_EQ(dec->SetConfig(reinterpret_cast<const uint8_t*>("x"), 1), -1);
  EXPECT_EQ(dec->Reset(), 0);
}

TEST_F(OpusCodecTest, DecoderRefusesBadInputWithoutWritingPastTheRoom) {
  EncoderOutput out;
  auto enc = OpusEncoderFor(&out, 2, 64000);
  Feed(enc.get(), Interleave(Tone1k(48000, 20), 2), 20, false);
  ASSERT_EQ(out.packets.size(), 1u);
  const auto& good = out.packets[0].bytes;
  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderOpus, 48000, 2));

  // 0x5555 marks the buffer: a changed sample past the given room would show the decoder wrote
  // beyond it.
  std::vector<int16_t> pcm(4000, 0x5555);
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* what;
    const uint8_t* bytes;
    int length, room;
    const char* log;
  };
  // Rooms are in bytes: 7680 holds 3840 samples, while 1920 holds only 960 samples, 480 stereo
  // pairs, 10 ms, too small for the 20 ms packet.
  const Case cases[] = {
      {"no bytes", nullptr, 10, 7680, "data invalid, len: 10"},
      {"zero length", good.data(), 0, 7680, "data invalid, len: 0"},
      {"garbage", garbage, sizeof(garbage), 7680, "decode failed"},
      {"room for 10 ms only", good.data(), static_cast<int>(good.size()), 1920, "decode failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    // length goes in as the room in bytes and comes out as the bytes written, 0 on any failure.
    int length = c.room;
    AVE::AudioDecoderFormat info;
    // A nonzero start value proves a failed Decode clears info.length.
    info.length = 99;
    EXPECT_EQ(dec->Decode(c.bytes, c.length, pcm.data(), &length, &info), -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(info.length, 0);
    EXPECT_EQ(log_.Count(c.log), 1);
    // room / 2 turns bytes into an int16 index, so everything from the end of the room on must be
    // untouched.
    for (size_t i = c.room / 2; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0x5555) << i;
  }
  int length = 7680;
  AVE::AudioDecoderFormat info;
  EXPECT_EQ(dec->Decode(good.data(), static_cast<int>(good.size()), pcm.data(), &length, &info), 0);
  // 20 ms stereo at 48 kHz is 960 × 2 channels × 2 bytes = 3840.
  EXPECT_EQ(length, 3840);
  EXPECT_EQ(info.length, 3840);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.delay, 0);
  AVE::AudioDecoderFormat again;
  dec->GetFormat(&again);
  EXPECT_EQ(again.length, 3840);

  // A decoder libopus could not make is still handed out; each call fails.
  std::unique_ptr<CAudioDecoder> broken(CAudioDecoder::Create(AVE::kDecoderOpus, 44100, 1));
  ASSERT_NE(broken, nullptr);
  // libopus accepts only 8, 12, 16, 24 and 48 kHz, so 44100 fails at creation and the wrapper logs
  // it.
  EXPECT_EQ(log_.Count("[Error] OpusDecoder -- create opus decoder failed, sr: 44100, chs: 1"), 1);
  length = 7680;
  EXPECT_EQ(
      broken->Decode(good.data(), static_cast<int>(good.size()), pcm.data(), &length, nullptr), -1);
  length = 7680;
  // Concealment and rebuilding fail on the broken decoder just as Decode does.
  EXPECT_EQ(broken->ConcealLostFrame(pcm.data(), &length, nullptr), -1);
  length = 7680;
  EXPECT_EQ(broken->RecoverLostPacket(good.data(), static_cast<int>(good.size()), 0, pcm.data(),
                                      &length, nullptr),
            -1);
}

TEST_F(OpusCodecTest, ConcealmentGivesTwentyMsAtTheDecodersRate) {
  struct Case {
    int rate, channels, bytes;
  };
  // Concealment yields one 20 ms frame in bytes: 48000 / 50 × 2 = 1920 mono, 3840 stereo, and
  // 16000 / 50 × 2 = 640.
  for (const Case c : {Case{48000, 1, 1920}, Case{48000, 2, 3840}, Case{16000, 1, 640}}) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels);
    std::unique_ptr<CAudioDecoder> dec(
        CAudioDecoder::Create(AVE::kDecoderOpus, c.rate, c.channels));
    std::vector<int16_t> pcm(5760);
    // 5760 int16 values give 11520 bytes of room, well above one frame.
    int length = static_cast<int>(pcm.size() * 2);
    AVE::AudioDecoderFormat info;
    EXPECT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), 0);
    EXPECT_EQ(length, c.bytes);
    EXPECT_EQ(info.length, c.bytes);
    EXPECT_EQ(info.sample_rate, c.rate);
    // Too little room: nothing.
    length = c.bytes - 2;
    // With two bytes less than a frame the call returns -1.
    EXPECT_EQ(dec->ConcealLostFrame(pcm.data(), &length, &info), -1);
    EXPECT_EQ(length, 0);
  }
}

TEST_F(OpusCodecTest, RedundancyIsFoundOnlyInSilkPacketsThatCarryIt) {
  const auto& speech = Speech(48000);
  // Counting starts at packet 1; with no frame before it, packet 0 is not expected to carry
  // redundancy.
  const auto redundant = OpusRedundantSpeech(speech);
  int with = 0;
  for (size_t i = 1; i < redundant.size(); ++i) {
    with += COpusDecoder::HasRedundancy(redundant[i].data(), static_cast<int>(redundant[i].size()));
    // A clear top bit in the first byte marks a SILK or hybrid configuration; the VOIP wideband
    // setup must keep these packets out of CELT-only mode.
    EXPECT_EQ(redundant[i][0] & 0x80, 0) << "SILK mode expected";
  }
  // Redundancy must be found in more than half of the packets counted, not in a few only.
  EXPECT_GT(with, static_cast<int>(redundant.size()) / 2);

  // Our encoder sends no redundancy, whatever its mode.
  EncoderOutput out;
  // At 12 kbps mono speech, whatever mode libopus picks, the wrapper's packets must never report
  // redundancy.
  auto enc = OpusEncoderFor(&out, 1, 12000);
  Feed(enc.get(), speech, 10, false);
  for (const auto& p : out.Payloads()) {
    EXPECT_FALSE(COpusDecoder::HasRedundancy(p.data(), static_cast<int>(p.size())));
  }

  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderOpus, 48000, 1));
  std::vector<int16_t> pcm(5760);
  // CELT only (the low-delay application never uses SILK): nothing to
  // rebuild from.
  int error = 0;
  OpusEncoder* celt_enc =
      opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  ASSERT_EQ(error, OPUS_OK);
  const auto tone = Tone1k(48000, 20);
  std::vector<uint8_t> celt_packet(1500);
  const int n = opus_encode(celt_enc, tone.data(), 960, celt_packet.data(), 1500);
  opus_encoder_destroy(celt_enc);
  ASSERT_GT(n, 0);
  celt_packet.resize(n);
  // A set top bit confirms the packet is CELT-only.
  ASSERT_NE(celt_packet[0] & 0x80, 0);
  int length = 11520;
  // Return 1 means nothing to rebuild from, distinct from 0 for a rebuilt frame and -1 for
  // failure.
  EXPECT_EQ(dec->RecoverLostPacket(celt_packet.data(), static_cast<int>(celt_packet.size()), 0,
                                   pcm.data(), &length, nullptr),
            1);
  // Short, empty and malformed packets carry none either.
  const uint8_t one_byte_frame[] = {0x08, 0x40};
  const uint8_t bad_code3[] = {0x0B, 0x00};
  // Null data, zero length and the two short packets all report no redundancy.
  EXPECT_FALSE(COpusDecoder::HasRedundancy(nullptr, 10));
  EXPECT_FALSE(COpusDecoder::HasRedundancy(redundant[5].data(), 0));
  EXPECT_FALSE(COpusDecoder::HasRedundancy(one_byte_frame, 2));
  EXPECT_FALSE(COpusDecoder::HasRedundancy(bad_code3, 2));

  // A SILK packet with redundancy rebuilds 20 ms.
  size_t i = 1;
  // Finds the first packet from index 1 that carries redundancy; the assert below fails the test
  // if none does.
  while (i < redundant.size() &&
         !COpusDecoder::HasRedundancy(redundant[i].data(), static_cast<int>(redundant[i].size()))) {
    ++i;
  }
  ASSERT_LT(i, redundant.size());
  length = 11520;
  AVE::AudioDecoderFormat info;
  // A packet's redundancy rebuilds the frame before it: 20 ms mono at 48 kHz, 960 samples, 1920
  // bytes.
  EXPECT_EQ(dec->RecoverLostPacket(redundant[i].data(), static_cast<int>(redundant[i].size()), 0,
                                   pcm.data(), &length, &info),
            0);
  EXPECT_EQ(length, 1920);
  EXPECT_EQ(info.sample_rate, 48000);
}

TEST_F(OpusCodecTest, AtTenPercentLossRedundancyRebuildsSpeechBetterThanConcealment) {
  const auto& speech = Speech(48000);
  const auto packets = OpusRedundantSpeech(speech);
  // A fixed seed gives the same loss pattern on every run.
  std::mt19937 rng(37);
  std::vector<bool> lost(packets.size(), false);
  // Losses start at packet 5, never hit the last packet and never come two in a row, since packet
  // i + 1 must arrive to rebuild packet i; each candidate is lost with a chance of one in ten.
  for (size_t i = 5; i + 1 < packets.size(); ++i) lost[i] = !lost[i - 1] && rng() % 10 == 0;

  auto run = [&](bool use_redundancy) {
    std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderOpus, 48000, 1));
    std::vector<int16_t> pcm;
    std::vector<int16_t> out(5760);
    int recovered = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      int length = static_cast<int>(out.size() * 2);
      // r starts at 1, so a lost frame falls to concealment unless a rebuild was tried and
      // returned 0.
      int r = 1;
      if (lost[i] && use_redundancy && i + 1 < packets.size()) {
        r = dec->RecoverLostPacket(packets[i + 1].data(), static_cast<int>(packets[i + 1].size()),
                                   0, out.data(), &length, nullptr);
        recovered += r == 0 ? 1 : 0;
      }
      // After a successful rebuild neither branch runs: length and out already hold the rebuilt
      // frame.
      if (lost[i] && r != 0) {
        length = static_cast<int>(out.size() * 2);
        EXPECT_EQ(dec->ConcealLostFrame(out.data(), &length, nullptr), 0);
      } else if (!lost[i]) {
        EXPECT_EQ(dec->Decode(packets[i].data(), static_cast<int>(packets[i].size()), out.data(),
                              &length, nullptr),
                  0);
      }
      EXPECT_EQ(length, 1920);
      // length / 2 turns bytes into samples.
      pcm.insert(pcm.end(), out.begin(), out.begin() + length / 2);
    }
    if (use_redundancy) {
      EXPECT_GT(recovered, 0);
    }
    return pcm;
  };
  const auto concealed = run(false);
  const auto rebuilt = run(true);
  // Both outputs are measured against one reference: the speech shifted by the delay found on the
  // rebuilt output and cut to its length.
  const auto delay = Align(speech, rebuilt, 700).delay;
  const auto reference = audio::Shifted(std::span(speech).first(rebuilt.size()), delay);
  const double d_concealed = audio::LogSpectralDistanceDb(reference, concealed);
  const double d_rebuilt = audio::LogSpectralDistanceDb(reference, rebuilt);
  RecordProperty("lsd_concealed", std::to_string(d_concealed));
  RecordProperty("lsd_rebuilt", std::to_string(d_rebuilt));
  // A smaller log-spectral distance is closer to the original, so rebuilding must beat
  // concealment.
  EXPECT_LT(d_rebuilt, d_concealed);
}

TEST_F(OpusCodecTest, StreamsMadeByFfmpegDecode) {
  TempFolder dir;
  const auto tone = Tone1k(48000, 1000);
  const std::string file = dir.File("tone.ogg");
  // ffmpeg encodes the tone to Ogg Opus at 48 kbps in 20 ms frames; the packets are then taken out
  // of the Ogg pages and fed to our decoder.
  FfmpegEncode(dir, tone, 48000, "-c:a libopus -b:a 48k -frame_duration 20", file);
  const auto packets = OggOpusPackets(ReadBytes(file));
  // One second of 20 ms frames is about 50 packets.
  ASSERT_GE(packets.size(), 45u);
  std::unique_ptr<CAudioDecoder> dec(CAudioDecoder::Create(AVE::kDecoderOpus, 48000, 1));
  const auto decoded = DecodeAll(dec.get(), packets);
  // Each packet decodes to 960 mono samples.
  EXPECT_EQ(decoded.size(), packets.size() * 960);
  // Samples 4800 to 43200: the first 100 ms are skipped and 800 ms are measured.
  const double snr = audio::ToneSnrDb(std::span(decoded).subspan(4800, 38400), 48000, 1000);
  RecordProperty("ffmpeg_tone_snr_db", std::to_string(snr));
  EXPECT_GT(snr, 12);
}

}  // namespace
}  // namespace vexo::test::codec
