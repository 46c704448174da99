/*
 * Learns how much audio a play channel should keep buffered from the timing of its packet
 * arrivals, and turns the buffered amount into a playout speed decision. After a first arrival
 * that only sets the reference, each arrival goes through CJitterLevelEstimator::Update. Update
 * folds the arrival-time deviation into a decaying accumulator and maps it to a 20 ms bin. It
 * feeds that bin to the network-change detector, which may rescale the histogram, then adds a
 * growing weight to the bin. It takes the target from a histogram quantile, raised to the highest
 * stored peak while the peak detector reports recurring peaks. All clocks move only through Tick,
 * so arrival times are counted in ticks. CJitterSpeedControl stands apart: SetTarget derives
 * thresholds in ms x 256, and Decide compares them with a smoothed buffered amount.
 */
#include "comp/dsp/jitter_level.h"

#include <algorithm>

#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {
namespace {

// The accumulator's ceiling. Rounding up by 1024 turns it into bin 199 at most, so every histogram
// index stays below kJitterBins.
constexpr int kAccumulatorMax = 203776;  // 199 bins in Q10
// growth_ starts at 32768 (2.0) and moves towards this value. Each update multiplies the histogram
// total by growth_ / 16384 and gives the whole increase to one bin, so older arrivals lose share.
constexpr int kGrowthTarget = 16466;     // 1.005 in Q14
// Once the histogram total goes above this, every weight is halved to keep the numbers bounded.
constexpr uint64_t kTotalLimit = 536870911;

}  // namespace

// ---- Peak detector ----------------------------------------------------------

void CJitterPeakDetector::Clear() {
  count_ = 0;
  found_ = false;
  // -1 means no peak yet: the next peak only starts the period timer and is not stored.
  since_last_ = -1;
}

void CJitterPeakDetector::SetPacketMs(int packet_ms) {
  // Example: 20 ms packets give (10 + 80) / 20 = 4 bins; 60 ms packets give (30 + 80) / 60 = 1. A
  // non-positive duration is ignored, so there is no division by zero.
  if (packet_ms > 0) threshold_ = ((packet_ms >> 1) + 80) / packet_ms;
}

bool CJitterPeakDetector::Update(int h, int u) {
  if (since_last_ >= 0) since_last_ = clock_ - clock_at_last_;
  // Example: with u = 4 and threshold 4, h must exceed 8 and also 6, so bin 9 is the smallest
  // peak.
  const bool peak = h > u + threshold_ && h > ((3 * u) >> 1);
  if (peak) {
    if (since_last_ < 0) {
      clock_at_last_ = clock_;
      since_last_ = 0;
    } else if (since_last_ > 20000) {
      // A gap of more than 20000 clock units forgets every stored peak and leaves since_last_ at
      // -1, so this peak is not recorded either.
      Clear();
    } else if (since_last_ > 10000) {
      // A gap between 10000 and 20000 restarts the period timer without storing a period.
      clock_at_last_ = clock_;
      since_last_ = 0;
    } else {
      if (count_ >= kMaxPeaks) {
        // When full, the oldest entries are dropped so that kMaxPeaks - 1 remain before the new
        // one is appended.
        const int drop = count_ - (kMaxPeaks - 1);
        std::copy(peaks_ + drop, peaks_ + count_, peaks_);
        count_ -= drop;
      }
      peaks_[count_++] = Peak{since_last_, h};
      clock_at_last_ = clock_;
      since_last_ = 0;
    }
  }
  int64_t longest = 0;
  for (int i = 0; i < count_; ++i) longest = std::max(longest, peaks_[i].period);
  // Example: if the longest stored period is 3000 and 6500 units have passed since the last peak,
  // found_ becomes false.
  found_ = count_ >= 2 && 2 * longest >= since_last_;
  return found_;
}

int CJitterPeakDetector::HighestPeak() const {
  int highest = -1;
  for (int i = 0; i < count_; ++i) highest = std::max(highest, peaks_[i].height);
  return highest;
}

// ---- Network-change detector ------------------------------------------------

bool CJitterNetworkChangeDetector::Update(int bin) {
  bin = std::clamp(bin, 0, kJitterBins - 1);
  // elapsed_ is -1 after Restart, so the new window starts timing at the current clock.
  if (elapsed_ == -1) start_ = clock_;
  elapsed_ = clock_ - start_;
  ++current_.count;
  current_.sum += bin;
  ++current_.histogram[bin];
  // A window closes only after 3000 ms and more than 50 arrivals, whichever comes later; until
  // then it keeps growing.
  if (elapsed_ < kWindowMs || current_.count <= 50) return false;
  // The mean in bins x 256: 2560 below is 10 bins. Example: 60 arrivals summing to 300 give 1280,
  // which is 5 bins.
  const int64_t mean = current_.sum * 256 / current_.count;
  const bool changed = mean < previous_.mean - 2560 ||
                       (mean < previous_.mean && mean < older_mean_ - 2560);
  if (changed) LogPrint("[Info] jitter -- Network status change. \n");
  // The older mean shifts in before previous_ is overwritten, so the second test compares against
  // the window two closes back.
  older_mean_ = previous_.mean;
  current_.mean = mean;
  previous_ = current_;
  // The fresh window starts with zero counts and an all-zero histogram.
  current_ = Window{};
  start_ = clock_;
  elapsed_ = 0;
  return changed;
}

// ---- Level estimator --------------------------------------------------------

void CJitterLevelEstimator::Reset() {
  uint64_t sum = 0;
  for (int k = 0; k < kJitterBins; ++k) {
    // Bin k from 1 to 13 gets 2^(27 - 2k): 2^25 for bin 1, down to 2 for bin 13. Bin 0 takes the
    // remainder, here 268435456 - 44739242 = 223696214.
    histogram_[k] = k >= 1 && k <= 13 ? 1u << (27 - 2 * k) : 0;
    sum += histogram_[k];
  }
  total_ = uint64_t{1} << 28;
  // This keeps the invariant that total_ equals the sum of all weights, which QuantileBin depends
  // on.
  histogram_[0] = static_cast<uint32_t>(total_ - sum);
  waiting_ = true;
  accumulator_ = 0;
  growth_ = 32768;
  target_bins_ = 3;
  change_.Restart();
}

void CJitterLevelEstimator::SetFormat(int rate, int channels, int packet_ms) {
  // A non-positive packet time rejects the whole call, so the rate and channels stay unchanged as
  // well.
  if (packet_ms <= 0) return;
  rate_ = rate;
  channels_ = channels;
  packet_ms_ = packet_ms;
  peaks_.SetPacketMs(packet_ms);
}

void CJitterLevelEstimator::Tick() {
  clock_ += 10;
  change_.Tick();
  peaks_.Tick();
}

int CJitterLevelEstimator::TargetLevelMs() const {
  // Example: 20 ms packets and 3 bins give 80 ms, which is raised to lower_ms_ and then capped at
  // upper_ms_. The cap wins if the limits cross.
  return std::min(std::max(packet_ms_ + 20 * target_bins_, lower_ms_), upper_ms_);
}

void CJitterLevelEstimator::Update(int64_t t_ms) {
  if (waiting_) {
    // The first packet after waiting only records the reference arrival and packet time; no
    // histogram update happens.
    waiting_ = false;
    accumulator_ = 0;
    last_arrival_clock_ = clock_;
    last_packet_ms_ = t_ms;
    return;
  }
  const int64_t delta = t_ms - last_packet_ms_;
  // A jump of more than 4 s in packet time is not measured. The reference is left unchanged, so
  // the next packet restarts the measurement.
  if (delta < -4000 || delta > 4000) {
    waiting_ = true;
    return;
  }
  // The arrival interval minus the packet interval, in Q10 bins. Example: a packet that arrives 60
  // ms after the previous one while its time advanced 20 ms is 40 ms late, giving 40 x 1024 / 20 =
  // 2048, which is 2 bins.
  int64_t j = (clock_ - last_arrival_clock_ - delta) * 1024 / 20;
  if (j <= -204800) j = -kAccumulatorMax;
  if (j >= 204800) j = kAccumulatorMax;
  // The old accumulator decays by 1014/1024 before j is added. Early arrivals pull it down, but
  // the clamp keeps it at 0 or above.
  const int64_t acc = j + ((int64_t{1014} * accumulator_) >> 10);
  accumulator_ = static_cast<int>(std::clamp<int64_t>(acc, 0, kAccumulatorMax));
  // Rounds up: 0 stays bin 0, 1 to 1024 give bin 1, 2049 gives bin 3.
  const int bin = (accumulator_ + 1023) / 1024;

  const bool changed = change_.Update(bin);
  // Rescaling comes before this arrival's weight is added, so the new weight lands on the rescaled
  // histogram.
  if (changed) Rescale();

  // Example: a total of 268435456 with growth 32768 gives w = 536870912. The bin gains 268435456,
  // and the new total is above kTotalLimit, so it is halved below.
  const uint64_t w = (static_cast<uint64_t>(growth_) * total_) >> 14;
  histogram_[bin] += static_cast<uint32_t>(w - total_);
  total_ = w;
  // growth_ closes 1/16 of its distance to kGrowthTarget on each arrival: 32768 becomes 32768 -
  // (16302 + 8) / 16 = 31749.
  growth_ -= (growth_ - kGrowthTarget + 8) >> 4;
  if (total_ > kTotalLimit) {
    total_ >>= 1;
    uint64_t sum = 0;
    for (uint32_t& weight : histogram_) {
      weight >>= 1;
      sum += weight;
    }
    // Halving each weight rounds down, so the lost remainder goes to bin 0 to keep total_ equal to
    // the sum.
    histogram_[0] += static_cast<uint32_t>(total_ - sum);
  }

  const int u = QuantileBin();
  // Only packets that arrive in order feed the peak detector, with j rounded to whole bins: 2048 +
  // 512 gives 2.
  if (delta >= 0 && peaks_.Update(static_cast<int>((j + 512) >> 10), u)) {
    target_bins_ = std::max(u, peaks_.HighestPeak());
  } else {
    target_bins_ = u;
  }
  if (changed && callback_.function != nullptr) {
    // The callback fires only on a network change, and it receives the unclamped level, not
    // TargetLevelMs.
    callback_.function(callback_.context, packet_ms_ + 20 * target_bins_);
  }
  last_packet_ms_ = t_ms;
  last_arrival_clock_ = clock_;
}

void CJitterLevelEstimator::Rescale() {
  const int count = change_.closed_count();
  if (count <= 0) return;
  // Example: a total of 268435456 and 100 arrivals in the closed window give f = 5368709. The
  // closed window's counts then carry about twice the old total, against half for the old weights.
  const uint64_t f = total_ * 2 / static_cast<uint64_t>(count);
  // f is zero when the closed window holds more than twice the total; the histogram is then left
  // as it is.
  if (f == 0) return;
  const uint32_t* recent = change_.closed_histogram();
  uint64_t sum = 0;
  for (int i = 0; i < kJitterBins; ++i) {
    histogram_[i] = static_cast<uint32_t>(f * recent[i] + histogram_[i] / 2);
    sum += histogram_[i];
  }
  total_ = sum;
}

int CJitterLevelEstimator::QuantileBin() const {
  // The weight that the cumulative sum must reach: 16351 / 16384 of the total is about 99.8 %.
  const uint64_t q = (total_ * static_cast<uint64_t>(quantile_)) >> 14;
  uint64_t cumulative = 0;
  for (int u = 0; u < kJitterBins; ++u) {
    cumulative += histogram_[u];
    if (cumulative >= q) return u;
  }
  return kJitterBins - 1;
}

// ---- Speed control ----------------------------------------------------------

void CJitterSpeedControl::Reset() {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  ultra_low_latency_ = CEngineConfig::Instance()->IsUltraLowLatency();
  // The smoothed state itself is reset by the next Decide call.
  reset_ = true;
}

void CJitterSpeedControl::SetTarget(int target_ms) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  const int64_t t = target_ms;
  // Both smoothing factors are 254/256, so rising and falling levels are followed equally slowly.
  falling_ = 254;
  rising_ = 254;
  target_ = t * 256;
  // The mode in effect when SetTarget runs decides this margin. Example: a 100 ms target gives
  // (100 + 40) x 256 = 35840.
  high_ = (t + (ultra_low_latency_ ? 20 : 40)) * 256;
  // Below 150 ms the low threshold is 217/256 (about 85 %) of the target, otherwise 75 %, never
  // under 20 ms. Example: 100 ms gives 21700.
  low_ = std::max<int64_t>(t < 150 ? t * 217 : t * 192, 5120);
}

int CJitterSpeedControl::Decide(int buffered_ms) {
  SerialUse::Scope scope(&use_);
  VEXO_DCHECK_RUN_ON(&scope);
  const int64_t a = buffered_ms;
  const int64_t c = a * 256;
  if (reset_) {
    smoothed_ = 5120;
    last_ = 0;
    latched_ = false;
    reset_ = false;
  }
  const int64_t k = c > smoothed_ ? rising_ : falling_;
  // Example: with k = 254, smoothed 5120 and a = 100, the result is 5080 + 200 = 5280.
  smoothed_ = ((k * smoothed_) >> 8) + (256 - k) * a;

  int g;
  // 128000 is 500 ms x 256. Going fast also needs the current level above twice the target.
  if (smoothed_ > 2 * high_ && smoothed_ > 128000 && c > 2 * target_) {
    g = kSpeedUpFast;
  } else if (smoothed_ > high_ && c > target_) {
    g = kSpeedUp;
  } else if ((smoothed_ < low_ && c < target_) || a < (ultra_low_latency_ ? 10 : 40)) {
    g = kSlowDown;
  } else {
    g = kNormal;
  }

  // Applies only with a target of at least 150 ms (38400) and when no speed-up was already chosen.
  if (target_ >= 38400 && g <= 0 && c > 2 * smoothed_ && c > target_) {
    // A sudden burst: speed up fast and hold it while the level stays up.
    last_ = kSpeedUpFast;
    latched_ = true;
    return kSpeedUpFast;
  }
  // While latched, the last decision, which is kSpeedUpFast, is repeated as long as the level
  // stays above both the target and the smoothed level. The first miss clears the latch.
  if (target_ >= 38400 && g <= 0 && latched_ && c > target_ && c > smoothed_) {
    g = last_;
  } else {
    latched_ = false;
  }
  last_ = g;
  return g;
}

}  // namespace AVE
