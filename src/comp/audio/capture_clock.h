// CCaptureClock (module "CapClock"): the media clock of captured audio. The
// audio device calls Adjust once per captured frame and stamps the frame
// with the answer, and calls Reset when capture (re)starts; the first frame
// after a Start or Reset moves the clock over the wall-clock time that passed
// since the last frame, so a pause in capture shows as a gap.
//
// Thread rule: Start on the engine's thread; Adjust and Reset on the
// device's capture thread. Adjust and Reset work under the clock's lock.
#ifndef VEXO_COMP_AUDIO_CAPTURE_CLOCK_H_
#define VEXO_COMP_AUDIO_CAPTURE_CLOCK_H_

#include <cstdint>

#include "comp/core/module_base.h"
#include "comp/core/ref_obj.h"

namespace AVE {

class CCaptureClock : public CModuleBase {
 public:
  CCaptureClock();

  // Media time 0, not adjusted, last wall time now. 0.
  int Start() override;
  // Adds the frame's duration (100 ns units) to the media time, plus, on the
  // first frame after Start or Reset, the wall-clock time beyond it since the
  // last frame; returns the media time.
  int64_t Adjust(int64_t duration_100ns);
  // The next Adjust may insert a gap; the media time stays.
  void Reset();

 private:
  CCritSec lock_;
  int64_t media_time_ = 0;
  uint32_t last_wall_ms_ = 0;
  uint32_t adjusted_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_CAPTURE_CLOCK_H_
