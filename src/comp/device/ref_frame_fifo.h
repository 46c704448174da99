// CRefFrameFifo: the recently played frames with their times (the render
// sample clock of each frame, its first time stamp), from which the capture
// and loopback loops take the 10 ms of reference that was playing at a given
// time. The expected time advances exactly 10 ms per read while the reader
// keeps pace; a read that falls 5 ms or more after it, or 40 ms or more before
// it, re-anchors it. Samples skipped or repeated between consecutive reads
// add to the jump total.
//
// Thread rule: Push on the render thread, GetRef on the capture or loopback
// thread, Reset on either; every call takes the FIFO's own lock.
#ifndef VEXO_COMP_DEVICE_REF_FRAME_FIFO_H_
#define VEXO_COMP_DEVICE_REF_FRAME_FIFO_H_

#include <cstdint>

#include "comp/audio/frame_queue.h"
#include "comp/core/ref_obj.h"

namespace AVE {

class CRefFrameFifo {
 public:
  static constexpr int kMaxFrames = 256;

  // `id` names the FIFO in log lines (0 echo reference, 1 loopback
  // reference); the frames are `rate` Hz mono 16-bit.
  explicit CRefFrameFifo(int id, int rate = 32000, int channels = 1);

  // Drops every frame and waits for the next read to anchor anew.
  void Reset();
  // A copy of the frame; beyond 256 frames the oldest is dropped.
  void Push(const CDataBufferImpl& frame);
  // The 10 ms of reference starting at the expected time (5 ms ahead of
  // `time_100ns`) into `out`; out's length is 0 when there is none.
  void GetRef(int64_t time_100ns, CDataFrame* out);

  void SetFormat(int rate, int channels);
  int jump_total() const;
  int count() const;

 private:
  void DropOldestLocked();

  CDataFrameFifo frames_;
  const int id_;
  mutable CCritSec lock_;
  int64_t expected_ = 0;
  bool restart_pending_ = true;
  int rate_;
  int channels_;
  int bytes_per_sample_ = 2;
  int jump_total_ = 0;
  // End of the last read: the frame it ended in and the bytes of it handed
  // out; none right after a re-anchoring start.
  bool have_last_read_ = false;
  int64_t last_read_time_ = 0;
  int last_read_bytes_ = 0;
  int no_ref_count_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_REF_FRAME_FIFO_H_
