/*
 * Maps a round-trip time and a loss byte to 1-100 scores by piecewise formulas and merges them
 * into one score and grade. The tracker smooths raw samples with a variance filter before grading
 * them the same way.
 */
#include "comp/transport/net_quality.h"

#include <algorithm>
#include <cmath>

namespace AVE {
namespace NetQuality {

int Grade(int score) {
  if (score > 84) return 0;
  if (score >= 60) return 1;
  if (score >= 30) return 2;
  if (score >= 1) return 3;
  return 4;
}

namespace {
// The small nudge keeps a product such as 1.0 * 100 from truncating to 99.
int ToScore(double s) { return std::max(static_cast<int>(s * 100 + 1e-6), 1); }
}  // namespace

// The linear pieces meet at their ends: 100 ms gives 0.97, 250 ms gives 0.88 and 500 ms gives 0.6.
// So 300 ms gives 0.6 + 200 * 0.00112 = 0.824, a score of 82, and 0 ms gives 1.0, a score of 100.
int RttScore(int r) {
  double s;
  if (r <= 100) {
    s = 0.97 - (r - 100) * 0.0003;
  } else if (r <= 250) {
    s = 0.88 - (r - 250) * 0.0006;
  } else if (r <= 500) {
    s = 0.6 - (r - 500) * 0.00112;
  } else if (r < 800) {
    s = 0.3 - (r - 800) * 0.0006;
  } else {
    s = 0.3 * std::exp(static_cast<double>((1000 - r) / 1000));
  }
  return ToScore(s);
}

// The byte is read as a fraction of 256. A loss of 0 gives 0.95 + 0.05 = 1.0, a score of 100, and
// a fraction of 0.6 (about 154) gives 0.5.
int LossScore(int b) {
  const double x = b / 256.0;
  double s;
  if (x <= 0.15) {
    s = 0.95 - (x - 0.15) * 0.33333333;
  } else if (x <= 0.6) {
    s = 0.5 - (x - 0.6);
  } else {
    s = 1.25 * (1 - x);
  }
  return ToScore(s);
}

int CombinedScore(int rtt_ms, int loss, int* score) {
  const int r = RttScore(rtt_ms);
  const int l = LossScore(loss);
  const double e = r / 100.0;
  // k scales the loss penalty: a perfect RTT score (e = 1) gives 0.4, and e = 0.5 gives 1.275.
  const double k = 1.4 - e * e * e;
  int s;
  if (loss <= 179) {
    s = static_cast<int>(r - k * (100 - l));
  } else {
    const int l179 = LossScore(179);
    s = static_cast<int>(static_cast<int>(r - k * (100 - l179)) - (l179 - l) * (3 - e * e * e));
  }
  // With the floor at 1, the grade is never 4.
  s = std::max(s, 1);
  if (score != nullptr) *score = s;
  return Grade(s);
}

}  // namespace NetQuality

void CRttLossTracker::Reset() {
  restart_ms_ = 0;
  filtered_rtt_ = -1;
  average_rtt_ = 0;
  rtt_variance_ = 0;
  filtered_loss_ = 0;
  average_loss_ = 0;
  loss_variance_ = 0;
  last_score_ = 100;
}

namespace {

// One step of the variance filter.
void Filter(float average, float new_weight, float old_weight, float* filtered, float* variance) {
  // The squared distance from the filtered value feeds the variance, and the band is three
  // deviations on each side, never narrower than 30.
  const float d = average - *filtered;
  *variance = std::min(new_weight * d * d + old_weight * *variance, 5000.0f);
  const float band = 3 * std::max(std::sqrt(*variance), 10.0f);
  if (average >= *filtered - band && average <= *filtered + band) {
    *filtered = new_weight * average + old_weight * *filtered;
  } else {
    *filtered = average;
  }
}

}  // namespace

void CRttLossTracker::Update(uint32_t now_ms, int rtt_ms, int loss) {
  // A negative filtered RTT marks a reset tracker; the first sample seeds the averages and the
  // filters and restarts the clock.
  if (filtered_rtt_ < 0) {
    restart_ms_ = now_ms;
    rtt_variance_ = 0;
    loss_variance_ = 0;
    filtered_rtt_ = average_rtt_ = static_cast<float>(rtt_ms);
    filtered_loss_ = average_loss_ = static_cast<float>(loss);
  }
  average_rtt_ = 0.5f * average_rtt_ + 0.5f * static_cast<float>(rtt_ms);
  average_loss_ = 0.5f * average_loss_ + 0.5f * static_cast<float>(loss);
  const int32_t since = static_cast<int32_t>(now_ms - restart_ms_);
  const bool early = since < 10000;
  const float m = early ? 0.6f : 0.9f;
  const float o = early ? 0.4f : 0.1f;
  // Moving the restart back to half an hour ago keeps `since` bounded while the late weights stay
  // in force.
  if (since >= 3600000) restart_ms_ = now_ms - 1800000;
  Filter(average_rtt_, o, m, &filtered_rtt_, &rtt_variance_);
  Filter(average_loss_, o, m, &filtered_loss_, &loss_variance_);
}

int CRttLossTracker::Grade(uint32_t now_ms, int rtt_ms, int loss, int* score) {
  Update(now_ms, rtt_ms, loss);
  int s = 0;
  // The filtered values are truncated to int before scoring.
  const int grade = NetQuality::CombinedScore(static_cast<int>(filtered_rtt_),
                                              static_cast<int>(filtered_loss_), &s);
  last_score_ = s;
  if (score != nullptr) *score = s;
  return grade;
}

}  // namespace AVE
