// The voice changer's stretcher and transposer against the library's own
// time stretch and rate transposer (the anchor), on the same 32 kHz mono
// voiced input (the voice changer's processing rate). Ours and the anchor
// run in interleaved rounds (ours, anchor, ours, ...) in one run, so they see
// the same load; the counters are medians over the rounds.
// - Stretch: microseconds per 20 ms block (640 frames pushed, everything
//   ready pulled) at tempo 0.8, 1.2 and 2.0. The anchor is set to comparable
//   work: 20 ms segments, a 20 ms search window, 10 ms overlap, quick seek.
// - Transposer: nanoseconds per input sample at rate 1.25 (anti-alias filter
//   on in both).
#include <benchmark/benchmark.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "comp/dsp/voice/rate_transposer.h"
#include "comp/dsp/voice/td_stretch.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 32000;
constexpr int kBlock = 640;   // 20 ms
constexpr int kBlocks = 100;  // 2 s per round
constexpr int kRounds = 41;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<float> VoicedInput() {
  std::vector<float> x(static_cast<size_t>(kBlock) * kBlocks);
  uint32_t noise = 1;
  for (size_t n = 0; n < x.size(); ++n) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(n) / kRate;
    x[n] = static_cast<float>(std::round(
        6000 * std::sin(2 * M_PI * 180 * t) + 3000 * std::sin(2 * M_PI * 360 * t + 0.4) +
        1500 * std::sin(2 * M_PI * 540 * t + 1.1) + 100.0 * ((noise >> 8) / 16777216.0 - 0.5)));
  }
  return x;
}

// Runs one round of `push` / `pull` over the input and returns the time per
// block (or per sample) in the given unit.
template <typename Push, typename Drain>
double RoundTime(const std::vector<float>& input, Push&& push, Drain&& drain, double divisor) {
  const auto start = Clock::now();
  for (int b = 0; b < kBlocks; ++b) {
    push(input.data() + static_cast<size_t>(b) * kBlock, kBlock);
    drain();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / divisor;
}

void BM_Stretch(benchmark::State& state) {
  const double tempo = state.range(0) / 10.0;
  const auto input = VoicedInput();
  std::vector<float> out(8 * kBlock);

  auto ours = AVE::TDStretch::Create();
  ours->SetFormat(kRate, 1);
  ours->SetMode(1);
  ours->SetTempo(tempo);
  ours->RequestInit(true);

  soundtouch::SoundTouch anchor;
  anchor.setSampleRate(kRate);
  anchor.setChannels(1);
  anchor.setSetting(SETTING_SEQUENCE_MS, 20);
  anchor.setSetting(SETTING_SEEKWINDOW_MS, 20);
  anchor.setSetting(SETTING_OVERLAP_MS, 10);
  anchor.setSetting(SETTING_USE_QUICKSEEK, 1);
  anchor.setTempo(tempo);

  std::vector<double> t_ours, t_anchor;
  for (auto _ : state) {
    t_ours.clear();
    t_anchor.clear();
    for (int r = 0; r < kRounds; ++r) {
      t_ours.push_back(RoundTime(
          input, [&](const float* x, int n) { ours->Push(x, n); },
          [&] {
            while (ours->Pull(out.data(), 8 * kBlock) > 0) {
            }
          },
          kBlocks));
      t_anchor.push_back(RoundTime(
          input, [&](const float* x, int n) { anchor.putSamples(x, n); },
          [&] {
            while (anchor.receiveSamples(out.data(), 8 * kBlock) > 0) {
            }
          },
          kBlocks));
    }
  }
  state.counters["ours_us_per_20ms"] = Median(t_ours);
  state.counters["anchor_us_per_20ms"] = Median(t_anchor);
  state.counters["ratio"] = Median(t_ours) / Median(t_anchor);
}
BENCHMARK(BM_Stretch)->Arg(8)->Arg(12)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Transposer(benchmark::State& state) {
  const double rate = state.range(0) / 100.0;
  const auto input = VoicedInput();
  std::vector<float> out(8 * kBlock);

  AVE::RateTransposer ours;
  ours.SetFormat(kRate, 1);
  ours.RequestInit(true);
  ours.SetRate(rate);

  soundtouch::SoundTouch anchor;
  anchor.setSampleRate(kRate);
  anchor.setChannels(1);
  anchor.setSetting(SETTING_USE_AA_FILTER, 1);
  anchor.setRate(rate);

  const double samples = static_cast<double>(kBlock) * kBlocks / 1000.0;  // us -> ns
  std::vector<double> t_ours, t_anchor;
  for (auto _ : state) {
    t_ours.clear();
    t_anchor.clear();
    for (int r = 0; r < kRounds; ++r) {
      t_ours.push_back(RoundTime(
          input, [&](const float* x, int n) { ours.Push(x, n); },
          [&] {
            while (ours.Pull(out.data(), 8 * kBlock) > 0) {
            }
          },
          samples));
      t_anchor.push_back(RoundTime(
          input, [&](const float* x, int n) { anchor.putSamples(x, n); },
          [&] {
            while (anchor.receiveSamples(out.data(), 8 * kBlock) > 0) {
            }
          },
          samples));
    }
  }
  state.counters["ours_ns_per_sample"] = Median(t_ours);
  state.counters["anchor_ns_per_sample"] = Median(t_anchor);
  state.counters["ratio"] = Median(t_ours) / Median(t_anchor);
}
BENCHMARK(BM_Transposer)->Arg(125)->Arg(80)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
