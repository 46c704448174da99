/*
 * Estimates the rate difference between the capture sample clock and the frame time stamps as the
 * slope of a least-squares line. The first 500 updates store one step each. The 501st sets outlier
 * bounds and fits once. Later steps are grouped by five into a 500-point ring, with a refit each
 * time.
 */
#include "comp/device/drift_estimator.h"

#include <cmath>
#include <cstdlib>

#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// Fits beyond ±0.005 (5000 ppm) are reported as 0.
constexpr double kLimit = 0.005;

}  // namespace

void CDriftEstimator::Reset() {
  count_ = 0;
  drift_ = 0;
  for (int i = 0; i < kPoints; ++i) x_[i] = y_[i] = 0;
  valid_ = 0;
  last_a_ = last_b_ = 0;
  group_da_ = group_db_ = 0;
  group_size_ = 1;
  group_fill_ = 0;
  ring_ = 0;
  upper_ = lower_ = 0;
}

double CDriftEstimator::Fit(int first, int count) const {
  if (count <= 0) return 0;
  double n_sum = 0, f_sum = 0, nn = 0, nf = 0;
  double n = 0, f = 0;
  for (int k = 0; k < count; ++k) {
    const int i = (first + k) % kPoints;
    n += static_cast<double>(x_[i]);
    f += static_cast<double>(y_[i]);
    n_sum += n;
    f_sum += f;
    nn += n * n;
    nf += n * f;
  }
  const double den = nn - n_sum * n_sum / count;
  if (den == 0) return 0;
  // Slope of cumulative f over cumulative n. x is da / 100000, so the division restores a pure
  // ratio: steps with da 100000 and db 100010 give x 1 and y 10 per point, slope 10, drift 0.0001.
  return (nf - n_sum * f_sum / count) / (den * 10 * 10000);
}

void CDriftEstimator::Update(int64_t a, int64_t b) {
  // The first call has no previous point, so its step is zero.
  if (count_ == 0) {
    last_a_ = a;
    last_b_ = b;
  }
  const int64_t da = a - last_a_;
  const int64_t db = b - last_b_;
  const int64_t d = db - da;
  last_a_ = a;
  last_b_ = b;

  if (count_ < static_cast<uint32_t>(kPoints)) {
    y_[count_] = d;
    x_[count_] = da / 100'000;
    ++valid_;
    ++count_;
    drift_ = 0;
    return;
  }

  if (count_ == static_cast<uint32_t>(kPoints)) {
    double sum = 0;
    int used = 0;
    for (int i = 0; i < kPoints; ++i) {
      if (std::llabs(y_[i]) <= 399'999) {
        sum += static_cast<double>(y_[i]);
        ++used;
      }
    }
    if (used == 0) return;
    const double mean = sum / used;
    double deviation = 0;
    for (int i = 0; i < kPoints; ++i) {
      if (std::llabs(y_[i]) <= 399'999) deviation += std::fabs(static_cast<double>(y_[i]) - mean);
    }
    deviation /= used;
    // Mean ± 5 mean absolute deviations, widened by 1. Steps of 40 ms or more are left out of
    // both.
    upper_ = static_cast<int64_t>(mean + 5 * deviation + 1);
    lower_ = static_cast<int64_t>(mean - 5 * deviation - 1);
    int kept = 0;
    for (int i = 0; i < kPoints; ++i) {
      if (std::llabs(y_[i]) <= 24'999 || (y_[i] > lower_ && y_[i] < upper_)) {
        x_[kept] = x_[i];
        y_[kept] = y_[i];
        ++kept;
      }
    }
    valid_ = kept;
    // With fewer than 500 kept, new points follow the kept ones.
    ring_ = kept == kPoints ? 0 : kept;
    drift_ = Fit(0, kept);
    LogPrint("[Info] device -- drift: %f\n", drift_);
    if (drift_ > kLimit || drift_ < -kLimit) drift_ = 0;
    ++count_;
    group_size_ = 5;
    return;
  }

  // A rejected step has already moved last_a_ and last_b_, so its time is dropped, not carried
  // into the next step.
  if (!(std::llabs(d) <= 9'999 || (d > lower_ && d < upper_))) return;
  ++count_;
  if (group_fill_ + 1 < group_size_) {
    group_db_ += db;
    group_da_ += da;
    ++group_fill_;
    return;
  }
  // y is the summed db minus the summed da of the five steps.
  y_[ring_] = d + group_db_ - group_da_;
  x_[ring_] = (da + group_da_) / 100'000;
  group_db_ = group_da_ = 0;
  group_fill_ = 0;
  if (valid_ < kPoints) ++valid_;
  ring_ = (ring_ + 1) % kPoints;
  // Once the ring is full, the oldest point sits at ring_.
  const int first = valid_ == kPoints ? ring_ : 0;
  drift_ = Fit(first, valid_);
  if (drift_ > kLimit || drift_ < -kLimit) drift_ = 0;
}

}  // namespace AVE
