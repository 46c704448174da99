/*
 * Changes the playout length of fixed 20 ms blocks by dropping or repeating one stretch of audio,
 * aiming for a requested output length in percent. Init derives every length from the rate and
 * channel count and must come before Process, which refuses to run until then. Each Process call
 * lays the previous block of output, taken from history_, before the new input block. Accelerate
 * finds a lag inside the new block and cross-fades over it to drop samples. Expand finds a
 * position in the previous output to replay. LagQuality scores the choice and Accept decides on
 * it, and length_error_ carries the shortfall between wanted and produced lengths into later
 * blocks.
 */
#include "comp/dsp/time_stretch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>

namespace AVE {
namespace {

constexpr float kSilentQuality = 5.0f;
// A block is silent below -65 dB: mean of (x / 32768)^2 under 10^-6.5.
constexpr double kSilencePower = 3.1622776601683795e-07;

int16_t Saturate(double v) {
  // Rounds to nearest and clamps to the int16 range, so a cross-fade sum cannot wrap.
  const long r = std::lround(v);  // halves away from zero
  return static_cast<int16_t>(std::clamp<long>(r, -32768, 32767));
}

}  // namespace

int CTimeStretch::Create(CTimeStretch** out) {
  // Returns kNullObject without a place to store the object, and kNoMemory when allocation fails.
  if (out == nullptr) return kNullObject;
  *out = new (std::nothrow) CTimeStretch();
  return *out == nullptr ? kNoMemory : kOk;
}

void CTimeStretch::Free(CTimeStretch** object) {
  if (object == nullptr) return;
  // The caller's pointer is cleared so that it cannot be freed twice through the same variable.
  delete *object;
  *object = nullptr;
}

void CTimeStretch::Reset() {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  speed_ = 100;
  history_fill_ = 0;
  frames_10ms_ = 0;
  // A zero rate_ makes Process return kNotInitialised until Init runs again.
  rate_ = 0;
  segment_ = 0;
  block_ = 0;
  processed_ = 0;
  length_error_ = 0;
  min_lag_ = 0;
  max_lag_ = 0;
  last_lag_ = 0;
  rejects_ = 0;
  accepts_ = 0;
  threshold_ = 0;
  max_rejects_ = 0;
  max_accepts_ = 0;
  correlation_step_ = 1;
  candidate_step_ = 1;
}

int CTimeStretch::Init(int rate, int channels) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  // Invalid arguments return 1 and leave the previous configuration in place.
  if (rate < kMinRate || rate > kMaxRate || channels < 1 || channels > kMaxChannels) return 1;
  channels_ = static_cast<uint16_t>(channels);
  rate_ = static_cast<uint16_t>(rate);
  // All lengths count interleaved samples. Example: 16000 Hz mono gives a 160-sample segment, a
  // 320-sample block and lags from 40 to 200; stereo doubles each.
  frames_10ms_ = static_cast<uint16_t>(rate / 100);
  segment_ = static_cast<uint16_t>(channels * (rate / 100));
  block_ = static_cast<uint16_t>(channels * (rate / 50));
  min_lag_ = static_cast<uint16_t>(channels * (rate / 400));
  max_lag_ = static_cast<uint16_t>(channels * (rate / 80));
  history_fill_ = 0;
  speed_ = 100;
  length_error_ = 0;
  correlation_step_ = 1;
  candidate_step_ = 1;
  // Raised cosine over 2 x 10 ms: the first half rises, the second falls.
  const int n = 2 * frames_10ms_;
  for (int i = 0; i < n / 2; ++i) {
    // The rising half of a raised cosine over 2 x 10 ms. The falling half is its complement, so
    // the two Crossfade weights always sum to 1.
    window_[i] = static_cast<float>((1.0 - std::cos(2.0 * std::numbers::pi * i / n)) / 2.0);
  }
  for (int i = n / 2; i < n; ++i) window_[i] = 1.0f - window_[i - n / 2];
  return 0;
}

int CTimeStretch::SetSpeed(int percent) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  if (percent < 50 || percent > 150) return 1;
  // The carried error is dropped when the speed crosses 100 or either value is 100. Example: 90 to
  // 110 gives -100 and resets it, while 90 to 95 gives 50 and keeps it.
  if ((speed_ - 100) * (percent - 100) < 1) length_error_ = 0;
  speed_ = static_cast<uint16_t>(percent);
  return 0;
}

int CTimeStretch::SetSearchSteps(int correlation_step, int candidate_step) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  if (correlation_step < 1 || correlation_step > 1000 || candidate_step < 1 ||
      candidate_step > 1000) {
    return 1;
  }
  correlation_step_ = static_cast<uint16_t>(correlation_step);
  candidate_step_ = static_cast<uint16_t>(candidate_step);
  return 0;
}

void CTimeStretch::SetQualityThreshold(float threshold, int max_rejects, int max_accepts) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  threshold_ = threshold;
  // Clamped to fit the 16-bit counters. Both counters restart from zero.
  max_rejects_ = static_cast<uint16_t>(std::clamp(max_rejects, 0, 65535));
  max_accepts_ = static_cast<uint16_t>(std::clamp(max_accepts, 0, 65535));
  rejects_ = 0;
  accepts_ = 0;
}

int CTimeStretch::Process(const int16_t* input, int count, int max_change, int16_t* output,
                          uint16_t* produced) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  if (rate_ == 0) return kNotInitialised;
  // Exactly one block per call. *produced is zeroed on error when it can be written.
  if (count != block_ || input == nullptr || output == nullptr || produced == nullptr) {
    if (produced != nullptr) *produced = 0;
    return kBadCount;
  }
  const int n = block_;
  const float wanted = static_cast<float>(n) * static_cast<float>(speed_) / 100.0f;
  // Example: a 320-sample block at 90 % wants 288. With 5.3 samples of carried error the target is
  // 293.
  const int target = static_cast<int>(wanted + length_error_ + 0.5f);

  int out_len = n;
  // The block passes unchanged at 100 %, and also while history_ does not yet hold a whole block
  // of earlier output.
  if (history_fill_ < n || speed_ == 100) {
    std::memcpy(output, input, sizeof(int16_t) * n);
  } else {
    // The work area: the last block of output, then the new block.
    int16_t work[2 * kMaxBlock];
    // The last n samples of history_ are the previous block's output, which Expand searches
    // backwards into.
    std::memcpy(work, history_ + history_fill_ - n, sizeof(int16_t) * n);
    std::memcpy(work + n, input, sizeof(int16_t) * n);
    out_len = speed_ > 100 ? Expand(work, output) : Accelerate(work, max_change, output);
  }
  if (out_len != n) {
    // A max_change of 0 means no limit on the change per block.
    const bool over_limit = max_change != 0 && max_change < std::abs(n - out_len);
    // The unchanged block is closer to the wanted length. Above the block
    // that is read for every result; a lengthened block is also refused
    // once the output is ahead of the wanted length (target at or below
    // the block), or slowing down would overshoot without end.
    const bool block_closer = (target > n || out_len > n) &&
                              std::abs(target - n) < std::abs(target - out_len);
    if (over_limit || block_closer) {
      std::memcpy(output, input, sizeof(int16_t) * n);
      out_len = n;
    }
  }

  if (history_fill_ + out_len > kHistorySamples) {
    // Only the last max(n - out_len, 0) samples survive a trim. If that is less than a block, the
    // next call passes its block unchanged.
    const int keep = std::min<int>(std::max(n - out_len, 0), history_fill_);
    std::memmove(history_, history_ + history_fill_ - keep, sizeof(int16_t) * keep);
    history_fill_ = static_cast<uint16_t>(keep);
  }
  if (history_fill_ + out_len > kHistorySamples) return kHistoryOverflow;
  std::memcpy(history_ + history_fill_, output, sizeof(int16_t) * out_len);
  history_fill_ = static_cast<uint16_t>(history_fill_ + out_len);

  processed_ += static_cast<uint32_t>(n);
  // The difference between wanted and produced lengths accumulates. The reset at 1e10 keeps the
  // float from growing without bound.
  length_error_ += wanted - static_cast<float>(out_len);
  if (length_error_ > 1e10f) length_error_ = 0;
  *produced = static_cast<uint16_t>(out_len);
  return kOk;
}

int CTimeStretch::Accelerate(const int16_t* work, int max_change, int16_t* out) {
  const int n = block_;
  const int s = segment_;
  const int16_t* x = work + n;  // the input block
  const int lags = max_lag_ + min_lag_;
  // The lag is kept so that lag + segment stays inside the block. Example: at 16 kHz mono the lags
  // sum to 240, and 160 + 240 is not below 320, so lags stay under 320 - 160 = 160.
  const int largest = s + lags < n ? lags : n - s;
  int lag;
  float quality;
  if (Silent(x, s)) {
    // In silence as much as allowed is removed: largest - channels, here 159, unless max_change is
    // smaller.
    lag = max_change == 0 || max_change >= largest - 1 ? largest - channels_ : max_change;
    lag -= lag % channels_;  // whole frames, so that the channels stay in place
    quality = kSilentQuality;
  } else {
    lag = Search(x, min_lag_, largest, /*ties_to_larger=*/true);
    quality = LagQuality(x, lag, n);
    last_lag_ = static_cast<uint16_t>(lag);
  }
  // A rejected lag becomes 0, and the block is then copied unchanged and n is returned.
  if (!Accept(quality)) lag = 0;
  if (lag > 0) {
    // The block's first segment fades into the segment at the lag, and the rest after lag +
    // segment follows, so n - lag samples come out.
    Crossfade(x, x + lag, out);
  } else {
    std::memcpy(out, x, sizeof(int16_t) * s);
  }
  std::memcpy(out + s, x + lag + s, sizeof(int16_t) * (n - lag - s));
  return n - lag;
}

int CTimeStretch::Expand(const int16_t* work, int16_t* out) {
  const int n = block_;
  const int s = segment_;
  const int16_t* x = work + n;  // positions relative to the input block
  // Example: a block of two segments gives floor(1.5 x 2) - 1 = 2.
  const int segments = std::max(static_cast<int>(std::floor(1.5 * n / s)) - 1, 1);
  // More than 10 segments leaves the block unchanged.
  if (segments > 10) {
    std::memcpy(out, x, sizeof(int16_t) * n);
    return n;
  }
  const int lags = max_lag_ + min_lag_;
  const int m = lags <= n ? -lags : -n;
  int start = m;
  int end;
  // Example: at 16 kHz mono, m = -240 and m + 200 = -40, so end is -40 and the search runs over
  // positions -240 to -40 in the previous output.
  if (m + max_lag_ < 0) {
    end = m + max_lag_ < -min_lag_ ? m + max_lag_ : -min_lag_;
  } else if (segments == 1) {
    start = -max_lag_;
    end = -min_lag_;
  } else {
    std::memcpy(out, x, sizeof(int16_t) * n);
    return n;
  }
  int position;
  float quality;
  // Silence is judged on the first segment of the previous output, not on the new block.
  if (Silent(work, s)) {
    position = m + channels_;
    quality = kSilentQuality;
  } else {
    position = Search(x, start, end, /*ties_to_larger=*/false);
    // Measured from the replayed piece's start: from the block's start the
    // lag and its segment would reach past the end of the block.
    quality = LagQuality(x + position, -position, n - position);
    last_lag_ = static_cast<uint16_t>(-position);
  }
  // A rejected position leaves the block unchanged. Position 0 would replay nothing.
  if (!Accept(quality) || position == 0) {
    std::memcpy(out, x, sizeof(int16_t) * n);
    return n;
  }
  // The replayed piece starts at `position` (in the audio already played);
  // the segments after the first follow it directly, so they are copied.
  Crossfade(x, x + position, out);
  std::memcpy(out + s, x + position + s, sizeof(int16_t) * (n - position - s));
  return n - position;
}

int CTimeStretch::Search(const int16_t* x, int start, int end, bool ties_to_larger) const {
  const int s = segment_;
  const int ch = channels_;
  const int correlation = correlation_step_ * ch;
  int step = candidate_step_;
  int from = start;
  int to = end;
  int range = end - start;
  int best = start;
  int64_t best_score = std::numeric_limits<int64_t>::min();
  while (true) {
    // Candidates are candidate_step_ frames apart, and each correlation reads every
    // correlation_step_-th frame of one segment. Accelerate breaks ties towards the later lag and
    // Expand towards the earlier position.
    for (int r = from; r < to; r += step * ch) {
      int64_t score = 0;
      for (int k = 0; k < s; k += correlation) score += int64_t{x[r + k]} * x[k];
      if (score > best_score || (ties_to_larger && score == best_score)) {
        best_score = score;
        best = r;
      }
    }
    // Refinement runs only while the step is 6 or more, halving the step and the range each round.
    // Example: step 8 gets one more pass at step 4, then stops.
    if (step < 6) break;
    // Again around the winner: half the range from a quarter range before
    // it, half the step, never outside the first range.
    const int back = (range / 4) / ch * ch;
    from = std::max(start, best - back);
    range /= 2;
    to = std::min(end, from + range);
    step /= 2;
  }
  return best;
}

float CTimeStretch::LagQuality(const int16_t* x, int lag, int available) const {
  const int s = segment_;
  const int ch = channels_;
  const int frames = lag / ch;
  // ncorr(0, b) over one segment, every other frame; its denominator is the
  // energy that the level bonus reads.
  auto ncorr = [&](int c, int b, double* energy) {
    double num = 0, ea = 0, eb = 0;
    // Every other frame of one channel is correlated; the sqrt of the energy product, at least 1,
    // normalises the sum.
    for (int k = c; k < s; k += 2 * ch) {
      const double a = x[k];
      const double v = x[b + k];
      num += a * v;
      ea += a * a;
      eb += v * v;
    }
    *energy = std::max(1.0, std::sqrt(ea * eb));
    return num / *energy;
  };
  auto reaches = [&](int b) { return b + s <= available; };

  double best_quality = 0;
  double best_energy = -1;
  for (int c = 0; c < ch; ++c) {
    double de = 0;
    const double e = ncorr(c, lag, &de);
    double quality = e;
    double energy = de;
    // A positive match is cross-checked at twice, 1.5 times and half the lag. The score o x e + t
    // x u reaches up to 2 when the multiples agree. A multiple that would read past `available`
    // reuses e.
    if (e > 0) {
      double d2 = de, d15 = de, dh = de;
      const int twice = 2 * lag;
      const int one_half = ch * (3 * frames / 2);
      const int half = ch * (frames / 2);
      const double o = reaches(twice) ? ncorr(c, twice, &d2) : e;
      const double t = reaches(one_half) ? ncorr(c, one_half, &d15) : e;
      const double u = reaches(half) ? ncorr(c, half, &dh) : e;
      quality = o * e + t * u;
      energy = de + d2 + d15 + dh;
    }
    // The channel with the most energy supplies the quality.
    if (energy > best_energy) {
      best_energy = energy;
      best_quality = quality;
    }
  }
  const double level = 10.0 * std::log10(best_energy / (static_cast<double>(s) * 4294967296.0));
  // Below -40 dB the quality is raised linearly: by 1 at -52.5 dB and by 2 at -65 dB and below.
  if (level < -40.0) best_quality += (std::clamp(level, -65.0, -40.0) + 40.0) / -25.0 * 2.0;
  return static_cast<float>(best_quality);
}

bool CTimeStretch::Accept(float quality) {
  if (quality >= EffectiveThreshold()) {
    // Each decision moves both counters one step, bounded by 0 and the maxima set in
    // SetQualityThreshold.
    if (rejects_ > 0) --rejects_;
    if (accepts_ < max_accepts_) ++accepts_;
    return true;
  }
  if (rejects_ < max_rejects_) ++rejects_;
  if (accepts_ > 0) --accepts_;
  return false;
}

bool CTimeStretch::Silent(const int16_t* x, int count) const {
  // Ten sub-blocks of count / 10 samples are checked, and any loud one fails the test. Fewer than
  // 10 samples never count as silent, and samples past 10 x size are not read.
  const int size = count / 10;
  if (size <= 0) return false;
  for (int b = 0; b < 10; ++b) {
    double sum = 0;
    for (int i = 0; i < size; ++i) {
      const double v = x[b * size + i] / 32768.0;
      sum += v * v;
    }
    if (sum / size > kSilencePower) return false;
  }
  return true;
}

void CTimeStretch::Crossfade(const int16_t* fading_out, const int16_t* fading_in,
                             int16_t* out) const {
  const int frames = frames_10ms_;
  const int ch = channels_;
  const float* rising = window_;
  const float* falling = window_ + frames;
  for (int j = 0; j < frames; ++j) {
    for (int c = 0; c < ch; ++c) {
      // Interleaved index: frame j, channel c, so every channel shares one weight per frame.
      const int i = j * ch + c;
      out[i] = Saturate(static_cast<double>(fading_out[i]) * falling[j] +
                        static_cast<double>(fading_in[i]) * rising[j]);
    }
  }
}

}  // namespace AVE
