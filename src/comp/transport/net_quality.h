// Network quality scores: a score of 1-100 and a grade of 0 (excellent) to 4
// from a round-trip time and a loss fraction (a byte, 256 = all lost), and
// CRttLossTracker, which smooths both over time and grades the result. The
// control connection's quality monitor and the network probes use them.
// No thread and no lock: a tracker belongs to one thread at a time.
#ifndef VEXO_COMP_TRANSPORT_NET_QUALITY_H_
#define VEXO_COMP_TRANSPORT_NET_QUALITY_H_

#include <cstdint>

namespace AVE {
namespace NetQuality {

// Above 84 -> 0; 60-84 -> 1; 30-59 -> 2; 1-29 -> 3; 0 or below -> 4.
int Grade(int score);
// Score of a round-trip time in ms.
int RttScore(int rtt_ms);
// Score of a loss byte (0-255).
int LossScore(int loss);
// Score of both together into *score; returns its grade.
int CombinedScore(int rtt_ms, int loss, int* score);

}  // namespace NetQuality

// Smooths RTT and loss and grades them. Each update averages the new values
// with weight 0.5, then filters the averages: weight 0.4 for the new value
// during the first 10 s after a restart, 0.1 after; a value outside three
// deviations (at least 10) of the filtered one replaces it outright. The
// variances are capped at 5000. After an hour the restart time moves to
// half an hour ago.
class CRttLossTracker {
 public:
  CRttLossTracker() { Reset(); }
  // Empties the smoothed values; the score becomes 100.
  void Reset();
  void Update(uint32_t now_ms, int rtt_ms, int loss);
  // Update, then the combined score of the filtered values into *score (and
  // the last score); returns its grade (0-3).
  int Grade(uint32_t now_ms, int rtt_ms, int loss, int* score);

  float filtered_rtt() const { return filtered_rtt_; }
  float filtered_loss() const { return filtered_loss_; }
  int last_score() const { return last_score_; }

 private:
  uint32_t restart_ms_ = 0;
  float filtered_rtt_ = -1;
  float average_rtt_ = 0;
  float rtt_variance_ = 0;
  float filtered_loss_ = 0;
  float average_loss_ = 0;
  float loss_variance_ = 0;
  int last_score_ = 100;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_NET_QUALITY_H_
