// AVE::CCSQualityMonitor: grades the link of one avertp control connection
// from its heartbeats and reports a change of level only once it has held
// for 2.5 s. Levels: 0 good (grades 0-1), 1 poor (grades 2-3), -1 none (no
// grade yet, or no heartbeat could be sent for more than 5 s, which reports
// grade 4 with score 0).
//
// Threads: no lock; Reset, OnHeartbeatSent and OnHeartbeatReply run on the
// control connection's transport thread (Reset also from the owner's thread
// while the transport is stopped).
#ifndef VEXO_COMP_TRANSPORT_CS_QUALITY_MONITOR_H_
#define VEXO_COMP_TRANSPORT_CS_QUALITY_MONITOR_H_

#include <cstdint>

#include "comp/core/engine_callback.h"
#include "comp/transport/net_quality.h"

namespace AVE {

// (context, channel key, grade, score, rtt ms, loss byte).
using CSGradeCallback = CallbackOf<void, int, int, int, int, int>;

class CCSQualityMonitor {
 public:
  static constexpr uint32_t kHoldMs = 2500;
  static constexpr uint32_t kSendFailMs = 5000;
  static constexpr int kNoLevel = -1;
  static constexpr int kGradeNoSend = 4;

  void SetGradeCallback(CSGradeCallback callback) { callback_ = callback; }
  void SetChannelKey(int key) { channel_key_ = key; }

  // No grade, no level, the grader emptied; `now` counts as the last update
  // and the last successful send.
  void Reset(uint32_t now);
  // A heartbeat was handed to the transport: `ok` when it took it.
  void OnHeartbeatSent(bool ok, uint32_t now);
  // A heartbeat reply measured `rtt_ms` and `loss` (1/256 units).
  void OnHeartbeatReply(int rtt_ms, int loss, uint32_t now);

  int grade() const { return grade_; }
  int score() const { return score_; }
  int reported_level() const { return reported_level_; }

 private:
  // The candidate `level` was seen again at `now`: reports it once it has
  // held 2.5 s.
  void Confirm(int level, int grade, int score, uint32_t now);

  int channel_key_ = -1;
  CSGradeCallback callback_;
  int last_rtt_ = 0;
  uint8_t last_loss_ = 0;
  int score_ = 0;
  int grade_ = -1;
  int candidate_level_ = kNoLevel;
  int reported_level_ = kNoLevel;
  uint32_t candidate_since_ = 0;  // 0: no change pending
  uint32_t last_update_ = 0;
  uint32_t last_send_ok_ = 0;
  CRttLossTracker grader_;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_CS_QUALITY_MONITOR_H_
