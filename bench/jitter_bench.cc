// The jitter buffer beside speexdsp's jitter buffer, and the time stretch
// beside SoundTouch's tempo change, in one run.
//
// Playout: the same seeded traces (support/jitter_trace.h: Gaussian jitter,
// stalls, loss, reordering, a delay step) are replayed through our ring,
// estimator and speed control (tests/comp/dsp/jitter_replay.h) and through
// speexdsp's buffer (20 ms step, one get and tick per 20 ms). Counters: mean
// and 95th-percentile buffered delay in ms (from arrival until the packet
// plays) and the late-loss ratio (received packets never played). Goal: our
// delay at most speexdsp's at equal or lower late loss.
//
// Stretch: one 20 ms block of 48 kHz stereo speech-like audio (harmonics
// with vibrato and noise) per call, at speed 80 and 120 for ours and tempo
// 1.25 and 0.8333 (the same output lengths) for SoundTouch, timed in
// interleaved batches; counters are the median microseconds per block.
// Goal: ours at most SoundTouch's CPU.
#include <SoundTouch.h>
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "comp/dsp/jitter_replay.h"
#include "comp/dsp/time_stretch.h"
#include "support/jitter_trace.h"

namespace {

using vexo::test::jitter::MakeTrace;
using vexo::test::jitter::Replay;
using vexo::test::jitter::ReplayOptions;
using vexo::test::jitter::ReplayStats;
using vexo::test::jitter::TracePacket;
using vexo::test::jitter::TraceSpec;

// ---- Playout ----------------------------------------------------------------

std::vector<TracePacket> TraceFor(int which) {
  TraceSpec s;
  s.packets = 6000;  // two minutes
  s.seed = 11;
  s.base_delay_ms = 200;
  switch (which) {
    case 0: s.jitter_ms = 10; break;
    case 1: s.jitter_ms = 30; break;
    case 2: s.jitter_ms = 10; s.burst_every = 200; s.burst_ms = 300; break;
    case 3: s.jitter_ms = 20; s.loss = 0.05; s.reorder = 0.05; break;
    case 4: s.jitter_ms = 10; s.step_at = 3000; s.step_ms = 300; break;
  }
  return MakeTrace(s);
}

const char* TraceName(int which) {
  static const char* names[] = {"jitter10", "jitter30", "stalls300ms", "loss5_reorder5",
                                "step+300ms"};
  return names[which];
}

ReplayStats ReplaySpeex(const std::vector<TracePacket>& trace) {
  ReplayStats stats;
  JitterBuffer* jb = jitter_buffer_init(20);
  char payload[1500] = {};
  char out_bytes[1500];
  stats.received = static_cast<int>(trace.size());
  size_t next = 0;
  const int64_t end = trace.back().arrival_ms + 500;
  for (int64_t now = 0; now <= end; now += 10) {
    while (next < trace.size() && trace[next].arrival_ms <= now) {
      JitterBufferPacket p{};
      p.data = payload;
      p.len = static_cast<spx_uint32_t>(std::min<int>(trace[next].size, sizeof(payload)));
      p.timestamp = trace[next].timestamp_ms;
      p.span = 20;
      p.sequence = static_cast<spx_uint16_t>(trace[next].timestamp_ms / 20);
      p.user_data = static_cast<spx_uint32_t>(trace[next].arrival_ms);
      jitter_buffer_put(jb, &p);
      ++next;
    }
    if (now % 20 != 0) continue;
    JitterBufferPacket out{};
    out.data = out_bytes;
    out.len = sizeof(out_bytes);
    spx_int32_t offset = 0;
    if (jitter_buffer_get(jb, &out, 20, &offset) == JITTER_BUFFER_OK) {
      ++stats.played;
      stats.delays_ms.push_back(static_cast<int>(now - static_cast<int64_t>(out.user_data)));
    }
    jitter_buffer_tick(jb);
  }
  jitter_buffer_destroy(jb);
  return stats;
}

void Report(benchmark::State& state, const ReplayStats& s) {
  state.counters["mean_delay_ms"] = s.MeanDelay();
  state.counters["p95_delay_ms"] = s.DelayPercentile(0.95);
  state.counters["late_loss_pct"] = 100.0 * s.LateLoss();
}

// Ours and the anchor on each trace, registered in turn so that they run
// interleaved.
void BM_Playout_Ours(benchmark::State& state) {
  const std::vector<TracePacket> trace = TraceFor(static_cast<int>(state.range(0)));
  ReplayStats stats;
  for (auto _ : state) stats = Replay(trace, ReplayOptions{});
  state.SetLabel(TraceName(static_cast<int>(state.range(0))));
  Report(state, stats);
}

void BM_Playout_Speexdsp(benchmark::State& state) {
  const std::vector<TracePacket> trace = TraceFor(static_cast<int>(state.range(0)));
  ReplayStats stats;
  for (auto _ : state) stats = ReplaySpeex(trace);
  state.SetLabel(TraceName(static_cast<int>(state.range(0))));
  Report(state, stats);
}

// ---- Stretch ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kFrames = kRate / 50;  // one 20 ms block
constexpr int kBlocks = 200;         // four seconds per batch
constexpr int kRounds = 15;

// Voiced-like stereo audio: a 140 Hz fundamental with vibrato and six
// harmonics, plus a little noise; the right channel slightly different.
std::vector<int16_t> SpeechLike() {
  std::vector<int16_t> pcm(static_cast<size_t>(kFrames) * kBlocks * 2);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 200);
  double phase = 0;
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i) / kRate;
    phase += 2 * M_PI * (140 + 8 * std::sin(2 * M_PI * 3 * t)) / kRate;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += 5000.0 / h * std::sin(h * phase);
    pcm[2 * i] = static_cast<int16_t>(std::clamp(v + noise(rng), -32768.0, 32767.0));
    pcm[2 * i + 1] = static_cast<int16_t>(std::clamp(0.8 * v + noise(rng), -32768.0, 32767.0));
  }
  return pcm;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Stretch(benchmark::State& state) {
  const int speed = static_cast<int>(state.range(0));
  const std::vector<int16_t> pcm = SpeechLike();
  std::vector<float> pcm_float(pcm.begin(), pcm.end());

  AVE::CTimeStretch* ours = nullptr;
  AVE::CTimeStretch::Create(&ours);
  ours->Init(kRate, 2);
  ours->SetSearchSteps(6, 2);
  ours->SetQualityThreshold(1.0f, 4, 4);
  ours->SetSpeed(speed);
  std::vector<int16_t> ours_out(2 * kFrames + 1440);
  uint16_t produced = 0;

  soundtouch::SoundTouch anchor;
  anchor.setSampleRate(kRate);
  anchor.setChannels(2);
  anchor.setTempo(100.0 / speed);  // tempo 1.25 gives 80 % of the length
  std::vector<float> anchor_out(static_cast<size_t>(kFrames) * 4);

  std::vector<double> t_ours, t_anchor;
  int64_t ours_samples = 0, anchor_samples = 0;
  for (auto _ : state) {
    t_ours.clear();
    t_anchor.clear();
    for (int r = 0; r < kRounds; ++r) {
      auto start = Clock::now();
      for (int b = 0; b < kBlocks; ++b) {
        ours->Process(pcm.data() + static_cast<size_t>(b) * kFrames * 2, kFrames * 2,
                      kFrames * 2, ours_out.data(), &produced);
        ours_samples += produced;
      }
      t_ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                       kBlocks);
      start = Clock::now();
      for (int b = 0; b < kBlocks; ++b) {
        anchor.putSamples(pcm_float.data() + static_cast<size_t>(b) * kFrames * 2, kFrames);
        anchor_samples += 2 * anchor.receiveSamples(anchor_out.data(), kFrames * 2);
      }
      t_anchor.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBlocks);
    }
  }
  benchmark::DoNotOptimize(ours_samples);
  benchmark::DoNotOptimize(anchor_samples);
  state.counters["ours_us_per_block"] = Median(t_ours);
  state.counters["soundtouch_us_per_block"] = Median(t_anchor);
  state.counters["ours_length_ratio"] =
      static_cast<double>(ours_samples) / (static_cast<double>(state.iterations()) * kRounds *
                                           kBlocks * kFrames * 2);
  AVE::CTimeStretch::Free(&ours);
}

}  // namespace

BENCHMARK(BM_Playout_Ours)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Speexdsp)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Ours)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Speexdsp)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Ours)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Speexdsp)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Ours)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Speexdsp)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Ours)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playout_Speexdsp)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch)->Arg(80)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
