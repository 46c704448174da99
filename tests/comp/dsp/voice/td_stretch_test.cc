#include "comp/dsp/voice/td_stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/dsp/voice/rate_transposer.h"
#include "comp/dsp/voice/voice_test_util.h"
#include "support/audio_measures.h"

namespace {

namespace measure = vexo::test::audio;
using vexo::test::EngineLogCapture;
using vexo::test::voice::Channel;
using vexo::test::voice::Feed;
using vexo::test::voice::ToFloat;
using vexo::test::voice::ToPcm;

constexpr int kStretchRate = 32000;
const int kStretchTenMs[] = {320};

void FormatStretch(AVE::TDStretch& s, int rate, int channels, double tempo) {
  s.SetFormat(rate, channels);
  s.SetMode(1);
  s.SetTempo(tempo);
  s.RequestInit(true);
}

// A voiced test signal: a 180 Hz fundamental with falling harmonics and a
// little noise.
std::vector<float> Voiced(int rate, int frames, uint32_t seed) {
  auto x = measure::Tone(rate, 180, frames, 6000);
  measure::Add(x, measure::Tone(rate, 360, frames, 3000, 0.4));
  measure::Add(x, measure::Tone(rate, 540, frames, 1500, 1.1));
  measure::Add(x, measure::WhiteNoise(frames, 100, seed));
  return ToFloat(x);
}

std::vector<float> Interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out;
  for (size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

// Median YIN pitch over short frames (800 samples, hop 200) that have a
// pitch: speech moves its pitch too fast for longer ones.
double MedianPitch(std::span<const int16_t> pcm, int rate) {
  std::vector<double> pitches;
  for (size_t at = 0; at + 800 <= pcm.size(); at += 200) {
    const double hz = measure::YinPitchHz(pcm.subspan(at, 800), rate, 70, 300, 0.15);
    if (hz > 0) pitches.push_back(hz);
  }
  if (pitches.empty()) return 0;
  std::sort(pitches.begin(), pitches.end());
  return pitches[pitches.size() / 2];
}

// The lengths follow the rate: h is 10 ms rounded down to a multiple of 16,
// the window 2h, the search region 4h and the need 5h; the log line reports
// them with the stretch and overlap figures.
TEST(TDStretchTest, InitialisationSizesFollowTheRate) {
  struct Case {
    int rate;
    double tempo;
    int h;
    const char* line;  // the init line where the case checks it
  } const cases[] = {
      {8000, 1.0, 80, nullptr},
      {16000, 1.0, 160, nullptr},
      {32000, 1.0, 320,
       "VoiceChanger: TDStretch Init: win Len :640, seekWindow Len: 1280, overlap Len: "
       "320,320,480,  req=1600\n"},
      {32000, 0.5, 320,
       "VoiceChanger: TDStretch Init: win Len :640, seekWindow Len: 1280, overlap Len: "
       "320,480,480,  req=1600\n"},
      {44100, 1.0, 432,
       "VoiceChanger: TDStretch Init: win Len :864, seekWindow Len: 1728, overlap Len: "
       "432,432,640,  req=2160\n"},
      {48000, 1.0, 480, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, tempo " << c.tempo);
    EngineLogCapture log;
    log.Clear();
    auto s = AVE::TDStretch::Create();
    FormatStretch(*s, c.rate, 1, c.tempo);
    s->Push(nullptr, 0);
    EXPECT_EQ(s->overlap_length(), c.h);
    EXPECT_EQ(s->window_length(), 2 * c.h);
    EXPECT_EQ(s->search_length(), 4 * c.h);
    EXPECT_EQ(s->need(), 5 * c.h);
    EXPECT_EQ(log.Count("VoiceChanger: TDStretch Init: "), 1);
    if (c.tempo != 1.0) {
      // The first initialisation ran before the tempo was taken; the tempo
      // in use counts at the next one.
      s->RequestInit(true);
      s->Push(nullptr, 0);
    }
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(c.line), 1);
    }
  }
}

// At tempo 1 every step consumes h frames and produces h; the first output
// comes once h primed silent frames and 4h frames of input wait (the need of
// 5h), and after the first hop's fade-in the output is the input itself
// (mono stores whole values, so within one unit).
TEST(TDStretchTest, TempoOneMovesOneHopPerStep) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    auto s = AVE::TDStretch::Create();
    FormatStretch(*s, kStretchRate, channels, 1.0);
    const int h = 320;
    auto mono = Voiced(kStretchRate, 12 * h, 1);
    const auto in = channels == 1 ? mono : Interleave(mono, Voiced(kStretchRate, 12 * h, 2));
    s->Push(in.data(), 4 * h - 1);
    EXPECT_EQ(s->Count(), 0);
    s->Push(in.data() + (4 * h - 1) * channels, 1);
    EXPECT_EQ(s->Count(), h);
    for (int block = 4; block < 12; ++block) {
      const int before = s->Count();
      s->Push(in.data() + block * h * channels, h);
      EXPECT_EQ(s->Count() - before, h) << "block " << block;
      EXPECT_EQ(s->input_frames(), 4 * h);
    }
    std::vector<float> out(s->Count() * channels);
    s->Pull(out.data(), s->Count());
    ASSERT_EQ(out.size(), static_cast<size_t>(9 * h * channels));
    for (size_t i = h * channels; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], in[i], channels == 1 ? 1.0 : 0.01) << "value " << i;
    }
  }
}

// Output length is the input consumed divided by the tempo, within one hop;
// over a long signal the whole output is the input's length divided by the
// tempo, and the pitch stays.
TEST(TDStretchTest, TempoTableScalesLengthAndKeepsPitch) {
  const int frames = 3 * kStretchRate;
  const auto in = Voiced(kStretchRate, frames, 3);
  for (double tempo : {0.5, 0.8, 1.25, 2.0}) {
    SCOPED_TRACE("tempo " + std::to_string(tempo));
    auto s = AVE::TDStretch::Create();
    FormatStretch(*s, kStretchRate, 1, tempo);
    const auto out = Feed(*s, in, 1, kStretchTenMs);
    const int consumed = frames + 320 - s->input_frames();  // with the primed silence
    EXPECT_NEAR(out.size(), consumed / tempo, 320);
    EXPECT_NEAR(out.size() * tempo / frames, 1.0, 0.02);
    const auto pcm = ToPcm(out);
    EXPECT_NEAR(MedianPitch(pcm, kStretchRate), 180, 180 * 0.02);
  }
}

// Reads a 16-bit mono PCM WAV file (as espeak-ng writes it).
bool ReadWavMono16(const std::string& path, std::vector<int16_t>* samples, int* rate) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  size_t at = 12;
  bool format_ok = false;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = u32(at + 4);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && at + 24 <= bytes.size()) {
      uint16_t channels, bits;
      std::memcpy(&channels, bytes.data() + at + 10, 2);
      std::memcpy(&bits, bytes.data() + at + 22, 2);
      *rate = static_cast<int>(u32(at + 12));
      format_ok = channels == 1 && bits == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      samples->resize(n);
      std::memcpy(samples->data(), bytes.data() + at + 8, n * 2);
      return format_ok;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

// Speech from espeak-ng, stretched at several tempos, keeps its median
// pitch within 2 %.
TEST(TDStretchTest, StretchedSpeechKeepsItsPitch) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("td_stretch_speech_" + std::to_string(getpid()) + ".wav"))
                               .string();
  const std::string command =
      "espeak-ng -w " + path +
      " 'The quick brown fox jumps over the lazy dog, while seven bright owls "
      "watch from a rolling hill.' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "espeak-ng is needed (scripts/install-deps.sh)";
  std::vector<int16_t> speech;
  int rate = 0;
  ASSERT_TRUE(ReadWavMono16(path, &speech, &rate));
  std::filesystem::remove(path);
  ASSERT_GT(speech.size(), static_cast<size_t>(rate));
  const double pitch_in = MedianPitch(speech, rate);
  ASSERT_GT(pitch_in, 60);
  std::vector<float> in(speech.begin(), speech.end());
  const int block[] = {rate / 100};
  for (double tempo : {0.8, 1.25, 2.0}) {
    auto s = AVE::TDStretch::Create();
    FormatStretch(*s, rate, 1, tempo);
    const auto out = ToPcm(Feed(*s, in, 1, block));
    const double pitch_out = MedianPitch(out, rate);
    std::cout << "speech at " << rate << " Hz, tempo " << tempo << ": median pitch " << pitch_in
              << " Hz in, " << pitch_out << " Hz out, length x" << 1.0 * out.size() / in.size()
              << "\n";
    EXPECT_NEAR(pitch_out, pitch_in, pitch_in * 0.02) << "tempo " << tempo;
  }
}

// The search itself is replaced by a fixed answer with a high score, so only
// the silence rule can move the segment start: when exactly one of the
// reference and the candidate's first h values is silent, the natural
// position is taken.
class ForcedSearchStretch : public AVE::TDStretch {
 public:
  int forced = 0;
  std::vector<int> offsets;

 protected:
  int QuickSearch(const float*) override {
    best_score_ = 1e6f;
    return forced;
  }
  void OverlapMono(const float* input, int offset) override {
    offsets.push_back(offset);
    AVE::TDStretch::OverlapMono(input, offset);
  }
};

TEST(TDStretchTest, SilenceOnOneSideForcesTheNaturalPosition) {
  const int h = 320;
  struct Case {
    bool reference_silent;
    bool candidate_silent;
    bool natural;
  } const cases[] = {
      {true, false, true}, {false, true, true}, {false, false, false}, {true, true, false}};
  // At tempo 1 the first step (no search) takes the segment at h of the
  // primed buffer, i.e. input frames 0 .. 2h, and drops h frames. The second
  // step's reference is then input frames h .. 3h (the natural position h),
  // and the forced candidate at 0 starts with input frames 0 .. h.
  const auto sound = Voiced(kStretchRate, 6 * h, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reference silent " << c.reference_silent
                                    << ", candidate silent " << c.candidate_silent);
    ForcedSearchStretch s;
    FormatStretch(s, kStretchRate, 1, 1.0);
    s.forced = 0;
    std::vector<float> in = sound;
    if (c.candidate_silent) std::fill(in.begin(), in.begin() + h, 0.0f);
    if (c.reference_silent) std::fill(in.begin() + h, in.begin() + 3 * h, 0.0f);
    s.Push(in.data(), 6 * h);
    ASSERT_GE(s.offsets.size(), 2u);
    EXPECT_EQ(s.offsets[0], h);
    EXPECT_EQ(s.offsets[1], c.natural ? h : 0);
  }
}

// A tempo change alone is logged ("wsola set") and taken at the next step
// without a re-initialisation: the frames in flight stay and the output goes
// on; an init request clears and starts again.
TEST(TDStretchTest, TempoChangeDoesNotReinitialise) {
  EngineLogCapture log;
  log.Clear();
  auto s = AVE::TDStretch::Create();
  FormatStretch(*s, kStretchRate, 1, 1.0);
  const auto in = Voiced(kStretchRate, 20 * 320, 6);
  s->Push(in.data(), 10 * 320);
  EXPECT_EQ(log.Count("VoiceChanger: TDStretch Init: "), 1);
  EXPECT_EQ(log.Count("[Info] VoiceChanger -- wsola set SR:32000, channel:1!\n"), 1);
  EXPECT_EQ(log.Count("[Info] VoiceChanger -- wsola set Mode:1!\n"), 1);
  EXPECT_EQ(log.Count("[Info] VoiceChanger -- wsola set Init:1!\n"), 1);
  const int out_before = s->Count();
  const int waiting = s->input_frames();
  EXPECT_EQ(out_before, 7 * 320);

  s->SetTempo(2.0);
  s->Push(in.data() + 10 * 320, 320);
  EXPECT_EQ(log.Count("[Info] VoiceChanger: wsola set ch:1, RS:32000, mode:1, tempo:2.000000\n"),
            1);
  EXPECT_EQ(log.Count("VoiceChanger: TDStretch Init: "), 1);
  EXPECT_EQ(s->tempo(), 2.0);
  EXPECT_GT(s->Count(), out_before);  // nothing was cleared
  EXPECT_LT(s->input_frames(), waiting + 320);

  s->RequestInit(true);
  s->Push(in.data() + 11 * 320, 320);
  EXPECT_EQ(log.Count("VoiceChanger: TDStretch Init: "), 2);
  EXPECT_EQ(s->Count(), 0);
  EXPECT_EQ(s->input_frames(), 320 + 320);  // the primed silence and the block
}

// However the input is cut into blocks, the output is the same, bit for bit.
TEST(TDStretchTest, BlockBoundariesDoNotChangeTheOutput) {
  const std::vector<std::vector<int>> patterns = {{1}, {7, 320, 13}, {441}, {5, 3000}};
  for (int channels : {1, 2}) {
    for (double tempo : {0.8, 1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << channels << " ch, tempo " << tempo);
      const auto mono = Voiced(kStretchRate, 8000, 7);
      const auto in = channels == 1 ? mono : Interleave(mono, Voiced(kStretchRate, 8000, 8));
      const int whole[] = {8000};
      auto reference = AVE::TDStretch::Create();
      FormatStretch(*reference, kStretchRate, channels, tempo);
      const auto expect = Feed(*reference, in, channels, whole);
      ASSERT_GT(expect.size(), 2500u);
      for (const auto& pattern : patterns) {
        auto s = AVE::TDStretch::Create();
        FormatStretch(*s, kStretchRate, channels, tempo);
        ASSERT_EQ(Feed(*s, in, channels, pattern), expect) << "first block " << pattern[0];
      }
    }
  }
}

// The SSE correlation gives the plain one's bits, so both stretchers give
// the same output.
TEST(TDStretchTest, SseFormMatchesThePlainFormBitForBit) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> value(-32768, 32767);
  std::vector<float> a(2 * 1280 + 3), b(2 * 1280);
  for (float& v : a) v = value(rng);
  for (float& v : b) v = value(rng);
  AVE::TDStretch plain;
  AVE::TDStretchSSE sse;
  for (int values : {16, 32, 320, 640, 1280, 2560}) {
    for (int misalign : {0, 1, 3}) {
      const float p = plain.CrossCorr(a.data() + misalign, b.data(), values);
      const float q = sse.CrossCorr(a.data() + misalign, b.data(), values);
      ASSERT_EQ(std::memcmp(&p, &q, sizeof p), 0) << values << " values, offset " << misalign;
      float pair[2];
      sse.CrossCorrPair(a.data() + 2, a.data() + misalign, b.data(), values, pair);
      ASSERT_EQ(std::memcmp(&pair[1], &p, sizeof p), 0) << values << " values, pair";
      const float alone = plain.CrossCorr(a.data() + 2, b.data(), values);
      ASSERT_EQ(std::memcmp(&pair[0], &alone, sizeof p), 0) << values << " values, pair";
    }
  }
  const std::vector<float> quiet(64, 1e-6f);
  EXPECT_EQ(plain.CrossCorr(quiet.data(), quiet.data(), 64),
            sse.CrossCorr(quiet.data(), quiet.data(), 64));

  for (int channels : {1, 2}) {
    const auto mono = Voiced(kStretchRate, 16000, 9);
    const auto in = channels == 1 ? mono : Interleave(mono, Voiced(kStretchRate, 16000, 10));
    AVE::TDStretch p;
    AVE::TDStretchSSE q;
    FormatStretch(p, kStretchRate, channels, 1.2);
    FormatStretch(q, kStretchRate, channels, 1.2);
    EXPECT_EQ(Feed(p, in, channels, kStretchTenMs), Feed(q, in, channels, kStretchTenMs))
        << channels << " ch";
  }
}

TEST(TDStretchTest, SteadyUseAllocatesNothing) {
  if (!vexo::test::AllocationCounter::Works()) GTEST_SKIP() << "no allocation hook in this build";
  auto s = AVE::TDStretch::Create();
  FormatStretch(*s, kStretchRate, 2, 0.8);
  const auto in = Interleave(Voiced(kStretchRate, 320, 11), Voiced(kStretchRate, 320, 12));
  std::vector<float> out(2 * 2000);
  for (int i = 0; i < 20; ++i) {
    s->Push(in.data(), 320);
    s->Pull(out.data(), 2000);
  }
  vexo::test::AllocationCounter counter;
  for (int i = 0; i < 200; ++i) {
    s->Push(in.data(), 320);
    s->Pull(out.data(), 2000);
  }
  EXPECT_EQ(counter.Allocations(), 0);
}

}  // namespace

namespace {

// The setters may come from another thread while the processing thread
// pushes (the voice changer's settings thread): they only touch the
// requested values, and the last request is what the stages end up using.
TEST(VoiceStagesThreadTest, SettersFromAnotherThreadWhilePushing) {
  auto stretch = AVE::TDStretch::Create();
  FormatStretch(*stretch, kStretchRate, 1, 1.0);
  AVE::RateTransposer transposer;
  transposer.SetFormat(kStretchRate, 1);
  transposer.RequestInit(true);
  const auto in = Voiced(kStretchRate, 320, 13);
  std::vector<float> out(4000);
  std::atomic<bool> done{false};
  std::thread settings([&] {
    for (int i = 0; !done.load(); ++i) {
      stretch->SetTempo(i % 2 ? 0.8 : 1.25);
      transposer.SetRate(i % 2 ? 1.25 : 0.8);
      transposer.SetDynShift(i % 3 == 0);
    }
    stretch->SetTempo(1.5);
    transposer.SetRate(1.5);
    transposer.SetDynShift(false);
  });
  for (int block = 0; block < 300; ++block) {
    stretch->Push(in.data(), 320);
    transposer.Push(in.data(), 320);
    stretch->Pull(out.data(), 4000);
    transposer.Pull(out.data(), 4000);
  }
  done.store(true);
  settings.join();
  stretch->Push(in.data(), 320);
  transposer.Push(in.data(), 320);
  EXPECT_EQ(stretch->tempo(), 1.5);
  EXPECT_EQ(transposer.kernel().rate(), 1.5);
  EXPECT_FALSE(transposer.kernel().dyn_shift());
}

}  // namespace
