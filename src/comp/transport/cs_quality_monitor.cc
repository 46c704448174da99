/*
 * Grades each heartbeat reply and maps the grade to a level: 0 for grades 0-1, 1 for grades 2-3,
 * -1 otherwise. A new level is reported through the grade callback only when it is seen again at
 * least 2.5 s after it first appeared, and a level that flips back before then restarts the wait.
 * Failed sends count as level -1 with grade 4 once 5 s have passed since both the last good send
 * and the last update.
 */
#include "comp/transport/cs_quality_monitor.h"

#include "comp/core/engine_clock.h"

namespace AVE {

namespace {
// 0 marks "no change pending", so a change seen at clock 0 is kept as 1.
uint32_t Since(uint32_t now) { return now == 0 ? 1 : now; }
}  // namespace

void CCSQualityMonitor::Reset(uint32_t now) {
  grade_ = -1;
  score_ = 0;
  last_rtt_ = 0;
  last_loss_ = 0;
  candidate_level_ = kNoLevel;
  reported_level_ = kNoLevel;
  candidate_since_ = 0;
  last_update_ = now;
  last_send_ok_ = now;
  grader_.Reset();
}

void CCSQualityMonitor::Confirm(int level, int grade, int score, uint32_t now) {
  if (level != candidate_level_) {
    candidate_level_ = level;
    candidate_since_ = Since(now);
    return;
  }
  // candidate_since_ is 0 once a candidate has been confirmed, so repeats of a confirmed level
  // return here until a different level starts a new wait.
  if (candidate_since_ == 0 || TickDiff(now, candidate_since_) < static_cast<int32_t>(kHoldMs)) {
    return;
  }
  candidate_since_ = 0;
  if (level == reported_level_) return;
  reported_level_ = level;
  callback_.Call(channel_key_, grade, score, last_rtt_, last_loss_);
}

void CCSQualityMonitor::OnHeartbeatReply(int rtt_ms, int loss, uint32_t now) {
  int score = 0;
  const int grade = grader_.Grade(now, rtt_ms, loss, &score);
  last_rtt_ = rtt_ms;
  last_loss_ = static_cast<uint8_t>(loss);
  score_ = score;
  grade_ = grade;
  const int level = grade == 0 || grade == 1 ? 0 : (grade == 2 || grade == 3 ? 1 : kNoLevel);
  const bool changed = level != candidate_level_;
  Confirm(level, grade, score, now);
  // last_update_ advances only on replies that repeat the candidate level; a reply that starts a
  // new candidate leaves it where it was.
  if (!changed) last_update_ = now;
}

void CCSQualityMonitor::OnHeartbeatSent(bool ok, uint32_t now) {
  if (ok) {
    last_send_ok_ = now;
    return;
  }
  if (TickDiff(now, last_send_ok_) <= static_cast<int32_t>(kSendFailMs) ||
      TickDiff(now, last_update_) < static_cast<int32_t>(kSendFailMs)) {
    return;
  }
  grade_ = kGradeNoSend;
  score_ = 0;
  Confirm(kNoLevel, kGradeNoSend, 0, now);
}

}  // namespace AVE
