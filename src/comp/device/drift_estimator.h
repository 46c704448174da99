// CDriftEstimator: the rate difference between the capture frames' time
// stamps and their sample count (0.0001 = 100 ppm), from a least-squares fit
// over cumulative steps: 500 single steps first, then groups of 5 in a ring
// of 500 points, outliers beyond the first fit's bounds left out. Fits beyond
// +-0.005 are taken as 0. It is reported and steers nothing.
//
// Thread rule: used by the capture thread only.
#ifndef VEXO_COMP_DEVICE_DRIFT_ESTIMATOR_H_
#define VEXO_COMP_DEVICE_DRIFT_ESTIMATOR_H_

#include <cstdint>

namespace AVE {

class CDriftEstimator {
 public:
  static constexpr int kPoints = 500;

  CDriftEstimator() { Reset(); }
  void Reset();
  // One captured frame: its sample clock and its time stamp (100 ns).
  void Update(int64_t sample_clock, int64_t time_stamp);
  double drift() const { return drift_; }

 private:
  // Least squares over the cumulative sums of `count` points taken from the
  // ring starting at `first`; 0 when the points do not define a slope.
  double Fit(int first, int count) const;

  uint32_t count_ = 0;
  int64_t x_[kPoints];
  int64_t y_[kPoints];
  int valid_ = 0;
  double drift_ = 0;
  int64_t last_a_ = 0;
  int64_t last_b_ = 0;
  int64_t group_da_ = 0;
  int64_t group_db_ = 0;
  int group_size_ = 1;
  int group_fill_ = 0;
  int ring_ = 0;
  int64_t upper_ = 0;
  int64_t lower_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_DRIFT_ESTIMATOR_H_
