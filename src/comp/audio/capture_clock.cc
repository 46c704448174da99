/*
 * Produces media timestamps for captured audio by summing frame durations in 100 ns units under a
 * lock. On the first Adjust after Start or Reset, it also adds any wall-clock time beyond the
 * frame's own duration.
 */
#include "comp/audio/capture_clock.h"

#include "comp/core/engine_clock.h"
#include "comp/core/engine_log.h"

namespace AVE {

CCaptureClock::CCaptureClock() : CModuleBase("CapClock") {}

int CCaptureClock::Start() {
  CAutoLock lock(&lock_);
  adjusted_ = 0;
  media_time_ = 0;
  last_wall_ms_ = TickCountMs();
  return 0;
}

int64_t CCaptureClock::Adjust(int64_t duration_100ns) {
  CAutoLock lock(&lock_);
  const uint32_t now = TickCountMs();
  if ((adjusted_ & 1) == 0) {
    const int64_t elapsed = TickDiff(now, last_wall_ms_);
    // Example: a 10 ms frame (100000) after 50 ms of wall time first adds a gap of 400000.
    if (elapsed > duration_100ns / 10000) {
      const int64_t gap = elapsed * 10000 - duration_100ns;
      media_time_ += gap;
      LogPrint("[Info] CaptureClock -- Adjust the clock[A]: %lld\n", static_cast<long long>(gap));
    }
  }
  adjusted_ |= 1;
  media_time_ += duration_100ns;
  last_wall_ms_ = now;
  return media_time_;
}

void CCaptureClock::Reset() {
  CAutoLock lock(&lock_);
  adjusted_ &= ~1u;
}

}  // namespace AVE
